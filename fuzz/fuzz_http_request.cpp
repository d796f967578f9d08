// The daemon's HTTP request path, whole: each input is one raw byte stream
// (request line, headers, body, possibly several pipelined requests) sent to
// a real OrvTask, with its real routes and server settings, on a loopback
// port of this process.
//
// A real socket rather than a socketpair: the library's server offers no
// public way to serve a descriptor it did not accept itself, and reaching
// into it would bypass the accept path and the settings the daemon gives it.
// The server runs on its own threads, so a fault it hits still stops this
// process under the sanitizers, and the input that caused it is the one being
// sent. The session key is drawn at random here as in the daemon, so sealed
// bodies are refused: the HTTP parsing and the envelope's refusals are what
// this target covers; the envelope target covers what lies behind them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "crypto/generator.h"
#include "crypto/key_files.h"
#include "process/child_reaper.h"
#include "runtime/logger.h"
#include "service/orv_task.h"

namespace fs = std::filesystem;

namespace {

// A connection to the service, or -1 with errno set. libFuzzer checks its
// time limits with a periodic SIGALRM, which lands on this thread (the
// service's threads block it) and fails a connect() that is still waiting
// for the handshake with EINTR; on a busy machine even loopback connects
// wait, for the kernel's deferred network work. The handshake goes on all
// the same, so it is waited for rather than taken for a failure.
int connect_once(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  int error = errno;
  if (error == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    while ((ready = poll(&p, 1, 10000)) < 0 && errno == EINTR) {
    }
    socklen_t length = sizeof error;
    error = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error
                                                                                     : ETIMEDOUT;
    if (error == 0) return fd;
  }
  close(fd);
  errno = error;
  return -1;
}

// connect_once(), tried again a few times for failures that pass: a full
// accept queue or the ports of a client that connects thousands of times a
// second.
int loopback_socket(int port) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    const int fd = connect_once(port);
    if (fd >= 0) return fd;
    const bool transient = errno == EAGAIN || errno == EADDRNOTAVAIL || errno == ETIMEDOUT ||
                           errno == ECONNREFUSED || errno == ECONNRESET;
    if (!transient || attempt == kAttempts) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
  }
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The service lives until the process exits: the fuzzer ends by exit(), and
// a pointer held in a static keeps everything reachable for the leak check.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    char pattern[] = "/tmp/orv-fuzz-http-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

int serve() {
  static const ScratchDir scratch;
  const fs::path& dir = scratch.path;
  const auto key = vesk::MyRSA::Generator::generate_rsa_key(2048);
  vesk::MyRSA::save_public_key(key.get(), (dir / "public_key.pem").string());
  fs::create_directories(dir / "sub" / "_init");
  std::ofstream(dir / "sub" / "_init" / "_run.sh") << "#!/bin/bash\nexit 0\n";
  fs::permissions(dir / "sub" / "_init" / "_run.sh", fs::perms(0755));

  vesk::Logger::getInstance().init(vesk::INFO, false);
  const int port = free_port();
  static OrvTask* service =
      new OrvTask((dir / "sub").string(), (dir / "public_key.pem").string(), "127.0.0.1", port);
  // libFuzzer's time limits come as SIGALRM. Landing on the thread inside
  // accept(), it would fail that call with EINTR, the library would give up
  // its listening socket, and the next input would find the service between
  // two listens. The service's threads inherit this thread's mask, so they
  // are created with the signal blocked and it reaches the fuzzer's own.
  // SIGCHLD stays blocked in this thread as well, as the daemon blocks it in
  // every thread: one that takes it would discard it before the service's
  // child reaper reads it.
  vesk::ChildReaper::block_child_signal();
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &alarm, &previous);
  service->start();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int fd = connect_once(port);
    if (fd >= 0) {
      close(fd);
      return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fprintf(stderr, "fuzz_http_request: the service did not listen\n");
  std::abort();
}

int port() {
  static const int p = serve();
  return p;
}

// Sends everything, half-closes so that the server sees the end of the
// stream at once instead of waiting out its keep-alive timeout, and drains
// until the server closes: the requests framed before the end are parsed,
// routed, handled and answered. Bounded: the front door ends a connection
// whose stream has ended once its requests are answered, and the wait here
// is longer.
void exchange(int fd, const std::uint8_t* data, std::size_t size) {
  // The fuzzer's SIGALRM may interrupt any of these calls; each is resumed,
  // so that the server sees the whole input and this thread waits for it.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char buffer[16384];
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) break;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = loopback_socket(port());
  if (fd < 0) {
    std::fprintf(stderr, "fuzz_http_request: cannot connect to the service: %s\n",
                 std::strerror(errno));
    std::abort();
  }
  exchange(fd, data, size);
  close(fd);
  return 0;
}
