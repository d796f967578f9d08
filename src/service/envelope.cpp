#include "service/envelope.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace vesk::Http {

nlohmann::json open_envelope(const AES_CBC& cipher, const std::string& body) {
  // Answered differently, the two failures would tell a client without the
  // key whether a forged ciphertext ends in valid padding, and that is enough
  // to decrypt and forge commands. Parsing without exceptions keeps this path
  // as cheap as the padding check's.
  nlohmann::json doc = nlohmann::json::parse(cipher.decrypt(body), nullptr, false);
  // The protocol's text: peers and log readers match it byte for byte; do not correct it.
  if (doc.is_discarded()) throw std::runtime_error("解密结束失败");
  return doc;
}

std::string module_member(nlohmann::json& doc) {
  return doc["module"].get<std::string>();
}

int pid_member(nlohmann::json& doc) {
  nlohmann::json& pid = doc["pid"];
  if (pid.is_number_float()) {
    // A pid outside the int range cannot name any task; converting it would
    // overflow.
    const double value = std::trunc(pid.get<double>());
    if (!(value >= INT_MIN && value <= INT_MAX)) return 0;
    return static_cast<int>(value);
  }
  return pid.get<int>();
}

}  // namespace vesk::Http
