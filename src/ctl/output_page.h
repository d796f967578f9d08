#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ctl {

// orvctl's view of the output route, orvd's own addition to the protocol
// (docs/protocol.md has the documents).

// One captured script, as the route describes it.
struct KeptScript {
  long long pid = 0;
  std::string started;  // as the status route writes it: the script's name with the pid
  std::string module;
  bool running = false;
  bool open = false;    // more may come
  bool listed = false;  // list still shows it
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
};

struct OutputChunk {
  std::string stream;  // "stdout" or "stderr"
  std::string time;
  std::uint64_t offset = 0;
  std::string bytes;  // exactly as the script wrote them
};

// A read of one script's output: the chunks from `from` to `next`.
struct OutputPage {
  KeptScript script;
  std::string now;  // the daemon's clock when it answered
  std::uint64_t from = 0;
  std::uint64_t next = 0;
  std::vector<OutputChunk> chunks;
};

// Throw std::runtime_error for a document of another shape.
OutputPage parse_output_page(const std::string& text);
// The "scripts" of a find answer, oldest start first.
std::vector<KeptScript> parse_kept_scripts(const std::string& text);

// {"pid", "started", "stream", "time", "offset", "data"} for one chunk, with
// "data" the bytes as text (invalid UTF-8 becomes U+FFFD when printed) and,
// only when that would lose something, "base64": the exact bytes.
nlohmann::json chunk_json(const KeptScript& script, const OutputChunk& chunk);

}  // namespace vesk::ctl
