// The content stream of a deploy as the daemon reads it. Byte 0 chooses the
// size of the chunks the rest is cut into; read whole and read in chunks,
// the stream must give the same entries, digest and refusal, and every entry
// the reader hands on must be one the rules allow: a path that stays inside
// the module, in strictly increasing order, a mode within 0755, a file given
// exactly its stated number of bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/content_reader.h"

namespace {

using vesk::content::ContentReader;
using vesk::content::Refused;

class CheckingSink : public vesk::content::ContentSink {
 public:
  void directory(const std::string& path, std::uint16_t mode) override {
    entry('d', path, mode);
    directories_.push_back(path);
  }
  void begin_file(const std::string& path, std::uint16_t mode, std::uint64_t size) override {
    entry('f', path, mode);
    if (left_ != 0) std::abort();
    left_ = size;
    events += std::to_string(size) + "\n";
  }
  void file_data(std::string_view bytes) override {
    if (bytes.size() > left_) std::abort();
    left_ -= bytes.size();
    events.append(bytes);
  }
  void end_file() override {
    if (left_ != 0) std::abort();
  }

  std::string events;

 private:
  void entry(char type, const std::string& path, std::uint16_t mode) {
    const auto kind = type == 'd' ? vesk::content::EntryType::kDirectory
                                  : vesk::content::EntryType::kFile;
    if (vesk::content::path_problem(path) || vesk::content::mode_problem(kind, mode)) std::abort();
    // Written out again rather than trusting the rule: nothing leaves the module.
    if (path.empty() || path.front() == '/' || (mode & ~0755) != 0) std::abort();
    for (std::size_t begin = 0; begin <= path.size();) {
      const std::size_t end = std::min(path.find('/', begin), path.size());
      if (path.compare(begin, end - begin, "..") == 0) std::abort();
      begin = end + 1;
    }
    if (!previous_.empty() && path <= previous_) std::abort();
    previous_ = path;
    events += std::string(1, type) + std::to_string(mode) + path + "\n";
  }
  std::vector<std::string> directories_;
  std::string previous_;
  std::uint64_t left_ = 0;
};

struct Outcome {
  std::string events;
  std::string refusal;
  vesk::Digest256 digest{};
};

Outcome read(const std::string& stream, std::size_t piece) {
  CheckingSink sink;
  Outcome outcome;
  ContentReader reader(sink, stream.size(), vesk::content::kMaxEntries);
  try {
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(std::string_view(stream).substr(at, piece));
    }
    outcome.digest = reader.finish().digest.digest();
  } catch (const Refused& e) {
    outcome.refusal = e.what();
  }
  outcome.events = sink.events;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = read(stream, stream.size() + 1);
  const Outcome cut = read(stream, piece);
  // Cut short by a refusal, the chunked read may have handed on less of the
  // last file; everything else must agree.
  if (whole.refusal != cut.refusal || whole.digest != cut.digest) std::abort();
  if (whole.refusal.empty() && whole.events != cut.events) std::abort();
  return 0;
}
