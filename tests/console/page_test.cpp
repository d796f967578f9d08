#include "console/page.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using vesk::console::page_html;
using vesk::console::page_policy;

// The page must work with no network: nothing in it may point elsewhere.
TEST(ConsolePage, IsOneSelfContainedDocument) {
  const std::string page(page_html());
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(page.find("://"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  // Daemon texts go in as text, never as markup.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
}

TEST(ConsolePage, PolicyAdmitsOnlyTheHashedInlineBlocks) {
  const std::string policy = page_policy(page_html());
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos);
  EXPECT_NE(policy.find("style-src 'sha256-"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  // A changed script gets another hash, so a stale policy cannot admit it.
  EXPECT_NE(page_policy("<style>a{}</style><script>1</script>"),
            page_policy("<style>a{}</style><script>2</script>"));
  // The browser's hash of an empty block: base64 of SHA-256 of nothing.
  EXPECT_NE(page_policy("<style></style><script></script>")
                .find("script-src 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"),
            std::string::npos);
}

TEST(ConsolePage, PolicyNeedsBothBlocks) {
  EXPECT_THROW(page_policy("<style></style>"), std::invalid_argument);
  EXPECT_THROW(page_policy("<script></script>"), std::invalid_argument);
}

}  // namespace
