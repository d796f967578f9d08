// The request envelope as the routes open it: hex text, AES-256-CBC under
// the session key and IV, one strict JSON document, then the members
// "module" and "pid" read as the handlers read them, the start's "output"
// and "restart", and the output route's request.
//
// Random bytes almost never decrypt, so the first input byte chooses what the
// rest is: 0 sends it as the request body itself (the hex and padding
// stages); 1 and 2 take it as the plaintext, sealed here under the fixed key,
// in lower or upper case, so that the JSON stage and the member reading see
// fuzzed documents through the same path.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "crypto/aes_cbc.h"
#include "service/envelope.h"
#include "service/output_request.h"
#include "service/restart_request.h"

namespace {

const vesk::AES_CBC& session() {
  static const vesk::AES_CBC cipher = [] {
    vesk::AES_CBC c;
    for (int i = 0; i < 32; ++i) c.key.push_back(static_cast<unsigned char>(i * 7 + 1));
    for (int i = 0; i < 16; ++i) c.iv.push_back(static_cast<unsigned char>(0xA0 + i));
    return c;
  }();
  return cipher;
}

nlohmann::json open_envelope(const std::string& body) {
  return vesk::Http::open_envelope(session(), body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string body = rest;
  if (data[0] % 3 != 0) {
    body = session().encrypt(rest);
    if (data[0] % 3 == 2) {
      for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Sealing and opening must give the plaintext back exactly.
    if (session().decrypt(body) != rest) std::abort();
  }
  // Each member is read from its own parse, as each route parses its own body.
  try {
    nlohmann::json doc = open_envelope(body);
    vesk::Http::module_member(doc);
  } catch (const std::exception&) {
  }
  try {
    nlohmann::json doc = open_envelope(body);
    vesk::Http::pid_member(doc);
  } catch (const std::exception&) {
  }
  try {
    nlohmann::json doc = open_envelope(body);
    // As the start route reads it: the module first.
    vesk::Http::module_member(doc);
    vesk::Http::output_kept(doc);
    // Whatever it was given, a policy it takes is one the chain can keep.
    if (const auto policy = vesk::Http::restart_policy(doc)) {
      using vesk::RestartPolicy;
      if (policy->delay.count() < 0 || policy->delay > policy->max_delay ||
          policy->max_delay > RestartPolicy::kLongest) {
        std::abort();
      }
      if (policy->start_limit && (policy->start_limit->count < 1 ||
                                  policy->start_limit->count > RestartPolicy::kMostStarts ||
                                  policy->start_limit->interval.count() < 1 ||
                                  policy->start_limit->interval > RestartPolicy::kLongest)) {
        std::abort();
      }
    }
  } catch (const std::exception&) {
  }
  try {
    const vesk::Http::OutputRequest request = vesk::Http::parse_output_request(open_envelope(body));
    // A read names a real pid and a time the status route could have written.
    if (request.form == vesk::Http::OutputRequest::Form::kRead &&
        (request.pid < 1 || request.started_text.size() != 24)) {
      std::abort();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
