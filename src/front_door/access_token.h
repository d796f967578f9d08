#pragma once

#include <string>
#include <string_view>

namespace vesk::Http {

// The secret that admits a browser to the console: 32 random bytes as hex,
// drawn fresh for each run, so that a URL from an earlier run opens nothing.
class AccessToken {
 public:
  // Throws std::runtime_error when the random generator fails.
  static AccessToken generate();
  // The token in a file, as Prometheus's `credentials_file:` reads it:
  // surrounding blanks and line breaks are not part of it. Throws
  // std::runtime_error naming the file when it cannot be read, holds no
  // token, holds a '%' (which an HTTP header's value cannot carry as it
  // stands), or may be read or written by users outside its group (the
  // token opens what it guards to whoever reads it: chmod o=).
  static AccessToken from_file(const std::string& path);
  explicit AccessToken(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // Constant-time in the content, so that the time of a refusal does not tell
  // a guesser how many leading characters were right.
  bool matches(std::string_view presented) const;

 private:
  std::string text_;
};

}  // namespace vesk::Http
