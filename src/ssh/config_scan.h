#pragma once

#include <string>
#include <vector>

namespace vesk::ssh {

// Whether the user's ssh settings could give any host a ConnectTimeout:
// false only when `ssh_command` is OpenSSH's ssh and neither its own
// options nor any config file it reads (-F's file, or ~/.ssh/config and
// /etc/ssh/ssh_config, with every file they Include) mention the keyword.
// Then no `ssh -G` is needed to know that orvctl's own value applies, which
// saves one ssh process per host of a fleet. Anything this cannot follow
// with certainty (another program, an unreadable file, quoting or
// expansions in an Include) answers true, and `ssh -G` decides.
//
// `home` is the directory ssh takes for `~`: the user's entry in the
// password database, not $HOME.
bool ssh_settings_may_set_connect_timeout(const std::vector<std::string>& ssh_command,
                                          const std::string& home,
                                          const std::string& system_config = "/etc/ssh/ssh_config");

// The same for connection sharing (ControlMaster, ControlPath,
// ControlPersist, -M, -S): false only when no master of the user's can be in
// play, so that orvctl may bring one of its own without bypassing theirs.
bool ssh_settings_may_share_connections(const std::vector<std::string>& ssh_command,
                                        const std::string& home,
                                        const std::string& system_config = "/etc/ssh/ssh_config");

// The same for ControlPersist: false only when no host can have a master
// that persists in the background after the ssh that started it ends.
bool ssh_settings_may_persist_masters(const std::vector<std::string>& ssh_command,
                                      const std::string& home,
                                      const std::string& system_config = "/etc/ssh/ssh_config");

// Whether the user's ssh settings may give two hosts a different
// ConnectTimeout, ControlMaster or ControlPersist: false only when
// `ssh_command` is OpenSSH's ssh, sets none of them itself, and every line
// of the files it reads that mentions one stands outside any Host or Match
// block, or in a "Host *" block (a fleet's usual "Host *" with ControlMaster
// and ControlPersist). Then one `ssh -G` tells them for every host. Anything
// this cannot follow with certainty answers true.
bool ssh_settings_may_differ_between_hosts(
    const std::vector<std::string>& ssh_command, const std::string& home,
    const std::string& system_config = "/etc/ssh/ssh_config");

// The home directory of the user running orvctl, as ssh finds it.
std::string ssh_home_directory();

}  // namespace vesk::ssh
