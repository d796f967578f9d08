#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Standard base64 (RFC 4648, with padding, no line breaks), through
// OpenSSL: how the output route carries bytes that JSON text cannot.
std::string base64_encode(std::string_view bytes);
// Throws std::invalid_argument for text that is not such base64.
std::string base64_decode(std::string_view text);

}  // namespace vesk
