#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

#include "front_door/front_door.h"

namespace vesk::Http {

// The address of a Unix socket: "unix:PATH", the form nginx and gunicorn
// take. The path, or nullopt for any other address.
std::optional<std::string> unix_socket_path(const std::string& address);

// The file of a Unix socket the daemon listens on, at a path of its choice.
//
// The file permissions are the socket's access control, so it is never
// reachable more widely than 0660, not even for an instant: it is bound in a
// fresh private (0700) directory beside the path, given its mode there, and
// renamed into place. In a set-group-ID directory it takes that directory's
// group, as any file made there does.
//
// At the path, a socket nobody listens on (left by a daemon that was killed)
// is replaced; one that something listens on, or anything that is not a
// socket, is left alone and the bind fails. Of two daemons that start at
// once on one path, one takes it and the other fails: the look at the path,
// the removal of a stale socket and the rename (which never replaces) are
// done under an exclusive lock on the directory, taken before anything is
// made there. The lock is waited for 2 s at most: another process that
// holds it longer (anyone who may read the directory may take it) ends the
// bind with the reason. remove() takes the file away only while it is still
// the one bound here (same device and inode).
//
// Thread-safe: remove() may come from a stop on another thread.
class SocketFile {
 public:
  SocketFile() = default;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;

  // Binds `svr` (listening, the library's backlog) at `path`; empty on
  // success, otherwise why it failed in plain words.
  std::optional<std::string> bind(const std::string& path, FrontDoor& svr);
  // Removes the file if it is still the one bind() made last. Idempotent.
  void remove();

 private:
  struct Identity {
    std::string path;
    dev_t device;
    ino_t inode;
  };
  std::mutex mutex_;  // guards bound_
  std::optional<Identity> bound_;
};

}  // namespace vesk::Http
