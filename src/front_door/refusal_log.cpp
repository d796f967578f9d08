#include "front_door/refusal_log.h"

#include "runtime/logger.h"

namespace vesk::Http {

std::string RefusalLog::line(const std::string& peer, int peer_port, const std::string& refusal,
                             Clock::time_point now) {
  std::string text = "refused a request from " + peer;
  if (peer_port != 0) text += " port " + std::to_string(peer_port);
  return throttled(text + ": " + refusal, now);
}

std::string RefusalLog::throttled(std::string text, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (logged_ && now - last_ < kEvery) {
    ++left_out_;
    return "";
  }
  if (left_out_ > 0) {
    text += " (and " + std::to_string(left_out_) + " more refused since the last such line)";
  }
  logged_ = true;
  last_ = now;
  left_out_ = 0;
  return text;
}

std::string RefusalLog::overdue(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (left_out_ == 0 || now - last_ < kEvery) return "";
  std::string text =
      "refused " + std::to_string(left_out_) + " more requests since the last such line";
  // The next refusal is logged at once, with nothing left out before it.
  left_out_ = 0;
  return text;
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::due() {
  std::lock_guard lock(mutex_);
  if (left_out_ == 0) return std::nullopt;
  return last_ + kEvery;
}

void RefusalLog::flush(Clock::time_point now) {
  const std::string text = overdue(now);
  if (!text.empty()) Logger::getInstance().log(INFO, text);
}

RefusalLog& refusal_log() {
  static RefusalLog log;
  return log;
}

void RefusalLog::log(const std::string& peer, int peer_port, const std::string& refusal) {
  const std::string text = line(peer, peer_port, refusal, Clock::now());
  if (!text.empty()) Logger::getInstance().log(INFO, text);
}

void RefusalLog::log(std::string text) {
  text = throttled(std::move(text), Clock::now());
  if (!text.empty()) Logger::getInstance().log(INFO, text);
}

}  // namespace vesk::Http
