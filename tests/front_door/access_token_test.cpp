/*
 * Checks the token that callers must present, first as generated and compared in memory, then as
 * loaded from a file. Loading trims surrounding blanks, and refuses a file by its mode, its type
 * or its content; the tests tell these refusals apart by the message of the std::runtime_error.
 */
#include "front_door/access_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace {

using vesk::Http::AccessToken;

TEST(AccessToken, IsFreshLowerCaseHexOf32RandomBytes) {
  const AccessToken first = AccessToken::generate();
  // Two hex digits for each of the 32 bytes.
  EXPECT_EQ(first.text().size(), 64u);
  EXPECT_EQ(first.text().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first.text(), AccessToken::generate().text());
}

TEST(AccessToken, MatchesOnlyTheWholeExactText) {
  const AccessToken token = AccessToken::generate();
  const std::string text = token.text();
  EXPECT_TRUE(token.matches(text));

  std::string first_wrong = text;
  // The replacement is another hex digit, so length and alphabet stay right and only this position
  // can cause the refusal.
  first_wrong[0] = first_wrong[0] == 'a' ? 'b' : 'a';
  std::string last_wrong = text;
  last_wrong.back() = last_wrong.back() == 'a' ? 'b' : 'a';
  // A token made only of digits has no other letter case and `upper` would equal it; the table
  // then presents a longer text instead.
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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

TEST(AccessToken, AnEmptyTokenAdmitsNobody) {
  // A bare comparison would find these two empty strings equal.
  EXPECT_FALSE(AccessToken("").matches(""));
}

}  // namespace

namespace {

TEST(AccessTokenFile, IsReadAsPrometheusReadsCredentialsFiles) {
  const orv_test::TempDir dir;
  const std::string path = dir.write_file("token", "  s3cret-token\r\n\n");
  // Reading by the group is accepted; the next test shows that 0644 is not.
  chmod(path.c_str(), 0640);
  const AccessToken token = AccessToken::from_file(path);
  EXPECT_EQ(token.text(), "s3cret-token");
  EXPECT_TRUE(token.matches("s3cret-token"));
}

TEST(AccessTokenFile, RefusesAFileOthersMayReadOneWithoutATokenAndAMissingOne) {
  const orv_test::TempDir dir;
  const std::string open_to_all = dir.write_file("open", "t\n");
  chmod(open_to_all.c_str(), 0644);
  const std::string blank = dir.write_file("blank", " \n\t\n");
  // What no header can carry as it stands, within the blanks around it.
  const std::string percent = dir.write_file("percent", "ab%41cd\n");
  const std::string line_break = dir.write_file("line-break", "abc\ndef\n");
  const std::string blank_inside = dir.write_file("blank-inside", "abc def\n");
  // The literal is split because a hex escape takes every hex digit that follows: "\x01def" would
  // be one escape.
  const std::string control = dir.write_file("control",
                                             "abc\x01"
                                             "def\n");
  const std::string high = dir.write_file("high", "abc\xc3\xa9\n");
  for (const std::string& file : {blank, percent, line_break, blank_inside, control, high}) {
    // Without a private mode these files could be refused for their permissions before their
    // content was looked at.
    chmod(file.c_str(), 0600);
  }
  // Opening a FIFO for reading normally blocks until a writer comes, so the type has to be found
  // out without waiting for one.
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path, message;
  } cases[] = {
      {open_to_all, "may be read or written by any user: chmod o= " + open_to_all},
      {blank, "holds no token"},
      {percent, "holds a '%', which never matches"},
      {line_break, "which no header can carry"},
      {blank_inside, "which no header can carry"},
      {control, "which no header can carry"},
      {high, "which no header can carry"},
      {(dir.path() / "missing").string(), "cannot read the token file"},
      {fifo, "is not a file"},
      {dir.str(), "is not a file"},
  };
  for (const auto& c : cases) {
    try {
      AccessToken::from_file(c.path);
      // ADD_FAILURE() does not throw, so the remaining cases still run.
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
