#include "client/orv_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "crypto/aes_cbc.h"
#include "crypto/crypto_basic.h"
#include "crypto/generator.h"
#include "crypto/key_files.h"
#include "crypto/public_key.h"
#include "runtime/unique_fd.h"
#include "support/temp_dir.h"
#include "support/thrown.h"

namespace {

using vesk::Bytes;
using vesk::client::OrvClient;
namespace hex = vesk::Crypto_Basic;

constexpr const char* kListText = "812 bash /srv/job/_run.sh 1>/dev/null\n";

// Consecutive values make a shifted, swapped or shortened key visible in a comparison. For (16,
// 101) the bytes run from 101 to 116; values past 255 would wrap to 0.
Bytes counting_bytes(std::size_t size, unsigned char first) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return bytes;
}

// Stands in for the daemon's hand-out and a few routes, on a loopback port.
class FakeDaemon {
 public:
  // Hands out `key` and `iv` whatever their lengths, as a faulty daemon might.
  FakeDaemon(const vesk::MyRSA::Public_Key& public_key, const Bytes& key, const Bytes& iv)
      : key_handout_(public_key.Encrypt(hex::bytes_to_hex(key))),
        iv_handout_(public_key.Encrypt(hex::bytes_to_hex(iv))) {
    // The raw bytes stay here to seal answers, while the hand-outs carry the same bytes as hex
    // text under RSA.
    session_.key = key;
    session_.iv = iv;
    // Routes and session are complete before the listening thread starts, so no handler can run
    // against a half-built object.
    route();
    // The system picks a free port, so test runs side by side do not collide. Binding happens
    // before the thread starts, which makes port() valid as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_until_running();
  }
  ~FakeDaemon() {
    // stop() makes listen_after_bind() return; without it the join would wait forever. Both must
    // happen before the members go, since the thread still uses server_.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  // Returns a copy made under the lock, because the handler writes the string on a server thread.
  std::string last_start_body() {
    std::lock_guard lock(mutex_);
    return start_body_;
  }

 private:
  void route() {
    server_.Get("/api/v1/get_key", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(key_handout_, "text/plain");
    });
    server_.Get("/api/v1/get_iv", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(iv_handout_, "text/plain");
    });
    // Keeps the body exactly as received, still sealed, so a test can compare ciphertext. The
    // answer goes out as plain text.
    server_.Post("/api/v1/start", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      start_body_ = req.body;
      res.set_content("OK", "text/plain");
    });
    server_.Get("/api/v1/list_mods", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(session_.encrypt(kListText), "text/plain");
    });
    // The error text is not sealed; a client that tried to decrypt it would fail on the first
    // non-hex character.
    server_.Get("/api/v1/get_list", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("running error: No such process", "text/plain");
    });
  }

  // stop() is a no-op until the accept loop runs, so the destructor could
  // otherwise join a thread that never returns.
  void wait_until_running() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server not up");
      std::this_thread::yield();
    }
  }

  std::string key_handout_;
  std::string iv_handout_;
  vesk::AES_CBC session_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards start_body_
  std::string start_body_;
};

class OrvClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1024 bits is the smallest common size that holds the 64-character key text.
    vesk::EvpPkeyPtr pair = vesk::MyRSA::Generator::generate_rsa_key(1024);
    // A fatal failure in SetUp makes the framework skip the test body, so public_key_ is not
    // dereferenced while still null.
    ASSERT_TRUE(pair);
    private_key_path_ = (dir_.path() / "private_key.pem").string();
    const std::string public_key_path = (dir_.path() / "public_key.pem").string();
    vesk::MyRSA::save_private_key(pair.get(), private_key_path_);
    vesk::MyRSA::save_public_key(pair.get(), public_key_path);
    public_key_ =
        std::make_unique<vesk::MyRSA::Public_Key>(vesk::MyRSA::Public_Key::load(public_key_path));
    // The key is 1 to 32 and the IV 101 to 116. They share no byte, so mixing them up cannot go
    // unnoticed.
    session_.key = counting_bytes(32, 1);
    session_.iv = counting_bytes(16, 101);
  }

  orv_test::TempDir dir_;
  std::string private_key_path_;
  std::unique_ptr<vesk::MyRSA::Public_Key> public_key_;
  vesk::AES_CBC session_;
};

TEST_F(OrvClientTest, HandshakeRecoversTheSessionAndCommandsAreSealedWithIt) {
  FakeDaemon daemon(*public_key_, session_.key, session_.iv);
  OrvClient client("127.0.0.1", daemon.port(), private_key_path_);

  client.handshake();

  EXPECT_EQ(client.session().key, session_.key);
  EXPECT_EQ(client.session().iv, session_.iv);
  const OrvClient::Answer answer = client.start("job");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
  // Key and IV are fixed, so equal texts give equal ciphertexts and no decryption is needed here.
  // This also pins the JSON text to the byte: one extra space would change the result.
  EXPECT_EQ(daemon.last_start_body(), session_.encrypt(R"({"module":"job"})"));
}

TEST_F(OrvClientTest, SealedAnswersAreOpenedAndErrorAnswersPassedThrough) {
  FakeDaemon daemon(*public_key_, session_.key, session_.iv);
  OrvClient client("127.0.0.1", daemon.port(), private_key_path_);
  client.handshake();

  const OrvClient::Answer list = client.list_mods();
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, kListText);

  const OrvClient::Answer failed = client.get_list();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "running error: No such process");
}

TEST_F(OrvClientTest, HandOutOfTheWrongLengthIsRefused) {
  // The 16-byte key decrypts under RSA without trouble, so the refusal has to come from a check of
  // its length. The IV is valid, yet no half session may remain.
  FakeDaemon daemon(*public_key_, counting_bytes(16, 1), session_.iv);
  OrvClient client("127.0.0.1", daemon.port(), private_key_path_);

  EXPECT_THROW(client.handshake(), std::runtime_error);
  EXPECT_FALSE(client.has_session());
  // A command without a session is a logic_error, unlike the runtime_error of a handshake that
  // failed.
  EXPECT_THROW(client.start("job"), std::logic_error);
}

TEST_F(OrvClientTest, UnreachableDaemonIsReportedWithItsAddress) {
  // A bound socket that never listens refuses connections, and holding it
  // keeps anyone else from taking the port meanwhile.
  vesk::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(socket_fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  // The zeroed port in `address` let bind() choose one, so the real number has to be read back. It
  // arrives in network byte order, hence ntohs() below.
  ASSERT_EQ(::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  OrvClient client("127.0.0.1", ntohs(address.sin_port), private_key_path_);

  try {
    client.handshake();
    FAIL() << "handshake with nobody listening succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot reach orvd at " + where), std::string::npos)
        << e.what();
  }
}

// A server whose /slow answers after 1.5 s, and which closes each
// connection after `requests_per_connection` requests.
class SlowServer {
 public:
  explicit SlowServer(int requests_per_connection) {
    server_.Get("/fast", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fast", "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("slow", "text/plain");
    });
    server_.set_keep_alive_max_count(static_cast<std::size_t>(requests_per_connection));
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~SlowServer() {
    server_.stop();
    thread_.join();
  }
  OrvClient::Endpoint endpoint() const {
    OrvClient::Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port_;
    endpoint.first_answer_timeout = std::chrono::seconds(5);
    return endpoint;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Through an SSH forward every new connection is a new ssh, maybe a whole
// login, before its first answer: each gets the set-up limit, not only the
// first of the client's life. An answer on a connection already set up
// still gets the answer limit.
TEST_F(OrvClientTest, EveryNewConnectionGetsTheSetUpLimitForItsFirstAnswer) {
  auto key = std::make_shared<const vesk::MyRSA::Private_Key>(
      vesk::MyRSA::Private_Key::load(private_key_path_));
  {
    const SlowServer closing_each(1);
    OrvClient client(closing_each.endpoint(), key, std::chrono::seconds(1));
    for (int request = 0; request < 3; ++request) {
      SCOPED_TRACE(request);
      EXPECT_EQ(client.fetch_plain("/slow").body, "slow");
    }
  }
  const SlowServer keeping(100);
  OrvClient client(keeping.endpoint(), key, std::chrono::seconds(1));
  EXPECT_EQ(client.fetch_plain("/fast").body, "fast");
  EXPECT_THROW(client.fetch_plain("/slow"), std::runtime_error);
}

// A server that answers the first request of each connection, keeping it,
// and closes it without a word when the next one comes: as a daemon does
// whose idle time for the connection runs out just as the client reuses it.
class DroppingServer {
 public:
  DroppingServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  // Reads one request's head (these carry no body but a POST's few bytes,
  // read with it); false when the client closed first.
  bool read_request(int fd) {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    ++requests_;
    return true;
  }
  void serve() {
    for (;;) {
      const vesk::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      if (!read_request(connection.get())) continue;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
      if (::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) continue;
      read_request(connection.get());
    }
  }

  vesk::UniqueFd listener_;
  int port_ = 0;
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

TEST_F(OrvClientTest, AGetOnAKeptConnectionClosedBeforeItsAnswerIsAskedOnceMoreAPostNever) {
  const DroppingServer server;
  OrvClient client("127.0.0.1", server.port(), private_key_path_);
  EXPECT_EQ(client.fetch_plain("/api/v1/get_key").body, "OK");
  EXPECT_EQ(client.fetch_plain("/api/v1/get_iv").body, "OK");
  EXPECT_EQ(server.requests(), 3);
  // A POST may have been acted on: its failure is the caller's to see.
  EXPECT_THROW(client.post_plain("/api/v1/clear", ""), std::runtime_error);
  EXPECT_EQ(server.requests(), 4);
}

// Another web server where a daemon was looked for: named as no orvd, in one
// line, whatever page it answers with.
TEST_F(OrvClientTest, AServerThatIsNoOrvdIsNamedAsSuchInOneLine) {
  httplib::Server other;
  other.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(
        "<!DOCTYPE HTML>\n<html lang=\"en\">\n<body>\n<h1>Error response</h1>\n</html>\n",
        "text/html");
  });
  const int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::yield();
  std::string message;
  {
    // Closed before the server stops, which waits for its connections.
    OrvClient client("127.0.0.1", port, private_key_path_);
    message = orv_test::message_of<std::runtime_error>([&] { client.handshake(); });
  }
  other.stop();
  serving.join();
  EXPECT_EQ(message, "what answers at 127.0.0.1:" + std::to_string(port) +
                         " is not an orvd: it has no /api/v1/get_key (status 404: an HTML page)");
}

TEST_F(OrvClientTest, MissingPrivateKeyIsRefusedAtConstruction) {
  // Nothing is contacted here, so port 1 does not matter: the constructor itself has to fail on
  // the absent file.
  EXPECT_THROW(OrvClient("127.0.0.1", 1, (dir_.path() / "absent.pem").string()),
               std::runtime_error);
}

}  // namespace
