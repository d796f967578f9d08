#include "ctl/modules_output.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "ctl/output.h"
#include "ctl/status_output.h"

namespace vesk::ctl {

namespace {

using nlohmann::json;

// Daemons named one by one in a comparison line, before "and N more".
constexpr std::size_t kNamedDaemons = 8;

std::string text_or(const json& value, const std::string& otherwise) {
  return value.is_string() ? value.get<std::string>() : otherwise;
}

std::string deployed_text(const json& module, std::chrono::system_clock::time_point now) {
  const auto deployed = parse_utc(text_or(module.value("deployed", json()), ""));
  if (!deployed) return "-";
  std::string text =
      short_duration(std::chrono::duration_cast<std::chrono::seconds>(now - *deployed)) + " ago";
  if (module.value("deployed_digest", json()) != module.value("digest", json())) {
    text += ", changed since";
  }
  return text;
}

std::string daemons_text(const std::vector<std::string>& labels) {
  std::string text;
  for (std::size_t i = 0; i < labels.size() && i < kNamedDaemons; ++i) {
    text += (i == 0 ? "" : ", ") + labels[i];
  }
  if (labels.size() > kNamedDaemons) {
    text += " and " + std::to_string(labels.size() - kNamedDaemons) + " more";
  }
  return text;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string short_digest(const json& digest) {
  return digest.is_string() ? digest.get<std::string>().substr(0, 12) : "-";
}

std::string modules_table(const json& document) {
  const auto now = parse_utc(text_or(document.value("now", json()), ""))
                       .value_or(std::chrono::system_clock::now());
  std::vector<std::vector<std::string>> rows = {
      {"MODULE", "DIGEST", "FILES", "SIZE", "DEPLOYED", "RUNNING"}};
  for (const json& module : document.value("modules", json::array())) {
    if (!module.is_object()) continue;
    rows.push_back(
        {text_or(module.value("name", json()), "?"), short_digest(module.value("digest", json())),
         std::to_string(module.value("files", 0ull)), size_text(module.value("bytes", 0ull)),
         deployed_text(module, now), std::to_string(module.value("running", 0))});
  }
  return render_table(rows);
}

json modules_comparison_json(const std::vector<TargetOutcome>& outcomes) {
  // Module name → digest (or "" for an unreadable one) → daemons.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> held;
  std::vector<std::string> answered;
  for (const TargetOutcome& outcome : outcomes) {
    if (!outcome.result || outcome.result->verdict != Verdict::kDone) continue;
    const std::string label = outcome.target.label();
    answered.push_back(label);
    for (const json& module : outcome.result->json.value("modules", json::array())) {
      if (!module.is_object() || !module.value("name", json()).is_string()) continue;
      held[module["name"].get<std::string>()][text_or(module.value("digest", json()), "")]
          .push_back(label);
    }
  }
  json comparison = json::array();
  for (auto& [name, digests] : held) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups(digests.begin(),
                                                                         digests.end());
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
      return a.second.size() > b.second.size();
    });
    json entries = json::array();
    std::vector<std::string> holding;
    for (const auto& [digest, labels] : groups) {
      entries.push_back({{"digest", digest.empty() ? json() : json(digest)}, {"daemons", labels}});
      holding.insert(holding.end(), labels.begin(), labels.end());
    }
    json missing = json::array();
    for (const std::string& label : answered) {
      if (std::find(holding.begin(), holding.end(), label) == holding.end())
        missing.push_back(label);
    }
    comparison.push_back({{"name", name},
                          {"same", groups.size() == 1 && missing.empty()},
                          {"digests", std::move(entries)},
                          {"missing", std::move(missing)}});
  }
  return comparison;
}

std::string modules_comparison_table(const json& comparison) {
  std::vector<std::vector<std::string>> rows = {{"MODULE", "DIGEST", "DAEMONS"}};
  for (const json& module : comparison) {
    const std::string name = module["name"].get<std::string>();
    const bool same = module["same"].get<bool>();
    bool largest = true;
    for (const json& group : module["digests"]) {
      const auto labels = group["daemons"].get<std::vector<std::string>>();
      // The largest group is what most daemons hold: the others are named,
      // and it too where it is a handful.
      std::string daemons = same ? "all " + std::to_string(labels.size())
                            : largest && labels.size() > 3
                                ? std::to_string(labels.size()) + " daemons"
                                : std::to_string(labels.size()) + ": " + daemons_text(labels);
      largest = false;
      if (!group["digest"].is_string()) daemons += " (unreadable)";
      rows.push_back({name, short_digest(group["digest"]), daemons});
    }
    const auto missing = module["missing"].get<std::vector<std::string>>();
    if (!missing.empty()) {
      rows.push_back(
          {name, "-",
           std::to_string(missing.size()) + ": " + daemons_text(missing) + " (no such module)"});
    }
  }
  return render_table(rows);
}

}  // namespace vesk::ctl
