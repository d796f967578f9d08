// A module's digest on disk: what changes it, and a summary kept from one
// listing to the next never hides a change, however soon it comes.
#include "modules/tree_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "modules/content_format.h"
#include "modules/tree_files.h"
#include "runtime/unique_fd.h"
#include "support/bounded.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

vesk::content::TreeSummary summary(vesk::content::SummaryCache& cache, const fs::path& dir) {
  const vesk::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  return cache.summarize("m", fd.get());
}

// The refusal of a tree too large to sum up, checked for its kind.
std::string too_large(const fs::path& dir) {
  vesk::content::SummaryCache cache;
  try {
    summary(cache, dir);
    ADD_FAILURE() << "summed up";
  } catch (const vesk::content::Refused& e) {
    EXPECT_EQ(e.reason(), vesk::content::Refused::Reason::kTooLarge);
    return e.what();
  }
  return "";
}

TEST(SummaryCache, SeesEveryChangeAtOnce) {
  orv_test::TempDir dir;
  const fs::path m = dir.path() / "m";
  fs::create_directories(m / "lib");
  std::ofstream(m / "_run.sh") << "one";
  vesk::content::SummaryCache cache;
  const auto first = summary(cache, m);
  EXPECT_EQ(first.files, 1u);
  EXPECT_EQ(first.bytes, 3u);
  EXPECT_EQ(first.entries, 2u);
  EXPECT_EQ(summary(cache, m).digest, first.digest);
  std::vector<vesk::Digest256> seen = {first.digest};
  const auto changed = [&](auto change) {
    change();
    const auto now = summary(cache, m);
    for (const auto& before : seen) EXPECT_NE(now.digest, before);
    seen.push_back(now.digest);
  };
  // The same size, within the same tick of the clock.
  changed([&] { std::ofstream(m / "_run.sh") << "two"; });
  changed([&] { fs::permissions(m / "_run.sh", fs::perms(0700)); });
  changed([&] { fs::rename(m / "_run.sh", m / "lib" / "_run.sh"); });
  changed([&] { fs::create_symlink("lib", m / "link"); });
  changed([&] { ::mkfifo((m / "fifo").c_str(), 0644); });
  // The directory itself is not part of what it holds.
  fs::permissions(m, fs::perms(0700));
  EXPECT_EQ(summary(cache, m).digest, seen.back());
}

TEST(SummaryCache, WalksDirectoriesOfManyEntriesAndRereadsOnlyWhatChanged) {
  orv_test::TempDir dir;
  const fs::path m = dir.path() / "m";
  // Directories listed before the files beside them: the walk's list grows
  // (and moves) while it is still inside each of them.
  for (int d = 0; d < 12; ++d) {
    const fs::path sub = m / ("d" + std::to_string(d));
    fs::create_directories(sub / "a" / "b");
    for (int f = 0; f < 12; ++f) {
      std::ofstream(sub / ("f" + std::to_string(f))) << "x";
      std::ofstream(sub / "a" / ("f" + std::to_string(f))) << "y";
    }
  }
  std::ofstream(m / "_run.sh") << "one";
  vesk::content::SummaryCache cache;
  const auto first = summary(cache, m);
  EXPECT_EQ(first.files, 12u * 24 + 1);
  EXPECT_EQ(first.entries, 12u * 27 + 1);
  EXPECT_EQ(first.read, first.bytes);
  // A hash is kept once its file has settled, a tick of the clock after its change.
  EXPECT_TRUE(orv_test::eventually(std::chrono::seconds(5), [&] {
    const auto again = summary(cache, m);
    EXPECT_EQ(again.digest, first.digest);
    return again.read == 0;
  }));
  std::ofstream(m / "_run.sh") << "three";
  const auto second = summary(cache, m);
  EXPECT_NE(second.digest, first.digest);
  EXPECT_EQ(second.read, 5u);
  EXPECT_EQ(vesk::content::summarize_tree(vesk::UniqueFd(::open(m.c_str(), O_RDONLY)).get()).digest,
            second.digest);
}

TEST(SummaryCache, RefusesAModuleTooLargeToSumUpWithoutReadingIt) {
  orv_test::TempDir dir;
  const fs::path m = dir.path() / "m";
  fs::create_directories(m);
  std::ofstream(m / "_run.sh") << "one";
  {
    // Sparse: nothing on disk.
    std::ofstream(m / "huge.log");
  }
  fs::resize_file(m / "huge.log", vesk::content::kMaxSurveyBytes + 1);
  EXPECT_NE(too_large(m).find("too large to sum up"), std::string::npos);
}

TEST(SummaryCache, RefusesATreeNestedDeeperThanItWalks) {
  orv_test::TempDir dir;
  const fs::path m = dir.path() / "m";
  fs::create_directory(m);
  vesk::UniqueFd at(::open(m.c_str(), O_RDONLY | O_DIRECTORY));
  for (int depth = 0; depth <= vesk::content::kMaxTreeDepth + 1; ++depth) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
    at = vesk::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY));
  }
  too_large(m);
  // What the daemon cannot walk, it does not remove either.
  EXPECT_FALSE(vesk::content::remove_tree_at(AT_FDCWD, m.string()));
  // Removed here from the bottom up, by path (about 2 KB of it), so that no
  // clean-up needs a descriptor a level.
  std::string path = m.string();
  for (int depth = 0; depth <= vesk::content::kMaxTreeDepth + 1; ++depth) path += "/d";
  while (path.size() > m.string().size()) {
    ASSERT_EQ(::rmdir(path.c_str()), 0) << path.size();
    path.resize(path.size() - 2);
  }
}

}  // namespace
