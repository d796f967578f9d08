// orvctl with no target on a host with the package's layout: the socket in
// /run/orvd whenever that directory is there, a refusal that names the group,
// and one message for both places when neither answers. The test's own /run
// is bound over the real one in a mount namespace of orvctl's alone, so that
// nothing on this machine sees it.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv_test::contains;

// The group that plays the package's orvd; its members reach the socket.
constexpr gid_t kGroup = 65534;
constexpr uid_t kUser = 65534;

std::string group_name() {
  const group* found = ::getgrgid(kGroup);
  return found != nullptr ? found->gr_name : std::to_string(kGroup);
}

class LocalDaemon : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !orv_test::on_path("unshare") || !orv_test::on_path("setpriv")) {
      GTEST_SKIP() << "needs root, unshare and setpriv";
    }
    // Everyone may enter the installation and read the key of the user who
    // plays the operator; /run/orvd is the package's: 2750, its group.
    ASSERT_EQ(::chmod(inst_.dir().str().c_str(), 0755), 0);
    key_ = inst_.dir().write_file("operator.pem", orv_test::read_file(inst_.private_key()));
    ASSERT_EQ(::chown(key_.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
    run_ = inst_.dir().path() / "run";
    fs::create_directories(run_ / "orvd");
    ASSERT_EQ(::chown((run_ / "orvd").c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod((run_ / "orvd").c_str(), 02750), 0);
    const std::string socket = (run_ / "orvd" / "orvd.sock").string();
    daemon_ = std::make_unique<orv_test::Daemon>(
        inst_.dir().str(), std::vector<std::string>{"-a", "unix:" + socket, "-s", inst_.subsystem(),
                                                    "-k", inst_.public_key()});
    ASSERT_TRUE(orv_test::eventually(20s, [&] { return orv_test::unix_socket_accepts(socket); }))
        << daemon_->err();
  }

  // orvctl (as `user`, a setpriv prefix) with this test's /run in place of
  // the machine's.
  orv_test::RunResult orvctl(const std::vector<std::string>& user,
                             const std::vector<std::string>& rest) const {
    std::vector<std::string> argv = {"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     "mount --bind \"$0\" /run && exec \"$@\"",
                                     run_.string()};
    argv.insert(argv.end(), user.begin(), user.end());
    argv.insert(argv.end(), {ORVCTL_PATH, "-k", key_});
    argv.insert(argv.end(), rest.begin(), rest.end());
    return orv_test::run_program(inst_.dir().str(), argv);
  }

  orv_test::Installation inst_;
  std::string key_;
  fs::path run_;
  std::unique_ptr<orv_test::Daemon> daemon_;
};

const std::vector<std::string> kMember = {"setpriv", "--reuid=65534", "--regid=65534",
                                          "--init-groups"};
const std::vector<std::string> kOutsider = {"setpriv", "--reuid=65534", "--regid=12345",
                                            "--clear-groups"};

TEST_F(LocalDaemon, IsThePackagesSocketAndItsRefusalNamesTheGroup) {
  const orv_test::RunResult member = orvctl(kMember, {"list"});
  EXPECT_EQ(member.status, 0) << member.err;
  EXPECT_TRUE(member.out.starts_with("PID")) << member.out;

  // The directory hides the socket from an outsider: still the socket, and
  // the group to ask for, not a word about TCP alone.
  const orv_test::RunResult outsider = orvctl(kOutsider, {"list"});
  EXPECT_EQ(outsider.status, 2);
  EXPECT_EQ(outsider.out, "");
  EXPECT_TRUE(contains(outsider.err,
                       "unix:/run/orvd/orvd.sock: permission denied on "
                       "/run/orvd/orvd.sock: only root and members of the group '" +
                           group_name() + "' may connect"))
      << outsider.err;
  EXPECT_TRUE(contains(outsider.err, "127.0.0.1:8086")) << outsider.err;
  EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
}

// Stopped, the packaged daemon's runtime directory goes: both places are
// named, each with its reason, in one message.
TEST_F(LocalDaemon, WhenNeitherPlaceAnswersOneMessageNamesBoth) {
  EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
  fs::remove_all(run_ / "orvd");
  const orv_test::RunResult run = orvctl({}, {"list"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(
      run.err.starts_with("orvctl: cannot reach the local orvd (no target given), tried "
                          "unix:/run/orvd/orvd.sock: no socket at /run/orvd/orvd.sock, "
                          "nor its directory /run/orvd"))
      << run.err;
  EXPECT_TRUE(contains(run.err, "; 127.0.0.1:8086: ")) << run.err;
  EXPECT_TRUE(contains(run.err, "name the daemon with -a, -H or --ssh\n")) << run.err;
}

}  // namespace
