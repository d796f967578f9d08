#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "process/exit_record.h"

namespace vesk::Http {

// The audit trail: one log line per start, kill, end, creation and deletion
// of a module, beside the lines the protocol fixes, which stay as they are.
// Each names its caller as those lines do ("by 127.0.0.1", "by uid 1000 pid
// 4242"); an end that no request brought about names none. Every line starts
// with "audit: ", and module names are quoted, with '"' and '\' escaped and
// whatever could end or forge a line to a reader written as an escape:
// control characters (C0, DEL, C1) and U+2028/U+2029 as \uXXXX, a byte that
// is not UTF-8 as \xHH.
//
//   audit: start of module "ticker" as pid 4242, by uid 1000 pid 77
//   audit: kill of pid 4242 of module "ticker", running, by uid 1000 pid 77
//   audit: end of pid 4242 of module "ticker": exit status 3 after 12.345 s
//   audit: end of chain 3 of module "ticker" after 2 restarts, killed, by 127.0.0.1

std::string start_line(std::string_view module, int pid, std::string_view caller);

// What a kill found under its pid.
enum class KillFound { kRunning, kEnded, kNothing };
std::string kill_line(int pid, std::string_view module, KillFound found, std::string_view caller);

// `killed_by`: the caller whose kill ended it, or empty for an end of its own
// (an exit, or a signal from elsewhere).
std::string end_line(int pid, std::string_view module, const ExitRecord& record,
                     std::string_view killed_by = {});

// A chain of restarts ended by a caller (a kill, a deletion): no child of it
// is started any more. `how` says which, as "killed" or "deleted".
std::string chain_end_line(std::uint64_t chain, std::string_view module, std::uint64_t restarts,
                           std::string_view how, std::string_view caller);

std::string creation_line(std::string_view module, std::string_view caller);
// `existed`: whether there was a module of that name to delete.
std::string deletion_line(std::string_view module, bool existed, std::string_view caller);

// Writes one of the lines above to the daemon's log.
void log_audit(const std::string& line);

}  // namespace vesk::Http
