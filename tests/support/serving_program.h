#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orv_test {

// A program that serves until it is stopped (orvctl console, orvctl
// exporter), run as a child with its output in files, until its first line
// of output (its URL) is there or it has exited. The destructor kills and
// reaps it if a test did not stop it.
class ServingProgram {
 public:
  ServingProgram(const std::string& workdir, const std::vector<std::string>& argv,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~ServingProgram();
  ServingProgram(const ServingProgram&) = delete;
  ServingProgram& operator=(const ServingProgram&) = delete;

  pid_t pid() const { return pid_; }
  // The first line of standard output, without its line feed; "" when it
  // exited or timed out first.
  const std::string& first_line() const { return first_line_; }
  std::string out() const;
  std::string err() const;
  // Sends `signum`; the exit status as a shell shows it, or -1 when it did
  // not end in time.
  int stop(int signum, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool exited();

  TempDir logs_;
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string first_line_;
};

}  // namespace orv_test
