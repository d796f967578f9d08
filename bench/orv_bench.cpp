// Prints throughput figures for the session cipher and for the control
// interface served by an in-process daemon on a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/orv_client.h"
#include "crypto/aes_cbc.h"
#include "crypto/generator.h"
#include "crypto/key_files.h"
#include "runtime/logger.h"
#include "service/orv_task.h"
#include "service/request_limits.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

void bench_cipher() {
  vesk::AES_CBC cipher;
  cipher.key.assign(32, 7);
  cipher.iv.assign(16, 9);
  for (std::size_t size : {64u, 4096u, 1u << 20}) {
    const std::string text(size, 'x');
    const int rounds = static_cast<int>((64u << 20) / size);
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) cipher.decrypt(cipher.encrypt(text));
    const double secs = seconds_since(start);
    std::printf("cipher  %8zu-byte text  seal+open  %10.0f/s  %8.1f MiB/s\n", size, rounds / secs,
                rounds * double(size) / secs / (1 << 20));
  }
}

// Runs `request` from `threads` clients for about a second; prints requests/s.
void bench_route(const char* name, int port, const std::string& key, int threads,
                 const std::function<void(vesk::client::OrvClient&)>& request) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      vesk::client::OrvClient client("127.0.0.1", port, key);
      client.handshake();
      while (!stop) {
        request(client);
        ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& w : workers) w.join();
  std::printf("route   %-22s %2d client(s)  %10.0f requests/s\n", name, threads,
              done / seconds_since(start));
}

// start() returns before the worker listens; wait for the port.
bool wait_listening(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main() {
  // The in-process daemon would log every start; the figures are what matters.
  vesk::Logger::getInstance().init(vesk::INFO, false);
  vesk::Http::share_one_allocator_arena();  // as orvd does
  bench_cipher();

  char pattern[] = "/tmp/orv-bench-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const auto key = vesk::MyRSA::Generator::generate_rsa_key(2048);
  vesk::MyRSA::save_private_key(key.get(), dir / "private_key.pem");
  vesk::MyRSA::save_public_key(key.get(), dir / "public_key.pem");
  for (const char* module : {"_init", "job"}) {
    fs::create_directories(dir / "sub" / module);
    std::ofstream(dir / "sub" / module / "_run.sh") << "#!/bin/bash\nexit 0\n";
    fs::permissions(dir / "sub" / module / "_run.sh", fs::perms(0755));
  }

  const int port = free_port();
  {
    OrvTask service(dir / "sub", dir / "public_key.pem", "127.0.0.1", port);
    service.start();
    if (!wait_listening(port)) {
      std::fprintf(stderr, "orv_bench: the service did not listen on port %d\n", port);
      return 1;
    }
    const std::string private_key = dir / "private_key.pem";
    for (int threads : {1, 8}) {
      bench_route("GET get_key", port, private_key, threads,
                  [](auto& c) { c.fetch_plain("/api/v1/get_key"); });
      bench_route("GET list_mods (sealed)", port, private_key, threads,
                  [](auto& c) { c.list_mods(); });
      bench_route("POST kill (no match)", port, private_key, threads, [](auto& c) { c.kill(0); });
    }
    // Each start forks a bash that exits at once; the tasks stay listed
    // until killed, so this one runs last.
    for (int threads : {1, 8}) {
      bench_route("POST start", port, private_key, threads, [](auto& c) { c.start("job"); });
    }
    // Every task started above has ended and been reaped, and stays listed:
    // the listing must stay cheap with thousands of entries.
    vesk::client::OrvClient counter("127.0.0.1", port, private_key);
    counter.handshake();
    const std::string listing = counter.list_mods().body;
    std::printf("tasks   %ld listed\n",
                static_cast<long>(std::count(listing.begin(), listing.end(), ' ')));
    for (int threads : {1, 8}) {
      bench_route("GET list_mods (tasks)", port, private_key, threads,
                  [](auto& c) { c.list_mods(); });
    }
    service.stop();
  }
  fs::remove_all(dir);
}
