#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace crypto_test {

// Exit status of `command` run by /bin/sh, or -1 when it did not exit normally.
inline int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// Standard output of `command`; its exit status goes to `status` when given.
inline std::string output_of(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  const int raw = ::pclose(pipe);
  if (status != nullptr) *status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
  return output;
}

}  // namespace crypto_test
