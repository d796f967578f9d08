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

// The server could not bind or listen; carries an empty message.
class StartServerFailed : public Http_Error {
 public:
  explicit StartServerFailed(std::string text) : Http_Error(std::move(text)) {}
};

}  // namespace vesk::Http
