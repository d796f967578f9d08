#include "ctl/daemon_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ctl/dial_stdio.h"
#include "ctl/target_options.h"
#include "runtime/unique_fd.h"

namespace vesk::ctl {

namespace {

// Far more than any RSA private key in PEM (an 8192-bit one is 6.5 KB).
constexpr off_t kMaxKeyFileBytes = 64 * 1024;

// Long enough for an ssh that closed the connection to be reaped.
constexpr std::chrono::milliseconds kSshExitWait{1000};

// The mask drops the file type bits: a regular file's 0100644 prints as 0644. Four digits and the
// terminator fit in the buffer.
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::unique_ptr<client::OrvClient> connect(const Target& target, const SessionSettings& settings,
                                           const ssh::SshForward* forward) {
  client::OrvClient::Endpoint endpoint;
  endpoint.host = target.host;
  endpoint.port = target.port;
  endpoint.label = target.label();
  if (forward != nullptr) {
    endpoint.unix_socket = forward->socket_path();
    endpoint.first_answer_timeout = forward->setup_timeout();
  } else if (target.transport == Target::Transport::kUnix) {
    endpoint.unix_socket = target.socket_path;
  }
  return std::make_unique<client::OrvClient>(endpoint, settings.private_key, settings.timeout);
}

// "cannot reach orvd at LABEL: WHY" as "LABEL: WHY", for a message that
// names several places.
std::string place_and_reason(const std::string& message, const std::string& label) {
  const std::string prefix = "cannot reach orvd at " + label + ": ";
  return message.starts_with(prefix) ? label + ": " + message.substr(prefix.size()) : message;
}

}  // namespace

DaemonSession::DaemonSession(const Target& target, const SessionSettings& settings,
                             Handshake handshake)
    : target_(target),
      private_key_path_(settings.private_key_path),
      private_key_problem_(settings.private_key_problem) {
  // The local daemon: a socket is passed over only when its directory is not
  // there at all (the package is not installed); any other failure of it is
  // the answer, so that whatever listens on the next place never hears
  // commands meant for the daemon behind the socket.
  const Target* chosen = &target;
  for (const Target& candidate : target.candidates) {
    chosen = &candidate;
    if (&candidate == &target.candidates.back() ||
        candidate.transport != Target::Transport::kUnix ||
        socket_directory_exists(candidate.socket_path)) {
      break;
    }
    passed_over_ += candidate.label() + ": " + unix_connect_failure(candidate.socket_path) + "; ";
  }
  if (!target.candidates.empty() && passed_over_.empty() &&
      chosen->transport == Target::Transport::kUnix) {
    const std::string& path = chosen->socket_path;
    socket_alone_note_ = " (no target given, and " + path.substr(0, path.rfind('/')) +
                         " exists: orvctl tries the package's socket alone; name any other "
                         "daemon with -a, -H or --ssh)";
  }
  open(*chosen, settings, handshake);
}

void DaemonSession::open(const Target& target, const SessionSettings& settings,
                         Handshake handshake) {
  target_ = target;
  forward_.reset();
  client_.reset();
  try {
    if (target.transport == Target::Transport::kSsh) {
      // Many handshakes at once on a busy machine take far longer than a
      // daemon's answer: ssh bounds its connection and key exchange by
      // ConnectTimeout, and authentication and the channel get as long again.
      const ssh::Destination far = target.far_end();
      const ssh::SshConnectTimeouts::Choice connect_timeout =
          settings.ssh_connect_timeouts ? settings.ssh_connect_timeouts->for_target(far)
                                        : ssh::SshConnectTimeouts::given(settings.connect_timeout);
      forward_ = std::make_unique<ssh::SshForward>(
          settings.ssh_command, far, connect_timeout.setup_limit, connect_timeout.option,
          settings.ssh_prompts, settings.ssh_sharing, connect_timeout.mastering);
    }
    client_ = connect(target, settings, forward_.get());
  } catch (const std::exception& e) {
    fail(e);
  }
  if (handshake == Handshake::kAtOnce) ensure_handshake();
}

DaemonSession::~DaemonSession() = default;

void DaemonSession::ensure_handshake() {
  if (client_->has_session()) return;
  if (!client_->has_key()) {
    throw TargetError(
        target_.label() + ": reading it needs the operator's private key, and " +
        (private_key_problem_.empty() ? private_key_path_ + " does not exist"
                                      : "it cannot be used: " + private_key_problem_) +
        " (give it with -k; only a daemon's Unix socket serves its status without one)");
  }
  try {
    client_->handshake();
  } catch (const client::OrvClient::KeyMismatch&) {
    throw TargetError(target_.label() + ": the private key " + private_key_path_ +
                      " does not match the public key the daemon was started with (`orvd -k`)");
  } catch (const std::exception& e) {
    fail(e);
  }
}

void DaemonSession::fail(const std::exception& cause) const {
  std::string message = cause.what();
  if (forward_) {
    // The connection closed because its ssh gave up: ssh's reason is the
    // story, read once that ssh is reaped (the forward may add to it then).
    const bool ssh_failed = forward_->ssh_failed(kSshExitWait);
    std::string said = forward_->last_message();
    // The far side's orvctl dial-stdio names itself, as this message will.
    if (said.starts_with("orvctl: ")) said.erase(0, std::string_view("orvctl: ").size());
    if (ssh_failed) {
      std::string why = said.empty() ? "it exited without a message" : said;
      // Nothing listens on the far loopback port: a packaged daemon listens
      // on its socket only.
      if (target_.socket_path.empty() && said.find("open failed") != std::string::npos) {
        Target on_socket = target_;
        on_socket.socket_path = kPackageSocket;
        why += " (nothing listens on port " + std::to_string(target_.port) +
               " there; the package's orvd listens on " + kPackageSocket + ": --ssh " +
               on_socket.label().substr(std::string_view("ssh://").size()) + ")";
      }
      throw TargetError("ssh to " + target_.label() + " failed: " + why);
    }
    if (!said.empty()) message += " (ssh: " + said + ")";
  } else if (target_.transport == Target::Transport::kUnix && message.starts_with("cannot reach")) {
    // The library only says that it could not connect: a socket refused for
    // want of permission must say whom to ask.
    if (const std::string why = unix_connect_failure(target_.socket_path); !why.empty()) {
      message = "cannot reach orvd at " + target_.label() + ": " + why;
    }
    throw_unreachable(message + socket_alone_note_);
  } else if (target_.transport == Target::Transport::kTcp && message.starts_with("cannot reach")) {
    throw_unreachable(message + " (is orvd running there? check the address, -p and --timeout)");
  }
  throw TargetError(message);
}

void DaemonSession::throw_unreachable(const std::string& message) const {
  if (passed_over_.empty()) throw TargetUnreachable(message);
  throw TargetUnreachable("cannot reach the local orvd (no target given), tried " + passed_over_ +
                          place_and_reason(message, target_.label()) +
                          "; name the daemon with -a, -H or --ssh");
}

SessionSettings background_settings(SessionSettings settings) {
  settings.ssh_prompts = ssh::SshPrompts::kNever;
  settings.ssh_sharing = ssh::SshSharing::kOwnMasterWhenNone;
  return settings;
}

std::shared_ptr<const MyRSA::Private_Key> load_operator_key(const std::string& path) {
  // Not blocking: a FIFO given for the key must not hold orvctl at its open.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0) {
    throw TargetError("cannot read the private key " + path + ": " + std::strerror(errno) +
                      " (give its path with -k or ORVCTL_KEY; orvd -g writes one)");
  }
  // Checked before anything is read: /dev/zero or a pipe would never end.
  if (!S_ISREG(info.st_mode)) {
    throw TargetError("the private key " + path +
                      " is not a regular file (give the path of private_key.pem, which orvd -g "
                      "writes, with -k or ORVCTL_KEY)");
  }
  if (info.st_size > kMaxKeyFileBytes) {
    throw TargetError("the private key " + path + " has " + std::to_string(info.st_size) +
                      " bytes, more than a key file ever holds (" +
                      std::to_string(kMaxKeyFileBytes) + ")");
  }
  std::string pem;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw TargetError("cannot read the private key " + path + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    pem.append(buffer, static_cast<std::size_t>(got));
    // A file that grows while it is read.
    if (pem.size() > kMaxKeyFileBytes) {
      throw TargetError("the private key " + path + " holds more than a key file ever does (" +
                        std::to_string(kMaxKeyFileBytes) + " bytes)");
    }
  }
  // The other half of the pair, which is world-readable as it should be:
  // no chmod can make it do.
  if (pem.find("-----BEGIN PUBLIC KEY-----") != std::string::npos ||
      pem.find("-----BEGIN RSA PUBLIC KEY-----") != std::string::npos) {
    throw TargetError(path +
                      " is a public key, the half that orvd -k reads: orvctl needs the private "
                      "key of the pair (private_key.pem, which orvd -g writes beside it)");
  }
  if ((info.st_mode & 077) != 0) {
    const char* who = (info.st_mode & 070) == 0   ? "others"
                      : (info.st_mode & 007) == 0 ? "its group"
                                                  : "its group and others";
    throw TargetError("permissions " + octal_mode(info.st_mode) + " for the private key " + path +
                      " are too open: it must not be accessible by " + who + "; run chmod 600 " +
                      path);
  }
  try {
    return std::make_shared<const MyRSA::Private_Key>(MyRSA::Private_Key::parse_pem(pem));
  } catch (const std::exception& e) {
    throw TargetError("the private key " + path +
                      " is not an unencrypted PEM private key (orvd -g writes one): " + e.what());
  }
}

}  // namespace vesk::ctl
