#pragma once

#include <exception>
#include <string>

namespace vesk::Http {

class Http_Error : public std::exception {
 public:
  explicit Http_Error(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
};

// The service could not start serving. Thrown inside the worker with an empty
// message, so that its report stays "Thread throw a exception: " alone, and
// out of OrvTask::start() with the reason in plain words.
class StartServerFailed : public Http_Error {
 public:
  explicit StartServerFailed(std::string text) : Http_Error(std::move(text)) {}
};

}  // namespace vesk::Http
