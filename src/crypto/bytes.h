#pragma once

#include <vector>

namespace vesk {

// Keys, IVs, plaintexts and ciphertexts travel as raw bytes; text is never transcoded.
using Bytes = std::vector<unsigned char>;

}  // namespace vesk
