/*
 * Builds one text from families of samples: for each family a HELP line, a TYPE line and then a
 * line per sample, appended to a single string. Help and label values pass through one escaping
 * loop that differs only in the double quote. Names, types and label names are copied as they
 * stand, so keeping them valid is up to the caller.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace vesk::metrics {

namespace {

// Backslash and line feed always; the double quote only where it would end
// a label value.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  return escaped(value, true);
}

std::string escape_help(std::string_view text) {
  return escaped(text, false);
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // Without a precision, to_chars() writes the shortest digits that read back as the same double,
  // whatever the locale: 3.0 gives 3 and 0.1 gives 0.1. It adds no NUL, hence the string built
  // from the range.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "NaN";
  return std::string(buffer, end);
}

std::string exposition(const std::vector<Family>& families) {
  std::string out;
  for (const Family& family : families) {
    if (family.samples.empty()) continue;
    out += "# HELP " + family.name + " " + escape_help(family.help) + "\n";
    out += "# TYPE " + family.name + " " + family.type + "\n";
    for (const Sample& sample : family.samples) {
      out += family.name;
      // No labels means no braces: up 1, against up{a="x",b="y"} 1.
      if (!sample.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < sample.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += sample.labels[i].first + "=\"" + escape_label_value(sample.labels[i].second) + '"';
        }
        out += '}';
      }
      out += ' ' + format_value(sample.value) + '\n';
    }
  }
  return out;
}

}  // namespace vesk::metrics
