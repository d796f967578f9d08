// A module's digest on disk: what changes it, and a summary kept from one
// listing to the next never hides a change, however soon it comes.
#include "modules/tree_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runtime/unique_fd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

vesk::content::TreeSummary summary(vesk::content::SummaryCache& cache, const fs::path& dir) {
  const vesk::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  return cache.summarize("m", fd.get());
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

}  // namespace
