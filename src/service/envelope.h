#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "crypto/aes_cbc.h"

namespace vesk::Http {

// The one answer to a body that does not open. The protocol's text: peers
// and log readers match it byte for byte; do not correct it.
inline constexpr const char* kEnvelopeFailure = "解密结束失败";

// Opens a sealed request body: hex text of AES-256-CBC ciphertext under the
// session cipher, holding one JSON document. A plaintext that is not one
// JSON document fails exactly like a bad padding ("解密结束失败").
nlohmann::json open_envelope(const AES_CBC& cipher, const std::string& body);
// The JSON document of an opened envelope's plaintext, failing as
// open_envelope does.
nlohmann::json parse_opened(std::string_view plaintext);

// The member "module" as a string; a missing member reads as null, so a
// missing name fails like a wrong type.
std::string module_member(nlohmann::json& doc);

// The member "pid" as a pid: an integer in the range of pid_t, or a fraction
// cut toward zero into it; true and false read as 1 and 0. A number outside
// the range raises the JSON library's type error 302 ("type must be number in
// the range of a pid, but is " and the number), like any other type.
int pid_member(nlohmann::json& doc);

}  // namespace vesk::Http
