// Deploys into a real subsystem directory: the module replaced at once or not
// at all, never a trace of a failed deploy, refusals of replays, of altered
// chunks and commits and of a module changed meanwhile, the bounds on deploys
// in progress, and what is left of daemons that ended.
#include "modules/deploy_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "content_stream.h"
#include "modules/modules.h"
#include "modules/tree_digest.h"
#include "runtime/unique_fd.h"
#include "support/bounded.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv_test::contains;
using orv_test::read_file;
using orv_test::stream_of;
using orv_test::StreamEntry;
using vesk::DeployStore;
using vesk::Digest256;
using vesk::UploadId;
using vesk::content::Refused;
using Reason = vesk::content::Refused::Reason;

vesk::AES_CBC session() {
  vesk::AES_CBC cipher;
  cipher.key = vesk::Bytes(32, 7);
  cipher.iv = vesk::Bytes(16, 9);
  return cipher;
}

struct Content {
  std::string stream;
  std::uint64_t entries = 0;
  Digest256 digest{};
};

Content content_of(std::vector<StreamEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const StreamEntry& a, const StreamEntry& b) { return a.path < b.path; });
  Content content{stream_of(entries), entries.size(), {}};
  orv_test::MemorySink sink;
  vesk::content::ContentReader reader(sink, content.stream.size(), content.entries);
  reader.feed(content.stream);
  content.digest = reader.finish().digest.digest();
  return content;
}

const Content kFirst = content_of({{'f', 0755, "_run.sh", "#!/bin/bash\necho one\n"},
                                   {'d', 0755, "lib", ""},
                                   {'f', 0644, "lib/data", std::string(50000, 'd')}});
const Content kSecond =
    content_of({{'f', 0700, "_run.sh", "#!/bin/bash\necho two\n"}, {'f', 0644, "other", "o"}});

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

Digest256 digest_on_disk(const fs::path& dir) {
  const vesk::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  return vesk::content::summarize_tree(fd.get()).digest;
}

class DeployStoreTest : public testing::Test {
 protected:
  fs::path sys() const { return dir_.path() / "sub"; }
  fs::path staging() const { return sys() / std::string(DeployStore::kStoreName); }
  // Every file below the daemon's directory of deploys in progress.
  std::vector<std::string> staged() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging() / "uploads", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory()) found.push_back(it->path().string());
    }
    return found;
  }

  void SetUp() override { fs::create_directory(sys()); }

  std::unique_ptr<DeployStore> store(vesk::DeployLimits limits = {}) {
    return std::make_unique<DeployStore>(sys().string(), session_, limits);
  }

  DeployStore::Begun begin(DeployStore& store, const std::string& module, const Content& content,
                           bool force = false, const std::string& replaces = "") {
    return store.begin({module, force, replaces, content.stream.size(), content.entries,
                        content.digest, next_nonce()});
  }
  std::string next_nonce() { return "nonce " + std::to_string(++nonces_) + " of this test"; }

  std::uint64_t send(DeployStore& store, const UploadId& upload, const std::string& stream,
                     std::size_t chunk = 24000) {
    std::uint64_t index = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk, ++index) {
      const std::string_view data = std::string_view(stream).substr(at, chunk);
      store.chunk(upload, index, data, mac_.chunk(upload, index, data));
    }
    return index;
  }

  vesk::DeployCommitFacts facts(const std::string& module, const Content& content,
                                const DeployStore::Begun& begun, std::uint64_t chunks,
                                bool force = false) const {
    vesk::DeployCommitFacts facts;
    facts.module = module;
    facts.force = force;
    facts.replaces = force ? std::nullopt : begun.current;
    facts.bytes = content.stream.size();
    facts.entries = content.entries;
    facts.content = content.digest;
    facts.chunks = chunks;
    return facts;
  }

  DeployStore::Committed deploy(DeployStore& store, const std::string& module,
                                const Content& content, bool force = false) {
    const auto begun = begin(store, module, content, force);
    EXPECT_FALSE(begun.unchanged);
    const std::uint64_t chunks = send(store, begun.upload, content.stream);
    return store.commit(begun.upload, chunks,
                        mac_.commit(begun.upload, facts(module, content, begun, chunks, force)),
                        "test");
  }

  orv_test::TempDir dir_;
  vesk::AES_CBC session_ = session();
  vesk::DeployMac mac_{session_};
  int nonces_ = 0;
};

TEST_F(DeployStoreTest, DeploysANewModuleWithTheModesItWasSentAndAReadme) {
  auto deploys = store();
  const auto committed = deploy(*deploys, "web", kFirst);
  EXPECT_EQ(committed.readme, "written");
  EXPECT_EQ(read_file(sys() / "web" / "README.md"), "# web\n");
  EXPECT_EQ(read_file(sys() / "web" / "_run.sh"), "#!/bin/bash\necho one\n");
  EXPECT_EQ(read_file(sys() / "web" / "lib" / "data"), std::string(50000, 'd'));
  EXPECT_EQ(mode_of(sys() / "web" / "_run.sh"), 0755u);
  EXPECT_EQ(mode_of(sys() / "web" / "lib/data"), 0644u);
  EXPECT_EQ(mode_of(sys() / "web"), 0755u);
  EXPECT_EQ(committed.digest, digest_on_disk(sys() / "web"));
  EXPECT_EQ(committed.content, kFirst.digest);
  EXPECT_NE(committed.digest, committed.content);  // the README was added
  EXPECT_FALSE(committed.replaced);
  EXPECT_EQ(committed.files, 3u);
  EXPECT_EQ(staged(), std::vector<std::string>{});

  const auto listed = deploys->survey().all();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "web");
  ASSERT_TRUE(listed[0].summary);
  EXPECT_EQ(listed[0].summary->digest, committed.digest);
  ASSERT_TRUE(listed[0].deployed);
  EXPECT_EQ(listed[0].deployed->deployed_ms, committed.deployed_ms);
  EXPECT_EQ(listed[0].deployed->content, kFirst.digest);
}

TEST_F(DeployStoreTest, ReplacesAModuleKeepingItsReadmeAndNothingElse) {
  vesk::Modules(sys().string()).CrtMod("web");
  std::ofstream(sys() / "web" / "README.md") << "# the web server\n";
  std::ofstream(sys() / "web" / "stale") << "old";
  const Digest256 before = digest_on_disk(sys() / "web");
  auto deploys = store();
  const auto committed = deploy(*deploys, "web", kSecond);
  EXPECT_EQ(committed.readme, "kept");
  ASSERT_TRUE(committed.replaced);
  EXPECT_EQ(*committed.replaced, before);
  EXPECT_EQ(read_file(sys() / "web" / "README.md"), "# the web server\n");
  EXPECT_FALSE(fs::exists(sys() / "web" / "stale"));
  EXPECT_EQ(mode_of(sys() / "web" / "_run.sh"), 0700u);
  EXPECT_EQ(committed.digest, digest_on_disk(sys() / "web"));
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(DeployStoreTest, ContentItHoldsAlreadyIsNotSentAgainUnlessForced) {
  auto deploys = store();
  const auto first = deploy(*deploys, "web", kFirst);
  const auto again = begin(*deploys, "web", kFirst);
  EXPECT_TRUE(again.unchanged);
  ASSERT_TRUE(again.current);
  EXPECT_EQ(*again.current, first.digest);
  EXPECT_EQ(deploys->uploads_in_progress(), 0u);
  EXPECT_FALSE(begin(*deploys, "web", kSecond).unchanged);
  const auto forced = deploy(*deploys, "web", kFirst, true);
  EXPECT_EQ(forced.digest, first.digest);
}

TEST_F(DeployStoreTest, ACommitIsRefusedWhenTheModuleChangedSinceTheDeployBegan) {
  auto deploys = store();
  deploy(*deploys, "web", kFirst);
  const auto begun = begin(*deploys, "web", kSecond);
  const std::uint64_t chunks = send(*deploys, begun.upload, kSecond.stream);
  std::ofstream(sys() / "web" / "lib" / "data") << "changed by hand";
  const Digest256 changed = digest_on_disk(sys() / "web");
  try {
    deploys->commit(begun.upload, chunks,
                    mac_.commit(begun.upload, facts("web", kSecond, begun, chunks)), "test");
    ADD_FAILURE() << "committed";
  } catch (const Refused& e) {
    EXPECT_EQ(e.reason(), Reason::kConflict);
    EXPECT_TRUE(contains(e.what(), "changed while this deploy was under way")) << e.what();
  }
  EXPECT_EQ(digest_on_disk(sys() / "web"), changed);
  EXPECT_EQ(read_file(sys() / "web" / "lib" / "data"), "changed by hand");
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(DeployStoreTest, AForcedDeployReplacesAModuleTooLargeToSumUp) {
  fs::create_directories(sys() / "web");
  std::ofstream(sys() / "web" / "_run.sh") << "old";
  std::ofstream(sys() / "web" / "huge.log").close();
  fs::resize_file(sys() / "web" / "huge.log", vesk::content::kMaxSurveyBytes + 1);
  auto deploys = store();
  EXPECT_THROW(begin(*deploys, "web", kFirst), Refused);
  const auto committed = deploy(*deploys, "web", kFirst, true);
  EXPECT_FALSE(committed.replaced);
  EXPECT_TRUE(contains(committed.replaced_problem, "too large to sum up"))
      << committed.replaced_problem;
  EXPECT_EQ(committed.digest, digest_on_disk(sys() / "web"));
  EXPECT_FALSE(fs::exists(sys() / "web" / "huge.log"));
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(DeployStoreTest, ADeployNamesWhatItReplaces) {
  auto deploys = store();
  const auto refused = [&](const std::string& module, const std::string& replaces) {
    try {
      begin(*deploys, module, kSecond, false, replaces);
      return std::string("begun");
    } catch (const Refused& e) {
      EXPECT_EQ(e.reason(), Reason::kConflict);
      return std::string(e.what());
    }
  };
  EXPECT_TRUE(contains(refused("web", "abcdef12"), "holds nothing (no such module)"));
  const auto first = deploy(*deploys, "web", kFirst);
  const std::string digest = vesk::digest_hex(first.digest);
  EXPECT_TRUE(contains(refused("web", "none"),
                       "holds " + digest.substr(0, 12) + ", where this deploy replaces no module"));
  std::string other = digest.substr(0, 8);
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_TRUE(contains(refused("web", other), "holds " + digest.substr(0, 12) + ", where"));
  // What it holds already is nothing to send, whatever the deploy expected.
  EXPECT_TRUE(begin(*deploys, "web", kFirst, false, other).unchanged);
  EXPECT_THROW(begin(*deploys, "web", kSecond, false, digest.substr(0, 7)), Refused);
  EXPECT_FALSE(begin(*deploys, "web", kSecond, false, digest.substr(0, 8)).unchanged);
  EXPECT_FALSE(begin(*deploys, "web", kSecond, false, vesk::digest_hex(first.digest)).unchanged);
  EXPECT_FALSE(begin(*deploys, "web", kSecond, true, "none").unchanged);
  EXPECT_THROW(begin(*deploys, "web", kSecond, false, "zz"), Refused);
  EXPECT_FALSE(begin(*deploys, "new", kSecond, false, "none").unchanged);
}

TEST_F(DeployStoreTest, AReplayedChunkIsRefusedAndTheDeployGoesOn) {
  auto deploys = store();
  const auto begun = begin(*deploys, "web", kFirst);
  const std::string_view first = std::string_view(kFirst.stream).substr(0, 24000);
  deploys->chunk(begun.upload, 0, first, mac_.chunk(begun.upload, 0, first));
  try {
    deploys->chunk(begun.upload, 0, first, mac_.chunk(begun.upload, 0, first));
    ADD_FAILURE() << "taken twice";
  } catch (const Refused& e) {
    EXPECT_TRUE(contains(e.what(), "came twice or out of order (chunk 1 comes next)")) << e.what();
  }
  const std::string_view third = std::string_view(kFirst.stream).substr(48000, 24000);
  EXPECT_THROW(deploys->chunk(begun.upload, 2, third, mac_.chunk(begun.upload, 2, third)), Refused);
  EXPECT_EQ(deploys->uploads_in_progress(), 1u);
  const std::string_view second = std::string_view(kFirst.stream).substr(24000, 24000);
  deploys->chunk(begun.upload, 1, second, mac_.chunk(begun.upload, 1, second));
}

TEST_F(DeployStoreTest, AnAlteredChunkOrOneOfAnotherDeployEndsTheDeploy) {
  auto deploys = store();
  vesk::Modules(sys().string()).CrtMod("web");
  const Digest256 before = digest_on_disk(sys() / "web");
  const auto altered = [&](auto make_mac) {
    const auto begun = begin(*deploys, "web", kSecond);
    std::string data = kSecond.stream;
    const Digest256 mac = make_mac(begun.upload, data);
    try {
      deploys->chunk(begun.upload, 0, data, mac);
      ADD_FAILURE() << "taken";
    } catch (const Refused& e) {
      EXPECT_TRUE(contains(e.what(), "does not match its MAC")) << e.what();
    }
    EXPECT_THROW(deploys->commit(begun.upload, 1, Digest256{}, "test"), Refused);
  };
  // A byte flipped on the way.
  altered([&](const UploadId& upload, std::string& data) {
    const Digest256 mac = mac_.chunk(upload, 0, data);
    data[data.size() - 2] ^= 1;
    return mac;
  });
  // The same bytes, made for another deploy.
  altered([&](const UploadId& upload, std::string& data) {
    UploadId other = upload;
    other[0] ^= 1;
    return mac_.chunk(other, 0, data);
  });
  // Made under another session.
  altered([&](const UploadId& upload, std::string& data) {
    vesk::AES_CBC other = session();
    other.key[0] ^= 1;
    return vesk::DeployMac(other).chunk(upload, 0, data);
  });
  EXPECT_EQ(deploys->uploads_in_progress(), 0u);
  EXPECT_EQ(staged(), std::vector<std::string>{});
  EXPECT_EQ(digest_on_disk(sys() / "web"), before);
}

TEST_F(DeployStoreTest, ACommitThatDoesNotMatchWhatTheDeployBeganWithIsRefused) {
  auto deploys = store();
  const auto changed_facts = [&](auto change) {
    const auto begun = begin(*deploys, "web", kSecond);
    const std::uint64_t chunks = send(*deploys, begun.upload, kSecond.stream);
    auto altered = facts("web", kSecond, begun, chunks);
    change(altered);
    EXPECT_THROW(
        deploys->commit(begun.upload, altered.chunks, mac_.commit(begun.upload, altered), "test"),
        Refused);
  };
  changed_facts([](auto& f) { f.module = "wed"; });
  changed_facts([](auto& f) { f.force = true; });
  changed_facts([](auto& f) { f.chunks = 0; });
  changed_facts([](auto& f) { f.content[0] ^= 1; });
  EXPECT_FALSE(fs::exists(sys() / "web"));
  EXPECT_FALSE(fs::exists(sys() / "wed"));
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(DeployStoreTest, AReplayOfAFinishedDeployFindsNothingAndRollsNothingBack) {
  auto deploys = store();
  const auto begun = begin(*deploys, "web", kFirst);
  const std::uint64_t chunks = send(*deploys, begun.upload, kFirst.stream);
  const Digest256 commit_mac = mac_.commit(begun.upload, facts("web", kFirst, begun, chunks));
  deploys->commit(begun.upload, chunks, commit_mac, "test");
  const auto second = deploy(*deploys, "web", kSecond);
  const std::string_view first_chunk = std::string_view(kFirst.stream).substr(0, 24000);
  for (const auto& replay : std::vector<std::function<void()>>{
           [&] {
             deploys->chunk(begun.upload, 0, first_chunk, mac_.chunk(begun.upload, 0, first_chunk));
           },
           [&] { deploys->commit(begun.upload, chunks, commit_mac, "test"); }}) {
    try {
      replay();
      ADD_FAILURE() << "taken";
    } catch (const Refused& e) {
      EXPECT_EQ(e.reason(), Reason::kNotFound);
    }
  }
  EXPECT_EQ(digest_on_disk(sys() / "web"), second.digest);
  // Begun anew, the old content is compared with what is there now.
  EXPECT_FALSE(begin(*deploys, "web", kFirst).unchanged);
}

TEST_F(DeployStoreTest, BadContentEndsTheDeployAndLeavesTheModuleAsItWas) {
  auto deploys = store();
  const auto first = deploy(*deploys, "web", kFirst);
  const std::string bad = stream_of({{'f', 0644, "../../escape", "x"}});
  const auto begun = deploys->begin({"web", false, "", bad.size(), 1, Digest256{}, next_nonce()});
  EXPECT_THROW(deploys->chunk(begun.upload, 0, bad, mac_.chunk(begun.upload, 0, bad)), Refused);
  EXPECT_EQ(deploys->uploads_in_progress(), 0u);
  EXPECT_EQ(staged(), std::vector<std::string>{});
  EXPECT_EQ(digest_on_disk(sys() / "web"), first.digest);
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
}

TEST_F(DeployStoreTest, RefusesWhatItCannotTakeBeforeAnyByteIsSent) {
  auto deploys = store();
  const auto refusal = [&](DeployStore::Begin request) {
    try {
      deploys->begin(request);
      return Reason::kFailed;
    } catch (const Refused& e) {
      return e.reason();
    }
  };
  EXPECT_EQ(refusal({"a/b", false, "", 100, 1, {}, ""}), Reason::kInvalid);
  EXPECT_EQ(refusal({"..", false, "", 100, 1, {}, ""}), Reason::kInvalid);
  EXPECT_EQ(refusal({std::string(DeployStore::kStoreName), false, "", 100, 1, {}, ""}),
            Reason::kInvalid);
  EXPECT_EQ(refusal({"web", false, "", 100, 0, {}, ""}), Reason::kInvalid);
  EXPECT_EQ(refusal({"web", false, "", 100, vesk::content::kMaxEntries + 1, {}, ""}),
            Reason::kTooLarge);
  EXPECT_EQ(refusal({"web", false, "", vesk::content::kMaxStreamBytes + 1, 1, {}, ""}),
            Reason::kTooLarge);
  EXPECT_EQ(deploys->uploads_in_progress(), 0u);
}

TEST_F(DeployStoreTest, BoundsTheDeploysInProgressByCountAndBytes) {
  vesk::DeployLimits limits;
  limits.max_uploads = 2;
  limits.max_staged_bytes = 3 * kFirst.stream.size();
  auto deploys = store(limits);
  const std::string first_chunk = kFirst.stream.substr(0, 100);
  for (const char* module : {"a", "b"})
    send(*deploys, begin(*deploys, module, kFirst).upload, first_chunk);
  try {
    begin(*deploys, "c", kSecond);
    ADD_FAILURE() << "begun";
  } catch (const Refused& e) {
    EXPECT_EQ(e.reason(), Reason::kBusy);
    EXPECT_TRUE(contains(e.what(), "2 deploys are under way")) << e.what();
  }
  limits.max_uploads = 8;
  auto by_bytes = std::make_unique<DeployStore>((dir_.path() / "sub").string(), session_, limits);
  for (const char* module : {"a", "b", "c"})
    send(*by_bytes, begin(*by_bytes, module, kFirst).upload, first_chunk);
  EXPECT_THROW(begin(*by_bytes, "d", kFirst), Refused);
}

TEST_F(DeployStoreTest, AReplayedBeginIsRefusedAndDeploysWithoutAChunkYieldTheirPlace) {
  vesk::DeployLimits limits;
  limits.max_uploads = 2;
  auto deploys = store(limits);
  const DeployStore::Begin request{"web",          false,         "",          kFirst.stream.size(),
                                   kFirst.entries, kFirst.digest, next_nonce()};
  deploys->begin(request);
  try {
    deploys->begin(request);
    ADD_FAILURE() << "a replayed begin was taken";
  } catch (const Refused& e) {
    EXPECT_EQ(e.reason(), Reason::kInvalid);
    EXPECT_TRUE(contains(e.what(), "a replay")) << e.what();
  }
  // Begins that never send a chunk (replayed ones of earlier nonces, say)
  // hold no place a real deploy needs: the oldest goes.
  const auto second = begin(*deploys, "web", kFirst);
  const auto third = begin(*deploys, "web", kFirst);
  EXPECT_EQ(deploys->uploads_in_progress(), 2u);
  deploy(*deploys, "web", kSecond);
  EXPECT_THROW(send(*deploys, second.upload, kFirst.stream), Refused);
  send(*deploys, third.upload, kFirst.stream.substr(0, 100));
  // One that sent chunks, then nothing for a while, yields its place too.
  limits.yielding_idle = 50ms;
  auto stalling = std::make_unique<DeployStore>((dir_.path() / "sub").string(), session_, limits);
  const auto a = begin(*stalling, "a", kFirst);
  const auto b = begin(*stalling, "b", kFirst);
  send(*stalling, a.upload, kFirst.stream.substr(0, 100));
  send(*stalling, b.upload, kFirst.stream.substr(0, 100));
  EXPECT_THROW(begin(*stalling, "c", kFirst), Refused);
  EXPECT_TRUE(orv_test::eventually(5s, [&] {
    try {
      begin(*stalling, "c", kFirst);
      return true;
    } catch (const Refused&) {
      return false;
    }
  }));
  EXPECT_EQ(stalling->uploads_in_progress(), 2u);
}

TEST_F(DeployStoreTest, ADeployThatStallsIsRemovedAfterTheIdleBound) {
  vesk::DeployLimits limits;
  limits.idle = 100ms;
  auto deploys = store(limits);
  const auto begun = begin(*deploys, "web", kFirst);
  const std::string_view first = std::string_view(kFirst.stream).substr(0, 24000);
  deploys->chunk(begun.upload, 0, first, mac_.chunk(begun.upload, 0, first));
  EXPECT_FALSE(staged().empty());
  ASSERT_TRUE(orv_test::eventually(10s, [&] { return deploys->uploads_in_progress() == 0; }));
  EXPECT_EQ(staged(), std::vector<std::string>{});
  EXPECT_THROW(deploys->chunk(begun.upload, 1, first, mac_.chunk(begun.upload, 1, first)), Refused);
  EXPECT_FALSE(fs::exists(sys() / "web"));
}

TEST_F(DeployStoreTest, WhatAnEndedDaemonStagedGoesAtTheNextStartAndALiveOnesStays) {
  auto alive = store();
  const auto begun = begin(*alive, "web", kFirst);
  send(*alive, begun.upload, kFirst.stream.substr(0, 24000));
  const std::vector<std::string> alive_files = staged();
  ASSERT_FALSE(alive_files.empty());
  // What a daemon killed with SIGKILL leaves: files in a directory nobody locks.
  const fs::path dead = staging() / "uploads" / "0000dead";
  fs::create_directories(dead / "abc" / "tree");
  std::ofstream(dead / "abc" / "tree" / "x") << "left";
  auto next = store();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(staged(), alive_files);
  alive.reset();
  EXPECT_EQ(staged(), std::vector<std::string>{}) << "a store ends its own deploys";
}

TEST_F(DeployStoreTest, ItsOwnDirectoryIsNeverAModule) {
  EXPECT_FALSE(vesk::Modules::is_mod_name(std::string(DeployStore::kStoreName)));
  auto deploys = store();
  deploy(*deploys, "web", kFirst);
  begin(*deploys, "next", kFirst);
  ASSERT_TRUE(fs::is_directory(staging()));
  const auto listed = deploys->survey().all();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "web");
  EXPECT_FALSE(deploys->survey().facts(std::string(DeployStore::kStoreName)));
  vesk::Modules modules(sys().string());
  EXPECT_THROW(modules.GetInitp(std::string(DeployStore::kStoreName)), vesk::Modules::Mods_Exp);
  EXPECT_THROW(modules.DelMod(std::string(DeployStore::kStoreName)), vesk::Modules::Mods_Exp);
}

TEST_F(DeployStoreTest, TheLastDeployIsForgottenWhenTheModuleIsMadeAnew) {
  auto deploys = store();
  deploy(*deploys, "web", kFirst);
  ASSERT_TRUE(deploys->survey().facts("web")->deployed);
  vesk::Modules(sys().string()).DelMod("web");
  vesk::Modules(sys().string()).CrtMod("web");
  // As crt_mod does (by other means, the listing sees it within a second);
  // the deploy's record stays, but names another directory.
  deploys->survey().forget("web", false);
  const auto facts = deploys->survey().facts("web");
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->deployed);
}

// A small tmpfs, as root only: writes that find no room.
class FullDisk : public DeployStoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    DeployStoreTest::SetUp();
    ASSERT_EQ(::mount("tmpfs", sys().c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(sys().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(FullDisk, BetweenChunksAndAtTheCommitTheOldContentStaysAndNothingIsLeft) {
  auto deploys = store();
  const auto first = deploy(*deploys, "web", kSecond);
  const Content big =
      content_of({{'f', 0755, "_run.sh", "x"}, {'f', 0644, "big", std::string(400000, 'b')}});
  const auto begun = begin(*deploys, "web", big);
  try {
    send(*deploys, begun.upload, big.stream);
    ADD_FAILURE() << "sent";
  } catch (const Refused& e) {
    EXPECT_EQ(e.reason(), Reason::kNoSpace);
    EXPECT_TRUE(contains(e.what(), "no space left")) << e.what();
  }
  EXPECT_EQ(deploys->uploads_in_progress(), 0u);
  EXPECT_EQ(staged(), std::vector<std::string>{});
  EXPECT_EQ(digest_on_disk(sys() / "web"), first.digest);

  // Filled to the brim: the content arrives, the README the commit adds does not.
  std::string filler_bytes(200000, 'f');
  const Content fits = content_of({{'f', 0755, "_run.sh", "x"}});
  const auto last = begin(*deploys, "new", fits);
  const std::uint64_t chunks = send(*deploys, last.upload, fits.stream);
  {
    std::ofstream filler(sys() / "filler");
    for (int i = 0; i < 100 && filler; ++i) filler << filler_bytes;
  }
  try {
    deploys->commit(last.upload, chunks, mac_.commit(last.upload, facts("new", fits, last, chunks)),
                    "test");
    ADD_FAILURE() << "committed";
  } catch (const Refused& e) {
    EXPECT_EQ(e.reason(), Reason::kNoSpace) << e.what();
  }
  EXPECT_FALSE(fs::exists(sys() / "new"));
  EXPECT_EQ(staged(), std::vector<std::string>{});
  EXPECT_EQ(digest_on_disk(sys() / "web"), first.digest);
}

}  // namespace
