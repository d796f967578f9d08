/*
 * Takes a module's new content in chunks, stages it on disk and swaps it in for the old directory
 * with one rename. A deploy runs from begin through chunk calls in index order to commit, which
 * checks the whole and calls put_in_place; every ending goes through drop. Two locks matter: an
 * upload's working mutex covers its files and progress, and the store's mutex_ covers the list,
 * the byte budget and the idle times. Code holding working may take mutex_, but nothing waits for
 * working while holding mutex_, or the two could deadlock. A sweeper thread ends deploys that have
 * gone idle.
 */
#include "modules/deploy_store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "crypto/crypto_basic.h"
#include "crypto/hmac_sha256.h"
#include "modules/added_readme.h"
#include "modules/content_reader.h"
#include "modules/modules.h"
#include "modules/staged_tree.h"
#include "modules/tree_files.h"
#include "runtime/logger.h"

namespace vesk {

using content::Refused;
using Reason = content::Refused::Reason;

// One deploy under way. begin fills in the identity, the announced figures and the directory
// before the upload enters the list, and they stay unchanged after that, so they can be read under
// either lock. The tree, the reader and next_index are touched only with working held.
struct DeployStore::Upload {
  UploadId id{};
  std::string module;
  bool force = false;
  // The module's digest when the deploy began, empty if there was no module or the deploy is
  // forced. The commit's MAC covers it, and put_in_place compares it with what is there by then.
  std::optional<Digest256> base;
  // The announced size, counted in staged_bytes_ from begin until drop, however much has arrived
  // so far.
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  Digest256 content{};
  std::string dir;  // below the instance directory
  std::unique_ptr<content::StagedTree> tree;
  // Works on *tree by reference, so it must go first. Being declared after tree gives that order
  // on destruction, and drop keeps the same order by hand.
  std::unique_ptr<content::ContentReader> reader;
  // The index the next chunk must have, which is also the number of chunks taken so far; commit
  // compares it with the count the client names.
  std::uint64_t next_index = 0;
  std::chrono::steady_clock::time_point last_used;  // guarded by the store's mutex_
  bool chunked = false;                             // guarded by the store's mutex_
  // Held by the one request (or the sweeper) that works on this deploy.
  std::mutex working;
  bool ended = false;  // guarded by working
};

namespace {

// The layout below the store's directory is uploads/<instance>/<deploy id>/tree for staged content
// and deployed/ for the records.
constexpr std::string_view kUploadsDir = "uploads";
constexpr std::string_view kRecordsDir = "deployed";
constexpr std::string_view kTreeDir = "tree";

// Gives two hex digits for each byte asked for, so random_hex(8) is a name of 16 characters.
// Throws rather than go on with bytes that are not random.
std::string random_hex(std::size_t bytes) {
  Bytes random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw Refused(Reason::kFailed, "no random bytes for a deploy");
  }
  return Crypto_Basic::bytes_to_hex(random);
}

// Yields an empty descriptor on failure, with errno left for the caller. A link as the last part
// of the path is refused, not followed. O_CLOEXEC matters for the instance directory: a program
// that inherited the descriptor would keep its flock held after the daemon has ended.
UniqueFd open_dir(int at, const std::string& path) {
  return UniqueFd(::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Makes one level only, so parents must be made first. A name that exists already counts as
// success, whatever it is.
void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw content::file_system_refusal(errno, "the daemon's deploy directory");
  }
}

// The directories of deploys whose daemon has ended: their lock is free.
void remove_abandoned(const std::string& uploads_path) {
  // No uploads directory means that no deploy was ever staged here, so there is nothing to clean
  // up.
  const UniqueFd uploads = open_dir(AT_FDCWD, uploads_path);
  if (!uploads) return;
  std::vector<std::string> names;
  content::names_in(uploads.get(), names);
  for (const std::string& name : names) {
    const UniqueFd instance = open_dir(uploads.get(), name);
    // What does not open as a directory, such as a plain file or a link, is no running daemon's
    // instance and goes without a lock test.
    if (!instance) {
      content::remove_tree_at(uploads.get(), name);
      continue;
    }
    // The attempt does not wait: a running daemon's lock makes it fail, and that directory is left
    // alone. Once gained, the lock is held until the removal is done, as the descriptor closes at
    // the end of the loop's turn.
    if (::flock(instance.get(), LOCK_EX | LOCK_NB) == 0)
      content::remove_tree_at(uploads.get(), name);
  }
}

// Twelve digits, as orvctl modules shows them: a refusal's text is not
// sealed, and needs no more to be told apart.
std::string describe(const std::optional<Digest256>& digest) {
  return digest ? digest_hex(*digest).substr(0, 12) : std::string("nothing (no such module)");
}

}  // namespace

// Each path is built from the member before it, so sys_path_, store_path_ and survey_ must stay
// declared in this order in the class.
DeployStore::DeployStore(std::string subsystem_path, const AES_CBC& session, DeployLimits limits)
    : sys_path_(std::move(subsystem_path)),
      store_path_(sys_path_ + "/" + std::string(kStoreName)),
      mac_(session),
      limits_(limits),
      survey_(sys_path_, store_path_ + "/" + std::string(kRecordsDir)) {
  remove_abandoned(store_path_ + "/" + std::string(kUploadsDir));
}

// The sweeper is stopped and joined before the uploads are ended, so that it cannot be dropping
// one meanwhile. The join happens without mutex_, which the sweeper needs in order to see
// stopping_ and leave its loop.
DeployStore::~DeployStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  end_uploads();
  std::lock_guard lock(mutex_);
  // With an upload still listed, the directory stays; its lock ends with the descriptor, and the
  // next start removes it as abandoned.
  if (instance_ && uploads_.empty()) {
    // Unlocked only once it is gone: another daemon's start must not see
    // it free while files of this one are still in it.
    ::rmdir(instance_path_.c_str());
    instance_.reset();
  }
}

// Sets up this daemon's locked directory at the first deploy and returns at once after that. begin
// calls it with mutex_ held, which keeps two first deploys from each making one.
void DeployStore::open_instance() {
  if (instance_) return;
  make_dir(store_path_);
  const std::string uploads = store_path_ + "/" + std::string(kUploadsDir);
  make_dir(uploads);
  make_dir(store_path_ + "/" + std::string(kRecordsDir));
  const UniqueFd parent = open_dir(AT_FDCWD, uploads);
  if (!parent) throw content::file_system_refusal(errno, "the daemon's deploy directory");
  // Another daemon starting on the same subsystem directory removes what it
  // finds unlocked: the new directory counts as this one's only once it is
  // locked and still there under its name.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string name = random_hex(8);
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
      throw content::file_system_refusal(errno, "the daemon's deploy directory");
    }
    // A lock can be gained on a directory that was deleted just before, because the open
    // descriptor keeps it alive. Looking the name up again and comparing inodes catches that, and
    // the next attempt draws a new name.
    UniqueFd instance = open_dir(parent.get(), name);
    struct stat opened {};
    struct stat named {};
    if (instance && ::flock(instance.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::fstat(instance.get(), &opened) == 0 &&
        ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_ino == named.st_ino) {
      instance_ = std::move(instance);
      instance_path_ = uploads + "/" + name;
      return;
    }
  }
  throw Refused(Reason::kFailed, "cannot set up the daemon's deploy directory");
}

bool DeployStore::valid_module(const std::string& name) {
  return name.size() <= content::kMaxNameBytes && Modules::is_mod_name(name);
}

DeployStore::Begun DeployStore::begin(const Begin& request) {
  if (!valid_module(request.module)) {
    throw Refused(Reason::kInvalid, "invalid module name " + content::quoted(request.module));
  }
  if (request.entries == 0) {
    throw Refused(Reason::kInvalid, "the content is empty: it needs at least a _run.sh");
  }
  if (request.entries > content::kMaxEntries) {
    throw Refused(Reason::kTooLarge, "the content holds " + std::to_string(request.entries) +
                                         " files and directories, more than the " +
                                         std::to_string(content::kMaxEntries) + " orvd takes");
  }
  if (request.bytes > content::kMaxStreamBytes) {
    throw Refused(Reason::kTooLarge, "the content holds more than " +
                                         std::to_string(content::kMaxContentBytes >> 20) +
                                         " MiB in files, the most orvd takes");
  }
  const std::string& replaces = request.replaces;
  // 64 hex digits are a whole SHA-256 digest and shorter values are a prefix of one. "NONE" in
  // capitals is refused here, being neither the exact word nor 8 digits long.
  if (!replaces.empty() && replaces != "none" &&
      (replaces.size() < 8 || replaces.size() > 64 ||
       replaces.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)) {
    throw Refused(Reason::kInvalid,
                  "\"replaces\" takes \"none\" or 8 to 64 hex digits of a digest");
  }
  {
    std::lock_guard lock(mutex_);
    // The nonce is noted before the module is looked at, so it is used up even if this begin is
    // refused further on; a client that tries again needs a new one.
    if (!seen_nonces_.insert(request.nonce).second) {
      throw Refused(Reason::kInvalid,
                    "this deploy's begin came before (a replay, or a client that sent its nonce "
                    "twice): refused");
    }
    seen_order_.push_back(request.nonce);
    // The set answers whether a nonce came before and the deque remembers their order. Both change
    // together, so the 4097th nonce pushes out the first.
    if (seen_order_.size() > kSeenNonces) {
      seen_nonces_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
  }
  Begun begun;
  std::optional<content::DeployRecord> record;
  {
    // The module's lock is held only for this look, not while the content is on its way, which is
    // why put_in_place has to compare the digest again.
    const auto locked = survey_.lock(request.module);
    try {
      if (const auto summary = survey_.summary_of(request.module)) begun.current = summary->digest;
    } catch (const Refused&) {
      // Forced, what cannot be summed up is replaced all the same.
      if (!request.force) throw;
    }
    record = survey_.record_of(request.module);
  }
  // Content the module holds already is nothing to send, whatever the deploy
  // expected to replace: a deploy run again finds its own content there.
  if (!request.force && begun.current &&
      (*begun.current == request.content ||
       (record && record->digest == *begun.current && record->content == request.content))) {
    begun.unchanged = true;
    return begun;
  }
  if (!request.force && !replaces.empty()) {
    std::string lower = replaces;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // An abcdef12... module matches "ABCDEF12", since the prefix is lowered first. "none" matches
    // only where no module was found.
    const bool expected = lower == "none"
                              ? !begun.current
                              : begun.current && digest_hex(*begun.current).starts_with(lower);
    if (!expected) {
      throw Refused(Reason::kConflict,
                    "the module " + content::quoted(request.module) + " holds " +
                        describe(begun.current) + ", where this deploy replaces " +
                        (replaces == "none" ? std::string("no module") : replaces));
    }
  }

  // Shared, because a request or the sweeper may still hold the upload, and its locked mutex,
  // after drop has taken it off the list.
  auto upload = std::make_shared<Upload>();
  upload->module = request.module;
  upload->force = request.force;
  upload->base = request.force ? std::nullopt : begun.current;
  upload->bytes = request.bytes;
  upload->entries = request.entries;
  upload->content = request.content;
  // Called before mutex_ is taken, as it locks that itself. Another begin may take the freed place
  // in between, so both limits are tested again below under the lock.
  make_room(request.bytes);
  std::lock_guard lock(mutex_);
  if (stopping_) throw Refused(Reason::kBusy, "orvd is stopping");
  if (uploads_.size() >= limits_.max_uploads) {
    throw Refused(Reason::kBusy, std::to_string(uploads_.size()) +
                                     " deploys are under way on this daemon, the most it takes at "
                                     "once; try again when one has ended (one that sends nothing "
                                     "for 10 s yields its place)");
  }
  // Written as a subtraction so that a huge request cannot overflow a sum. It cannot go below
  // zero, because no upload is added beyond the limit: with 200 of 256 MiB staged, 56 MiB still
  // fit and 57 do not.
  if (request.bytes > limits_.max_staged_bytes - staged_bytes_) {
    throw Refused(Reason::kBusy,
                  "the deploys under way on this daemon hold as much as it stages at once (" +
                      std::to_string(limits_.max_staged_bytes >> 20) +
                      " MiB); try again when one has ended (one that sends nothing for 10 s "
                      "yields its place)");
  }
  open_instance();
  // Drawn again until no listed deploy has the same identity, as it is both the map's key and the
  // directory's name.
  do {
    const Bytes id = Crypto_Basic::hex_to_bytes(random_hex(upload->id.size()));
    std::copy(id.begin(), id.end(), upload->id.begin());
  } while (uploads_.count(upload->id) != 0);
  upload->dir = upload_id_hex(upload->id);
  if (::mkdirat(instance_.get(), upload->dir.c_str(), 0700) != 0) {
    throw content::file_system_refusal(errno, "the deploy's directory");
  }
  const UniqueFd dir = open_dir(instance_.get(), upload->dir);
  if (!dir || ::mkdirat(dir.get(), std::string(kTreeDir).c_str(), 0700) != 0) {
    // Saved first, since the removal makes system calls of its own that may change errno.
    const int error = errno;
    content::remove_tree_at(instance_.get(), upload->dir);
    throw content::file_system_refusal(error, "the deploy's directory");
  }
  upload->tree = std::make_unique<content::StagedTree>(open_dir(dir.get(), std::string(kTreeDir)));
  upload->reader =
      std::make_unique<content::ContentReader>(*upload->tree, upload->bytes, upload->entries);
  // Set before the upload is listed; with the clock's default value the sweeper could take it for
  // long idle.
  upload->last_used = std::chrono::steady_clock::now();
  uploads_.emplace(upload->id, upload);
  staged_bytes_ += upload->bytes;
  // The new thread waits for mutex_, which is held until begin returns, so it first sees the list
  // with this upload in it. Later begins only wake it, as it may be waiting with no deadline at
  // all.
  if (!sweeper_.joinable()) sweeper_ = std::thread([this] { sweep_idle(); });
  wake_.notify_all();
  begun.upload = upload->id;
  begun.chunk_bytes = limits_.chunk_bytes;
  return begun;
}

void DeployStore::make_room(std::uint64_t bytes) {
  // More than the whole budget can never fit, so no other deploy is ended for it; begin then
  // refuses the request.
  if (bytes > limits_.max_staged_bytes) return;
  for (;;) {
    std::shared_ptr<Upload> oldest;
    {
      std::lock_guard lock(mutex_);
      if (uploads_.size() < limits_.max_uploads &&
          bytes <= limits_.max_staged_bytes - staged_bytes_)
        return;
      // A deploy that has had no chunk yet (one whose begin was replayed by
      // someone who cannot send its chunks, say), or none for a while (its
      // client was interrupted), yields its place.
      const auto stalled = std::chrono::steady_clock::now() - limits_.yielding_idle;
      for (const auto& [id, upload] : uploads_) {
        // Among those that may yield, the one unused for longest goes first. An upload that has
        // had a chunk within yielding_idle is never picked.
        if ((!upload->chunked || upload->last_used <= stalled) &&
            (!oldest || upload->last_used < oldest->last_used)) {
          oldest = upload;
        }
      }
    }
    if (!oldest) return;
    // Tried, not waited for: if a request is working on the oldest one, it is not stalled after
    // all. Giving up here leaves the decision to the limit checks in begin.
    std::unique_lock working(oldest->working, std::try_to_lock);
    if (!working || oldest->ended) return;
    Logger::getInstance().log(INFO, "ended the deploy of " + oldest->module +
                                        " to make room for another: it had sent " +
                                        (oldest->chunked ? "nothing for a while" : "no chunk"));
    drop(oldest);
  }
}

// Finds the upload and waits until no other request works on it. The wait comes after mutex_ is
// released, because the holder may need mutex_ to finish, in drop for one.
DeployStore::Taken DeployStore::take(const UploadId& id) {
  Taken taken;
  {
    std::lock_guard lock(mutex_);
    const auto found = uploads_.find(id);
    if (found != uploads_.end()) taken.upload = found->second;
  }
  if (taken.upload) {
    taken.working = std::unique_lock(taken.upload->working);
    // The holder waited for may have ended the deploy meanwhile. The shared pointer kept the
    // object alive, but its files and its place in the list are gone.
    if (!taken.upload->ended) return taken;
  }
  // Names no identity: what a request names is the sender's to know.
  throw Refused(Reason::kNotFound,
                "no such deploy is under way on this daemon: it ended, was abandoned, or began "
                "before the daemon restarted");
}

// Must run once per upload, as each run subtracts its bytes from the budget; that is why callers
// test ended under working first. The files are removed after mutex_ is released, so that a large
// tree does not hold up other requests. After a commit that replaced a module, what is removed
// here is the old content.
void DeployStore::drop(const std::shared_ptr<Upload>& upload) {
  upload->ended = true;
  upload->reader.reset();
  upload->tree.reset();
  {
    std::lock_guard lock(mutex_);
    uploads_.erase(upload->id);
    staged_bytes_ -= upload->bytes;
  }
  if (!content::remove_tree_at(instance_.get(), upload->dir)) {
    Logger::getInstance().log(INFO, "cannot remove what the deploy " + upload->dir +
                                        " staged below " + instance_path_ + ": " +
                                        std::strerror(errno));
  }
}

// A Refused passes on unchanged, so the caller sees its reason; any other standard exception
// becomes kFailed with its text. The caller must hold the upload's working lock, as drop requires.
template <typename Work>
auto DeployStore::ending_on_failure(const std::shared_ptr<Upload>& upload, Work work) {
  try {
    return work();
  } catch (const Refused&) {
    drop(upload);
    throw;
  } catch (const std::exception& e) {
    drop(upload);
    throw Refused(Reason::kFailed, e.what());
  }
}

void DeployStore::chunk(const UploadId& id, std::uint64_t index, std::string_view data,
                        const Digest256& mac) {
  const Taken taken = take(id);
  const std::shared_ptr<Upload>& upload = taken.upload;
  // Checked before the index, so that an out-of-order refusal, which spares the deploy, is given
  // only to a chunk that belongs to it.
  if (!HmacSha256::same(mac, mac_.chunk(id, index, data))) {
    drop(upload);
    throw Refused(Reason::kInvalid, "chunk " + std::to_string(index) +
                                        " does not match its MAC: it was altered on the way, or "
                                        "belongs to another deploy; the deploy is ended");
  }
  // After chunks 0 and 1, next_index is 2: both 1 and 3 are refused here and 2 can still follow.
  if (index != upload->next_index) {
    // A replay of a chunk already taken: refused, and the deploy goes on.
    throw Refused(Reason::kInvalid, "chunk " + std::to_string(index) +
                                        " came twice or out of order (chunk " +
                                        std::to_string(upload->next_index) + " comes next)");
  }
  ending_on_failure(upload, [&] {
    if (data.empty() || data.size() > limits_.chunk_bytes) {
      throw Refused(Reason::kInvalid,
                    "a chunk carries 1 to " + std::to_string(limits_.chunk_bytes) + " bytes");
    }
    upload->reader->feed(data);
  });
  // Reached only if the reader took the data, since a failure has ended the deploy and thrown by
  // now.
  ++upload->next_index;
  // The time is noted after the writing, so a slow disk does not count as the client's silence.
  std::lock_guard lock(mutex_);
  upload->last_used = std::chrono::steady_clock::now();
  upload->chunked = true;
}

DeployStore::Committed DeployStore::commit(const UploadId& id, std::uint64_t chunks,
                                           const Digest256& mac, const std::string& by) {
  const Taken taken = take(id);
  const std::shared_ptr<Upload>& upload = taken.upload;
  return ending_on_failure(upload, [&] {
    // The facts come from what the daemon kept at begin, not from the commit request. If the begin
    // was altered on the way, the client's MAC covers other values and the two differ here.
    DeployCommitFacts facts;
    facts.module = upload->module;
    facts.force = upload->force;
    facts.replaces = upload->base;
    facts.bytes = upload->bytes;
    facts.entries = upload->entries;
    facts.content = upload->content;
    facts.chunks = chunks;
    if (!HmacSha256::same(mac, mac_.commit(id, facts))) {
      throw Refused(Reason::kInvalid,
                    "the commit does not match its MAC: it, or the begin of its deploy, was "
                    "altered on the way");
    }
    // Catches a missing tail: a commit naming 5 chunks when only 0 to 3 came finds next_index at
    // 4.
    if (chunks != upload->next_index) {
      throw Refused(Reason::kInvalid, "the commit names " + std::to_string(chunks) +
                                          " chunks, but the daemon took " +
                                          std::to_string(upload->next_index));
    }
    Committed committed = put_in_place(*upload, by);
    // Comes after put_in_place has returned and so released the module's lock; deleting the old
    // content does not keep others from the module.
    drop(upload);
    return committed;
  });
}

DeployStore::Committed DeployStore::put_in_place(Upload& upload, const std::string& by) {
  content::ContentReader::Summary summary = upload.reader->finish();
  Committed committed;
  committed.module = upload.module;
  // Taken before a README may be added below, so it is the digest of exactly what was sent,
  // comparable with the one announced at begin. committed.digest is taken afterwards and covers
  // the added README too.
  committed.content = summary.digest.digest();
  if (committed.content != upload.content) {
    throw Refused(Reason::kInvalid, "the content's digest is " + digest_hex(committed.content) +
                                        ", not the " + digest_hex(upload.content) +
                                        " its deploy announced");
  }
  // Held from here until the record is written, so that no other holder of the module's lock can
  // change the module between the comparison, the rename and the note of it.
  const auto locked = survey_.lock(upload.module);
  bool held = false;  // something is at the module's path
  try {
    if (const auto current = survey_.summary_of(upload.module))
      committed.replaced = current->digest;
    held = committed.replaced.has_value();
  } catch (const Refused& e) {
    if (!upload.force) throw;
    // A refusal means that something is there but cannot be summed up. A forced deploy replaces it
    // all the same, and the reason is reported in replaced_problem.
    held = true;
    committed.replaced_problem = e.what();
  }
  // Two empty values are equal as well: no module at begin and none now is no conflict.
  if (!upload.force && committed.replaced != upload.base) {
    throw Refused(Reason::kConflict, "the module " + content::quoted(upload.module) +
                                         " changed while this deploy was under way: it holds " +
                                         describe(committed.replaced) + " now, where it held " +
                                         describe(upload.base) + " when the deploy began");
  }
  committed.files = summary.files;
  committed.bytes = summary.file_bytes;
  committed.readme = "sent";
  if (!summary.has_readme) {
    // The README is the module's description: a content without one keeps
    // the one it replaces, or gets the one a new module gets.
    const auto [mode, size, bytes] =
        content::add_readme(*upload.tree, upload.module, survey_.module_path(upload.module), held,
                            content::kMaxContentBytes - summary.file_bytes, committed.readme);
    summary.digest.insert(summary.readme_index,
                          content::ContentDigest::file_record(content::kReadme, mode, size, bytes));
    ++committed.files;
    committed.bytes += size;
  }
  committed.digest = summary.digest.digest();
  const int root = upload.tree->root();
  // The staged directory was made with mode 0700. It is opened up before the rename, so the module
  // never appears at its path with the narrower mode.
  if (::fchmod(root, 0755) != 0) {
    throw content::file_system_refusal(errno, "the module " + content::quoted(upload.module));
  }
  const std::string staged = instance_path_ + "/" + upload.dir + "/" + std::string(kTreeDir);
  const std::string target = survey_.module_path(upload.module);
  // One exchange of the two directories: a start at any moment finds the old
  // content or the new at the module's path, never none and never a mix. The
  // old one lands where the new one was staged, and goes with the deploy.
  const unsigned flags = held ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
    if (errno == EEXIST) {
      throw Refused(Reason::kConflict, "the module " + content::quoted(upload.module) +
                                           " was made by other means meanwhile");
    }
    throw content::file_system_refusal(errno, "the module " + content::quoted(upload.module));
  }
  const auto now = std::chrono::system_clock::now();
  committed.deployed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  survey_.forget(upload.module, false);
  try {
    // Read at the module's path after the rename, this is the identity of the directory that was
    // staged. A module deleted and made again later will not match it, and the record is then not
    // believed.
    const auto made = content::identity_of(target);
    if (!made) throw std::runtime_error("it is no directory");
    survey_.records().write(
        {upload.module, *made, committed.deployed_ms, committed.digest, committed.content, by});
  } catch (const std::exception& e) {
    // The module is in place; only its listing lacks the deploy's time.
    Logger::getInstance().log(
        INFO, std::string("cannot note the deploy of ") + upload.module + ": " + e.what());
  }
  // Ties the resulting digest to this deploy's identity, so an answer to another deploy does not
  // fit.
  committed.mac = mac_.committed(upload.id, committed.digest);
  return committed;
}

// Works on a copy of the list, because drop takes mutex_ and erases from uploads_. An upload whose
// working lock is taken is skipped, not waited for.
void DeployStore::end_uploads() {
  std::vector<std::shared_ptr<Upload>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, upload] : uploads_) all.push_back(upload);
  }
  for (const auto& upload : all) {
    std::unique_lock working(upload->working, std::try_to_lock);
    if (working && !upload->ended) drop(upload);
  }
}

std::size_t DeployStore::uploads_in_progress() {
  std::lock_guard lock(mutex_);
  return uploads_.size();
}

// Sleeps until the earliest idle deadline, or until woken if there is no upload. Chunks do not
// wake it: with an idle limit of 60 s, a deploy begun at 0 s and fed at 50 s has it wake at 60 s,
// find nothing due and sleep on until 110 s.
void DeployStore::sweep_idle() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& [id, upload] : uploads_) {
      const auto deadline = upload->last_used + limits_.idle;
      if (!earliest || deadline < *earliest) earliest = deadline;
    }
    if (!earliest) {
      wake_.wait(lock);
      continue;
    }
    // Woken before the deadline by a new deploy, a stop or for no reason; the loop tests stopping_
    // and works out the deadline afresh.
    if (wake_.wait_until(lock, *earliest) != std::cv_status::timeout) continue;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Upload>> idle;
    for (const auto& [id, upload] : uploads_) {
      if (upload->last_used + limits_.idle <= now) idle.push_back(upload);
    }
    // Released because drop locks mutex_ itself and removing files can take long.
    lock.unlock();
    for (const auto& upload : idle) {
      // A request at work on it has just used it.
      std::unique_lock working(upload->working, std::try_to_lock);
      if (!working || upload->ended) continue;
      bool still_idle = false;
      {
        std::lock_guard relock(mutex_);
        // Looked at again, since a chunk may have come and gone between the listing above and
        // gaining working. With working held, no further chunk can change the answer.
        still_idle = upload->last_used + limits_.idle <= std::chrono::steady_clock::now();
      }
      if (still_idle) {
        Logger::getInstance().log(INFO, "ended the deploy of " + upload->module +
                                            ": nothing came for " +
                                            std::to_string(limits_.idle.count() / 1000) + " s");
        drop(upload);
      }
    }
    // The loop's test of stopping_ and the waits need mutex_ held again.
    lock.lock();
  }
}

}  // namespace vesk
