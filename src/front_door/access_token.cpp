#include "front_door/access_token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "crypto/bytes.h"
#include "crypto/crypto_basic.h"
#include "runtime/unique_fd.h"

namespace vesk::Http {

namespace {
constexpr int kTokenBytes = 32;
}

AccessToken AccessToken::generate() {
  Bytes random(kTokenBytes);
  if (RAND_bytes(random.data(), kTokenBytes) != 1) {
    throw std::runtime_error("cannot draw a random access token");
  }
  return AccessToken(Crypto_Basic::bytes_to_hex(random));
}

AccessToken AccessToken::from_file(const std::string& path) {
  // O_NONBLOCK: a FIFO put in its place must not hang the start.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0) {
    throw std::runtime_error("cannot read the token file " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw std::runtime_error("the token file " + path + " is not a file");
  if ((info.st_mode & S_IRWXO) != 0) {
    throw std::runtime_error("the token file " + path +
                             " may be read or written by any user: chmod o= " + path);
  }
  constexpr std::size_t kMaxBytes = 4096;
  std::string text(kMaxBytes + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw std::runtime_error("cannot read the token file " + path + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  if (length > kMaxBytes) throw std::runtime_error("the token file " + path + " is too long");
  text.resize(length);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && blank(text[first])) ++first;
  text.erase(0, first);
  if (text.empty()) throw std::runtime_error("the token file " + path + " holds no token");
  // A header value carries visible ASCII; and the HTTP library decodes %XX
  // in every header's value before a handler sees it. Either way a token
  // holding such a byte could never be presented as it stands.
  if (text.find('%') != std::string::npos) {
    throw std::runtime_error("the token file " + path +
                             " holds a '%', which never matches: the HTTP library decodes %XX in "
                             "what clients send; draw a token without one (openssl rand -hex 32)");
  }
  if (std::any_of(text.begin(), text.end(), [](char c) { return c < 0x21 || c > 0x7e; })) {
    throw std::runtime_error("the token file " + path +
                             " holds a blank, a control byte or a byte beyond ASCII, which no "
                             "header can carry: draw a token of visible ASCII (openssl rand -hex "
                             "32)");
  }
  return AccessToken(std::move(text));
}

bool AccessToken::matches(std::string_view presented) const {
  // Only the length can show in the time, and it says nothing of the content.
  if (presented.size() != text_.size() || text_.empty()) return false;
  return CRYPTO_memcmp(presented.data(), text_.data(), text_.size()) == 0;
}

}  // namespace vesk::Http
