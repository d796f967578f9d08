#include "client/orv_client.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "crypto/crypto_basic.h"

namespace vesk::client {

namespace {

constexpr time_t kConnectTimeoutSec = 5;
// Start and kill wait for a fork or a reap on the daemon's side.
constexpr time_t kReadTimeoutSec = 60;
// Sizes in raw bytes after the hex is decoded: the key hand-out must hold 64 hex digits, the IV
// one 32.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;

// Fails at construction, so a bad path is reported before the daemon is contacted.
std::shared_ptr<const MyRSA::Private_Key> load_private_key(const std::string& path) {
  EvpPkeyPtr key = MyRSA::Private_Key::load(path);
  if (!key) throw std::runtime_error("cannot load the private key from " + path);
  return std::make_shared<const MyRSA::Private_Key>(std::move(key));
}

std::string describe(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "connection refused or no route";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "no answer (closed or timed out)";
    case httplib::Error::Write:
      return "could not send the request";
    default:
      return httplib::to_string(error);
  }
}

// A refusal's body in a few words for a one-line message: whatever else
// listens where a daemon was looked for answers with pages of its own.
std::string gist_of(const std::string& body) {
  constexpr std::size_t kMost = 160;
  const auto start = body.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  if (body[start] == '<') return "an HTML page";
  std::string line = body.substr(start, body.find_first_of("\r\n", start) - start);
  if (line.size() > kMost) line = line.substr(0, kMost) + "...";
  return line;
}

// This text only names the daemon in error messages; it plays no part in connecting.
std::string label_of(const OrvClient::Endpoint& endpoint) {
  if (!endpoint.label.empty()) return endpoint.label;
  return endpoint.host + ":" + std::to_string(endpoint.port);
}

}  // namespace

OrvClient::OrvClient(const std::string& host, int port, const std::string& private_key_path)
    : address_(host + ":" + std::to_string(port)),
      key_path_(private_key_path),
      private_key_(load_private_key(private_key_path)),
      http_(host, port) {
  http_.set_keep_alive(true);
  // httplib writes a POST's headers and body separately; with Nagle's
  // algorithm the body then waits for the server's delayed ACK, ~40 ms.
  http_.set_tcp_nodelay(true);
  http_.set_connection_timeout(kConnectTimeoutSec);
  http_.set_read_timeout(kReadTimeoutSec);
  answer_timeout_ = std::chrono::seconds(kReadTimeoutSec);
  watch_new_connections(answer_timeout_);
}

OrvClient::OrvClient(const Endpoint& endpoint,
                     std::shared_ptr<const MyRSA::Private_Key> private_key,
                     std::chrono::seconds timeout)
    : address_(label_of(endpoint)),
      private_key_(std::move(private_key)),
      // httplib takes the socket path in place of the host name.
      http_(endpoint.unix_socket.empty() ? endpoint.host : endpoint.unix_socket,
            endpoint.unix_socket.empty() ? endpoint.port : 80) {
  if (!endpoint.unix_socket.empty()) http_.set_address_family(AF_UNIX);
  http_.set_keep_alive(true);
  http_.set_tcp_nodelay(endpoint.unix_socket.empty());
  http_.set_connection_timeout(timeout);
  const auto first = std::max<std::chrono::milliseconds>(timeout, endpoint.first_answer_timeout);
  http_.set_read_timeout(first);
  http_.set_write_timeout(first);
  if (first > timeout) later_timeout_ = timeout;
  answer_timeout_ = timeout;
  watch_new_connections(first);
}

void OrvClient::watch_new_connections(std::chrono::milliseconds first) {
  // The library makes each new socket here, on the requesting thread, before
  // the request's stream takes its limits. The daemon closes a keep-alive
  // connection after a few idle seconds, and each new connection through
  // what carries it (a new ssh) sets itself up again.
  http_.set_socket_options([this, first](socket_t) {
    ++connections_made_;
    if (later_timeout_.count() > 0) {
      http_.set_read_timeout(first);
      http_.set_write_timeout(first);
    }
  });
}

OrvClient::~OrvClient() = default;

void OrvClient::handshake() {
  if (!private_key_) throw std::logic_error("no private key to open the session key with");
  auto cipher = std::make_unique<AES_CBC>();
  cipher->key = fetch_secret("/api/v1/get_key", kKeyBytes);
  cipher->iv = fetch_secret("/api/v1/get_iv", kIvBytes);
  cipher_ = std::move(cipher);
}

const AES_CBC& OrvClient::session() const {
  if (!cipher_) throw std::logic_error("no session with orvd: call handshake() first");
  return *cipher_;
}

Bytes OrvClient::fetch_secret(const std::string& path, std::size_t size) {
  const Answer handout = fetch_plain(path);
  if (handout.status != 200) {
    const std::string gist = gist_of(handout.body);
    const std::string said = gist.empty() ? "" : ": " + gist;
    // Every orvd hands the key out: this is something else.
    if (handout.status == 404) {
      throw std::runtime_error("what answers at " + address_ + " is not an orvd: it has no " +
                               path + " (status 404" + said + ")");
    }
    throw std::runtime_error("orvd at " + address_ + " refused " + path + " with status " +
                             std::to_string(handout.status) + said);
  }
  std::string secret_hex;
  try {
    secret_hex = private_key_->decrypt_quietly(handout.body);
  } catch (const std::exception&) {
    throw KeyMismatch("the private key" + (key_path_.empty() ? "" : " " + key_path_) +
                      " does not match the public key the daemon was started with (`orvd -k`) at " +
                      address_);
  }
  Bytes secret;
  try {
    secret = Crypto_Basic::hex_to_bytes(secret_hex);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot open " + path + " from orvd at " + address_ + ": " + e.what());
  }
  if (secret.size() != size) {
    throw std::runtime_error(path + " from orvd at " + address_ + " holds " +
                             std::to_string(secret.size()) + " bytes instead of " +
                             std::to_string(size));
  }
  return secret;
}

// The body is sealed before post_plain runs, so a missing handshake throws with nothing sent. The
// answer's body is returned as it came.
OrvClient::Answer OrvClient::send(const std::string& path, const nlohmann::json& request) {
  return post_plain(path, session().encrypt(request.dump()));
}

OrvClient::Answer OrvClient::fetch_sealed(const std::string& path) {
  // Asked for before the fetch, so that a missing session costs no round trip.
  const AES_CBC& cipher = session();
  Answer answer = fetch_plain(path);
  // Only a 200 body is treated as sealed; the text of any other status is passed on unchanged.
  if (answer.status == 200) answer.body = cipher.decrypt(std::move(answer.body));
  return answer;
}

OrvClient::Answer OrvClient::fetch_plain(const std::string& path) {
  // The body is read into a string sized once from Content-Length: the
  // library's own appending regrows a large answer (the hex of a listing of
  // thousands of tasks is megabytes) and copies it into fresh memory each
  // time, which page faults cost more than the bytes themselves.
  static constexpr std::uint64_t kMaxReserve = std::uint64_t{64} << 20;
  for (bool again = true;; again = false) {
    std::string body;
    bool headed = false;
    const std::size_t connections = connections_made_;
    const auto began = std::chrono::steady_clock::now();
    httplib::Result result = http_.Get(
        path.c_str(),
        [&body, &headed](const httplib::Response& response) {
          headed = true;
          const std::string header = response.get_header_value("Content-Length");
          std::uint64_t length = 0;
          std::from_chars(header.data(), header.data() + header.size(), length);
          body.reserve(static_cast<std::size_t>(std::min(length, kMaxReserve)));
          return true;
        },
        [&body](const char* data, std::size_t length) {
          body.append(data, length);
          return true;
        });
    // Closed, not timed out, on a connection that was kept, before the head
    // of the answer came.
    const bool dropped =
        !result && !headed && connections_made_ == connections &&
        (result.error() == httplib::Error::Read || result.error() == httplib::Error::Write) &&
        std::chrono::steady_clock::now() - began < answer_timeout_;
    if (again && dropped) continue;
    Answer answer = checked(result);
    answer.body = std::move(body);
    return answer;
  }
}

OrvClient::Answer OrvClient::post_plain(const std::string& path, const std::string& body) {
  return checked(http_.Post(path.c_str(), body, "text/plain"));
}

OrvClient::Answer OrvClient::checked(const httplib::Result& result) {
  if (later_timeout_.count() > 0) {
    http_.set_read_timeout(later_timeout_);
    http_.set_write_timeout(later_timeout_);
  }
  if (!result) {
    throw std::runtime_error("cannot reach orvd at " + address_ + ": " + describe(result.error()));
  }
  return Answer{result->status, result->body};
}

OrvClient::Answer OrvClient::start(const std::string& module, Output output,
                                   const nlohmann::json& restart) {
  nlohmann::json request = {{"module", module}};
  if (output == Output::kKeep) request["output"] = "keep";
  if (!restart.is_null()) request["restart"] = restart;
  return send("/api/v1/start", request);
}

OrvClient::Answer OrvClient::kill(int pid) {
  return send("/api/v1/kill", {{"pid", pid}});
}

OrvClient::Answer OrvClient::kill_chain(std::uint64_t chain) {
  return send("/api/v1/kill", {{"chain", chain}});
}

OrvClient::Answer OrvClient::list_mods() {
  return fetch_sealed("/api/v1/list_mods");
}

OrvClient::Answer OrvClient::get_list() {
  return fetch_sealed("/api/v1/get_list");
}

// Sends an empty, unsealed body, so it works without a handshake.
OrvClient::Answer OrvClient::clear() {
  return post_plain("/api/v1/clear", "");
}

OrvClient::Answer OrvClient::crt_mod(const std::string& module) {
  return send("/api/v1/crt_mod", {{"module", module}});
}

OrvClient::Answer OrvClient::del_mod(const std::string& module) {
  return send("/api/v1/del_mod", {{"module", module}});
}

OrvClient::Answer OrvClient::status() {
  return fetch_sealed("/api/v1/status");
}

OrvClient::Answer OrvClient::local_status() {
  return fetch_plain("/api/v1/local_status");
}

OrvClient::Answer OrvClient::forget(const nlohmann::json& request) {
  return send_sealed("/api/v1/forget", request);
}

OrvClient::Answer OrvClient::output(const nlohmann::json& request) {
  return send_sealed("/api/v1/output", request);
}

OrvClient::Answer OrvClient::send_sealed(const std::string& path, const nlohmann::json& request) {
  const AES_CBC& cipher = session();
  Answer answer = send(path, request);
  if (answer.status == 200) answer.body = cipher.decrypt(std::move(answer.body));
  return answer;
}

}  // namespace vesk::client
