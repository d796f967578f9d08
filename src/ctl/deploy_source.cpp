#include "ctl/deploy_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "modules/content_format.h"
#include "modules/content_reader.h"
#include "modules/tree_files.h"
#include "runtime/unique_fd.h"

namespace vesk::ctl {

namespace {

using content::EntryType;

struct SourceEntry {
  std::string path;  // in the module
  std::string source;
  struct stat info;
  // The one file given as PATH may be a link to it, as any argument may.
  bool follow = false;
};

[[noreturn]] void refuse(const std::string& source, const std::string& why) {
  throw std::invalid_argument(source + ": " + why);
}

std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode))
    return "a symlink: orvd deploys no symlinks; copy what it points to, or remove it";
  if (S_ISFIFO(mode)) return "a FIFO: orvd deploys regular files and directories only";
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device file: orvd deploys regular files and directories only";
  }
  return "a socket: orvd deploys regular files and directories only";
}

void check(const SourceEntry& entry) {
  const mode_t mode = entry.info.st_mode;
  if (!S_ISREG(mode) && !S_ISDIR(mode)) refuse(entry.source, kind_of(mode));
  if ((mode & (S_ISUID | S_ISGID)) != 0) {
    refuse(entry.source, "has the set-user-ID or set-group-ID bit (mode " +
                             content::octal(mode & 07777) + "): orvd deploys neither");
  }
  if (const auto problem = content::path_problem(entry.path)) refuse(entry.source, *problem);
}

void walk(int dir, const std::string& prefix, const std::string& source,
          std::vector<SourceEntry>& entries) {
  std::vector<std::string> names;
  if (!content::names_in(dir, names)) refuse(source, std::strerror(errno));
  for (const std::string& name : names) {
    SourceEntry entry{prefix.empty() ? name : prefix + "/" + name, source + "/" + name, {}, false};
    if (::fstatat(dir, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
      refuse(entry.source, std::strerror(errno));
    }
    check(entry);
    if (entries.size() >= content::kMaxEntries) {
      throw std::invalid_argument(source + " holds more than " +
                                  std::to_string(content::kMaxEntries) +
                                  " files and directories, the most orvd takes");
    }
    entries.push_back(entry);
    if (S_ISDIR(entry.info.st_mode)) {
      const UniqueFd sub(
          ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) refuse(entry.source, std::strerror(errno));
      walk(sub.get(), entry.path, entry.source, entries);
    }
  }
}

// Appends the file's bytes, which must be the size it had when it was listed.
void append_file(const SourceEntry& entry, std::string& stream) {
  const UniqueFd fd(::open(entry.source.c_str(),
                           O_RDONLY | O_NONBLOCK | O_CLOEXEC | (entry.follow ? 0 : O_NOFOLLOW)));
  struct stat now {};
  if (!fd || ::fstat(fd.get(), &now) != 0) refuse(entry.source, std::strerror(errno));
  if (now.st_ino != entry.info.st_ino || now.st_size != entry.info.st_size) {
    refuse(entry.source, "changed while it was read");
  }
  const std::size_t start = stream.size();
  const auto size = static_cast<std::size_t>(entry.info.st_size);
  stream.resize(start + size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd.get(), stream.data() + start + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refuse(entry.source, std::strerror(errno));
    if (got == 0) refuse(entry.source, "changed while it was read");
    done += static_cast<std::size_t>(got);
  }
}

// Reads its own stream as the daemon will: the same rules, and the digest.
class Unwritten : public content::ContentSink {
 public:
  void directory(const std::string&, std::uint16_t) override {}
  void begin_file(const std::string&, std::uint16_t, std::uint64_t) override {}
  void file_data(std::string_view) override {}
  void end_file() override {}
};

}  // namespace

client::DeployContent read_deploy_source(const std::string& path) {
  struct stat top {};
  if (::stat(path.c_str(), &top) != 0) refuse(path, std::strerror(errno));
  std::vector<SourceEntry> entries;
  if (S_ISDIR(top.st_mode)) {
    const UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) refuse(path, std::strerror(errno));
    walk(dir.get(), "", path, entries);
    const bool has_run_script =
        std::any_of(entries.begin(), entries.end(), [](const SourceEntry& e) {
          return e.path == content::kRunScript && S_ISREG(e.info.st_mode);
        });
    if (!has_run_script) {
      refuse(path, "has no _run.sh file at its top: the script orvd starts");
    }
  } else {
    SourceEntry file{std::string(content::kRunScript), path, top, true};
    check(file);
    entries.push_back(file);
  }
  std::sort(entries.begin(), entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.path < b.path; });

  client::DeployContent content;
  std::uint64_t file_bytes = 0;
  std::uint64_t stream_bytes = 0;
  for (const SourceEntry& entry : entries) {
    if (S_ISREG(entry.info.st_mode)) file_bytes += static_cast<std::uint64_t>(entry.info.st_size);
    stream_bytes += content::kHeaderBytes + entry.path.size();
  }
  if (file_bytes > content::kMaxContentBytes) {
    throw std::invalid_argument(path + " holds more than " +
                                std::to_string(content::kMaxContentBytes >> 20) +
                                " MiB in files, the most orvd takes");
  }
  content.stream.reserve(static_cast<std::size_t>(stream_bytes + file_bytes));
  for (const SourceEntry& entry : entries) {
    content::EntryHeader header;
    header.type = S_ISDIR(entry.info.st_mode) ? EntryType::kDirectory : EntryType::kFile;
    header.mode = content::deployed_mode(header.type, entry.info.st_mode);
    header.path = entry.path;
    header.size =
        header.type == EntryType::kFile ? static_cast<std::uint64_t>(entry.info.st_size) : 0;
    content.stream += content::encode_header(header);
    if (header.type == EntryType::kFile) append_file(entry, content.stream);
  }
  content.entries = entries.size();
  Unwritten sink;
  content::ContentReader reader(sink, content.stream.size(), content.entries);
  try {
    reader.feed(content.stream);
    const auto summary = reader.finish();
    content.digest = summary.digest.digest();
    content.files = summary.files;
    content.file_bytes = summary.file_bytes;
  } catch (const content::Refused& e) {
    throw std::invalid_argument(path + ": " + e.what());
  }
  return content;
}

}  // namespace vesk::ctl
