#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/aes_cbc.h"
#include "crypto/deploy_mac.h"
#include "crypto/sha256.h"
#include "modules/content_format.h"
#include "modules/module_survey.h"
#include "runtime/unique_fd.h"

namespace vesk {

// Bounds on the deploys in progress, so that abandoned or hostile ones cannot
// hoard the disk or the daemon's memory.
struct DeployLimits {
  std::size_t max_uploads = 8;
  // Announced content of all deploys in progress, staged on disk.
  std::uint64_t max_staged_bytes = std::uint64_t{256} << 20;
  // A deploy that sends nothing for this long is removed.
  std::chrono::milliseconds idle{60000};
  // One that sent nothing for this long yields its place to a new deploy
  // that needs it (its client was interrupted, say).
  std::chrono::milliseconds yielding_idle{10000};
  // The most bytes of content one chunk carries.
  std::size_t chunk_bytes = 32000;
};

// Puts a module's content in place: the new content arrives in chunks of a
// deploy, written to disk as it comes (never held in memory) below the
// daemon's own directory in the subsystem directory, and replaces the module
// in one step, an exchange of two directories, once the deploy commits:
// whatever else happens, the module is the old content or the new, whole,
// and no part of a failed deploy stays behind.
//
// The own directory, `kStoreName` below the subsystem directory, has a name no
// route can give (the module-name rule refuses its control character), so it
// is never listed, started, created, deleted or deployed as a module.
//
// Safe to call from several request threads at once.
class DeployStore {
 public:
  static constexpr std::string_view kStoreName{".orvd-deploy\x7f"};
  // A name these routes take: a module name of at most 255 bytes, the most
  // a directory's name may have (a longer one would fail only in the file
  // system, as another error).
  static bool valid_module(const std::string& name);

  // Removes what deploys of daemons that ended left behind; creates nothing
  // until the first deploy. `session` must outlive the store.
  DeployStore(std::string subsystem_path, const AES_CBC& session, DeployLimits limits = {});
  // Ends the deploys in progress and removes what they staged.
  ~DeployStore();
  DeployStore(const DeployStore&) = delete;
  DeployStore& operator=(const DeployStore&) = delete;

  struct Begin {
    std::string module;
    bool force = false;
    // What the deploy must replace: "" for anything, "none" for no module,
    // else a prefix of its digest in hex.
    std::string replaces;
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    Digest256 content{};
    // Drawn by the client for each begin: a begin whose nonce came before
    // in this run is a replay, and refused.
    std::string nonce;
  };
  struct Begun {
    // The module holds this content already (and force was not given): no
    // deploy was begun.
    bool unchanged = false;
    std::optional<Digest256> current;  // the module's digest now
    UploadId upload{};
    std::size_t chunk_bytes = 0;
  };
  // Throws content::Refused. Where the deploys under way take every place
  // (or the staged budget), the oldest that has had no chunk yet is ended
  // to make room.
  Begun begin(const Begin& request);

  // The next chunk of a deploy: index 0, 1, 2, ... Throws content::Refused;
  // every refusal but that of a chunk sent twice or out of order (which a
  // replay may cause) ends the deploy.
  void chunk(const UploadId& upload, std::uint64_t index, std::string_view data,
             const Digest256& mac);

  struct Committed {
    std::string module;
    Digest256 digest{};   // of the module now
    Digest256 content{};  // of what the deploy sent
    std::optional<Digest256> replaced;
    // Why what a forced deploy replaced could not be summed up ("" when it could).
    std::string replaced_problem;
    // "sent", or what became of the README the content did not hold: "kept"
    // (the one before) or "written" (a new "# NAME").
    std::string readme;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::int64_t deployed_ms = 0;
    Digest256 mac{};  // DeployMac::committed
  };
  // Replaces the module with the deploy's content, which must be whole and
  // sent in `chunks` chunks, and the module still what it was when the deploy
  // began (unless forced). `by` names the caller in the record. Throws
  // content::Refused; the deploy is over either way.
  Committed commit(const UploadId& upload, std::uint64_t chunks, const Digest256& mac,
                   const std::string& by);

  // What the modules hold, and their locks: a deploy of one module is
  // serialised with its other deploys and with whoever else takes its lock
  // (creating and deleting it).
  content::ModuleSurvey& survey() { return survey_; }
  // The MACs of this session's deploys.
  const DeployMac& mac() const { return mac_; }

  // Ends the deploys in progress that no request works on now and removes
  // what they staged (the others go at the next start); safe while requests
  // are still served.
  void end_uploads();
  std::size_t uploads_in_progress();

 private:
  struct Upload;
  void open_instance();
  // A deploy in progress taken by one request: the lock on it, and what
  // keeps it alive until that lock is released (a drop removes it from the
  // list), in that order of destruction.
  struct Taken {
    std::shared_ptr<Upload> upload;
    std::unique_lock<std::mutex> working;
  };
  // Throws kNotFound when no deploy under way has that identity.
  Taken take(const UploadId& upload);
  // Ends the deploy: off the list, its files removed. Its `working` lock is held.
  void drop(const std::shared_ptr<Upload>& upload);
  // Runs `work`; whatever it throws ends the deploy, and leaves as a Refused.
  template <typename Work>
  auto ending_on_failure(const std::shared_ptr<Upload>& upload, Work work);
  void sweep_idle();
  // Ends deploys without a chunk, oldest first, until one of `bytes` fits.
  void make_room(std::uint64_t bytes);
  Committed put_in_place(Upload& upload, const std::string& by);

  const std::string sys_path_;
  const std::string store_path_;
  const DeployMac mac_;
  const DeployLimits limits_;
  content::ModuleSurvey survey_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::map<UploadId, std::shared_ptr<Upload>> uploads_;
  std::uint64_t staged_bytes_ = 0;
  // The nonces of the latest begins, to refuse a replayed one.
  static constexpr std::size_t kSeenNonces = 4096;
  std::set<std::string> seen_nonces_;
  std::deque<std::string> seen_order_;
  // This daemon's directory of deploys in progress, locked (flock) while it
  // runs, so that another daemon on the same subsystem directory leaves it be.
  UniqueFd instance_;
  std::string instance_path_;
  bool stopping_ = false;
  std::thread sweeper_;  // started with the first deploy
};

}  // namespace vesk
