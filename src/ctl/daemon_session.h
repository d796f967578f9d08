#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/orv_client.h"
#include "crypto/private_key.h"
#include "ctl/target.h"
#include "ssh/connect_timeout.h"
#include "ssh/forward.h"

namespace vesk::ctl {

// What every session needs, shared by all targets of one run.
struct SessionSettings {
  // Loaded once (load_operator_key) and shared read-only by all sessions.
  // Null for monitoring without a key, where every daemon may serve the
  // read-only status on its socket; a session that needs it then fails.
  std::shared_ptr<const MyRSA::Private_Key> private_key;
  // Named in the message about a key that does not match the daemon's.
  std::string private_key_path;
  // Why there is no private key when its file exists but could not be used:
  // the reason a session that needs it fails.
  std::string private_key_problem;
  std::vector<std::string> ssh_command{"ssh"};
  // Bounds connecting and each answer of one daemon.
  std::chrono::seconds timeout{5};
  // ssh's ConnectTimeout (the TCP connection and key exchange); ssh's whole
  // set-up, authentication included, gets twice as long before the first
  // answer. Passed to every ssh when `ssh_connect_timeouts` is null.
  std::chrono::seconds connect_timeout{30};
  // What each host's own settings say (its ConnectTimeout, where the
  // fallback is not --connect-timeout, and whether its master persists).
  // Shared by all sessions.
  std::shared_ptr<ssh::SshConnectTimeouts> ssh_connect_timeouts;
  // kNever for sessions nobody watches at a terminal (the console's).
  ssh::SshPrompts ssh_prompts = ssh::SshPrompts::kAtATerminal;
  // kOwnMasterWhenNone for sessions that live long (the console's).
  ssh::SshSharing ssh_sharing = ssh::SshSharing::kUsersOnly;
};

// `settings` for sessions that run in the background: their ssh never
// prompts (BatchMode=yes), whatever standard input is, and their connections
// share one login where the user's settings share none.
SessionSettings background_settings(SessionSettings settings);

// Why a session or a command could not be carried out (the daemon was not
// reached, the key failed, the protocol broke). Its message names the target
// and says what to do; it is a failure of the kind that makes orvctl exit 2.
class TargetError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};
// The daemon was not reached at all: nothing answered where it was looked for.
class TargetUnreachable : public TargetError {
 public:
  using TargetError::TargetError;
};

// One daemon, reached directly or through its SSH forward, with the session
// key fetched. The forward (if any) lives exactly as long as the session.
// Not thread-safe: one thread at a time uses a session; it may be made,
// used and destroyed on different threads (the exporter's pool hands it on).
//
// This is part of the API that the browser console shares with orvctl: keep
// it stable and extend it rather than change it.
class DaemonSession {
 public:
  // When the session key is fetched: at once, or only by ensure_handshake(),
  // for readers that may need nothing sealed (the status on a daemon's socket).
  enum class Handshake { kAtOnce, kWhenNeeded };

  // Connects (starting ssh for an SSH target) and, by default, fetches the
  // session key. A target with candidates (the local daemon) is the first of
  // them that may be there: a socket whose directory does not exist is
  // passed over, named in the message should the next fail too. target() is
  // then the candidate taken. Throws TargetError.
  DaemonSession(const Target& target, const SessionSettings& settings,
                Handshake handshake = Handshake::kAtOnce);
  ~DaemonSession();
  DaemonSession(const DaemonSession&) = delete;
  DaemonSession& operator=(const DaemonSession&) = delete;

  const Target& target() const { return target_; }
  client::OrvClient& client() { return *client_; }
  // Fetches the session key unless that is done; throws TargetError, also
  // when the settings hold no private key.
  void ensure_handshake();
  // Turns a failure of a request made through client() into a TargetError
  // whose message names the target and, over SSH, ssh's own explanation.
  [[noreturn]] void fail(const std::exception& cause) const;

 private:
  // Connects to `target` (and, with kAtOnce, fetches the key) as target_.
  void open(const Target& target, const SessionSettings& settings, Handshake handshake);
  // Throws TargetUnreachable with `message`, or, when a candidate was passed
  // over, with the one message that names every place tried.
  [[noreturn]] void throw_unreachable(const std::string& message) const;

  Target target_;
  std::string private_key_path_;
  std::string private_key_problem_;
  // "LABEL: WHY; " of each candidate passed over.
  std::string passed_over_;
  // Said when the package's socket, the local daemon's only place, cannot be
  // reached: why orvctl looked nowhere else.
  std::string socket_alone_note_;
  // Declared before the client: the client's connection goes through it.
  std::unique_ptr<ssh::SshForward> forward_;
  std::unique_ptr<client::OrvClient> client_;
};

// Reads the operator's private key once for every session: refuses what is
// not a regular file or is too large to be a key (before reading it), a
// public key (saying that the private half is needed) and a file that group
// or others may read or write (as ssh does, with a message that names the
// file, who may reach it and "chmod 600"), and reports a missing, unreadable
// or malformed file in one message. Throws TargetError.
std::shared_ptr<const MyRSA::Private_Key> load_operator_key(const std::string& path);

}  // namespace vesk::ctl
