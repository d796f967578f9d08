#pragma once

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ssh/destination.h"
#include "ssh/forward.h"

namespace vesk::ssh {

// The ConnectTimeout that ssh will use for a host, in order:
//   1. --connect-timeout, when given: orvctl passes it on ssh's command line,
//      which beats the user's ssh config (ssh keeps the first value);
//   2. the user's own setting for that host, from their ssh config or an -o
//      in the ssh command, as `ssh -G` prints it: orvctl passes nothing;
//   3. orvctl's default, passed when the user's settings have none.
// `ssh -G` runs once per distinct destination and port, with the same ssh
// command, whatever the number of threads asking; once for all of them when
// the settings cannot differ between hosts (ssh_settings_may_differ_between_hosts:
// every mention in a "Host *" block or outside any block); and not at all
// when no file or option of the user's ssh settings mentions ConnectTimeout
// (a fleet's common case, where it would cost one ssh process per host).
// The same `ssh -G` tells whether the host's master persists (ControlPersist),
// and so whether a connection's ssh may become it (SshMastering): it may only
// where the user's settings persist it, and then no ssh -G runs unless some
// file or option mentions ControlPersist.
// Thread-safe.
class SshConnectTimeouts {
 public:
  struct Choice {
    // Passed to ssh as ConnectTimeout when above zero.
    std::chrono::seconds option{0};
    // The limit of ssh's whole set-up (the first answer through it): twice
    // the larger of ssh's ConnectTimeout and orvctl's own, since
    // authentication and the channel come after the key exchange. A host's
    // short ConnectTimeout makes ssh give up on a dead host early, but
    // leaves a slow login on a busy machine the time orvctl would give it.
    std::chrono::milliseconds setup_limit{0};
    SshMastering mastering = SshMastering::kNever;
  };
  // Where the fallback comes from.
  enum class Fallback {
    kDefault,      // orvctl's own: the host's ConnectTimeout beats it
    kCommandLine,  // --connect-timeout: every host gets it
  };

  // For an explicit --connect-timeout where nothing asks about masters:
  // every host gets it, no ssh -G runs, no connection becomes a master.
  static Choice given(std::chrono::seconds connect_timeout);

  SshConnectTimeouts(std::vector<std::string> ssh_command, std::chrono::seconds fallback,
                     Fallback kind = Fallback::kDefault);

  Choice for_target(const Destination& far);

 private:
  struct HostSettings {
    std::optional<std::chrono::seconds> connect_timeout;
    bool persists_master = false;
  };
  std::optional<HostSettings> look_up(const Destination& far) const;

  std::vector<std::string> ssh_command_;
  std::chrono::seconds fallback_;
  Fallback kind_;
  std::once_flag scanned_;
  // Written once, under scanned_.
  bool may_set_timeout_ = true;
  bool may_persist_ = true;
  bool alike_ = false;
  std::mutex mutex_;  // guards found_
  std::map<std::string, std::shared_future<std::optional<HostSettings>>> found_;
};

// Whether `ssh -G` output shows a master that persists in the background:
// a ControlMaster other than "no" with a ControlPersist other than "no".
bool persists_master_in(const std::string& ssh_g_output);

// The connecttimeout of `ssh -G` output: its seconds, or nullopt for "none"
// or when absent. 0 is the user's "no timeout of ssh's own": orvctl then
// passes none either, and the first answer's limit is twice its fallback.
std::optional<std::chrono::seconds> connect_timeout_in(const std::string& ssh_g_output);

// The argument vector of the `ssh -G` that reads the user's settings for
// `target`, exposed for tests.
std::vector<std::string> ssh_settings_argv(const std::vector<std::string>& ssh_command,
                                           const Destination& far);

}  // namespace vesk::ssh
