#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::metrics {

// Prometheus's text exposition format, version 0.0.4: what Prometheus
// scrapes and what node_exporter's textfile collector reads.
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// One metric family: its samples are written together, after one HELP and
// one TYPE line, as the format requires.
struct Family {
  std::string name;
  std::string help;
  std::string type;  // "gauge" or "counter"
  std::vector<Sample> samples;
};

// A label value between its quotes: backslash, double quote and line feed
// escaped, every other byte as it is.
std::string escape_label_value(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string escape_help(std::string_view text);
// Integers without a fraction, other values in their shortest exact form,
// NaN and the infinities as the format spells them.
std::string format_value(double value);

// Every family with at least one sample, in the order given.
std::string exposition(const std::vector<Family>& families);

}  // namespace vesk::metrics
