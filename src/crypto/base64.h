#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Standard base64 (RFC 4648, with padding, no line breaks), through the
// library's EVP_EncodeBlock and EVP_DecodeBlock.
std::string base64_encode(std::string_view bytes);
// Strict: a length that is a multiple of four, only the alphabet, padding
// only at the end. Throws std::invalid_argument for anything else.
std::string base64_decode(std::string_view text);

}  // namespace vesk
