#include "service/audit_log.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "runtime/logger.h"

namespace vesk::Http {

namespace {

// The length of the UTF-8 sequence at the start of `text` and its code
// point; a length of 0 for a byte that starts none (stray, overlong, a
// surrogate, past U+10FFFF, cut short).
std::pair<std::size_t, char32_t> utf8_at(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  if (lead < 0xC2 || lead > 0xF4) return {0, 0};
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (text.size() < length) return {0, 0};
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {0, 0};
  }
  return {length, code};
}

// Characters that end a line for some reader, or steer a terminal.
bool breaks_lines(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

std::string quoted(std::string_view module) {
  std::string text = "\"";
  while (!module.empty()) {
    const auto [length, code] = utf8_at(module);
    char escape[16];
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(module[0]));
      text += escape;
      module.remove_prefix(1);
      continue;
    }
    if (breaks_lines(code)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code));
      text += escape;
    } else {
      if (code == '"' || code == '\\') text += '\\';
      text += module.substr(0, length);
    }
    module.remove_prefix(length);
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

std::string chain_end_line(std::uint64_t chain, std::string_view module, std::uint64_t restarts,
                           std::string_view how, std::string_view caller) {
  return "audit: end of chain " + std::to_string(chain) + of_module(module) + " after " +
         std::to_string(restarts) + (restarts == 1 ? " restart, " : " restarts, ") +
         std::string(how) + by(caller);
}

std::string creation_line(std::string_view module, std::string_view caller) {
  return "audit: creation" + of_module(module) + by(caller);
}

std::string deletion_line(std::string_view module, bool existed, std::string_view caller) {
  return "audit: deletion" + of_module(module) + (existed ? "" : ", which did not exist") +
         by(caller);
}

void log_audit(const std::string& line) {
  Logger::getInstance().log(INFO, line);
}

}  // namespace vesk::Http
