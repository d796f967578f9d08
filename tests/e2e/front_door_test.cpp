// The front door against a hostile client of the real orvd: bodies that
// inflate, bytes framed one way and parsed another, heads and bodies that
// never end, connections that hold descriptors, and a client that waits for
// 100 Continue.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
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
