#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "crypto/aes_cbc.h"

namespace vesk::Http {

// Opens a sealed request body: hex text of AES-256-CBC ciphertext under the
// session cipher, holding one JSON document. A plaintext that is not one
// JSON document fails exactly like a bad padding ("解密结束失败").
nlohmann::json open_envelope(const AES_CBC& cipher, const std::string& body);

// The member "module" as a string; a missing member reads as null, so a
// missing name fails like a wrong type.
std::string module_member(nlohmann::json& doc);

// The member "pid" as a pid: integers keep their low 32 bits and fractions
// are cut toward zero; a number outside the range of a pid maps to 0.
int pid_member(nlohmann::json& doc);

}  // namespace vesk::Http
