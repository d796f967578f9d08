#pragma once

#include <filesystem>
#include <string>

namespace orv_test {

// A fresh directory under the system temp folder, removed with all its
// contents when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes `content` to path()/name and returns the full path.
  std::string write_file(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace orv_test
