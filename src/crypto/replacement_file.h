#pragma once

#include <string>

namespace vesk {

// A new version of a file, written to a temporary file beside it and renamed
// over it only once its bytes are on disk, so that a failed or interrupted
// write leaves the previous version whole. The temporary file is removed
// unless commit() succeeded.
class ReplacementFile {
 public:
  enum class Access {
    kOwnerOnly,  // exactly 0600 from the first byte on, whatever the umask
    kDefault,    // 0666 less the umask, as for any new file
  };

  // Creates the temporary file in the directory of `path` (of its final
  // target when `path` is a symbolic link). Check is_open() for failure.
  ReplacementFile(const std::string& path, Access access);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // False when the temporary file could not be created, or when `path`
  // names something other than a regular file that would be replaced.
  bool is_open() const { return fd_ >= 0; }
  // The open temporary file, for writing; owned by this object.
  int fd() const { return fd_; }

  // Flushes the temporary file to disk and closes it. False when its data
  // could not be made durable; errno tells why.
  bool sync_and_close();
  // Puts the closed temporary file in place of the path. False when the
  // rename fails; the previous file is then untouched.
  bool commit();

 private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace vesk
