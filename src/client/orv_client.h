#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/aes_cbc.h"
#include "crypto/private_key.h"

namespace vesk::client {

// The management side of orvd's control interface: fetches the session key
// and IV under the operator's RSA private key, seals commands with them and
// opens the daemon's sealed answers.
//
// One object holds one keep-alive connection and is not safe to share between
// threads; give each thread its own OrvClient (each does its own handshake).
// Every failure to reach the daemon throws std::runtime_error naming the
// address; daemon error answers are returned, never thrown.
class OrvClient {
 public:
  struct Answer {
    int status;
    std::string body;
  };

  // Where the daemon's HTTP server is reached.
  struct Endpoint {
    std::string host;
    int port = 0;
    // When set, connect to this Unix socket instead of host:port (the local
    // end of an SSH forward, for instance).
    std::string unix_socket;
    // How messages name the daemon; "host:port" when empty.
    std::string label;
    // The limit for the first answer on each new connection when it is
    // longer than the timeout: what carries the connection may set itself up
    // while that request waits (ssh's handshake, for an SSH forward).
    std::chrono::milliseconds first_answer_timeout{0};
  };

  // Thrown when the private key cannot open the daemon's session hand-out:
  // the key is not the partner of the daemon's public key.
  class KeyMismatch : public std::runtime_error {
   public:
    using runtime_error::runtime_error;
  };

  // Throws std::runtime_error when the private key cannot be loaded.
  OrvClient(const std::string& host, int port, const std::string& private_key_path);
  // Uses a key loaded once by the caller and shared by any number of clients
  // on any threads (decryption only reads it); without one (null) only the
  // plain routes can be used and handshake() fails. `timeout` bounds
  // connecting and each read.
  OrvClient(const Endpoint& endpoint, std::shared_ptr<const MyRSA::Private_Key> private_key,
            std::chrono::seconds timeout);
  ~OrvClient();
  OrvClient(const OrvClient&) = delete;
  OrvClient& operator=(const OrvClient&) = delete;

  // Fetches and decrypts the session key and IV. Throws std::runtime_error
  // when the daemon cannot be reached, refuses the hand-out, or hands out
  // something that is not a 32-byte key and a 16-byte IV under our key;
  // KeyMismatch when our key cannot decrypt the hand-out at all.
  void handshake();
  bool has_session() const { return cipher_ != nullptr; }
  bool has_key() const { return private_key_ != nullptr; }
  // Requires a successful handshake(); throws std::logic_error otherwise.
  const AES_CBC& session() const;

  // POSTs the sealed JSON document; the answer is plain text.
  Answer send(const std::string& path, const nlohmann::json& request);
  // GETs a sealed answer and opens it when the status is 200; any other
  // answer is returned as it came.
  Answer fetch_sealed(const std::string& path);
  // A GET changes nothing on the daemon: one that went out on a kept
  // connection which the daemon closed before any of its answer came (its
  // idle time ran out just then, or it made room) is sent once more, on a
  // new connection. A POST is never sent twice.
  Answer fetch_plain(const std::string& path);
  Answer post_plain(const std::string& path, const std::string& body);

  // What a started script's output becomes: discarded as the nine routes
  // have it (the request is theirs, byte for byte), or kept by orvd (the
  // start request's "output": "keep", which other implementations ignore).
  enum class Output { kDiscard, kKeep };
  // `restart`, when not null, is the start's "restart" member, orvd's
  // addition as well: {"on": "failure" | "always", "delay_ms", ...}.
  Answer start(const std::string& module, Output output = Output::kDiscard,
               const nlohmann::json& restart = nullptr);
  Answer kill(int pid);
  // The kill route's "chain" member, orvd's addition: ends the chain of
  // restarts with that id as status shows it, whether its child runs or it
  // waits; 404 when no such chain runs or waits.
  Answer kill_chain(std::uint64_t chain);
  Answer list_mods();
  Answer get_list();
  Answer clear();
  Answer crt_mod(const std::string& module);
  Answer del_mod(const std::string& module);
  // The status route, orvd's own addition to the protocol: one sealed JSON
  // document. Other implementations and older daemons answer 404.
  Answer status();
  // On a daemon's Unix socket only: the status document, unsealed (404
  // elsewhere, and from daemons without it).
  Answer local_status();
  // The forget route, orvd's own addition as well: `request` is one of
  // {"pid": N, "started": TIME}, {"ended_before": TIME} or {"all": true}, with
  // TIME as the status route writes it. A 200 answer is opened
  // ({"removed":N}); any other (400, 409 for a running script, 404 from a
  // daemon without the route) is returned as it came.
  Answer forget(const nlohmann::json& request);
  // The output route, orvd's own addition too: `request` is {"pid": N,
  // "started": TIME, "from": OFFSET} for what a captured script wrote from
  // that offset on, or {"pid": N} or {"module": NAME} for which scripts have
  // output kept. A 200 answer is opened (JSON); any other (400, 404, and 404
  // from a daemon without the route) is returned as it came.
  Answer output(const nlohmann::json& request);

 private:
  Answer checked(const httplib::Result& result);
  // send(), with a 200 answer opened.
  Answer send_sealed(const std::string& path, const nlohmann::json& request);
  Bytes fetch_secret(const std::string& path, std::size_t size);
  // Counts the connections made, and gives each new one `first` as its
  // limits when that differs from the later ones.
  void watch_new_connections(std::chrono::milliseconds first);

  std::string address_;
  std::string key_path_;
  std::shared_ptr<const MyRSA::Private_Key> private_key_;
  httplib::Client http_;
  std::unique_ptr<AES_CBC> cipher_;
  // Replaces a new connection's limits once its first answer is over.
  std::chrono::milliseconds later_timeout_{0};
  // The limit for an answer on a kept connection.
  std::chrono::milliseconds answer_timeout_;
  std::size_t connections_made_ = 0;
};

}  // namespace vesk::client
