#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/sha256.h"
#include "modules/content_digest.h"
#include "modules/content_format.h"

namespace vesk::content {

// Where the entries of a content stream go, one call each, in stream order.
// Every path has passed path_problem() and every mode mode_problem(); that
// the parent of a path is a directory written before is for the sink to find.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  virtual void directory(const std::string& path, std::uint16_t mode) = 0;
  virtual void begin_file(const std::string& path, std::uint16_t mode, std::uint64_t size) = 0;
  virtual void file_data(std::string_view bytes) = 0;
  virtual void end_file() = 0;
};

// Reads a content stream in pieces of any size (the chunks of a deploy), checks
// each entry against the rules and the limits as it comes, hands it to the
// sink, and computes the content's digest on the way. Holds one header and
// path at most, never a file's bytes. Every failure is a Refused (kInvalid or
// kTooLarge); the reader is then of no further use.
class ContentReader {
 public:
  // `declared_bytes` and `declared_entries` are what the deploy announced;
  // the stream may hold neither more nor, by finish(), less.
  ContentReader(ContentSink& sink, std::uint64_t declared_bytes, std::uint64_t declared_entries);

  void feed(std::string_view bytes);

  struct Summary {
    ContentDigest digest;  // of the content as sent
    bool has_readme = false;
    // Where a README.md at the top would go among the entries.
    std::size_t readme_index = 0;
    std::uint64_t files = 0;
    std::uint64_t file_bytes = 0;
  };
  // Once the whole stream has been fed: refuses a stream that ends inside an
  // entry, that is shorter than declared, or that has no _run.sh file at its
  // top.
  Summary finish();

  std::uint64_t bytes_read() const { return read_; }

 private:
  void take_header();
  void start_entry(EntryHeader header);
  void end_entry();

  ContentSink& sink_;
  const std::uint64_t declared_bytes_;
  const std::uint64_t declared_entries_;
  std::uint64_t read_ = 0;
  std::uint64_t entries_ = 0;
  // The header and path read so far of the entry that comes next.
  std::string pending_;
  // The file whose bytes come now, if any.
  std::optional<EntryHeader> file_;
  std::uint64_t file_left_ = 0;
  Sha256 file_hash_;
  std::string previous_path_;
  bool has_run_script_ = false;
  Summary summary_;
};

}  // namespace vesk::content
