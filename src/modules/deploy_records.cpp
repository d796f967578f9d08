/*
 * Keeps one small JSON file per module that says which directory a deploy made and what it held.
 * Writing goes through a temporary file and a rename, so a reader finds the old record or the new
 * one, not a mix. Reading treats a record that is absent, malformed or for another module alike,
 * as no record. Directories are identified by device, inode and birth time rather than by path.
 */
#include "modules/deploy_records.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "crypto/crypto_basic.h"
#include "modules/content_format.h"
#include "modules/tree_files.h"
#include "runtime/unique_fd.h"
#include "runtime/write_all.h"

namespace vesk::content {

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;

std::string read_small_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The size is tested before each append, so the text can pass the cap by one buffer: at most
    // 65536 + 4096 = 69632 bytes. An error ends the reading too, and the parser then judges what
    // there is.
    if (got <= 0 || text.size() > kMaxRecordBytes) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::string hex_of(std::string_view text) {
  return Crypto_Basic::bytes_to_hex(Bytes(text.begin(), text.end()));
}

}  // namespace

// A symlink is not followed, so one that points to a directory gives nullopt, as does a path that
// does not exist.
std::optional<DirectoryIdentity> identity_of(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME,
              &info) != 0 ||
      !S_ISDIR(info.stx_mode)) {
    return std::nullopt;
  }
  DirectoryIdentity identity;
  // Major number in the upper half, minor in the lower: 8 and 1 give 0x800000001.
  identity.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
  identity.inode = info.stx_ino;
  // Not every file system reports a birth time; without one the field keeps its default. It
  // matters because an inode number can be used again once a directory is gone.
  if ((info.stx_mask & STATX_BTIME) != 0) {
    identity.birth_ns = info.stx_btime.tv_sec * 1000000000LL + info.stx_btime.tv_nsec;
  }
  return identity;
}

// Named by a digest of the module's name: any name fits a file name then.
std::string DeployRecords::path_of(const std::string& module) const {
  return dir_ + "/" + digest_hex(Sha256::of(module));
}

void DeployRecords::write(const DeployRecord& record) const {
  // The name as hex: a name need not be UTF-8, which JSON text must be.
  const nlohmann::json document = {
      {"module", hex_of(record.module)},       {"device", record.directory.device},
      {"inode", record.directory.inode},       {"birth_ns", record.directory.birth_ns},
      {"deployed_ms", record.deployed_ms},     {"digest", digest_hex(record.digest)},
      {"content", digest_hex(record.content)}, {"by", record.by}};
  // The replace handler puts a substitute character for invalid UTF-8, which could come in through
  // the by field; the default handler would throw.
  const std::string text =
      document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string path = path_of(record.module);
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) {
    throw Refused(Refused::Reason::kFailed, "no random bytes for a file name");
  }
  // The temporary file lies in the same directory because rename() replaces atomically only within
  // one file system. The random suffix keeps writers of the same record apart, and O_EXCL fails if
  // the name exists all the same.
  const std::string temporary =
      path + ".new-" +
      hex_of(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw file_system_refusal(errno, "the deploy's record");
  const bool written = write_all(fd.get(), text);
  // Saved at once, since close() may change errno.
  const int write_error = errno;
  // Released so that the descriptor is closed here, just once, and the result can be seen: close()
  // may be where a write error shows.
  const int raw = fd.release();
  const bool closed = ::close(raw) == 0;
  // The rename is tried only after a full write and a clean close, so a partial file never takes
  // the record's place.
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // Picked before unlink(), which could overwrite errno.
    const int error = !written ? write_error : errno;
    ::unlink(temporary.c_str());
    throw file_system_refusal(error, "the deploy's record");
  }
}

std::optional<DeployRecord> DeployRecords::read(const std::string& module) const {
  const std::string text = read_small_file(path_of(module));
  if (text.empty()) return std::nullopt;
  try {
    const nlohmann::json document = nlohmann::json::parse(text);
    DeployRecord record;
    // The file is found by a digest of the name, so the name stored inside confirms whose record
    // it is.
    if (document.at("module").get<std::string>() != hex_of(module)) return std::nullopt;
    record.module = module;
    record.directory.device = document.at("device").get<std::uint64_t>();
    record.directory.inode = document.at("inode").get<std::uint64_t>();
    record.directory.birth_ns = document.at("birth_ns").get<std::int64_t>();
    record.deployed_ms = document.at("deployed_ms").get<std::int64_t>();
    record.by = document.at("by").get<std::string>();
    if (!digest_from_hex(document.at("digest").get<std::string>(), record.digest) ||
        !digest_from_hex(document.at("content").get<std::string>(), record.content)) {
      return std::nullopt;
    }
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The result of unlink() is ignored, so removing a record that does not exist is no error.
void DeployRecords::remove(const std::string& module) const {
  ::unlink(path_of(module).c_str());
}

}  // namespace vesk::content
