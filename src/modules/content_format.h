#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::content {

// A module's content travels as one stream of entries, in byte order of their
// paths, each a fixed header and then its path and its bytes:
//
//   type   1 byte    'd' a directory, 'f' a regular file
//   mode   2 bytes   permission bits, big-endian
//   length 2 bytes   of the path, big-endian
//   size   8 bytes   of the file's bytes (0 for a directory), big-endian
//   path   `length` bytes, relative to the module, components joined by '/'
//   data   `size` bytes (files only)
//
// Byte order of the paths puts every directory before what it holds, and
// makes the stream of a given tree exactly one: its digest is the tree's.

constexpr std::size_t kHeaderBytes = 13;

// The stated limits of a deploy.
constexpr std::uint64_t kMaxContentBytes = std::uint64_t{128} << 20;  // in files
constexpr std::uint64_t kMaxEntries = 10000;                          // files and directories
constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxNameBytes = 255;  // one component
constexpr std::uint64_t kMaxStreamBytes =
    kMaxContentBytes + kMaxEntries * (kHeaderBytes + kMaxPathBytes);

// Modes come from the source within this mask (the group and others never
// write, no set-user-ID, set-group-ID or sticky bit), and the owner, the
// daemon's user, can always read and write what it owns.
constexpr mode_t kModeMask = 0755;
constexpr mode_t kFileOwnerBits = 0600;
constexpr mode_t kDirectoryOwnerBits = 0700;

// The module's own files.
constexpr std::string_view kRunScript = "_run.sh";
constexpr std::string_view kReadme = "README.md";

enum class EntryType : char { kDirectory = 'd', kFile = 'f' };

struct EntryHeader {
  EntryType type = EntryType::kFile;
  std::uint16_t mode = 0;
  std::string path;
  std::uint64_t size = 0;
};

// The header and the path, ready to be followed by the file's bytes.
std::string encode_header(const EntryHeader& header);

// The mode a source file or directory is deployed with: its permission bits
// within kModeMask, plus the owner's.
std::uint16_t deployed_mode(EntryType type, mode_t source_mode);

// Why a deploy cannot be carried out, in words for the operator.
class Refused : public std::runtime_error {
 public:
  enum class Reason {
    kInvalid,   // the content or the request breaks a rule
    kTooLarge,  // past a stated limit
    kConflict,  // the module is not what the deploy replaces
    kNotFound,  // no such deploy (ended, abandoned, or another run's)
    kBusy,      // too many deploys at once
    kNoSpace,   // the disk is full
    kFailed,    // the file system failed otherwise
  };
  Refused(Reason reason, const std::string& message)
      : std::runtime_error(message), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// Why `path` cannot name an entry of a module, or nullopt when it can: not
// empty, relative, no empty, "." or ".." component, no NUL or other control
// character, at most kMaxNameBytes a component and kMaxPathBytes in all.
std::optional<std::string> path_problem(std::string_view path);
// Why `mode` is not a mode a deploy writes for `type`, or nullopt.
std::optional<std::string> mode_problem(EntryType type, std::uint16_t mode);

// A path as messages show it: in double quotes, with control characters,
// quotes and backslashes escaped.
std::string quoted(std::string_view path);
// "0755".
std::string octal(unsigned mode);

}  // namespace vesk::content
