#include "ctl/logs_command.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "crypto/base64.h"
#include "ctl/output.h"
#include "ctl/status_output.h"

namespace vesk::ctl {

namespace {

using client::OrvClient;
using nlohmann::json;

constexpr int kNotFound = 404;

bool all_digits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

CommandResult refusal(int status, const std::string& error) {
  return {Verdict::kRefused, refusal_json(status, error), error};
}

const char* const kNoRoute =
    "this daemon keeps no output of its scripts (an older orvd, or another implementation of "
    "the protocol)";

// Why no output is kept for `script`, from what the status route shows.
CommandResult none_kept(DaemonSession& session, const std::string& script, bool by_pid) {
  const std::optional<json> status = status_document(session);
  bool listed = false;
  bool counted = false;
  if (status) {
    for (const char* group : {"tasks", "startup"}) {
      for (const json& child : (*status)[group]) {
        const bool named = by_pid ? std::to_string(child.value("pid", 0LL)) == script
                                  : child.value("module", std::string()) == script;
        listed = listed || named;
      }
    }
    const json modules = status->value("output", json::object()).value("modules", json::object());
    counted = !by_pid && modules.is_object() && modules.contains(script);
  }
  const std::string went =
      " went to /dev/null and standard error to orvd's own (its log, or the journal under the "
      "unit) (orvctl start keeps both; other clients may not ask for that)";
  if (listed && by_pid) {
    return refusal(kNotFound, "the script with pid " + script +
                                  " was started without capture: its standard output" + went);
  }
  if (listed) {
    return refusal(kNotFound, "the scripts of module " + script +
                                  " were started without capture: their standard output" + went);
  }
  if (by_pid) {
    return refusal(kNotFound, "no script with pid " + script +
                                  " has output kept here: never started with capture, or "
                                  "forgotten (orvctl forget and prune, or the daemon's bound of "
                                  "10,000 ended scripts)");
  }
  if (counted) {
    return refusal(kNotFound, "no script of module " + script +
                                  " has output kept here any more: forgotten (orvctl forget, "
                                  "prune and clear, or the daemon's bound of 10,000 ended "
                                  "scripts)");
  }
  return refusal(kNotFound, "no script of module " + script +
                                " has output kept here: none was started with capture since "
                                "orvd started (is the name right?)");
}

// Why `script`'s first bytes are no longer kept, as far as the daemon says.
std::string why_dropped(const KeptScript& script) {
  if (!script.evicted) {
    return "past the script's last 64 KiB, or the daemon's budget for all scripts";
  }
  if (*script.evicted == 0) return "past what the daemon keeps of each script: its last 64 KiB";
  if (*script.evicted >= script.dropped) {
    return "the daemon's budget for all scripts' output took them";
  }
  return std::to_string(script.dropped - *script.evicted) + " past the script's last 64 KiB, " +
         std::to_string(*script.evicted) + " to the daemon's budget for all scripts";
}

// A module's latest script may have been started without capture (by
// another client, or with start --discard) after the latest one whose
// output is kept: showing that one's would pass an old script's lines off as
// the module's.
std::optional<CommandResult> newer_without_output(const json& status, const KeptScript& kept) {
  const json* latest = nullptr;
  for (const json& task : status["tasks"]) {
    if (task.value("module", std::string()) != kept.module) continue;
    if (latest == nullptr ||
        task.value("started", std::string()) >= latest->value("started", std::string())) {
      latest = &task;
    }
  }
  if (latest == nullptr || latest->contains("output") ||
      latest->value("started", std::string()) <= kept.started) {
    return std::nullopt;
  }
  return refusal(kNotFound, "the latest script of module " + kept.module + " (pid " +
                                std::to_string(latest->value("pid", 0LL)) +
                                ") was started without capture: its output was not kept (the "
                                "latest one whose output is kept has pid " +
                                std::to_string(kept.pid) + ": orvctl logs " +
                                std::to_string(kept.pid) + " shows it, on this daemon alone)");
}

bool names(const json& task, long long pid, const std::string& started) {
  return task.value("pid", 0LL) == pid && task.value("started", std::string()) == started;
}

// The id of the chain of restarts that started `script`, if any.
std::optional<long long> chain_of(const json& status, const KeptScript& script) {
  for (const json& task : status["tasks"]) {
    if (names(task, script.pid, script.started) && task.contains("chain") &&
        task["chain"].is_number_integer()) {
      return task["chain"].get<long long>();
    }
  }
  return std::nullopt;
}

// The chain's children still listed whose output is kept, oldest first.
std::vector<KeptScript> children_of(const json& status, long long chain,
                                    const std::vector<KeptScript>& kept) {
  std::vector<KeptScript> children;
  for (const KeptScript& script : kept) {
    if (chain_of(status, script) == chain) children.push_back(script);
  }
  std::sort(children.begin(), children.end(),
            [](const KeptScript& a, const KeptScript& b) { return a.started < b.started; });
  return children;
}

json child_event(long long chain, const KeptScript& script) {
  return {{"chain", chain}, {"pid", script.pid}, {"started", script.started}};
}

// The chunks the options ask for.
std::vector<OutputChunk> selected(std::vector<OutputChunk> chunks, const LogsOptions& options,
                                  const std::optional<std::string>& since) {
  std::erase_if(chunks, [&](const OutputChunk& chunk) {
    if (options.only_stdout && chunk.stream != "stdout") return true;
    if (options.only_stderr && chunk.stream != "stderr") return true;
    // The daemon writes every time in one form, which sorts as text.
    return since && chunk.time < *since;
  });
  return chunks;
}

OrvClient::Answer read_output(DaemonSession& session, const KeptScript& script,
                              std::uint64_t from) {
  return request(session, [&](OrvClient& c) {
    return c.output({{"pid", script.pid}, {"started", script.started}, {"from", from}});
  });
}

OutputPage page_of(DaemonSession& session, const OrvClient::Answer& answer) {
  try {
    return parse_output_page(answer.body);
  } catch (const std::exception& e) {
    session.fail(e);
  }
}

std::optional<std::string> since_text(const LogsOptions& options, const std::string& now) {
  if (options.since) return utc_text(*options.since);
  if (!options.since_age) return std::nullopt;
  const auto daemon_now = parse_utc(now);
  if (!daemon_now) return std::nullopt;
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(daemon_now->time_since_epoch());
  return utc_text(since_epoch > *options.since_age ? *daemon_now - *options.since_age
                                                   : std::chrono::system_clock::time_point{});
}

// What is kept now of one script's output, read page by page.
struct Kept {
  KeptScript script;
  std::vector<OutputChunk> chunks;
  std::uint64_t from = 0;  // where the first page began: before it, gone
  std::uint64_t next = 0;
  std::string now;  // the daemon's clock at the first page
  // What was asked for of it reaches back into what is gone (the gap is shown).
  bool reaches_back = false;
};

// Reads it all into `kept`, updating `script`; a refusal comes back.
std::optional<CommandResult> read_kept(DaemonSession& session, KeptScript& script, Kept& kept) {
  for (bool first = true;; first = false) {
    const OrvClient::Answer answer = read_output(session, script, kept.next);
    if (answer.status != 200) return refused(answer);
    OutputPage page = page_of(session, answer);
    if (first) {
      kept.from = page.from;
      kept.now = page.now;
    }
    script = page.script;
    kept.next = page.next;
    for (OutputChunk& chunk : page.chunks) kept.chunks.push_back(std::move(chunk));
    if (page.chunks.empty() || kept.next >= script.bytes) break;
  }
  kept.script = script;
  return std::nullopt;
}

std::size_t bytes_of(const std::vector<OutputChunk>& chunks) {
  std::size_t bytes = 0;
  for (const OutputChunk& chunk : chunks) bytes += chunk.bytes.size();
  return bytes;
}

// -n over several scripts' chunks, the last lines of all of them together;
// a script that lost lines to it no longer reaches back into what is gone.
void last_lines_across(std::vector<Kept>& kept, std::size_t count) {
  std::vector<OutputChunk> all;
  std::vector<std::size_t> owner;
  std::vector<std::size_t> before;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    before.push_back(bytes_of(kept[i].chunks));
    for (OutputChunk& chunk : kept[i].chunks) {
      all.push_back(std::move(chunk));
      owner.push_back(i);
    }
    kept[i].chunks.clear();
  }
  // What last_lines keeps is the end of what it was given.
  std::vector<OutputChunk> last = last_lines(std::move(all), count);
  const std::size_t skipped = owner.size() - last.size();
  for (std::size_t i = 0; i < last.size(); ++i) {
    kept[owner[skipped + i]].chunks.push_back(std::move(last[i]));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    kept[i].reaches_back = kept[i].reaches_back && bytes_of(kept[i].chunks) == before[i];
  }
}

class RawSink final : public LogsSink {
 public:
  RawSink(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void chunk(const Target&, const KeptScript&, const OutputChunk& chunk) override {
    out_.write(chunk.bytes.data(), static_cast<std::streamsize>(chunk.bytes.size()));
  }
  void gap(const Target&, const KeptScript& script, std::uint64_t, std::uint64_t count) override {
    out_.flush();
    err_ << "orvctl: " << count << " bytes of output are not kept (" << why_dropped(script) << ")"
         << std::endl;
  }
  void flush() override { out_.flush(); }
  void end(const Target&, const KeptScript&) override { out_.flush(); }
  void chain(const Target&, const KeptScript&, const json& event) override {
    // Beside the bytes, never among them: standard output stays exactly what
    // the scripts wrote.
    out_.flush();
    err_ << "orvctl: " << chain_event_text(event) << std::endl;
  }
  bool broken() override { return out_.fail(); }

 private:
  std::ostream& out_;
  std::ostream& err_;
};

class LabelledSink final : public LogsSink {
 public:
  LabelledSink(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void chunk(const Target& target, const KeptScript&, const OutputChunk& chunk) override {
    std::lock_guard lock(mutex_);
    std::string& partial = partial_[{target.label(), chunk.stream}];
    std::string_view bytes = chunk.bytes;
    while (!bytes.empty()) {
      const auto newline = bytes.find('\n');
      const std::size_t room = kLabelledLineMax - partial.size();
      // A line that never ends is shown a piece at a time, never held whole.
      if (newline == std::string_view::npos || newline > room) {
        const std::size_t take = std::min(room, bytes.size());
        partial.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (partial.size() == kLabelledLineMax) write_line(target.label(), partial);
        continue;
      }
      partial.append(bytes.substr(0, newline));
      write_line(target.label(), partial);
      bytes.remove_prefix(newline + 1);
    }
  }
  void gap(const Target& target, const KeptScript& script, std::uint64_t,
           std::uint64_t count) override {
    std::lock_guard lock(mutex_);
    end_lines(target.label());
    out_.flush();
    err_ << "orvctl: " << target.label() << ": " << count << " bytes of output are not kept ("
         << why_dropped(script) << ")" << std::endl;
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    out_.flush();
  }
  void end(const Target& target, const KeptScript&) override {
    std::lock_guard lock(mutex_);
    end_lines(target.label());
    out_.flush();
  }
  void chain(const Target& target, const KeptScript&, const json& event) override {
    std::lock_guard lock(mutex_);
    end_lines(target.label());
    out_ << target.label() << ": [" << chain_event_text(event) << "]\n";
  }
  bool broken() override {
    std::lock_guard lock(mutex_);
    return out_.fail();
  }

 private:
  void write_line(const std::string& label, std::string& line) {
    out_ << label << ": " << visible(line) << '\n';
    line.clear();
  }
  // Lines begun and not ended are ended here, so that the next ones start
  // on lines of their own.
  void end_lines(const std::string& label) {
    for (auto& [key, partial] : partial_) {
      if (key.first == label && !partial.empty()) write_line(label, partial);
    }
  }

  std::mutex mutex_;  // guards out_, err_ and partial_
  std::ostream& out_;
  std::ostream& err_;
  std::map<std::pair<std::string, std::string>, std::string> partial_;
};

class JsonSink final : public LogsSink {
 public:
  JsonSink(std::ostream& out, Grouping grouping) : out_(out), grouping_(grouping) {}
  void chunk(const Target& target, const KeptScript& script, const OutputChunk& chunk) override {
    json value;
    {
      std::lock_guard lock(mutex_);
      StreamText& text = texts_[{target.label(), script.started, chunk.stream}];
      value = chunk_json(script, chunk, &text);
    }
    write(target, std::move(value));
  }
  void gap(const Target& target, const KeptScript& script, std::uint64_t at,
           std::uint64_t count) override {
    write(target,
          {{"pid", script.pid}, {"started", script.started}, {"offset", at}, {"dropped", count}});
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    out_.flush();
  }
  void end(const Target&, const KeptScript&) override { flush(); }
  void chain(const Target& target, const KeptScript&, const json& event) override {
    write(target, event);
  }
  bool broken() override {
    std::lock_guard lock(mutex_);
    return out_.fail();
  }

 private:
  void write(const Target& target, json value) {
    if (grouping_ == Grouping::kPerTarget) value["daemon"] = target.label();
    const std::string line = json_text(value);
    std::lock_guard lock(mutex_);
    out_ << line << '\n';
  }

  std::mutex mutex_;  // guards out_ and texts_
  std::ostream& out_;
  const Grouping grouping_;
  // Each stream's text, by daemon, script (its start) and stream.
  std::map<std::tuple<std::string, std::string, std::string>, StreamText> texts_;
};

// Writes what `script` writes from `next` on until its output has ended;
// a refusal comes back. A chain's child may be forgotten behind a follower
// (a chain keeps its last few children): that ends its output too.
std::optional<CommandResult> follow(DaemonSession& session, const LogsOptions& options,
                                    LogsSink& sink, KeptScript& script, std::uint64_t& next,
                                    bool in_chain) {
  const Target& target = session.target();
  bool more_pending = next < script.bytes;
  while ((script.open || next < script.bytes) && !sink.broken()) {
    if (!more_pending) std::this_thread::sleep_for(options.poll_interval);
    const OrvClient::Answer answer = read_output(session, script, next);
    if (answer.status == kNotFound) {
      if (in_chain) return std::nullopt;
      sink.end(target, script);
      return refusal(kNotFound, "the script's output was forgotten while it was followed");
    }
    if (answer.status != 200) return refused(answer);
    OutputPage page = page_of(session, answer);
    if (page.from > next) sink.gap(target, script, next, page.from - next);
    script = page.script;
    next = page.next;
    for (const OutputChunk& chunk : selected(std::move(page.chunks), options, std::nullopt)) {
      sink.chunk(target, script, chunk);
    }
    sink.flush();
    more_pending = next < script.bytes;
  }
  return std::nullopt;
}

// The chain's first child started after `after` whose output is kept, once
// there is one: asked of the status route while the chain runs or waits
// (until its next start, at most a few seconds at a time). Nothing once the
// chain has ended, which the sink is told.
std::optional<KeptScript> next_child(DaemonSession& session, const LogsOptions& options,
                                     LogsSink& sink, long long chain, const KeptScript& after) {
  constexpr std::chrono::seconds kLongestWait{2};
  for (;;) {
    const std::optional<json> status = status_document(session);
    if (!status) return std::nullopt;
    for (const json& task : (*status)["tasks"]) {
      if (task.value("chain", 0LL) != chain || !task.contains("output") ||
          task.value("started", std::string()) <= after.started) {
        continue;
      }
      KeptScript child = after;
      child.pid = task.value("pid", 0LL);
      child.started = task.value("started", std::string());
      child.running = child.open = true;
      child.bytes = child.dropped = 0;
      return child;
    }
    const json* found = nullptr;
    if (const auto chains = status->find("chains"); chains != status->end() && chains->is_array()) {
      for (const json& c : *chains) {
        if (c.is_object() && c.value("id", 0LL) == chain) found = &c;
      }
    }
    const std::string state = found ? found->value("state", "") : "";
    if (state != "running" && state != "waiting") {
      json event = {{"chain", chain}, {"state", found ? state : "forgotten"}};
      if (found) {
        event["restarts"] = found->value("restarts", json());
        event["last_exit"] = found->value("last_exit", json());
      }
      sink.chain(session.target(), after, event);
      return std::nullopt;
    }
    if (sink.broken()) return std::nullopt;
    auto wait = options.poll_interval;
    if (state == "waiting") {
      const auto now = parse_utc((*status)["daemon"].value("now", std::string()));
      const auto at = parse_utc(found->value("next_start", std::string()));
      if (now && at) {
        wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*at - *now),
                          options.poll_interval, std::chrono::milliseconds(kLongestWait));
      }
    }
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

std::unique_ptr<LogsSink> raw_logs_sink(std::ostream& out, std::ostream& err) {
  return std::make_unique<RawSink>(out, err);
}

std::unique_ptr<LogsSink> labelled_logs_sink(std::ostream& out, std::ostream& err) {
  return std::make_unique<LabelledSink>(out, err);
}

std::string visible(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const auto next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      shown += {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 0xF]};
      ++i;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

std::unique_ptr<LogsSink> json_logs_sink(std::ostream& out, Grouping grouping) {
  return std::make_unique<JsonSink>(out, grouping);
}

std::vector<OutputChunk> last_lines(std::vector<OutputChunk> chunks, std::size_t count) {
  if (count == 0) return {};
  // From the end, the newline that ends the count-th line from the end; a
  // newline that ends the very last byte ends the last line, not one before.
  bool skip = !chunks.empty() && !chunks.back().bytes.empty() && chunks.back().bytes.back() == '\n';
  std::size_t seen = 0;
  for (std::size_t c = chunks.size(); c-- > 0;) {
    const std::string& bytes = chunks[c].bytes;
    for (std::size_t i = bytes.size(); i-- > 0;) {
      if (bytes[i] != '\n') continue;
      if (skip) {
        skip = false;
        continue;
      }
      if (++seen < count) continue;
      chunks[c].offset += i + 1;
      chunks[c].bytes.erase(0, i + 1);
      chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(c));
      if (chunks.front().bytes.empty()) chunks.erase(chunks.begin());
      return chunks;
    }
    // Only the last chunk's last byte may be the one to skip.
    skip = false;
  }
  return chunks;
}

std::string chain_event_text(const json& event) {
  const std::string chain = "chain " + std::to_string(event.value("chain", 0LL));
  if (event.contains("pid")) {
    return chain + ": pid " + std::to_string(event.value("pid", 0LL)) + " started " +
           event.value("started", std::string());
  }
  const std::string state = event.value("state", "");
  std::string text = chain + (state == "gave-up" ? " gave up" : " " + state) + " after " +
                     std::to_string(event.value("restarts", 0LL)) + " restarts";
  const json last = event.value("last_exit", json());
  if (last.is_object() && last.contains("signal")) {
    text += " (the last killed by " + last["signal"].dump() + ")";
  } else if (last.is_object() && last.contains("exit_status")) {
    text += " (the last exited " + last["exit_status"].dump() + ")";
  }
  return text;
}

CommandResult logs_command(DaemonSession& session, const LogsOptions& options, LogsSink& sink) {
  bool by_pid = options.pids && all_digits(options.script);
  std::vector<KeptScript> scripts;
  const auto find = [&](const json& which) -> std::optional<CommandResult> {
    const OrvClient::Answer found = request(session, [&](OrvClient& c) { return c.output(which); });
    if (found.status == kNotFound) return refusal(kNotFound, kNoRoute);
    if (found.status != 200) return refused(found);
    try {
      scripts = parse_kept_scripts(found.body);
    } catch (const std::exception& e) {
      session.fail(e);
    }
    return std::nullopt;
  };
  if (auto declined = find(by_pid ? json{{"pid", std::stoll(options.script)}}
                                  : json{{"module", options.script}})) {
    return std::move(*declined);
  }
  // Digits are a module's name too, when no script of that pid has output kept.
  if (by_pid && scripts.empty()) {
    if (auto declined = find(json{{"module", options.script}})) return std::move(*declined);
    by_pid = scripts.empty();
  }
  if (scripts.empty()) return none_kept(session, options.script, by_pid);
  // The latest: the kernel may have given the pid to several scripts.
  KeptScript script = *std::max_element(
      scripts.begin(), scripts.end(),
      [](const KeptScript& a, const KeptScript& b) { return a.started < b.started; });
  const std::optional<json> status = status_document(session);
  if (!by_pid && status) {
    if (auto newer = newer_without_output(*status, script)) return std::move(*newer);
  }
  const Target& target = session.target();
  // Chains are numbered from 1: 0 for a script of none.
  const long long chain = status ? chain_of(*status, script).value_or(0) : 0;
  // A module's chain shows each of its children still listed; a pid, itself.
  std::vector<KeptScript> children = {script};
  if (chain && !by_pid) children = children_of(*status, chain, scripts);

  // What is kept now, page by page, filtered as a whole (-n counts lines
  // across pages and children).
  std::vector<Kept> kept;
  std::optional<std::string> since;
  for (KeptScript& child : children) {
    Kept& read = kept.emplace_back();
    if (auto declined = read_kept(session, child, read)) return std::move(*declined);
    if (kept.size() == 1) since = since_text(options, read.now);
    // What was asked for may reach back into what is gone: since a time no
    // later than the first byte kept, and more lines than are kept.
    read.reaches_back = read.from > 0;
    if (since && !read.chunks.empty()) {
      read.reaches_back = read.reaches_back && read.chunks.front().time >= *since;
    }
    read.chunks = selected(std::move(read.chunks), options, since);
  }
  if (options.lines) last_lines_across(kept, *options.lines);
  for (const Kept& read : kept) {
    // Of a chain's children, those -n leaves nothing of go unmentioned.
    if (chain && (!read.chunks.empty() || !options.lines || &read == &kept.back())) {
      sink.chain(target, read.script, child_event(chain, read.script));
    }
    if (read.reaches_back) sink.gap(target, read.script, 0, read.from);
    for (const OutputChunk& chunk : read.chunks) sink.chunk(target, read.script, chunk);
  }
  sink.flush();
  if (!options.follow) {
    sink.end(target, kept.back().script);
    return {Verdict::kDone, json::object(), ""};
  }

  script = kept.back().script;
  std::uint64_t next = kept.back().next;
  for (;;) {
    if (auto declined = follow(session, options, sink, script, next, chain != 0)) {
      return std::move(*declined);
    }
    if (chain == 0 || sink.broken()) break;
    // The chain's next child, once it has started; none once the chain ended.
    const std::optional<KeptScript> later = next_child(session, options, sink, chain, script);
    if (!later) break;
    script = *later;
    next = 0;
    sink.chain(target, script, child_event(chain, script));
  }
  sink.end(target, script);
  return {Verdict::kDone, json::object(), ""};
}

CommandResult output_command(DaemonSession& session, long long pid, const std::string& started,
                             std::uint64_t from) {
  const OrvClient::Answer answer = request(session, [&](OrvClient& c) {
    return c.output({{"pid", pid}, {"started", started}, {"from", from}});
  });
  if (answer.status != 200) return refused(answer);
  const OutputPage page = page_of(session, answer);
  json chunks = json::array();
  for (const OutputChunk& chunk : page.chunks) {
    json value = chunk_json(page.script, chunk);
    // Always the exact bytes: the page decodes each stream itself, across reads.
    if (!value.contains("base64")) value["base64"] = base64_encode(chunk.bytes);
    chunks.push_back(std::move(value));
  }
  json value = {{"pid", page.script.pid},
                {"started", page.script.started},
                {"module", page.script.module},
                {"state", page.script.running ? "running" : "exited"},
                {"open", page.script.open},
                {"listed", page.script.listed},
                {"bytes", page.script.bytes},
                {"dropped", page.script.dropped},
                {"from", page.from},
                {"next", page.next},
                {"now", page.now},
                {"chunks", std::move(chunks)}};
  return {Verdict::kDone, std::move(value), ""};
}

int run_logs(const std::vector<Target>& targets, const SessionSettings& settings,
             const LogsOptions& options, OutputFormat format, std::ostream& out,
             std::ostream& err) {
  const Grouping grouping = targets.size() > 1 ? Grouping::kPerTarget : Grouping::kOneTarget;
  std::unique_ptr<LogsSink> sink;
  if (format == OutputFormat::kJson) {
    sink = json_logs_sink(out, grouping);
  } else if (grouping == Grouping::kOneTarget) {
    sink = raw_logs_sink(out, err);
  } else {
    sink = labelled_logs_sink(out, err);
  }
  std::mutex err_mutex;
  const auto outcomes = run_on_targets(
      targets, settings,
      [&](DaemonSession& session) { return logs_command(session, options, *sink); },
      [&](std::size_t, const TargetOutcome& outcome) {
        if (outcome.verdict() == Verdict::kDone) return;
        const std::string reason = outcome.result ? outcome.result->text : outcome.error;
        std::lock_guard lock(err_mutex);
        sink->flush();
        if (grouping == Grouping::kPerTarget) {
          err << "orvctl: " << outcome.target.label() << ": " << line_of(reason) << std::flush;
        } else if (outcome.result) {
          // Alone, the daemon's refusal is the whole message, as for the other commands.
          err << line_of(reason) << std::flush;
        } else {
          err << "orvctl: " << line_of(reason) << std::flush;
        }
      },
      // Followers wait for their scripts the whole run: each gets a thread.
      options.follow ? targets.size() : kMaxConcurrentTargets);
  if (grouping == Grouping::kPerTarget) err << summary_line(outcomes) << std::flush;
  return static_cast<int>(worst_verdict(outcomes));
}

}  // namespace vesk::ctl
