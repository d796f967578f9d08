#pragma once

#include <ostream>
#include <string>

namespace vesk::ctl {

// `orvctl dial-stdio [SOCKET]`: joins `in_fd` and `out_fd` (standard input
// and output) to the Unix socket at `socket_path` until both directions
// have ended. The end of the input is passed on as a half-close
// (shutdown(SHUT_WR)), so that the daemon still answers what it read and
// HTTP keep-alive works through the bridge; the end of the socket's stream
// closes the output. This is the far side of an SSH target whose daemon
// listens on a socket: the login user runs it, and the socket's file
// permissions decide for that user as for anyone.
//
// Returns the exit status: 0, or 2 at once (after one line on `err`) when
// the socket is missing, refused or not permitted; a refusal for want of
// permission names the group whose members may connect.
int dial_stdio(const std::string& socket_path, int in_fd, int out_fd, std::ostream& err);

// Why a connection to the socket at `socket_path` fails right now, in plain
// words (a missing socket, nobody listening, or the group whose members may
// connect); empty when one is accepted.
std::string unix_connect_failure(const std::string& socket_path);

}  // namespace vesk::ctl
