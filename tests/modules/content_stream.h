#pragma once

// Content streams for the tests: entries written as a deploy sends them.
#include <cstdint>
#include <string>
#include <vector>

#include "modules/content_format.h"
#include "modules/content_reader.h"

namespace orv_test {

struct StreamEntry {
  char type = 'f';
  std::uint16_t mode = 0644;
  std::string path;
  std::string data;  // a file's bytes
  // The size the header states; the data's by default.
  long long size = -1;
};

inline std::string stream_of(const std::vector<StreamEntry>& entries) {
  std::string stream;
  for (const StreamEntry& entry : entries) {
    vesk::content::EntryHeader header;
    header.type = static_cast<vesk::content::EntryType>(entry.type);
    header.mode = entry.mode;
    header.path = entry.path;
    header.size = entry.size >= 0 ? static_cast<std::uint64_t>(entry.size) : entry.data.size();
    stream += vesk::content::encode_header(header);
    stream += entry.data;
  }
  return stream;
}

// A sink that checks what a file system would: each parent a directory made
// before, each file given exactly its bytes.
class MemorySink : public vesk::content::ContentSink {
 public:
  void directory(const std::string& path, std::uint16_t mode) override {
    check_parent(path);
    events.push_back("d " + std::to_string(mode) + " " + path);
    directories.push_back(path);
  }
  void begin_file(const std::string& path, std::uint16_t mode, std::uint64_t size) override {
    check_parent(path);
    events.push_back("f " + std::to_string(mode) + " " + path + " " + std::to_string(size));
    data.clear();
  }
  void file_data(std::string_view bytes) override { data += bytes; }
  void end_file() override { events.push_back("= " + data); }

  std::vector<std::string> events;

 private:
  void check_parent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    for (const std::string& dir : directories) {
      if (dir == path.substr(0, slash)) return;
    }
    throw vesk::content::Refused(vesk::content::Refused::Reason::kInvalid, "no parent: " + path);
  }
  std::vector<std::string> directories;
  std::string data;
};

}  // namespace orv_test
