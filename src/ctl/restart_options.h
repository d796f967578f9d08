#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::ctl {

// `orvctl start`'s restart flags as given, each unset when absent.
struct RestartFlags {
  std::optional<std::string> on;  // --restart: on-failure, always or no
  std::optional<std::string> delay;
  std::optional<std::string> max_delay;
  std::optional<std::string> start_limit;  // COUNT/DURATION or none
};

// "0", "200ms", "0.2s", "5s", "2m", "1h": a decimal number and a unit (0
// alone needs none), whole milliseconds. nullopt for anything else, a
// negative number included. Longer than any daemon takes is sent as
// kLongestSent, which the daemon takes as its own longest.
std::optional<std::chrono::milliseconds> parse_restart_duration(std::string_view text);
inline constexpr std::chrono::milliseconds kLongestSent{1'000'000'000'000LL};
// "0s", "250ms", "1500ms", "5s", "2m", "1h": the largest unit that is whole.
std::string restart_duration_text(std::chrono::milliseconds duration);

// The start request's "restart" member for these flags; null without
// --restart and for --restart=no (the start without the member). Throws
// std::invalid_argument, saying what is taken, for a value it cannot read
// or a flag given without --restart or with --restart=no, a limit of 0, or
// a maximum below the delay given with it. What else the daemon refuses (a
// maximum below its default delay) it says itself.
nlohmann::json restart_member(const RestartFlags& flags);

// "on-failure 1s..1m, 5 starts/1m" or "always 0s..0s, no limit": a chain's
// policy as the status document has it, for people.
std::string policy_text(const nlohmann::json& policy);

}  // namespace vesk::ctl
