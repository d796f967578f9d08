// What orvctl sends and shows of deploys: the content read from here (its
// order, modes, refusals and digest, which must be the daemon's), and the
// comparison of several daemons' modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ctl/deploy_source.h"
#include "ctl/modules_output.h"
#include "modules/content_reader.h"
#include "modules/staged_tree.h"
#include "modules/tree_digest.h"
#include "runtime/unique_fd.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/thrown.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orv_test::contains;
using vesk::ctl::read_deploy_source;

void write(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// Writes a content stream below `dir` as the daemon does.
void stage(const vesk::client::DeployContent& content, const fs::path& dir) {
  fs::create_directory(dir);
  vesk::content::StagedTree tree(vesk::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)));
  vesk::content::ContentReader reader(tree, content.stream.size(), content.entries);
  reader.feed(content.stream);
  reader.finish();
}

TEST(DeploySource, ReadsATreeAsTheDaemonWillWriteItWithTheSameDigest) {
  orv_test::TempDir dir;
  const fs::path src = dir.path() / "src";
  write(src / "_run.sh", "#!/bin/bash\n", fs::perms(0775));
  write(src / "lib" / "a", "a", fs::perms(0666));
  write(src / "lib-b", "b", fs::perms(0400));
  fs::create_directory(src / "empty");
  fs::permissions(src / "empty", fs::perms(0500));
  const auto content = read_deploy_source(src.string());
  EXPECT_EQ(content.entries, 5u);
  EXPECT_EQ(content.files, 3u);
  EXPECT_EQ(content.file_bytes, 14u);
  stage(content, dir.path() / "staged");
  // Within 0755, and the owner always reads and writes.
  EXPECT_EQ(fs::status(dir.path() / "staged" / "_run.sh").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir.path() / "staged" / "lib" / "a").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir.path() / "staged" / "lib-b").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir.path() / "staged" / "empty").permissions(), fs::perms(0700));
  const vesk::UniqueFd staged(::open((dir.path() / "staged").c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(vesk::content::summarize_tree(staged.get()).digest, content.digest);
  fs::permissions(src / "empty", fs::perms(0700));
}

TEST(DeploySource, OneFileIsTheRunScriptEvenThroughALink) {
  orv_test::TempDir dir;
  write(dir.path() / "script.sh", "echo hi\n", fs::perms(0755));
  fs::create_symlink(dir.path() / "script.sh", dir.path() / "link");
  const auto content = read_deploy_source((dir.path() / "link").string());
  EXPECT_EQ(content.entries, 1u);
  EXPECT_TRUE(contains(content.stream, "_run.sh")) << content.stream;
  EXPECT_TRUE(content.stream.ends_with("echo hi\n"));
}

TEST(DeploySource, RefusesWhatADeployCannotCarryNamingTheFile) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"has no _run.sh file at its top",
       [](const fs::path& src) { write(src / "README.md", "x"); }},
      {"has no _run.sh file at its top",
       [](const fs::path& src) { fs::create_directories(src / "_run.sh"); }},
      {"link: a symlink",
       [](const fs::path& src) {
         write(src / "_run.sh", "x");
         fs::create_symlink("_run.sh", src / "link");
       }},
      {"pipe: a FIFO",
       [](const fs::path& src) {
         write(src / "_run.sh", "x");
         ::mkfifo((src / "pipe").c_str(), 0644);
       }},
      {"tool: has the set-user-ID or set-group-ID bit (mode 2755)",
       [](const fs::path& src) {
         write(src / "_run.sh", "x");
         write(src / "tool", "x");
         ::chmod((src / "tool").c_str(), 02755);
       }},
      {"a control character in the path",
       [](const fs::path& src) {
         write(src / "_run.sh", "x");
         write(src / "bad\x1bname", "x");
       }},
      {"No such file or directory", [](const fs::path&) {}},
  };
  for (const auto& [reason, make] : cases) {
    SCOPED_TRACE(reason);
    orv_test::TempDir dir;
    const fs::path src = dir.path() / "src";
    if (reason != "No such file or directory") fs::create_directory(src);
    make(src);
    const std::string message =
        orv_test::message_of<std::invalid_argument>([&] { read_deploy_source(src.string()); });
    EXPECT_TRUE(contains(message, reason)) << message;
    EXPECT_TRUE(message.starts_with(src.string())) << message;
  }
}

json outcome_json(const std::vector<std::pair<std::string, std::string>>& modules) {
  json list = json::array();
  for (const auto& [name, digest] : modules) {
    list.push_back({{"name", name}, {"digest", digest.empty() ? json() : json(digest)}});
  }
  return {{"now", "2026-12-14T17:00:00.000Z"}, {"modules", list}};
}

vesk::ctl::TargetOutcome done(const std::string& host, const json& document) {
  vesk::ctl::TargetOutcome outcome;
  outcome.target = vesk::ctl::parse_host(host);
  outcome.result = vesk::ctl::CommandResult{vesk::ctl::Verdict::kDone, document, ""};
  return outcome;
}

TEST(ModulesOutput, NamesTheDaemonsThatDifferAndThoseThatLackAModule) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  std::vector<vesk::ctl::TargetOutcome> outcomes = {
      done("h1:1", outcome_json({{"web", a}, {"db", b}})),
      done("h2:1", outcome_json({{"web", a}, {"db", b}})),
      done("h3:1", outcome_json({{"web", b}, {"db", b}})),
      done("h4:1", outcome_json({{"db", b}})),
  };
  vesk::ctl::TargetOutcome down;
  down.target = vesk::ctl::parse_host("h5:1");
  down.error = "unreachable";
  outcomes.push_back(down);
  const json comparison = vesk::ctl::modules_comparison_json(outcomes);
  ASSERT_EQ(comparison.size(), 2u);
  EXPECT_EQ(comparison[0]["name"], "db");
  EXPECT_EQ(comparison[0]["same"], true);
  EXPECT_EQ(comparison[1]["name"], "web");
  EXPECT_EQ(comparison[1]["same"], false);
  EXPECT_EQ(comparison[1]["digests"][0]["daemons"], json({"h1:1", "h2:1"}));
  EXPECT_EQ(comparison[1]["missing"], json({"h4:1"}));
  EXPECT_EQ(vesk::ctl::modules_comparison_table(comparison),
            "MODULE  DIGEST        DAEMONS\n"
            "db      bbbbbbbbbbbb  all 4\n"
            "web     aaaaaaaaaaaa  2: h1:1, h2:1\n"
            "web     bbbbbbbbbbbb  1: h3:1\n"
            "web     -             1: h4:1 (no such module)\n");
}

TEST(ModulesOutput, ShowsSizesAndAgesAsPeopleReadThem) {
  EXPECT_EQ(vesk::ctl::size_text(0), "0 B");
  EXPECT_EQ(vesk::ctl::size_text(1023), "1023 B");
  EXPECT_EQ(vesk::ctl::size_text(1536), "1.5 KiB");
  EXPECT_EQ(vesk::ctl::size_text(std::uint64_t{64} << 20), "64.0 MiB");
  const json document = {{"now", "2026-12-14T17:00:00.000Z"},
                         {"modules",
                          {{{"name", "web"},
                            {"digest", std::string(64, 'a')},
                            {"files", 3},
                            {"bytes", 2048},
                            {"running", 1},
                            {"deployed", "2026-12-14T16:55:00.000Z"},
                            {"deployed_digest", std::string(64, 'b')}},
                           {{"name", "new"},
                            {"digest", json()},
                            {"problem", "cannot read"},
                            {"files", 0},
                            {"bytes", 0},
                            {"running", 0},
                            {"deployed", json()}}}}};
  EXPECT_EQ(vesk::ctl::modules_table(document),
            "MODULE  DIGEST        FILES  SIZE     DEPLOYED               RUNNING\n"
            "web     aaaaaaaaaaaa  3      2.0 KiB  5m ago, changed since  1\n"
            "new     -             0      0 B      -                      0\n");
}

}  // namespace
