// orvctl with no target on a host with the package's layout: the socket in
// /run/orvd, alone, whenever that directory is there, whatever listens on the
// TCP default; a refusal that names the group; and one message for both
// places when the directory is not there and nothing answers. The test's own
// /run is bound over the real one, in mount and network namespaces of
// orvctl's alone (with an impostor of its own on 127.0.0.1:8086 where a test
// wants one), so that nothing on this machine sees either.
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
    if (::geteuid() != 0 || !orv_test::on_path("unshare") || !orv_test::on_path("setpriv") ||
        !orv_test::on_path("ip")) {
      GTEST_SKIP() << "needs root, unshare, setpriv and ip";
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
  // the machine's and a loopback of its own, where with `impostor` something
  // listens on 127.0.0.1:8086 and notes every connection in impostor_hits().
  orv_test::RunResult orvctl(const std::vector<std::string>& user,
                             const std::vector<std::string>& rest, bool impostor = false) const {
    std::vector<std::string> argv = {
        "unshare",
        "--mount",
        "--net",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount --bind \"$0\" /run && ip link set lo up || exit 99\n"
        "[ \"$1\" = - ] || { /usr/bin/python3 -c \"$1\" \"$2\" & impostor=$!; }\n"
        "i=0; while [ \"$1\" != - ] && [ ! -e \"$2.ready\" ] && [ $i -lt 400 ]; do\n"
        "  sleep 0.05; i=$((i + 1))\n"
        "done\n"
        "shift 2; \"$@\"; status=$?\n"
        "[ -z \"$impostor\" ] || kill \"$impostor\"\n"
        "exit $status",
        run_.string(),
        impostor ? kImpostor : "-",
        hits_path()};
    argv.insert(argv.end(), user.begin(), user.end());
    argv.insert(argv.end(), {ORVCTL_PATH, "-k", key_});
    argv.insert(argv.end(), rest.begin(), rest.end());
    return orv_test::run_program(inst_.dir().str(), argv);
  }

  std::string hits_path() const { return (inst_.dir().path() / "impostor-hits").string(); }
  std::string impostor_hits() const {
    return fs::exists(hits_path()) ? orv_test::read_file(hits_path()) : std::string();
  }

  // Listens where orvctl's TCP default points and writes down who came.
  static constexpr const char* kImpostor = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8086))
s.listen(16)
open(sys.argv[1] + ".ready", "w").close()
while True:
    c, _ = s.accept()
    with open(sys.argv[1], "a") as hits:
        hits.write("connected\n")
    c.close()
)";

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
  // the group to ask for, and never whatever listens on TCP.
  const orv_test::RunResult outsider = orvctl(kOutsider, {"list"}, true);
  EXPECT_EQ(outsider.status, 2);
  EXPECT_EQ(outsider.out, "");
  EXPECT_TRUE(contains(outsider.err,
                       "unix:/run/orvd/orvd.sock: permission denied on "
                       "/run/orvd/orvd.sock: only root and members of the group '" +
                           group_name() + "' may connect"))
      << outsider.err;
  EXPECT_FALSE(contains(outsider.err, "127.0.0.1:8086")) << outsider.err;
  // Monitoring names the same place and the same reason.
  const orv_test::RunResult watched = orvctl(kOutsider, {"metrics"}, true);
  EXPECT_TRUE(contains(watched.out, "orvd_up{daemon=\"unix:/run/orvd/orvd.sock\"} 0\n"))
      << watched.out;
  EXPECT_TRUE(contains(watched.err, "group '" + group_name() + "'")) << watched.err;
  EXPECT_EQ(impostor_hits(), "");
  EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
}

// While /run/orvd exists, a daemon that hangs, died and left its socket, or
// has gone with it is reported as such: the operator's commands never go to
// whatever listens on the TCP default.
TEST_F(LocalDaemon, NothingElseIsAskedWhileThePackagesDirectoryExists) {
  const std::string alone = "tries the package's socket alone";
  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  const orv_test::RunResult hung =
      orvctl(kMember, {"--timeout", "1", "create", "from_the_hung"}, true);
  ASSERT_EQ(::kill(daemon_->pid(), SIGCONT), 0);
  EXPECT_EQ(hung.status, 2) << hung.out;
  EXPECT_TRUE(hung.err.starts_with("orvctl: cannot reach orvd at unix:/run/orvd/orvd.sock"))
      << hung.err;

  EXPECT_EQ(daemon_->stop(SIGKILL), SIGKILL + 128) << daemon_->err();
  ASSERT_TRUE(fs::exists(run_ / "orvd" / "orvd.sock"));
  const orv_test::RunResult stale = orvctl(kMember, {"create", "from_the_dead"}, true);
  EXPECT_EQ(stale.status, 2) << stale.out;
  EXPECT_TRUE(contains(stale.err, "unix:/run/orvd/orvd.sock: nothing listens on")) << stale.err;
  EXPECT_TRUE(contains(stale.err, alone)) << stale.err;

  fs::remove(run_ / "orvd" / "orvd.sock");
  const orv_test::RunResult gone = orvctl({}, {"create", "from_the_gone"}, true);
  EXPECT_EQ(gone.status, 2) << gone.out;
  EXPECT_TRUE(contains(gone.err, "unix:/run/orvd/orvd.sock: no socket at /run/orvd/orvd.sock ("))
      << gone.err;
  EXPECT_TRUE(contains(gone.err, alone)) << gone.err;
  // Monitoring keeps the socket's label, down as up.
  const orv_test::RunResult metrics = orvctl(kMember, {"metrics"}, true);
  EXPECT_TRUE(contains(metrics.out, "orvd_up{daemon=\"unix:/run/orvd/orvd.sock\"} 0\n"))
      << metrics.out << metrics.err;
  EXPECT_EQ(impostor_hits(), "");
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
