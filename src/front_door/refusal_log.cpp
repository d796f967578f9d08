#include "front_door/refusal_log.h"

#include "runtime/logger.h"

namespace vesk::Http {

std::string RefusalLog::line(const std::string& peer, int peer_port, const std::string& refusal,
                             Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (logged_ && now - last_ < kEvery) {
    ++left_out_;
    return "";
  }
  std::string text = "refused a request from " + peer;
  if (peer_port != 0) text += " port " + std::to_string(peer_port);
  text += ": " + refusal;
  if (left_out_ > 0) {
    text += " (and " + std::to_string(left_out_) + " more refused since the last such line)";
  }
  logged_ = true;
  last_ = now;
  left_out_ = 0;
  return text;
}

void RefusalLog::log(const std::string& peer, int peer_port, const std::string& refusal) {
  const std::string text = line(peer, peer_port, refusal, Clock::now());
  if (!text.empty()) Logger::getInstance().log(INFO, text);
}

}  // namespace vesk::Http
