// orvd on a Unix socket: the file's permissions are the access control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/orv_client.h"
#include "crypto/private_key.h"
#include "runtime/unique_fd.h"
#include "support/bounded.h"
#include "support/daemon.h"
#include "support/program.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using orv_test::Daemon;

using orv_test::contains;

// A socket bound at `path` and listening, or (with Listening::kNo) bound and
// closed again, as a daemon that was killed leaves it.
enum class Listening { kYes, kNo };
// An empty descriptor comes back both when bind() fails and for Listening::kNo, so after kNo only
// a look at the path tells whether the socket file was made.
vesk::UniqueFd socket_at(const std::string& path, Listening listening) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte copies the terminating NUL. The path together with it has to fit in sun_path,
  // 108 bytes on Linux.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  vesk::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  // Closing a bound Unix socket does not unlink its file: the path stays a socket, but a connect()
  // to it is refused.
  if (listening == Listening::kNo) return {};
  ::listen(fd.get(), 5);
  return fd;
}

constexpr const char* kPython = "/usr/bin/python3";

class UnixSocket : public testing::Test {
 protected:
  // The tests pass the same arguments to daemons that should serve and to those that should be
  // refused, so only the state of the path decides the outcome.
  std::vector<std::string> args(const std::string& path) const {
    return {"-a", "unix:" + path, "-s", inst_.subsystem(), "-k", inst_.public_key()};
  }
  std::unique_ptr<Daemon> serve(const std::string& path) const {
    auto daemon = std::make_unique<Daemon>(inst_.dir().str(), args(path));
    // Waits for a connection to succeed, not just for the file to appear. A timeout is a non-fatal
    // failure: the daemon is still returned and the test goes on with it.
    EXPECT_TRUE(orv_test::eventually(20s, [&] { return orv_test::unix_socket_accepts(path); }))
        << daemon->err();
    return daemon;
  }
  std::unique_ptr<vesk::client::OrvClient> client(const std::string& path) const {
    vesk::client::OrvClient::Endpoint endpoint;
    endpoint.unix_socket = path;
    endpoint.label = "unix:" + path;
    auto key = std::make_shared<const vesk::MyRSA::Private_Key>(
        vesk::MyRSA::Private_Key::load(inst_.private_key()));
    // No handshake is made here: a test that wants a session calls handshake() itself, while a
    // plain fetch does without. The 10s limits how long the client waits.
    return std::make_unique<vesk::client::OrvClient>(endpoint, key, 10s);
  }

  orv_test::Installation inst_;
};

TEST_F(UnixSocket, ServesTheRoutesAtMode0660AndNamesTheCallerByUser) {
  inst_.add_module("job", "exec sleep 300\n");
  const std::string path = inst_.dir().str() + "/orvd.sock";
  // Under a umask of 0 the socket would be 0777 if it were made at its path.
  const mode_t old_mask = ::umask(0);
  // The daemon takes its own copy of the umask as it starts, so putting the old mask back
  // afterwards changes nothing for it.
  const auto daemon = serve(path);
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type but keeps the set-ID and sticky bits, so any of those would fail
  // the comparison too.
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_TRUE(orv_test::eventually(10s, [&] {
    return contains(daemon->out(), "address: unix:" + path);
  })) << daemon->out();

  auto orvd = client(path);
  orvd->handshake();
  EXPECT_EQ(orvd->start("job").body, "OK");
  EXPECT_TRUE(contains(orvd->list_mods().body, "/job/_run.sh"));
  // The caller is this test process, so the line must carry its own uid and pid. It is polled for
  // because the output may arrive later than the HTTP answer.
  EXPECT_TRUE(orv_test::eventually(10s, [&] {
    return contains(daemon->out(), "ORV-START was called by uid " + std::to_string(::getuid()) +
                                       " pid " + std::to_string(::getpid()));
  })) << daemon->out();

  // Closed first: an idle keep-alive connection would hold a request thread.
  orvd.reset();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->err();
  // symlink_status() does not follow links, so even a dangling symlink left at the path would
  // count as something left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)))
      << "the socket outlived the daemon";
}

// A full backlog refuses a connect() on a Unix socket at once (TCP would try
// the handshake again): a burst of clients, a fleet command's or a console's,
// must all get in.
TEST_F(UnixSocket, ABurstOfConnectionsIsNotTurnedAway) {
  const std::string path = inst_.dir().str() + "/orvd.sock";
  const auto daemon = serve(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Keeps every descriptor open until the loop is over, so that all 64 connections exist at once.
  std::vector<vesk::UniqueFd> burst;
  int refused = 0;
  for (int i = 0; i < 64; ++i) {
    // A blocking connect() would sleep until the backlog had room, and a full queue would go
    // unnoticed. With SOCK_NONBLOCK it fails at once and is counted.
    vesk::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ++refused;
    }
    burst.push_back(std::move(fd));
  }
  EXPECT_EQ(refused, 0);
  burst.clear();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->err();
}

TEST_F(UnixSocket, TakesTheGroupOfASetGroupIdDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory another group";
  const std::string dir = inst_.dir().str() + "/run";
  std::filesystem::create_directory(dir);
  constexpr gid_t kGroup = 65534;
  ASSERT_EQ(::chown(dir.c_str(), 0, kGroup), 0);
  // The leading 2 is the set-group-ID bit: on Linux a file created in such a directory takes the
  // directory's group, here 65534, instead of its creator's.
  ASSERT_EQ(::chmod(dir.c_str(), 02750), 0);
  const auto daemon = serve(dir + "/orvd.sock");
  struct stat info {};
  ASSERT_EQ(::lstat((dir + "/orvd.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, kGroup);
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->err();
}

// Takes one path through four states in turn: a live socket, a plain file, a stale socket, and a
// file that took the place of the daemon's own socket. Each unlink() clears the path for the next
// state.
TEST_F(UnixSocket, ReplacesOnlyAStaleSocketAndRemovesOnlyItsOwn) {
  const std::string path = inst_.dir().str() + "/orvd.sock";
  // Something that listens, and a file that is no socket: refused, kept.
  {
    const vesk::UniqueFd live = socket_at(path, Listening::kYes);
    ASSERT_TRUE(live);
    const auto refused = orv_test::run_orvd(inst_.dir().str(), args(path));
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(contains(refused.err, "Address already in use")) << refused.err;
    // Nothing here calls accept(): connect() on a Unix socket succeeds once it is queued in the
    // listener's backlog. `live` must still be open at this point.
    EXPECT_TRUE(orv_test::unix_socket_accepts(path)) << "the live socket was taken away";
    ::unlink(path.c_str());
  }
  inst_.dir().write_file("orvd.sock", "not a socket\n");
  const auto kept = orv_test::run_orvd(inst_.dir().str(), args(path));
  EXPECT_EQ(kept.status, 2);
  EXPECT_TRUE(contains(kept.err, "is not a socket")) << kept.err;
  EXPECT_EQ(orv_test::read_file(path), "not a socket\n");
  ::unlink(path.c_str());

  // A socket nobody listens on, as a killed daemon leaves it: replaced.
  ASSERT_FALSE(socket_at(path, Listening::kNo));
  // socket_at() would also have returned empty had bind() failed; this makes sure there is a stale
  // socket to replace.
  ASSERT_TRUE(std::filesystem::is_socket(path));
  auto daemon = serve(path);
  // The client is a temporary, gone at the end of the statement, so no idle connection of its own
  // holds up the stop below.
  client(path)->handshake();
  // Replaced meanwhile by someone else's file: the stop leaves that alone.
  ::unlink(path.c_str());
  inst_.dir().write_file("orvd.sock", "someone else's\n");
  // Finding another file at its path is no error for the daemon: it still exits with 0.
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->err();
  EXPECT_EQ(orv_test::read_file(path), "someone else's\n");
}

TEST_F(UnixSocket, OfTwoDaemonsStartedAtOnceOnOnePathOneServesAndTheOtherIsRefused) {
  const std::string path = inst_.dir().str() + "/orvd.sock";
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "over a stale socket" : "on a free path");
    if (stale) {
      ASSERT_FALSE(socket_at(path, Listening::kNo));
    }
    std::vector<std::unique_ptr<Daemon>> daemons;
    {
      // Both reach the step that puts the socket in place before either has taken it.
      orv_test::ScopedEnvironment environment;
      // Both daemons are started inside this block so that they inherit these settings.
      environment.preload(RENAME_HOLD_SHIM_PATH);
      environment.set("ORV_RENAME_HOLD_MS", "300");
      for (int i = 0; i < 2; ++i) {
        daemons.push_back(std::make_unique<Daemon>(inst_.dir().str(), args(path)));
      }
    }
    // The one refused ends; the one that says it listens can be reached.
    int refused = -1;
    ASSERT_TRUE(orv_test::eventually(20s,
                                     [&] {
                                       // Either daemon may lose the race, so both error outputs
                                       // are searched on each poll.
                                       for (int i = 0; i < 2; ++i) {
                                         if (contains(daemons[i]->err(), "Address already in use"))
                                           refused = i;
                                       }
                                       return refused >= 0;
                                     }))
        << daemons[0]->err() << daemons[1]->err();
    // After the ASSERT `refused` is 0 or 1, and 1 - refused is the other daemon: 1 gives 0. Left
    // at -1 it would index past the end of the vector.
    Daemon& serving = *daemons[1 - refused];
    EXPECT_EQ(daemons[refused]->wait_exit(10s), 2) << daemons[refused]->err();
    // Checked only after the exit was waited for: a daemon still running could print the word
    // later.
    EXPECT_FALSE(contains(daemons[refused]->out(), "listenning")) << daemons[refused]->out();
    ASSERT_TRUE(serving.wait_output("listenning")) << serving.err();
    EXPECT_EQ(client(path)->fetch_plain("/api/v1/get_iv").status, 200);
    EXPECT_EQ(serving.stop(SIGTERM), 0) << serving.err();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(UnixSocket, ALockOnItsDirectoryHeldByAnotherEndsTheStartWithTheReasonAndLeavesNothing) {
  // Anyone who may read the directory may lock it, and hold the lock.
  const std::string dir = inst_.dir().str() + "/run";
  std::filesystem::create_directory(dir);
  // An flock() lock belongs to the open file description, so it lasts until `held` closes at the
  // end of the test. O_CLOEXEC keeps the descriptor out of the daemon, which has to open the
  // directory for itself.
  const vesk::UniqueFd held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  Daemon daemon(inst_.dir().str(), args(dir + "/orvd.sock"));
  EXPECT_EQ(daemon.wait_exit(10s), 2) << daemon.err();
  EXPECT_TRUE(contains(daemon.err(), "orvd cannot listen on unix:" + dir + "/orvd.sock: ") &&
              contains(daemon.err(), "holds a lock on " + dir))
      << daemon.err();
  // Locking the directory itself puts no file in it, so anything found here was made by the
  // daemon.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a private directory was left behind";
}

TEST_F(UnixSocket, APortBesideASocketIsACommandLineError) {
  std::vector<std::string> with_port = args(inst_.dir().str() + "/orvd.sock");
  with_port.insert(with_port.end(), {"-p", "8086"});
  const auto result = orv_test::run_orvd(inst_.dir().str(), with_port);
  // A wrong command line ends with 1, whereas an address that cannot be listened on ends with 2 in
  // the tests above.
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "-p/--port does not go with a unix: address")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(inst_.dir().str() + "/orvd.sock"));
}

TEST_F(UnixSocket, AUserOutsideTheGroupCannotConnect) {
  if (::geteuid() != 0 || !orv_test::on_path("setpriv") || ::access(kPython, X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and " << kPython;
  }
  // A directory everyone may enter: only the socket's own mode stands in the way.
  const std::string dir = inst_.dir().str() + "/open";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // connect() needs search permission on every directory of the path. Were this one closed, the
  // refusal would come from it and say nothing about the socket's mode.
  ASSERT_EQ(::chmod(inst_.dir().str().c_str(), 0755), 0);
  const std::string path = dir + "/orvd.sock";
  const auto daemon = serve(path);
  // Changing uid and gid is not enough: a supplementary group kept from root could match the
  // socket's group, and 0660 would then let the outsider in.
  const auto outsider = orv_test::run_program(
      "/", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kPython, "-c",
            "import socket, sys\nsocket.socket(socket.AF_UNIX).connect(sys.argv[1])", path});
  EXPECT_NE(outsider.status, 0);
  // A failure of setpriv or Python would also give a nonzero status; the message shows that access
  // was what failed.
  EXPECT_TRUE(contains(outsider.err, "Permission denied")) << outsider.err << outsider.out;
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->err();
}

}  // namespace
