/*
 * Sums up a directory tree as a digest, counts and bytes, and avoids reading files again where it
 * can. The tree is first listed with the status of each entry, and a stamp is hashed from that
 * listing. SummaryCache returns the kept summary if the stamp is unchanged and the tree had
 * settled; otherwise summary_of reads the files whose status differs or whose hash was not kept.
 * The cache's mutex is held only to look up and store, not while files are read.
 */
#include "modules/tree_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "modules/content_digest.h"
#include "modules/content_format.h"
#include "modules/tree_files.h"

namespace vesk::content {

namespace {

struct Entry {
  std::string path;
  struct stat info;
};

[[noreturn]] void too_large_to_sum() {
  throw Refused(Refused::Reason::kTooLarge, "the module holds more than " +
                                                std::to_string(kMaxSurveyBytes >> 20) +
                                                " MiB in files: too large to sum up");
}

// Reports errno, so it must be called before anything else can change it.
[[noreturn]] void unreadable(const std::string& path) {
  throw Refused(Refused::Reason::kFailed,
                "cannot read " + quoted(path) + " of the module: " + std::strerror(errno));
}

// Appends a directory ahead of what it holds, with paths relative to the top, which is depth 0.
// Each level keeps its descriptor open while those below are listed, so the depth limit also
// bounds the open descriptors.
void list_below(int dir, const std::string& prefix, std::vector<Entry>& entries, int depth) {
  if (depth > kMaxTreeDepth) {
    throw Refused(
        Refused::Reason::kTooLarge,
        "the module is nested more than " + std::to_string(kMaxTreeDepth) + " directories deep");
  }
  std::vector<std::string> names;
  if (!names_in(dir, names)) unreadable(prefix.empty() ? "." : prefix);
  for (const std::string& name : names) {
    Entry entry{prefix.empty() ? name : prefix + "/" + name, {}};
    if (::fstatat(dir, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      unreadable(entry.path);
    }
    if (entries.size() >= kMaxSurveyEntries) {
      throw Refused(Refused::Reason::kTooLarge,
                    "the module holds more than " + std::to_string(kMaxSurveyEntries) + " entries");
    }
    const bool is_directory = S_ISDIR(entry.info.st_mode);
    // A copy: the entries below may move every entry (and `prefix`, an
    // entry's path one level up) when the vector grows.
    const std::string path = entry.path;
    entries.push_back(std::move(entry));
    if (is_directory) {
      // With O_NOFOLLOW, a directory swapped for a symlink since the fstatat makes the survey fail
      // instead of leading it out of the tree.
      const UniqueFd sub(
          ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) unreadable(path);
      list_below(sub.get(), path, entries, depth + 1);
    }
  }
}

std::vector<Entry> listing_of(int dir) {
  std::vector<Entry> entries;
  list_below(dir, "", entries, 0);
  // Makes the result independent of the order the file system lists names in. The order is by
  // bytes of the whole path: "a", "a-b", "a/b", as '-' sorts before '/', so a directory's entries
  // need not follow it directly.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

void add_number(Sha256& hash, std::int64_t value) {
  hash.update(&value, sizeof value);
}

// What the file system says of every entry, and of the directory itself.
Digest256 stamp_of(const struct stat& root, const std::vector<Entry>& entries) {
  Sha256 hash;
  const auto add = [&](const std::string& path, const struct stat& info) {
    // The length ahead of the path marks where it ends, so that two different listings cannot feed
    // the hash the same bytes.
    add_number(hash, static_cast<std::int64_t>(path.size()));
    hash.update(path);
    for (const std::int64_t value :
         {static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_mode), static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
          static_cast<std::int64_t>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec}) {
      add_number(hash, value);
    }
  };
  add("", root);
  for (const Entry& entry : entries) add(entry.path, entry.info);
  return hash.finish();
}

// Whether the entry last changed a tick of the clock before `before`: two
// changes within one tick look alike.
bool settled_before(const struct stat& info, std::chrono::system_clock::time_point before) {
  // Only whole seconds count. For a latest change at 100.7 the sum is 101, so the entry is settled
  // for a `before` of 101.2 but not for one of 100.9 or exactly 101. A time in the future is not
  // settled.
  const auto& latest = info.st_ctim.tv_sec > info.st_mtim.tv_sec ? info.st_ctim : info.st_mtim;
  return std::chrono::system_clock::time_point(std::chrono::seconds(latest.tv_sec) +
                                               std::chrono::seconds(1)) < before;
}

bool settled_before(const struct stat& root, const std::vector<Entry>& entries,
                    std::chrono::system_clock::time_point before) {
  return settled_before(root, before) &&
         std::all_of(entries.begin(), entries.end(),
                     [&](const Entry& entry) { return settled_before(entry.info, before); });
}

// The directory that holds `path` below `dir`, and the last component of it.
UniqueFd parent_of(int dir, const std::string& path, std::string& leaf) {
  const std::size_t slash = path.rfind('/');
  leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  // A duplicate, so that the caller can close what it gets in either case without closing `dir`.
  return slash == std::string::npos ? UniqueFd(::dup(dir))
                                    : open_directory_below(dir, path.substr(0, slash));
}

// Reads at most `budget` bytes; past it the module is too large to sum up.
Digest256 bytes_of_file(int dir, const std::string& path, std::uint64_t budget,
                        std::uint64_t& size) {
  std::string leaf;
  const UniqueFd parent = parent_of(dir, path, leaf);
  // Non-blocking: a FIFO put in its place meanwhile must not hold the read.
  const UniqueFd file(
      parent ? ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
             : -1);
  if (!file) unreadable(path);
  Sha256 hash;
  std::vector<char> buffer(64 * 1024);
  size = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) unreadable(path);
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
    // Checked after every read, because the file may have grown since it was listed; at most one
    // buffer is read past the budget.
    if (size > budget) too_large_to_sum();
  }
  return hash.finish();
}

Digest256 target_of_link(int dir, const std::string& path, std::uint64_t& size) {
  std::string leaf;
  const UniqueFd parent = parent_of(dir, path, leaf);
  char target[4096];
  const ssize_t length =
      parent ? ::readlinkat(parent.get(), leaf.c_str(), target, sizeof target) : -1;
  if (length < 0) unreadable(path);
  size = static_cast<std::uint64_t>(length);
  // readlinkat adds no terminating NUL, so the length sets the end. The link is summed up by its
  // target's text and is not followed.
  return Sha256::of(std::string_view(target, static_cast<std::size_t>(length)));
}

char type_of(mode_t mode) {
  if (S_ISDIR(mode)) return 'd';
  if (S_ISREG(mode)) return 'f';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  return 's';
}

// A change of mode alone also moves the ctime, so such a file counts as changed and is read again.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The summary of the listed tree. A file `known` holds with the same device,
// inode, size and times is not read again; what was read and had settled
// before `now` goes into `hashes`.
TreeSummary summary_of(int dir, const std::vector<Entry>& entries, const FileHashes& known,
                       FileHashes& hashes, std::chrono::system_clock::time_point now) {
  // Adds up the listed sizes first, so that a tree too large is refused before any file is read.
  std::uint64_t listed = 0;
  for (const Entry& entry : entries) {
    if (S_ISREG(entry.info.st_mode)) listed += static_cast<std::uint64_t>(entry.info.st_size);
  }
  if (listed > kMaxSurveyBytes) too_large_to_sum();
  TreeSummary summary;
  ContentDigest digest;
  std::uint64_t read = 0;
  for (const Entry& entry : entries) {
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100755 becomes 0755.
    const auto mode = static_cast<std::uint16_t>(entry.info.st_mode & 07777);
    const char type = type_of(entry.info.st_mode);
    std::uint64_t size = 0;
    switch (type) {
      case 'd':
        digest.add(ContentDigest::directory_record(entry.path, mode));
        break;
      case 'f': {
        Digest256 bytes{};
        const auto found = known.find(entry.path);
        if (found != known.end() && same_file(found->second.info, entry.info)) {
          bytes = found->second.digest;
          size = static_cast<std::uint64_t>(entry.info.st_size);
        } else {
          // The budget cannot wrap: bytes_of_file throws once a file passes what is left, so
          // `read` stays within kMaxSurveyBytes.
          bytes = bytes_of_file(dir, entry.path, kMaxSurveyBytes - read, size);
          read += size;
        }
        // A file that grew or shrank between listing and reading would pair old status with new
        // bytes, so its hash is not kept. Reused hashes pass through here too, since `hashes`
        // starts empty and replaces the old set.
        if (size == static_cast<std::uint64_t>(entry.info.st_size) &&
            settled_before(entry.info, now)) {
          hashes[entry.path] = KeptFile{entry.info, bytes};
        }
        digest.add(ContentDigest::file_record(entry.path, mode, size, bytes));
        ++summary.files;
        summary.bytes += size;
        break;
      }
      case 'l': {
        const Digest256 bytes = target_of_link(dir, entry.path, size);
        digest.add(ContentDigest::other_record(type, entry.path, mode, size, bytes));
        break;
      }
      default:
        // FIFOs, devices and sockets are recorded by type, path and mode, and are not opened.
        digest.add(ContentDigest::other_record(type, entry.path, mode, 0, Digest256{}));
    }
  }
  summary.entries = entries.size();
  summary.digest = digest.digest();
  summary.read = read;
  return summary;
}

struct stat status_of(int dir) {
  struct stat root {};
  if (::fstat(dir, &root) != 0) unreadable(".");
  return root;
}

}  // namespace

TreeSummary summarize_tree(int dir) {
  FileHashes unused;
  return summary_of(dir, listing_of(dir), {}, unused, std::chrono::system_clock::now());
}

TreeSummary SummaryCache::summarize(const std::string& key, int dir) {
  // Taken before the listing: a change made while the tree is listed or read carries a time too
  // late to count as settled, so the next call does not rely on it.
  const auto now = std::chrono::system_clock::now();
  const struct stat root = status_of(dir);
  const std::vector<Entry> entries = listing_of(dir);
  const Digest256 stamp = stamp_of(root, entries);
  FileHashes known;
  {
    std::lock_guard lock(mutex_);
    const auto kept = kept_.find(key);
    if (kept != kept_.end()) {
      // An equal stamp is not enough if the tree had not settled, as a second change within the
      // same tick would leave the stamp as it was.
      if (kept->second.whole && kept->second.stamp == stamp) {
        TreeSummary summary = kept->second.summary;
        summary.read = 0;
        return summary;
      }
      // Moved, as the entry is replaced below. If the summary throws, the old stamp and summary
      // stay and still answer for a tree that returns to that state.
      known = std::move(kept->second.files);
    }
  }
  FileHashes hashes;
  const TreeSummary summary = summary_of(dir, entries, known, hashes, now);
  std::lock_guard lock(mutex_);
  // The first field becomes `whole`, which lets a later call return this summary without reading
  // any file.
  kept_[key] = Kept{settled_before(root, entries, now), stamp, summary, std::move(hashes)};
  return summary;
}

void SummaryCache::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  kept_.erase(key);
}

// The keys must be sorted, as they are searched by halves.
void SummaryCache::keep_only(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& kept) {
    return !std::binary_search(keys.begin(), keys.end(), kept.first);
  });
}

}  // namespace vesk::content
