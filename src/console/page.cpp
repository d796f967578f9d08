/*
 * Hands out the compiled-in page and builds the policy that goes with it. page_policy() cuts the
 * script and style text out of the HTML, hashes each and places the hashes in the header value.
 * Changing a single byte inside either block changes its hash, so the policy must come from the
 * same HTML that is sent.
 */
#include "console/page.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace vesk::console {

// Without extern, a const at namespace scope would be private to this source file and not link to
// its definition.
extern const unsigned char kPageHtml[];
extern const std::size_t kPageHtml_size;

namespace {

// The text between `<tag>` and `</tag>`, exactly as the browser hashes it.
std::string_view block(std::string_view html, const std::string& tag) {
  // Matches only a bare tag without attributes, and only the first such block.
  const std::string open = "<" + tag + ">";
  const std::size_t start = html.find(open);
  const std::size_t end = html.find("</" + tag + ">");
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) {
    throw std::invalid_argument("the console page has no <" + tag + "> block");
  }
  return html.substr(start + open.size(), end - start - open.size());
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot hash the console page");
  }
  // Base64 of 32 bytes: 44 characters and the terminating zero.
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  // The returned length leaves out the terminating zero.
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), length) + "'";
}

}  // namespace

std::string_view page_html() {
  return {reinterpret_cast<const char*>(kPageHtml), kPageHtml_size};
}

std::string page_policy(std::string_view html) {
  return "default-src 'none'; script-src " + sha256_source(block(html, "script")) + "; style-src " +
         sha256_source(block(html, "style")) +
         "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace vesk::console
