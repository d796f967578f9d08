// The documents of the deploy routes as the daemon reads them: a chunk whose
// first line is no JSON fails exactly as a bad padding does, so that the
// route is no padding oracle; the bytes after the line are taken as they are.
#include "service/deploy_request.h"

#include <gtest/gtest.h>

#include "support/text.h"
#include "support/thrown.h"

namespace {

using nlohmann::json;
using orv_test::contains;
using vesk::Http::BadDeployRequest;

const std::string kLine = R"({"upload":"00112233445566778899aabbccddeeff","index":7,"mac":")" +
                          std::string(64, 'a') + R"("})";

TEST(DeployRequest, AChunkIsItsLineAndThenItsBytesWhateverTheyHold) {
  const std::string bytes("line\nfeeds\0and {json}", 21);
  const std::string plaintext = kLine + "\n" + bytes;
  const auto chunk = vesk::Http::parse_deploy_chunk(plaintext);
  EXPECT_EQ(chunk.index, 7u);
  EXPECT_EQ(chunk.data, bytes);
  EXPECT_EQ(vesk::upload_id_hex(chunk.upload), "00112233445566778899aabbccddeeff");
}

TEST(DeployRequest, AChunkWithoutAJsonLineFailsAsABadPaddingDoes) {
  for (const std::string& plaintext : {std::string("garbage\nbytes"), std::string("\x8f\x01{\n"),
                                       std::string(""), kLine.substr(1) + "\nx"}) {
    SCOPED_TRACE(plaintext);
    EXPECT_EQ(orv_test::message_of<std::runtime_error>(
                  [&] { vesk::Http::parse_deploy_chunk(plaintext); }),
              "解密结束失败");
  }
  EXPECT_TRUE(contains(
      orv_test::message_of<BadDeployRequest>([&] { vesk::Http::parse_deploy_chunk(kLine); }),
      "no bytes"));
}

TEST(DeployRequest, RefusesMembersOfTheWrongKind) {
  const json good = {{"module", "web"},
                     {"bytes", 10},
                     {"entries", 1},
                     {"digest", std::string(64, '0')},
                     {"nonce", std::string(32, 'n')}};
  EXPECT_EQ(vesk::Http::parse_deploy_begin(good).module, "web");
  const auto refused = [&](const std::string& member, const json& value) {
    json doc = good;
    if (value.is_discarded()) {
      doc.erase(member);
    } else {
      doc[member] = value;
    }
    return orv_test::message_of<BadDeployRequest>([&] { vesk::Http::parse_deploy_begin(doc); });
  };
  EXPECT_TRUE(contains(refused("module", json::value_t::discarded), "has no \"module\""));
  EXPECT_TRUE(contains(refused("bytes", -1), "\"bytes\" is not a whole number"));
  EXPECT_TRUE(contains(refused("entries", 1.5), "\"entries\" is not a whole number"));
  EXPECT_TRUE(contains(refused("digest", "abc"), "\"digest\" is not 64 hex digits"));
  EXPECT_TRUE(contains(refused("force", "yes"), "\"force\" is not true or false"));
  EXPECT_TRUE(contains(refused("format", 2), "format 1 only"));
  EXPECT_TRUE(contains(refused("nonce", json::value_t::discarded), "has no \"nonce\""));
  EXPECT_TRUE(contains(refused("nonce", "short"), "\"nonce\" is not 16 to 64 characters"));
  EXPECT_TRUE(contains(
      orv_test::message_of<BadDeployRequest>([] { vesk::Http::parse_deploy_begin(json::array()); }),
      "not a JSON object"));
}

}  // namespace
