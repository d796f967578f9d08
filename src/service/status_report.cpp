#include "service/status_report.h"

#include <time.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vesk::Http {

namespace {

constexpr std::string_view kRunScriptName = "/_run.sh";
// Bytes of an entry besides its texts: member names, numbers and two times.
constexpr std::size_t kEntryFrame = 200;

// Empty text passes as well, and append_string() then writes just the two quotes.
bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
  });
}

// Paths and commands are nearly always plain ASCII, written as they are;
// anything else goes through the JSON library, which escapes it and
// replaces bytes that are not UTF-8.
void append_string(std::string& out, std::string_view text) {
  if (plain_ascii(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += nlohmann::json(std::string(text))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Collects the digits lowest first, then writes them backwards, padded with zeros up to the width:
// 7 with width 3 gives "007", while 1234 with width 2 keeps all four digits. The value must not be
// negative, and neither it nor the width may exceed the buffer's 16 digits.
void append_digits(std::string& out, long value, int width) {
  char digits[16];
  int used = 0;
  do {
    digits[used++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || used < width);
  while (used > 0) out += digits[--used];
}

void append_time(std::string& out, ExitRecord::Clock::time_point time) {
  out += '"';
  out += rfc3339_utc(time);
  out += '"';
}

void append_time_or_null(std::string& out,
                         const std::optional<ExitRecord::Clock::time_point>& time) {
  if (time) {
    append_time(out, *time);
  } else {
    out += "null";
  }
}

void append_child(std::string& out, int pid, std::string_view module, std::string_view command,
                  const ExitRecord& record, const OutputFacts* output) {
  out += "{\"pid\":";
  out += std::to_string(pid);
  out += ",\"module\":";
  append_string(out, module);
  out += ",\"command\":";
  append_string(out, command);
  out += record.has_ended() ? ",\"state\":\"exited\"" : ",\"state\":\"running\"";
  if (record.exit_status) {
    out += ",\"exit_status\":";
    out += std::to_string(*record.exit_status);
  }
  if (record.signal) {
    out += ",\"signal\":";
    out += std::to_string(*record.signal);
  }
  out += ",\"started\":";
  append_time(out, record.started);
  out += ",\"ended\":";
  append_time_or_null(out, record.ended);
  if (output != nullptr) {
    out += ",\"output\":{\"bytes\":";
    out += std::to_string(output->bytes);
    out += ",\"dropped\":";
    out += std::to_string(output->dropped);
    out += output->open ? ",\"open\":true}" : ",\"open\":false}";
  }
  out += '}';
}

}  // namespace

std::string rfc3339_utc(ExitRecord::Clock::time_point time) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the millisecond part within 0 to 999 even before the
  // epoch: -1 ms becomes second -1 plus 999 ms.
  const auto since_epoch = floor<milliseconds>(time.time_since_epoch());
  const auto whole = floor<seconds>(since_epoch);
  const time_t seconds_since_epoch = static_cast<time_t>(whole.count());
  tm utc{};
  gmtime_r(&seconds_since_epoch, &utc);
  // Written digit by digit: a listing of thousands of tasks writes two times
  // each, and strftime and snprintf cost more than the rest of an entry.
  std::string text;
  text.reserve(24);
  append_digits(text, utc.tm_year + 1900L, 4);
  text += '-';
  append_digits(text, utc.tm_mon + 1, 2);
  text += '-';
  append_digits(text, utc.tm_mday, 2);
  text += 'T';
  append_digits(text, utc.tm_hour, 2);
  text += ':';
  append_digits(text, utc.tm_min, 2);
  text += ':';
  append_digits(text, utc.tm_sec, 2);
  text += '.';
  append_digits(text, static_cast<long>((since_epoch - whole).count()), 3);
  text += 'Z';
  return text;
}

std::string_view module_of_run_script(std::string_view path) {
  // "/srv/demo/_run.sh" is cut to "/srv/demo" and yields "demo"; "demo/_run.sh" has no slash left
  // after the cut and yields "demo" too. A bare "_run.sh" lacks the leading slash and yields an
  // empty view.
  if (!path.ends_with(kRunScriptName)) return {};
  path.remove_suffix(kRunScriptName.size());
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

StatusWriter::StatusWriter(const DaemonFacts& daemon, ExitRecord::Clock::time_point now,
                           std::size_t expected_bytes) {
  // Only an estimate: if it is too low, the string still grows as needed, at the cost of a
  // reallocation.
  out_.reserve(expected_bytes + kEntryFrame + daemon.version.size() + daemon.address.size() +
               daemon.subsystem.size());
  out_ += "{\"daemon\":{\"version\":";
  append_string(out_, daemon.version);
  out_ += ",\"pid\":";
  out_ += std::to_string(daemon.pid);
  out_ += ",\"started\":";
  append_time(out_, daemon.started);
  out_ += ",\"now\":";
  append_time(out_, now);
  out_ += ",\"address\":";
  append_string(out_, daemon.address);
  out_ += ",\"subsystem\":";
  append_string(out_, daemon.subsystem);
  out_ += "},\"tasks\":[";
}

std::size_t StatusWriter::size_hint(std::string_view module, std::string_view command) {
  return module.size() + command.size() + kEntryFrame;
}

void StatusWriter::next_entry() {
  if (!first_in_array_) out_ += ',';
  first_in_array_ = false;
}

void StatusWriter::add(int pid, std::string_view module, std::string_view command,
                       const ExitRecord& record, const OutputFacts* output) {
  next_entry();
  append_child(out_, pid, module, command, record, output);
}

void StatusWriter::add_task(int pid, std::string_view module, std::string_view command,
                            const ExitRecord& record, const OutputFacts* output,
                            std::uint64_t chain) {
  add(pid, module, command, record, output);
  if (chain == 0) return;
  out_.pop_back();
  out_ += ",\"chain\":";
  out_ += std::to_string(chain);
  out_ += '}';
}

void StatusWriter::add_member(std::string_view name, std::string_view json) {
  members_ += ",\"";
  members_ += name;
  members_ += "\":";
  members_ += json;
}

void StatusWriter::enter(int section) {
  static constexpr const char* kOpenings[] = {"", "],\"startup\":[", "],\"counters\":["};
  while (section_ < section) {
    out_ += kOpenings[++section_];
    first_in_array_ = true;
  }
}

void StatusWriter::add_startup(int pid, std::string_view module, std::string_view command,
                               const ExitRecord& record, const OutputFacts* output) {
  enter(1);
  add(pid, module, command, record, output);
}

void StatusWriter::add_counts(std::string_view module, const ModuleCount& count) {
  enter(2);
  next_entry();
  out_ += "{\"module\":";
  append_string(out_, module);
  out_ += ",\"starts\":";
  out_ += std::to_string(count.starts);
  out_ += ",\"last_started\":";
  append_time_or_null(out_, count.last_started);
  out_ += ",\"ends\":{\"exit_zero\":";
  out_ += std::to_string(count.exit_zero);
  out_ += ",\"exit_nonzero\":";
  out_ += std::to_string(count.exit_nonzero);
  out_ += ",\"signal\":";
  out_ += std::to_string(count.signal);
  out_ += ",\"operator_kill\":";
  out_ += std::to_string(count.operator_kill);
  out_ += "},\"last_end\":";
  if (count.last_end && count.last_end->ended) {
    out_ += "{\"ended\":";
    append_time(out_, *count.last_end->ended);
    if (count.last_end->signal) {
      out_ += ",\"signal\":";
      out_ += std::to_string(*count.last_end->signal);
    } else {
      out_ += ",\"exit_status\":";
      out_ += std::to_string(count.last_end->exit_status.value_or(0));
    }
    out_ += '}';
  } else {
    out_ += "null";
  }
  out_ += '}';
}

std::string StatusWriter::finish() && {
  enter(2);
  out_ += ']';
  if (!output_totals_.empty()) {
    out_ += ",\"output\":";
    out_ += output_totals_;
  }
  out_ += members_;
  out_ += '}';
  return std::move(out_);
}

}  // namespace vesk::Http
