#pragma once

#include <string>
#include <string_view>

namespace vesk::console {

// The secret that admits a browser to the console: 32 random bytes as hex,
// drawn fresh for each run, so that a URL from an earlier run opens nothing.
class AccessToken {
 public:
  // Throws std::runtime_error when the random generator fails.
  static AccessToken generate();
  explicit AccessToken(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // Constant-time in the content, so that the time of a refusal does not tell
  // a guesser how many leading characters were right.
  bool matches(std::string_view presented) const;

 private:
  std::string text_;
};

}  // namespace vesk::console
