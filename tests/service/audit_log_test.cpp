#include "service/audit_log.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::Http {
namespace {

// A module name is the caller's text: nothing in it may end the line, start
// a forged one for a reader that splits lines its own way, or steer a
// terminal; quotes and backslashes stay unambiguous.
TEST(AuditLog, ModuleNamesCannotEndOrForgeALine) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"web", "\"web\""},
      {"we\"b\\", "\"we\\\"b\\\\\""},
      {"ü数", "\"ü数\""},
      {"nel\xC2\x85"
       "audit: forged",
       "\"nel\\u0085audit: forged\""},
      {"ls\xE2\x80\xA8x", "\"ls\\u2028x\""},
      {"ps\xE2\x80\xA9x", "\"ps\\u2029x\""},
      {"csi\xC2\x9B"
       "31m",
       "\"csi\\u009B31m\""},
      {"del\x7F", "\"del\\u007F\""},
      {"tab\t", "\"tab\\u0009\""},
      {"bad\xFF\xFE", "\"bad\\xFF\\xFE\""},
      {"cut\xE2\x80", "\"cut\\xE2\\x80\""},
      {"overlong\xC0\xAF", "\"overlong\\xC0\\xAF\""},
      {"surrogate\xED\xA0\x80", "\"surrogate\\xED\\xA0\\x80\""},
      {"emoji\xF0\x9F\x98\x80", "\"emoji\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(creation_line(c.name, "by-me"),
              "audit: creation of module " + c.shown + ", by by-me");
  }
}

TEST(AuditLog, ADeletionSaysWhenThereWasNoModule) {
  EXPECT_EQ(deletion_line("web", true, "uid 0 pid 1"),
            "audit: deletion of module \"web\", by uid 0 pid 1");
  EXPECT_EQ(deletion_line("nosuch", false, "127.0.0.1"),
            "audit: deletion of module \"nosuch\", which did not exist, by 127.0.0.1");
}

}  // namespace
}  // namespace vesk::Http
