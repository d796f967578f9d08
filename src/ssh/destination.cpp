/*
 * Wraps a path in single quotes for the far shell, refusing bytes it will not carry rather than
 * escaping them.
 */
#include "ssh/destination.h"

#include <stdexcept>

namespace vesk::ssh {

std::string remote_shell_word(const std::string& path) {
  for (const unsigned char c : path) {
    // A space (0x20) passes, since the quotes keep it inside the word; an empty path gives ''.
    if (c < 0x20 || c >= 0x7f || c == '\'') {
      throw std::invalid_argument("the socket path '" + path +
                                  "' holds a character that cannot be passed to the far side's "
                                  "shell safely (a quote, a control or non-ASCII byte)");
    }
  }
  return "'" + path + "'";
}

}  // namespace vesk::ssh
