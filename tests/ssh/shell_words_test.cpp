#include "ssh/shell_words.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

TEST(ShellWordsTest, SplitsLikeAShellWithoutExpanding) {
  const struct {
    std::string text;
    Words words;
  } cases[] = {
      {"ssh", {"ssh"}},
      {"  ssh \t -p  2222\n", {"ssh", "-p", "2222"}},
      {"", {}},
      {"ssh -i '/keys/my key'", {"ssh", "-i", "/keys/my key"}},
      {"ssh -i \"/keys/my key\"", {"ssh", "-i", "/keys/my key"}},
      {"ssh -i /keys/my\\ key", {"ssh", "-i", "/keys/my key"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"'' \"\"", {"", ""}},
      {"'a\\b'", {"a\\b"}},
      {"\"a\\\"b\\\\c\\$d\\`e\\xf\"", {"a\"b\\c$d`e\\xf"}},
      {"\"it's\"", {"it's"}},
      {"ssh -o 'ProxyCommand=nc %h %p'", {"ssh", "-o", "ProxyCommand=nc %h %p"}},
      {"$HOME ~ *", {"$HOME", "~", "*"}},
      {"a\\\nb", {"ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vesk::ssh::split_shell_words(c.text), c.words);
  }
}

TEST(ShellWordsTest, RejectsUnterminatedQuotesAndTrailingBackslash) {
  for (const std::string text : {"ssh 'open", "ssh \"open", "ssh \"a\\\"", "ssh \\"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(vesk::ssh::split_shell_words(text), std::invalid_argument);
  }
}

}  // namespace
