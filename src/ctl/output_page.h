#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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
  // Of the dropped bytes, those the daemon's budget for all scripts took
  // (the rest went past the script's own ring); unknown from older daemons.
  std::optional<std::uint64_t> evicted;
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

// The text of one stream read in chunks: a character that a read split
// between two chunks is shown once, whole, with the later one.
class StreamText {
 public:
  // `bytes` as text, after what the chunk before held back; the beginning of
  // a character that is not complete yet is held back for the next.
  std::string next(std::string_view bytes);

 private:
  std::string held_;
};

// {"pid", "started", "stream", "time", "offset", "data"} for one chunk, with
// "data" the bytes as text (invalid UTF-8 becomes U+FFFD when printed) and,
// only when that would lose something, "base64": the chunk's exact bytes.
// With `text`, the stream's StreamText, "data" is what it makes of them.
nlohmann::json chunk_json(const KeptScript& script, const OutputChunk& chunk,
                          StreamText* text = nullptr);

}  // namespace vesk::ctl
