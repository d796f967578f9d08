/*
 * Checks that generated tokens are fresh 64-character hex texts and that only the exact text is
 * accepted.
 */
#include "console/access_token.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vesk::console::AccessToken;

TEST(AccessToken, IsFreshLowerCaseHexOf32RandomBytes) {
  const AccessToken first = AccessToken::generate();
  EXPECT_EQ(first.text().size(), 64u);
  EXPECT_EQ(first.text().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first.text(), AccessToken::generate().text());
}

TEST(AccessToken, MatchesOnlyTheWholeExactText) {
  const AccessToken token = AccessToken::generate();
  const std::string text = token.text();
  EXPECT_TRUE(token.matches(text));

  std::string first_wrong = text;
  // Choosing 'b' for an 'a' and 'a' for anything else guarantees a different character that is
  // still valid hex.
  first_wrong[0] = first_wrong[0] == 'a' ? 'b' : 'a';
  std::string last_wrong = text;
  last_wrong.back() = last_wrong.back() == 'a' ? 'b' : 'a';
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token of digits alone has no other letter case; its upper-case form would be the token
  // itself, so that row then uses a longer text.
  const struct {
    const char* what;
    std::string presented;
  } refused[] = {
      {"empty", ""},
      {"prefix", text.substr(0, 63)},
      {"longer", text + "0"},
      {"first character differs", first_wrong},
      {"last character differs", last_wrong},
      {"other letter case", upper == text ? text + "x" : upper},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(token.matches(c.presented));
  }
}

// Equal texts are not enough: an empty token must not match an empty one.
TEST(AccessToken, AnEmptyTokenAdmitsNobody) {
  EXPECT_FALSE(AccessToken("").matches(""));
}

}  // namespace
