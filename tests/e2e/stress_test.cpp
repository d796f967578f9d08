// Many management clients at once against one orvd: every answer must still
// be one the routes allow, and every started script must be accounted for.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/orv_client.h"
#include "support/daemon.h"
#include "support/served.h"

namespace {

namespace fs = std::filesystem;
using orv_test::ListedTask;
using Answer = vesk::client::OrvClient::Answer;

constexpr int kClients = 6;
constexpr int kRounds = 100;
// A client kills its oldest task once it has more than this many running;
// what is left at the end is for the daemon's shutdown to end.
constexpr std::size_t kKeepRunning = 2;
const std::string kSharedModule = "stress-shared";

bool is_ok(const Answer& answer) {
  return answer.status == 200 && answer.body == "OK";
}

std::string describe(const Answer& answer) {
  return std::to_string(answer.status) + " \"" + answer.body + "\"";
}

// One management client on its own thread, with its own module so that it
// can tell its tasks from the others' in the shared listing.
class StressClient {
 public:
  StressClient(const orv_test::Served& served, const orv_test::Installation& install, int index,
               std::set<std::string> all_commands)
      : index_(index),
        subsystem_(install.subsystem()),
        module_("sleeper-" + std::to_string(index)),
        command_(orv_test::task_command(subsystem_ + "/" + module_ + "/_run.sh")),
        all_commands_(std::move(all_commands)),
        client_(served.client()) {}

  void run() {
    try {
      for (int round = 0; round < kRounds && step(round); ++round) {
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "client " << index_ << ": " << e.what();
    }
    client_.reset();
  }

  const std::vector<pid_t>& running() const { return running_; }

 private:
  // Clients start at different points of the cycle, so that every kind of
  // request meets every other kind.
  bool step(int round) {
    switch ((round + index_) % 5) {
      case 0:
        return start_one();
      case 1:
        return running_.size() > kKeepRunning ? kill_oldest() : listing_matches(running_);
      case 2:
        return private_module(round);
      case 3:
        return shared_module();
      default:
        return startup_list();
    }
  }

  bool fail(const std::string& what) {
    ADD_FAILURE() << "client " << index_ << ": " << what;
    return false;
  }

  // This client's pids in list_mods, in listing order; false on a listing
  // that is malformed or names a script nobody started.
  bool my_listed(std::vector<pid_t>& mine) {
    const Answer answer = client_->list_mods();
    if (answer.status != 200) return fail("list_mods answered " + describe(answer));
    const auto tasks = orv_test::parse_task_list(answer.body);
    if (!tasks) return fail("malformed list_mods text: " + answer.body);
    for (const ListedTask& task : *tasks) {
      if (!all_commands_.count(task.command)) return fail("unknown task: " + task.command);
      if (task.command == command_) mine.push_back(task.pid);
    }
    return true;
  }

  bool listing_matches(const std::vector<pid_t>& expected) {
    std::vector<pid_t> mine;
    if (!my_listed(mine)) return false;
    if (mine != expected) return fail("list_mods does not show exactly the running tasks");
    return true;
  }

  bool start_one() {
    const Answer answer = client_->start(module_);
    if (!is_ok(answer)) return fail("start answered " + describe(answer));
    std::vector<pid_t> mine;
    if (!my_listed(mine)) return false;
    if (mine.size() != running_.size() + 1 ||
        !std::equal(running_.begin(), running_.end(), mine.begin())) {
      return fail("list_mods does not show the new task after the earlier ones");
    }
    if (orv_test::process_gone(mine.back())) return fail("the new task is not running");
    running_.push_back(mine.back());
    return true;
  }

  bool kill_oldest() {
    const pid_t pid = running_.front();
    const Answer answer = client_->kill(pid);
    if (!is_ok(answer)) return fail("kill answered " + describe(answer));
    if (!orv_test::reaped(pid)) return fail("pid " + std::to_string(pid) + " outlived its kill");
    running_.erase(running_.begin());
    return listing_matches(running_);
  }

  bool private_module(int round) {
    const std::string name = "stress-" + std::to_string(index_) + "-" + std::to_string(round);
    const fs::path dir = fs::path(subsystem_) / name;
    const Answer created = client_->crt_mod(name);
    if (!is_ok(created)) return fail("crt_mod of " + name + " answered " + describe(created));
    if (!fs::exists(dir / "_run.sh") || !fs::exists(dir / "README.md")) {
      return fail(name + " lacks its files");
    }
    const Answer deleted = client_->del_mod(name);
    if (!is_ok(deleted)) return fail("del_mod of " + name + " answered " + describe(deleted));
    if (fs::exists(fs::symlink_status(dir))) return fail(name + " outlived its del_mod");
    return true;
  }

  // Creations and removals of one name race each other; the file system
  // decides each outcome, but only among the answers the routes define. A
  // file-system error names the module's path: crt_mod answers it with 500
  // (the directory vanished between its creation attempt and the check that
  // follows), del_mod with 400 (an entry appeared while it was removing).
  bool shared_module() {
    const Answer created = client_->crt_mod(kSharedModule);
    if (!is_ok(created) && !(created.status == 400 && created.body == "模块创建失败") &&
        !(created.status == 500 && names_shared_module(created.body))) {
      return fail("crt_mod of the shared module answered " + describe(created));
    }
    const Answer deleted = client_->del_mod(kSharedModule);
    if (!is_ok(deleted) && !(deleted.status == 400 && names_shared_module(deleted.body))) {
      return fail("del_mod of the shared module answered " + describe(deleted));
    }
    return true;
  }

  bool names_shared_module(const std::string& text) const {
    return text.find(subsystem_ + "/" + kSharedModule) != std::string::npos;
  }

  bool startup_list() {
    const Answer list = client_->get_list();
    if (list.status != 200) return fail("get_list answered " + describe(list));
    const std::string init = subsystem_ + "/_init/_run.sh";
    const bool known = list.body.empty() || list.body.ends_with("\tDead\t" + init) ||
                       list.body.ends_with("\tAlive\t" + init);
    if (!known) return fail("unexpected get_list text: " + list.body);
    const Answer cleared = client_->clear();
    if (!is_ok(cleared)) return fail("clear answered " + describe(cleared));
    return true;
  }

  const int index_;
  const std::string subsystem_;
  const std::string module_;
  const std::string command_;
  const std::set<std::string> all_commands_;
  std::unique_ptr<vesk::client::OrvClient> client_;
  std::vector<pid_t> running_;  // started and not killed, in start order
};

int zombie_children(pid_t parent) {
  const auto processes = orv_test::all_processes();
  return static_cast<int>(std::count_if(processes.begin(), processes.end(), [&](const auto& p) {
    return p.parent == parent && p.state == 'Z';
  }));
}

TEST(Stress, ConcurrentClientsKeepTasksAndModulesConsistent) {
  orv_test::Installation install;
  std::set<std::string> commands;
  for (int i = 0; i < kClients; ++i) {
    commands.insert(orv_test::task_command(
        install.add_module("sleeper-" + std::to_string(i), "exec sleep 300\n")));
  }
  orv_test::Served served(install);

  std::vector<std::unique_ptr<StressClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<StressClient>(served, install, i, commands));
  }
  std::vector<std::thread> threads;
  for (auto& client : clients) threads.emplace_back([&client] { client->run(); });
  for (auto& thread : threads) thread.join();

  std::vector<pid_t> left;
  for (const auto& client : clients) {
    left.insert(left.end(), client->running().begin(), client->running().end());
  }
  EXPECT_FALSE(left.empty());
  {
    const auto observer = served.client();
    const auto listed = orv_test::parse_task_list(observer->list_mods().body);
    ASSERT_TRUE(listed.has_value());
    std::vector<pid_t> listed_pids;
    for (const ListedTask& task : *listed) listed_pids.push_back(task.pid);
    std::sort(listed_pids.begin(), listed_pids.end());
    std::vector<pid_t> expected = left;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed_pids, expected);
    // Listing the start-up children reaps the _init script if it has ended.
    EXPECT_EQ(observer->get_list().status, 200);
  }
  EXPECT_EQ(zombie_children(served.daemon().pid()), 0);
  for (const pid_t pid : left) EXPECT_FALSE(orv_test::process_gone(pid)) << pid;

  EXPECT_TRUE(served.stop_cleanly());
  for (const pid_t pid : left) EXPECT_TRUE(orv_test::reaped(pid)) << pid;
}

}  // namespace
