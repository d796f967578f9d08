#include "service/envelope.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace vesk::Http {

nlohmann::json open_envelope(const AES_CBC& cipher, const std::string& body) {
  return parse_opened(cipher.decrypt(body));
}

nlohmann::json parse_opened(std::string_view plaintext) {
  // Answered differently, the two failures would tell a client without the
  // key whether a forged ciphertext ends in valid padding, and that is enough
  // to decrypt and forge commands. Parsing without exceptions keeps this path
  // as cheap as the padding check's.
  nlohmann::json doc = nlohmann::json::parse(plaintext, nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error(kEnvelopeFailure);
  return doc;
}

std::string module_member(nlohmann::json& doc) {
  return doc["module"].get<std::string>();
}

int pid_member(nlohmann::json& doc) {
  nlohmann::json& pid = doc["pid"];
  if (pid.is_number_unsigned()) {
    const auto value = pid.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT_MAX)) return static_cast<int>(value);
  } else if (pid.is_number_integer()) {
    const auto value = pid.get<std::int64_t>();
    if (value >= INT_MIN && value <= INT_MAX) return static_cast<int>(value);
  } else if (pid.is_number_float()) {
    const double value = std::trunc(pid.get<double>());
    // False for NaN as well.
    if (value >= INT_MIN && value <= INT_MAX) return static_cast<int>(value);
  } else {
    // Booleans read as 1 and 0; any other type raises the library's 302.
    return pid.get<int>();
  }
  // Narrowed, a pid beyond the range would name another process.
  throw nlohmann::json::type_error::create(
      302, "type must be number in the range of a pid, but is " + pid.dump(), &pid);
}

}  // namespace vesk::Http
