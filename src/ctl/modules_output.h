#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl/fan_out.h"

namespace vesk::ctl {

// "512 B", "1.2 KiB", "3.4 MiB", "1.0 GiB".
std::string size_text(std::uint64_t bytes);
// The first 12 digits of a digest, or "-" for none.
std::string short_digest(const nlohmann::json& digest);

// MODULE  DIGEST  FILES  SIZE  DEPLOYED  RUNNING for one daemon's modules
// document ({"now", "modules": [...]}); DEPLOYED is how long ago, by the
// daemon's clock, with ", changed since" when the module no longer holds
// what the deploy put there.
std::string modules_table(const nlohmann::json& document);

// The modules of several daemons compared: for each module, the daemons that
// hold each digest of it, the largest group first, and those that have no
// such module. Daemons that failed or refused are left out (the caller
// reports them).
// JSON: [{"name", "same": bool, "digests": [{"digest": D|null, "daemons": [LABEL, ...]}],
//         "missing": [LABEL, ...]}, ...]
nlohmann::json modules_comparison_json(const std::vector<TargetOutcome>& outcomes);
// MODULE  DIGEST  DAEMONS: one line per digest of each module ("all N" when
// every daemon holds the same), and a "-" line for those that lack it.
std::string modules_comparison_table(const nlohmann::json& comparison);

}  // namespace vesk::ctl
