// Listings of modules that anyone may ask for: however many come at once,
// a module is surveyed once for them all, and a deploy is seen at once.
#include "modules/module_survey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "support/bounded.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::content::ModuleSurvey;

// A module `logger` with a log that has just changed (so that no hash of it
// is kept from one survey to the next), as a script's log would.
class ModuleSurveyTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "sys" / "logger");
    std::ofstream(dir_.path() / "sys" / "logger" / "_run.sh") << "exec ./log.sh";
    append(std::string(4 << 20, 'l'));
  }
  void append(const std::string& text) {
    std::ofstream(dir_.path() / "sys" / "logger" / "log", std::ios::app) << text;
  }
  ModuleSurvey survey(std::chrono::milliseconds fresh_for) {
    return ModuleSurvey((dir_.path() / "sys").string(), (dir_.path() / "records").string(),
                        fresh_for);
  }
  std::string digest(ModuleSurvey& survey) {
    const auto facts = survey.facts("logger");
    return facts && facts->summary ? vesk::digest_hex(facts->summary->digest) : "";
  }

  orv_test::TempDir dir_;
};

TEST_F(ModuleSurveyTest, ListingsThatComeDuringASurveyShareIt) {
  // Nothing is served as it was: only sharing the survey under way spares one.
  ModuleSurvey modules = survey(0ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  modules.on_survey([&] {
    if (first.exchange(false)) released.wait();
  });
  constexpr int kListings = 8;
  std::vector<std::string> digests(kListings);
  std::vector<std::thread> listings;
  for (int i = 0; i < kListings; ++i) {
    listings.emplace_back([&, i] { digests[i] = digest(modules); });
  }
  const bool all_waiting =
      orv_test::eventually(10s, [&] { return modules.waiting() == kListings - 1; });
  release.set_value();
  for (auto& listing : listings) listing.join();
  EXPECT_TRUE(all_waiting) << modules.waiting() << " waiting for the survey under way";
  EXPECT_EQ(modules.surveys(), 1u);
  ASSERT_NE(digests[0], "");
  for (const auto& seen : digests) EXPECT_EQ(seen, digests[0]);
}

TEST_F(ModuleSurveyTest, AFreshSurveyIsServedAsItIsButWhatTheDaemonChangesIsSeenAtOnce) {
  ModuleSurvey modules = survey(1h);
  const std::string before = digest(modules);
  append("line\n");
  EXPECT_EQ(digest(modules), before);
  ASSERT_EQ(modules.all().size(), 1u);
  EXPECT_EQ(modules.surveys(), 1u);
  // As a deploy or a deletion does, under the module's lock.
  {
    const auto locked = modules.lock("logger");
    modules.forget("logger", false);
  }
  EXPECT_NE(digest(modules), before);
  EXPECT_EQ(modules.surveys(), 2u);

  ModuleSurvey unkept = survey(0ms);
  EXPECT_EQ(digest(unkept), digest(unkept));
  EXPECT_EQ(unkept.surveys(), 2u);
}

}  // namespace
