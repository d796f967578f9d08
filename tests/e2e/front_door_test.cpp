// The front door against a hostile client of the real orvd: bodies that
// inflate, bytes framed one way and parsed another, heads and bodies that
// never end, connections that hold descriptors, and a client that waits for
// 100 Continue.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/raw_connection.h"
#include "support/sanitizers.h"
#include "support/served.h"

namespace {

using namespace std::chrono_literals;
using orv_test::memory_of;
using orv_test::RawConnection;

constexpr std::size_t kMiB = 1024 * 1024;
// Sanitizer allocators keep freed memory in quarantines of their own, so the
// daemon's memory says nothing about its own use there.
constexpr bool kPlainAllocator = !orv_test::kSanitized;

// `size` zero bytes, deflated in zlib's (window_bits 15) or gzip's (31) wrapping.
std::string deflated_zeros(std::size_t size, int window_bits) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1024 * 1024, '\0');
  std::string out(deflateBound(&stream, size), '\0');
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  for (std::size_t fed = 0; fed < size; fed += zeros.size()) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
    deflate(&stream, fed + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH);
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string brotli_zeros(std::size_t size) {
  const std::string zeros(size, '\0');
  std::size_t length = BrotliEncoderMaxCompressedSize(size);
  std::string out(length, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, size,
                        reinterpret_cast<const std::uint8_t*>(zeros.data()), &length,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(length);
  return out;
}

// The statuses of every answer on `connection` until the daemon closes it.
std::vector<int> answers_until_closed(RawConnection& connection) {
  std::vector<int> statuses;
  for (int status; (status = connection.read_answer()) != 0;) statuses.push_back(status);
  return statuses;
}

// Room for `wanted` descriptors in this process, when the hard limit allows.
bool raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A local user's flood of the daemon's descriptors, in a child process (as
// nobody when the test runs as root: any user can do it): `count`
// connections, the n-th from sources[n % size] (every 127/8 address is the
// loopback's), each sending half a head and connecting again as soon as the
// daemon closes it, until the Flood is gone.
class Flood {
 public:
  Flood(int port, std::size_t count, const std::vector<std::string>& sources) {
    int stop[2];
    int ready[2];
    if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(stop[1]);
      close(ready[0]);
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
      flood(port, count, sources, stop[0], ready[1]);
      _exit(0);
    }
    close(stop[0]);
    close(ready[1]);
    stop_ = stop[1];
    ready_ = ready[0];
  }
  ~Flood() {
    close(stop_);
    close(ready_);
    if (pid_ <= 0) return;
    int status = 0;
    if (!orv_test::eventually(5s, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Whether every connection of the flood has been made and has sent its half head.
  bool ready() const {
    pollfd ready{ready_, POLLIN, 0};
    char byte;
    return pid_ > 0 && poll(&ready, 1, 20000) == 1 && read(ready_, &byte, 1) == 1;
  }

 private:
  static int open_one(int port, const std::string& source) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return fd;
  }

  static void flood(int port, std::size_t count, const std::vector<std::string>& sources, int stop,
                    int ready) {
    static constexpr char kHalfHead[] = "GET /api/v1/status HTTP/1.1\r\nX: ";
    std::vector<pollfd> fds(count + 1);
    std::vector<bool> sent(count, false);
    std::size_t opened = 0;
    std::size_t established = 0;
    for (std::size_t i = 0; i < count; ++i) {
      fds[i] = {open_one(port, sources[opened++ % sources.size()]), POLLOUT, 0};
    }
    fds[count] = {stop, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(fds.data(), fds.size(), 100) < 0) continue;
      if (fds[count].revents != 0) return;
      for (std::size_t i = 0; i < count; ++i) {
        pollfd& p = fds[i];
        if (p.revents == 0) continue;
        char buffer[4096];
        bool reopen = false;
        if (!sent[i]) {
          reopen = send(p.fd, kHalfHead, sizeof kHalfHead - 1, MSG_NOSIGNAL) <= 0;
          if (!reopen) {
            sent[i] = true;
            p.events = POLLIN;
            if (++established == count && write(ready, "r", 1) != 1) return;
          }
        } else {
          reopen = recv(p.fd, buffer, sizeof buffer, 0) <= 0;
        }
        if (reopen) {
          close(p.fd);
          p = {open_one(port, sources[opened++ % sources.size()]), POLLOUT, 0};
          sent[i] = false;
        }
      }
    }
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int ready_ = -1;
};

class FrontDoor : public ::testing::Test {
 protected:
  orv_test::Installation install_;
};

TEST_F(FrontDoor, RefusesEveryContentCodingBeforeInflatingIt) {
  orv_test::Served served(install_);
  const pid_t daemon = served.daemon().pid();
  // Each inflates to 48 MiB or more; the library would inflate all of them
  // into the request's body before the route ran.
  const std::string gzip = deflated_zeros(48 * kMiB, 31);
  const std::string zlib = deflated_zeros(48 * kMiB, 15);
  const std::string brotli = brotli_zeros(256 * kMiB);
  ASSERT_LT(gzip.size(), 64u * 1024);
  struct Case {
    std::string header;
    const std::string& body;
  };
  const std::vector<Case> cases = {
      {"Content-Encoding: gzip", gzip},
      {"Content-Encoding: deflate", zlib},
      {"Content-Encoding: br", brotli},
      // The library inflates any value holding "br", and decodes %XX in
      // every header's value first.
      {"Content-Encoding: x-brotli", brotli},
      {"Content-Encoding: %67zip", gzip},
      {"content-encoding: gzip", gzip},
      {"CONTENT-ENCODING: GZIP", gzip},
      {"Content-Encoding: identity", gzip},
      {"Content-Encoding: identity\r\nContent-Encoding: gzip", gzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::size_t peak_before = memory_of(daemon, "VmHWM");
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.send("POST /api/v1/start HTTP/1.1\r\nHost: x\r\n" + c.header +
                                "\r\nContent-Length: " + std::to_string(c.body.size()) +
                                "\r\n\r\n" + c.body));
    EXPECT_EQ(answers_until_closed(connection), std::vector<int>{415});
    if (kPlainAllocator) {
      EXPECT_LT(memory_of(daemon, "VmHWM"), peak_before + 16 * kMiB);
    }
  }
  EXPECT_EQ(served.client()->list_mods().status, 200);
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(FrontDoor, AnswersNoMoreThanItFramedAndNeverRunsABodyAsARequest) {
  orv_test::Served served(install_);
  // What a proxy would have sent as the body: it must never run as a request.
  const std::string smuggled = "GET /api/v1/get_key HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(smuggled.size(), 41u);
  const std::string length = "Content-Length: 41\r\n";
  const struct {
    std::string what;
    std::string head;
  } cases[] = {
      {"a length on a GET", "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n" + length},
      {"a body under an unknown method", "FOO /x HTTP/1.1\r\nHost: x\r\n" + length},
      {"a length on a HEAD", "HEAD /api/v1/get_iv HTTP/1.1\r\nHost: x\r\n" + length},
      {"bare LF line ends", "POST /api/v1/clear HTTP/1.1\nHost: x\nContent-Length: 41\n"},
      {"a bare LF before a length", "POST /api/v1/clear HTTP/1.1\r\nHost: x\r\nX: y\n" + length},
      {"a bare CR in a line", "POST /api/v1/clear HTTP/1.1\r\nHost: x\rX: y\r\n" + length},
      {"a blank before the colon",
       "POST /api/v1/clear HTTP/1.1\r\nHost: x\r\nContent-Length : 41\r\n"},
      {"a folded header", "POST /api/v1/clear HTTP/1.1\r\nHost: x\r\nX: y\r\n " + length},
      {"a length beside chunked",
       "POST /api/v1/clear HTTP/1.1\r\nHost: x\r\n" + length + "Transfer-Encoding: chunked\r\n"},
      {"a line without a colon", "POST /api/v1/clear HTTP/1.1\r\nHost: x\r\nX\r\n" + length},
      {"a request line of two words", "GET /api/v1/get_iv\r\nHost: x\r\n" + length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.send(
        c.head + (c.head.find("\r\n") == std::string::npos ? "\n" : "\r\n") + smuggled));
    EXPECT_EQ(answers_until_closed(connection), std::vector<int>{400});
  }
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(FrontDoor, SendsContinueItselfForABodyItWillTake) {
  orv_test::Served served(install_);
  RawConnection connection(served.port());
  connection.set_read_timeout(5s);
  const std::string head = "POST /api/v1/clear HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n";
  ASSERT_TRUE(connection.send(head + "Content-Length: 2\r\n\r\n"));
  // curl waits a second for it, and some clients never send the body without it.
  EXPECT_EQ(connection.read_answer(), 100);
  ASSERT_TRUE(connection.send("{}"));
  std::string body;
  EXPECT_EQ(connection.read_answer(&body), 200);
  EXPECT_EQ(body, "OK");
  // Once, from the gate: the next answer on the connection is the next request's.
  ASSERT_TRUE(connection.send("GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(connection.read_answer(), 200);
  // A body it will not take is refused at once, without a 100 first.
  RawConnection refused(served.port());
  refused.set_read_timeout(5s);
  ASSERT_TRUE(refused.send(head + "Content-Length: 1000000\r\n\r\n"));
  EXPECT_EQ(answers_until_closed(refused), std::vector<int>{413});
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(FrontDoor, RefusalsSayWhatWasRefusedAndWhyAndAreLogged) {
  orv_test::Served served(install_);
  const std::string post = "POST /api/v1/clear HTTP/1.1\r\nHost: x\r\n";
  const struct {
    std::string what;
    std::string request;
    int status;
    std::string said;
  } cases[] = {
      // curl -d's type: the library takes 8 KiB of it at most, and says nothing.
      {"a form of 9000 bytes",
       post + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n\r\n" +
           std::string(9000, 'a'),
       413, "limit of 8192 bytes"},
      {"a body of 70000 bytes", post + "Content-Length: 70000\r\n\r\n", 413,
       "limit of 65536 bytes"},
      {"a coded body", post + "Content-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx", 415,
       "Content-Encoding"},
      {"an unknown method", "FOO / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "unknown method"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, "version"},
      {"a body on a GET", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx", 400,
       "a body on a method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.send(c.request));
    std::string body;
    std::string head;
    EXPECT_EQ(connection.read_answer(&body, &head), c.status);
    EXPECT_NE(body.find(c.said), std::string::npos) << body;
    EXPECT_EQ(head.find("Accept-Encoding: identity\r\n") != std::string::npos, c.status == 415);
  }
  // One line a second at most, naming the peer and the refusal.
  EXPECT_TRUE(orv_test::eventually(5s, [&] {
    return served.daemon().out().find("refused a request from 127.0.0.1 port ") !=
           std::string::npos;
  }));
  EXPECT_NE(served.daemon().out().find("413 Payload Too Large: refused a body of 9000 bytes"),
            std::string::npos);
  // Every refusal is reported, those left out on a line of their own once
  // the second has passed, without waiting for another refusal.
  const auto reported = [&] {
    const std::string out = served.daemon().out();
    std::size_t count = 0;
    const std::regex counted(
        "refused a request from|and ([0-9]+) more refused|refused ([0-9]+) more requests");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), counted);
         it != std::sregex_iterator(); ++it) {
      const auto& match = *it;
      count += match[1].matched   ? std::stoul(match[1])
               : match[2].matched ? std::stoul(match[2])
                                  : 1;
    }
    return count;
  };
  EXPECT_TRUE(orv_test::eventually(5s, [&] { return reported() == std::size(cases); }))
      << reported();
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(FrontDoor, TakesEmptyLinesBeforeARequestAndNoInterimAnswerForHttp10) {
  orv_test::Served served(install_);
  RawConnection connection(served.port());
  // One on a fresh connection, and the CRLF some clients send after a body.
  ASSERT_TRUE(connection.send("\r\n\r\nGET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(connection.read_answer(), 200);
  ASSERT_TRUE(
      connection.send("POST /api/v1/clear HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}\r\n"
                      "GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(connection.read_answer(), 200);
  EXPECT_EQ(connection.read_answer(), 200);
  EXPECT_FALSE(connection.closed_by_peer_now());
  // An HTTP/1.0 client knows no 100 Continue: it waits a moment, then sends.
  RawConnection old(served.port());
  old.set_read_timeout(300ms);
  ASSERT_TRUE(
      old.send("POST /api/v1/clear HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(old.read_answer(), 0);
  old.set_read_timeout(5s);
  ASSERT_TRUE(old.send("{}"));
  EXPECT_EQ(old.read_answer(), 200);
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(FrontDoor, HoldsAtMostItsBudgetOfRequestBytesAndGivesThemBack) {
  if (!raise_descriptor_limit(2600)) GTEST_SKIP() << "too few descriptors for the attack";
  orv_test::Served served(install_);
  const pid_t daemon = served.daemon().pid();
  const auto client = served.client();
  ASSERT_EQ(client->list_mods().status, 200);
  const std::size_t idle = memory_of(daemon, "VmRSS");

  // A head past the limit is refused (the API's longest is well under 1 KiB).
  {
    std::string head = "GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 40; ++i)
      head += "X-Pad-" + std::to_string(i) + ": " + std::string(300, 'a') + "\r\n";
    RawConnection connection(served.port());
    ASSERT_TRUE(connection.send(head + "\r\n"));
    EXPECT_EQ(answers_until_closed(connection), std::vector<int>{431});
  }
  // 1,000 heads of 250 KiB that never end, then 1,000 bodies of 64 KiB that
  // never end: 250 MB and 64 MB of requests in waiting.
  std::vector<std::unique_ptr<RawConnection>> attackers;
  const std::string endless_head =
      "GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(250 * 1024, 'a');
  for (int i = 0; i < 1000; ++i) {
    auto& connection = attackers.emplace_back(std::make_unique<RawConnection>(served.port()));
    connection->send(endless_head);
  }
  const std::string endless_body =
      "POST /api/v1/start HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
      std::string(60 * 1024, 'a');
  for (int i = 0; i < 1000; ++i) {
    auto& connection = attackers.emplace_back(std::make_unique<RawConnection>(served.port()));
    connection->send(endless_body);
  }
  EXPECT_EQ(client->list_mods().status, 200);
  // Past the budget, those holding the most were closed, long before the
  // body's deadline.
  EXPECT_TRUE(orv_test::eventually(3s, [&] {
    return std::any_of(attackers.begin() + 1000, attackers.end(),
                       [](const auto& connection) { return connection->closed_by_peer_now(); });
  }));
  if (kPlainAllocator) {
    EXPECT_LT(memory_of(daemon, "VmHWM"), idle + 48 * kMiB);
  }
  attackers.clear();
  if (kPlainAllocator) {
    EXPECT_TRUE(
        orv_test::eventually(10s, [&] { return memory_of(daemon, "VmRSS") < idle + 8 * kMiB; }))
        << memory_of(daemon, "VmRSS") / 1024 << " kB against " << idle / 1024 << " kB idle";
  }
  EXPECT_EQ(client->list_mods().status, 200);
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(FrontDoor, CountsWholeRequestsWaitingForAServingThreadInItsBudget) {
  if (!raise_descriptor_limit(3200)) GTEST_SKIP() << "too few descriptors for the attack";
  orv_test::Served served(install_);
  const pid_t daemon = served.daemon().pid();
  const auto client = served.client();
  ASSERT_EQ(client->list_mods().status, 200);
  const std::size_t idle = memory_of(daemon, "VmRSS");
  // 3,000 whole requests of 64 KiB, far more than the serving threads take
  // at once: 190 MB if all were read while they wait for one.
  const std::string request =
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'z');
  std::vector<std::unique_ptr<RawConnection>> senders;
  for (int i = 0; i < 3000; ++i) {
    senders.push_back(std::make_unique<RawConnection>(served.port()));
    ASSERT_TRUE(senders.back()->send(request)) << i;
  }
  // Each is answered (404: no such route): the ones read later wait in the
  // kernel, not in the daemon.
  for (auto& sender : senders) EXPECT_EQ(sender->read_answer(), 404);
  EXPECT_EQ(client->list_mods().status, 200);
  if (kPlainAllocator) {
    EXPECT_LT(memory_of(daemon, "VmHWM"), idle + 48 * kMiB)
        << memory_of(daemon, "VmHWM") / 1024 << " kB against " << idle / 1024 << " kB idle";
  }
  senders.clear();
  if (kPlainAllocator) {
    EXPECT_TRUE(
        orv_test::eventually(10s, [&] { return memory_of(daemon, "VmRSS") < idle + 8 * kMiB; }))
        << memory_of(daemon, "VmRSS") / 1024 << " kB against " << idle / 1024 << " kB idle";
  }
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(FrontDoor, UnderAFloodOfItsDescriptorsTheOperatorsFreshAndKeptConnectionsAreServed) {
  // The flood is another user's, as any user of the host may make it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to flood as nobody";
  if (!raise_descriptor_limit(2000)) GTEST_SKIP() << "too few descriptors for the flood";
  // 400 descriptors: room for about 336 connections, and 600 in the flood,
  // so that the daemon runs out of descriptors and its listener waits for
  // each one freed. Where the undefined-behaviour checks run, the flood
  // stays beyond the room but below the descriptors: their runtime cannot
  // check an object in a process without a free descriptor.
  const std::size_t flooders = orv_test::kUndefinedSanitized ? 360 : 600;
  const int port = orv_test::free_port();
  orv_test::Daemon daemon(install_.dir().str(), install_.service_args(port),
                          {"prlimit", "--nofile=400:400", "--"});
  ASSERT_TRUE(daemon.wait_listening(port)) << daemon.err();
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) {
    many.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
  }
  const std::string get_iv = "GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\n\r\n";
  // A client that sends its request a moment after it connects, as one
  // through an SSH forward may.
  const auto fresh = [&] {
    RawConnection connection(port);
    connection.set_read_timeout(5s);
    std::this_thread::sleep_for(20ms);
    return connection.send(get_iv) && connection.read_answer() == 200;
  };
  // One that asks again on its kept connection after `gap`.
  const auto kept = [&](std::chrono::milliseconds gap) {
    RawConnection connection(port);
    connection.set_read_timeout(5s);
    if (!connection.send(get_iv) || connection.read_answer() != 200) return false;
    std::this_thread::sleep_for(gap);
    return connection.send(get_iv) && connection.read_answer() == 200;
  };
  const struct {
    std::string what;
    std::vector<std::string> sources;
  } floods[] = {
      {"from the operator's own address", {"127.0.0.1"}},
      {"from 1,000 loopback addresses", many},
      {"from another address", {"127.0.0.2"}},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.what);
    const Flood attack(port, flooders, flood.sources);
    ASSERT_TRUE(attack.ready());
    int served[3] = {0, 0, 0};
    for (int i = 0; i < 10; ++i) {
      served[0] += fresh();
      served[1] += kept(2ms);
      served[2] += kept(50ms);
    }
    // A daemon that died says why there.
    EXPECT_EQ(served[0], 10) << daemon.err();
    EXPECT_EQ(served[1], 10);
    EXPECT_EQ(served[2], 10);
  }
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}

TEST_F(FrontDoor, WhenDescriptorsRunOutAnsweredConnectionsGoFirst) {
  // 300 descriptors: room for about 236 connections beside the daemon's own.
  const int port = orv_test::free_port();
  orv_test::Daemon daemon(install_.dir().str(), install_.service_args(port),
                          {"prlimit", "--nofile=300:300", "--"});
  ASSERT_TRUE(daemon.wait_listening(port)) << daemon.err();
  RawConnection operator_connection(port);
  ASSERT_TRUE(operator_connection.send("GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\n"));
  // Each answered and told the connection ends, and each stays open: the
  // daemon lingers on them.
  std::vector<std::unique_ptr<RawConnection>> answered;
  for (int i = 0; i < 250; ++i) {
    auto& connection = answered.emplace_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(
        connection->send("GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(connection->read_answer(), 200) << i;
  }
  ASSERT_TRUE(operator_connection.send("\r\n"));
  EXPECT_EQ(operator_connection.read_answer(), 200);
  answered.clear();
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}

}  // namespace
