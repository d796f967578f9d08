#include "service/audit_log.h"

#include <chrono>
#include <cstdio>

#include "runtime/logger.h"

namespace vesk::Http {

namespace {

std::string quoted(std::string_view module) {
  std::string text = "\"";
  for (const char c : module) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\"";
}

std::string of_module(std::string_view module) {
  return " of module " + quoted(module);
}

std::string by(std::string_view caller) {
  return ", by " + std::string(caller);
}

// "12.345 s", never below zero however the wall clock was stepped.
std::string duration_text(ExitRecord::Clock::duration ran) {
  const long long ms =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(ran).count());
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld s", ms / 1000, ms % 1000);
  return text;
}

}  // namespace

std::string start_line(std::string_view module, int pid, std::string_view caller) {
  return "audit: start" + of_module(module) + " as pid " + std::to_string(pid) + by(caller);
}

std::string kill_line(int pid, std::string_view module, KillFound found, std::string_view caller) {
  std::string line = "audit: kill of pid " + std::to_string(pid);
  switch (found) {
    case KillFound::kRunning:
      line += of_module(module) + ", running";
      break;
    case KillFound::kEnded:
      line += of_module(module) + ", already ended";
      break;
    case KillFound::kNothing:
      line += ", which no started script has";
      break;
  }
  return line + by(caller);
}

std::string end_line(int pid, std::string_view module, const ExitRecord& record,
                     std::string_view killed_by) {
  std::string line = "audit: end of pid " + std::to_string(pid) + of_module(module) + ": ";
  const std::string signal = "signal " + std::to_string(record.signal.value_or(0));
  if (!killed_by.empty()) {
    line +=
        "killed by " + std::string(killed_by) + " (" +
        (record.signal ? signal : "exit status " + std::to_string(record.exit_status.value_or(0))) +
        ")";
  } else if (record.signal) {
    line += signal;
  } else {
    line += "exit status " + std::to_string(record.exit_status.value_or(0));
  }
  if (record.ended) line += " after " + duration_text(*record.ended - record.started);
  return line;
}

std::string creation_line(std::string_view module, std::string_view caller) {
  return "audit: creation" + of_module(module) + by(caller);
}

std::string deletion_line(std::string_view module, std::string_view caller) {
  return "audit: deletion" + of_module(module) + by(caller);
}

void log_audit(const std::string& line) {
  Logger::getInstance().log(INFO, line);
}

}  // namespace vesk::Http
