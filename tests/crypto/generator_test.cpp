#include "crypto/generator.h"

#include <gtest/gtest.h>

#include <string>

#include "stderr_capture.h"
#include "test_keys.h"

namespace {

using vesk::MyRSA::Generator;

TEST(Generator, MakesAnRsaKeyOfTheRequestedSize) {
  EVP_PKEY* key = crypto_test::rsa_2048();
  EXPECT_TRUE(EVP_PKEY_is_a(key, "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
}

TEST(Generator, EveryCallMakesANewKey) {
  const auto first = Generator::generate_rsa_key(512);
  const auto second = Generator::generate_rsa_key(512);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(EVP_PKEY_eq(first.get(), second.get()), 1);
}

TEST(Generator, SizeTheLibraryRefusesGivesNoKeyAndOneSslErrorLine) {
  for (const std::uint64_t bits : {0ull, 256ull, 1ull << 40}) {
    SCOPED_TRACE(bits);
    crypto_test::StderrCapture capture;
    EXPECT_FALSE(Generator::generate_rsa_key(bits));
    const std::string text = capture.text();
    EXPECT_EQ(text.rfind("SSL error: ", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  }
}

}  // namespace
