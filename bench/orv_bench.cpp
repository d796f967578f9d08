// The measuring half of `make bench`: each subcommand runs one measurement
// and prints its result as numbers on one line, so that the driver
// (run_bench.py) can interleave it with its reference and repeat both.
//
//   cipher SIZE SECONDS            seconds per seal+open of a SIZE-byte text
//   hexpass SIZE SECONDS           seconds per plain hex encode+decode of the
//                                  ciphertext of a SIZE-byte text
//   spawn-cycle SCRIPT COUNT       seconds per Boost.Process launch, SIGKILL
//                                  and reap of `bash SCRIPT`
//   task-cycle SCRIPT COUNT        the same through the daemon's ProcessTask;
//                                  then the seconds of its start alone
//   posix-spawn-cycle SCRIPT COUNT the same through posix_spawn, for scale
//   cycle WHERE KEY MODULE COUNT   seconds per start, list_mods, kill of MODULE
//                                  through a running orvd (WHERE: its port, or
//                                  unix:PATH), as one client; then the seconds
//                                  of each of the three steps
//   kept-cycle WHERE KEY MODULE COUNT  the same with the scripts' output kept
//                                  ("output": "keep")
//   keys WHERE KEY THREADS SECS    get_key answers per second, THREADS clients
//                                  each on its own keep-alive connections
//   starts PORT KEY MODULE COUNT   seconds per start of MODULE alone; the
//                                  scripts are killed afterwards, untimed
//   fill PORT KEY MODULE COUNT     starts COUNT tasks of MODULE
//   kept-fill PORT KEY MODULE COUNT  the same with their output kept
//   list PORT KEY COUNT            median seconds per sealed list_mods
//                                  (fetch and open), the text's size, and
//                                  the median seconds of the fetch alone
//   status PORT KEY COUNT          median seconds per sealed status (fetch and
//                                  open), per sealed list_mods taken in turn
//                                  with it, the status text's size, and the
//                                  median of the paired ratios
//   mixed PORT KEY TOTAL THREADS   TOTAL requests of every kind, spread over
//                                  THREADS clients
//   settle PORT KEY COUNT SECONDS  waits until the status route shows COUNT
//                                  tasks, all ended; prints the seconds taken
//   forget-all PORT KEY            seconds of one forget of every ended task,
//                                  and how many it removed
//   stamped-starts PORT KEY MODULE COUNT  starts MODULE COUNT times, 50 ms
//                                  apart, printing the wall-clock time (s)
//                                  just before each request is sent
//   chain-fill PORT KEY MODULE COUNT JSON  starts COUNT chains of MODULE with
//                                  the start's "restart" member JSON
//   brotli-zeros SIZE              writes SIZE zero bytes, brotli-compressed,
//                                  to standard output (a body for the front
//                                  door's refusals)
#include <brotli/encode.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/orv_client.h"
#include "crypto/aes_cbc.h"
#include "crypto/private_key.h"
#include "process/process_task.h"

using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `op` until `seconds` have passed (at least three times); returns the
// mean seconds per call.
template <class Op>
double per_call(double seconds, Op op) {
  long calls = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    op();
    ++calls;
    elapsed = seconds_since(start);
  } while (calls < 3 || elapsed < seconds);
  return elapsed / static_cast<double>(calls);
}

// Keeps the optimiser from dropping a result nobody reads.
volatile std::size_t sink;

int bench_cipher(std::size_t size, double seconds) {
  vesk::AES_CBC cipher;
  cipher.key.assign(32, 7);
  cipher.iv.assign(16, 9);
  const std::string text(size, 'x');
  std::printf("%.9f\n",
              per_call(seconds, [&] { sink = cipher.decrypt(cipher.encrypt(text)).size(); }));
  return 0;
}

// What a hex pass costs when written plainly: one table lookup per byte each
// way, no validation beyond the table.
int bench_hexpass(std::size_t size, double seconds) {
  static constexpr char digits[] = "0123456789abcdef";
  std::array<unsigned char, 256> value{};
  for (int i = 0; i < 16; ++i)
    value[static_cast<unsigned char>(digits[i])] = static_cast<unsigned char>(i);
  const std::vector<unsigned char> bytes((size / 16 + 1) * 16, 0x5A);
  std::printf(
      "%.9f\n", per_call(seconds, [&] {
        std::string hex(bytes.size() * 2, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          hex[2 * i] = digits[bytes[i] >> 4];
          hex[2 * i + 1] = digits[bytes[i] & 15];
        }
        std::vector<unsigned char> back(hex.size() / 2);
        for (std::size_t i = 0; i < back.size(); ++i) {
          back[i] = static_cast<unsigned char>(value[static_cast<unsigned char>(hex[2 * i])] << 4 |
                                               value[static_cast<unsigned char>(hex[2 * i + 1])]);
        }
        sink = back.size();
      }));
  return 0;
}

int bench_spawn_cycle(const std::string& script, int count) {
  namespace bp = boost::process;
  const auto bash = bp::search_path("bash");
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    bp::child child(bp::exe = bash, bp::args = std::vector<std::string>{script},
                    bp::std_out > bp::null);
    ::kill(child.id(), SIGKILL);
    child.wait();
  }
  std::printf("%.9f\n", seconds_since(start) / count);
  return 0;
}

// The daemon's own launch path (PATH lookup, descriptor and signal hygiene,
// reaping of failed launches) outside the daemon, to separate its cost from
// that of the HTTP round trips around it.
// Prints the mean seconds of the whole cycle, then of the start alone.
int bench_task_cycle(const std::string& script, int count) {
  double starting = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    vesk::ProcessTask task("bash " + script + " 1>/dev/null", "bash", {script},
                           vesk::ProcessTask::Output::Discard);
    const auto step = Clock::now();
    task.start();
    starting += seconds_since(step);
    task.stop();
  }
  std::printf("%.9f %.9f\n", seconds_since(start) / count, starting / count);
  return 0;
}

// posix_spawn uses vfork-like cloning in glibc, so it shows what a launch
// would cost without Boost.Process copying the daemon's address space.
int bench_posix_spawn_cycle(const std::string& script, int count) {
  const std::string bash = boost::process::search_path("bash").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* const args[] = {const_cast<char*>("bash"), const_cast<char*>(script.c_str()), nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, bash.c_str(), &actions, nullptr, args, environ) != 0) {
      throw std::runtime_error("posix_spawn failed");
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::printf("%.9f\n", seconds_since(start) / count);
  posix_spawn_file_actions_destroy(&actions);
  return 0;
}

// The pid of the last entry of a list_mods text: "PID COMMAND\n", entries
// separated by an empty line, the newest last.
int last_listed_pid(const std::string& text) {
  std::size_t line = text.rfind("\n\n");
  line = line == std::string::npos ? 0 : line + 2;
  return std::atoi(text.c_str() + line);
}

void expect_ok(const vesk::client::OrvClient::Answer& answer, const char* what) {
  if (answer.status != 200) {
    throw std::runtime_error(std::string(what) + " answered " + std::to_string(answer.status) +
                             ": " + answer.body);
  }
}

// Prints the mean seconds of the whole cycle, then of its start, list_mods
// and kill, to show where the time goes.
// A client of the daemon at WHERE: a loopback port, or "unix:PATH".
std::unique_ptr<vesk::client::OrvClient> client_at(const std::string& where,
                                                   const std::string& key) {
  if (!where.starts_with("unix:")) {
    return std::make_unique<vesk::client::OrvClient>("127.0.0.1", std::stoi(where), key);
  }
  vesk::client::OrvClient::Endpoint endpoint;
  endpoint.unix_socket = where.substr(5);
  endpoint.label = where;
  return std::make_unique<vesk::client::OrvClient>(
      endpoint,
      std::make_shared<const vesk::MyRSA::Private_Key>(vesk::MyRSA::Private_Key::load(key)),
      std::chrono::seconds(5));
}

int bench_cycle(
    const std::string& where, const std::string& key, const std::string& module, int count,
    vesk::client::OrvClient::Output output = vesk::client::OrvClient::Output::kDiscard) {
  const auto owned = client_at(where, key);
  vesk::client::OrvClient& client = *owned;
  client.handshake();
  double steps[3] = {0, 0, 0};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto step = Clock::now();
    expect_ok(client.start(module, output), "start");
    steps[0] += seconds_since(step);
    step = Clock::now();
    const auto listed = client.list_mods();
    expect_ok(listed, "list_mods");
    steps[1] += seconds_since(step);
    step = Clock::now();
    expect_ok(client.kill(last_listed_pid(listed.body)), "kill");
    steps[2] += seconds_since(step);
  }
  std::printf("%.9f %.9f %.9f %.9f\n", seconds_since(start) / count, steps[0] / count,
              steps[1] / count, steps[2] / count);
  return 0;
}

// Times COUNT starts of MODULE alone, then kills the scripts they started
// (the newest COUNT entries of one listing), so that the daemon's size is
// back where it was; prints the mean seconds per start.
int bench_starts(int port, const std::string& key, const std::string& module, int count) {
  vesk::client::OrvClient client("127.0.0.1", port, key);
  client.handshake();
  double starting = 0;
  for (int i = 0; i < count; ++i) {
    const auto step = Clock::now();
    expect_ok(client.start(module), "start");
    starting += seconds_since(step);
  }
  const auto listed = client.list_mods();
  expect_ok(listed, "list_mods");
  std::string text = listed.body;
  for (int i = 0; i < count && !text.empty(); ++i) {
    expect_ok(client.kill(last_listed_pid(text)), "kill");
    const std::size_t entry = text.rfind("\n\n");
    text.resize(entry == std::string::npos ? 0 : entry + 1);
  }
  std::printf("%.9f\n", starting / count);
  return 0;
}

int fill(int port, const std::string& key, const std::string& module, int count,
         vesk::client::OrvClient::Output output = vesk::client::OrvClient::Output::kDiscard) {
  vesk::client::OrvClient client("127.0.0.1", port, key);
  client.handshake();
  for (int i = 0; i < count; ++i) expect_ok(client.start(module, output), "start");
  return 0;
}

int stamped_starts(int port, const std::string& key, const std::string& module, int count) {
  vesk::client::OrvClient client("127.0.0.1", port, key);
  client.handshake();
  for (int i = 0; i < count; ++i) {
    const auto sent = std::chrono::system_clock::now().time_since_epoch();
    expect_ok(client.start(module), "start");
    std::printf("%s%.6f", i == 0 ? "" : " ", std::chrono::duration<double>(sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("\n");
  return 0;
}

int chain_fill(int port, const std::string& key, const std::string& module, int count,
               const std::string& restart) {
  vesk::client::OrvClient client("127.0.0.1", port, key);
  client.handshake();
  const nlohmann::json policy = nlohmann::json::parse(restart);
  for (int i = 0; i < count; ++i) {
    expect_ok(client.start(module, vesk::client::OrvClient::Output::kDiscard, policy), "start");
  }
  return 0;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Also times the bare fetch without opening the answer, which splits the
// figure into the daemon's share and the client's.
int bench_list(int port, const std::string& key, int count) {
  vesk::client::OrvClient client("127.0.0.1", port, key);
  client.handshake();
  std::vector<double> sealed, fetched;
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    const auto listed = client.list_mods();
    sealed.push_back(seconds_since(start));
    expect_ok(listed, "list_mods");
    size = listed.body.size();
    start = Clock::now();
    expect_ok(client.fetch_plain("/api/v1/list_mods"), "list_mods");
    fetched.push_back(seconds_since(start));
  }
  std::printf("%.9f %zu %.9f\n", median(sealed), size, median(fetched));
  return 0;
}

// The status route beside list_mods for the same tasks, alternating which
// goes first, so that load from elsewhere slows both of a pair.
int bench_status(int port, const std::string& key, int count) {
  vesk::client::OrvClient client("127.0.0.1", port, key);
  client.handshake();
  std::vector<double> status, listed, ratios;
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) {
    double status_seconds = 0, list_seconds = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((turn + i) % 2 == 0) {
        const auto answer = client.status();
        status_seconds = seconds_since(start);
        expect_ok(answer, "status");
        size = answer.body.size();
      } else {
        expect_ok(client.list_mods(), "list_mods");
        list_seconds = seconds_since(start);
      }
    }
    status.push_back(status_seconds);
    listed.push_back(list_seconds);
    ratios.push_back(status_seconds / list_seconds);
  }
  std::printf("%.9f %.9f %zu %.6f\n", median(status), median(listed), size, median(ratios));
  return 0;
}

// Every route, the failure paths of the envelope included, so that memory
// kept by any of them shows up.
int mixed(int port, const std::string& key, long total, int threads) {
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      try {
        vesk::client::OrvClient client("127.0.0.1", port, key);
        client.handshake();
        for (long i = next++; i < total; i = next++) {
          switch (i % 8) {
            case 0:
              client.fetch_plain("/api/v1/get_key");
              break;
            case 1:
              client.fetch_plain("/api/v1/get_iv");
              break;
            case 2:
              client.list_mods();
              break;
            case 3:
              client.get_list();
              break;
            case 4:
              client.kill(0);
              break;
            case 5:
              client.start("no such module");
              break;
            case 6:
              client.post_plain("/api/v1/kill", "not hex");
              break;
            case 7:
              client.clear();
              break;
          }
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "orv_bench: %s\n", e.what());
        failed = true;
      }
    });
  }
  for (auto& w : workers) w.join();
  return failed ? 1 : 0;
}

// The daemon notes ends as it reaps; figures taken at a number of ended
// tasks wait for that first.
int settle(int port, const std::string& key, std::size_t count, double seconds) {
  vesk::client::OrvClient client("127.0.0.1", port, key);
  client.handshake();
  const auto start = Clock::now();
  for (;;) {
    const auto answer = client.status();
    expect_ok(answer, "status");
    const nlohmann::json tasks = nlohmann::json::parse(answer.body)["tasks"];
    const bool all_ended = std::all_of(
        tasks.begin(), tasks.end(), [](const nlohmann::json& t) { return t["state"] == "exited"; });
    if (tasks.size() == count && all_ended) break;
    if (seconds_since(start) > seconds) {
      throw std::runtime_error("status shows " + std::to_string(tasks.size()) + " tasks, " +
                               (all_ended ? "all" : "not all") + " ended, after " +
                               std::to_string(seconds) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("%.9f\n", seconds_since(start));
  return 0;
}

int forget_all(int port, const std::string& key) {
  vesk::client::OrvClient client("127.0.0.1", port, key);
  client.handshake();
  const auto start = Clock::now();
  const auto answer = client.forget({{"all", true}});
  const double elapsed = seconds_since(start);
  expect_ok(answer, "forget");
  std::printf("%.9f %d\n", elapsed, nlohmann::json::parse(answer.body)["removed"].get<int>());
  return 0;
}

int bench_keys(const std::string& where, const std::string& key, int threads, double seconds) {
  std::atomic<long> answered{0};
  std::vector<std::thread> clients;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      const auto client = client_at(where, key);
      while (Clock::now() < deadline) {
        if (client->fetch_plain("/api/v1/get_key").status != 200) {
          throw std::runtime_error("get_key failed");
        }
        ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  std::printf("%.1f\n", static_cast<double>(answered.load()) / seconds);
  return 0;
}

int brotli_zeros(std::size_t size) {
  const std::string zeros(size, '\0');
  std::size_t length = BrotliEncoderMaxCompressedSize(size);
  std::string out(length, '\0');
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, size,
                             reinterpret_cast<const std::uint8_t*>(zeros.data()), &length,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli cannot compress");
  }
  std::fwrite(out.data(), 1, length, stdout);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: see the comment at the top of bench/orv_bench.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  try {
    const std::string& cmd = a[0];
    if (cmd == "cipher" && a.size() == 3) return bench_cipher(std::stoul(a[1]), std::stod(a[2]));
    if (cmd == "hexpass" && a.size() == 3) return bench_hexpass(std::stoul(a[1]), std::stod(a[2]));
    if (cmd == "spawn-cycle" && a.size() == 3) return bench_spawn_cycle(a[1], std::stoi(a[2]));
    if (cmd == "task-cycle" && a.size() == 3) return bench_task_cycle(a[1], std::stoi(a[2]));
    if (cmd == "posix-spawn-cycle" && a.size() == 3) {
      return bench_posix_spawn_cycle(a[1], std::stoi(a[2]));
    }
    if (cmd == "cycle" && a.size() == 5) return bench_cycle(a[1], a[2], a[3], std::stoi(a[4]));
    if (cmd == "kept-cycle" && a.size() == 5) {
      return bench_cycle(a[1], a[2], a[3], std::stoi(a[4]), vesk::client::OrvClient::Output::kKeep);
    }
    if (cmd == "keys" && a.size() == 5) {
      return bench_keys(a[1], a[2], std::stoi(a[3]), std::stod(a[4]));
    }
    if (cmd == "starts" && a.size() == 5) {
      return bench_starts(std::stoi(a[1]), a[2], a[3], std::stoi(a[4]));
    }
    if (cmd == "fill" && a.size() == 5) return fill(std::stoi(a[1]), a[2], a[3], std::stoi(a[4]));
    if (cmd == "kept-fill" && a.size() == 5) {
      return fill(std::stoi(a[1]), a[2], a[3], std::stoi(a[4]),
                  vesk::client::OrvClient::Output::kKeep);
    }
    if (cmd == "list" && a.size() == 4) return bench_list(std::stoi(a[1]), a[2], std::stoi(a[3]));
    if (cmd == "status" && a.size() == 4) {
      return bench_status(std::stoi(a[1]), a[2], std::stoi(a[3]));
    }
    if (cmd == "settle" && a.size() == 5) {
      return settle(std::stoi(a[1]), a[2], std::stoul(a[3]), std::stod(a[4]));
    }
    if (cmd == "forget-all" && a.size() == 3) return forget_all(std::stoi(a[1]), a[2]);
    if (cmd == "stamped-starts" && a.size() == 5) {
      return stamped_starts(std::stoi(a[1]), a[2], a[3], std::stoi(a[4]));
    }
    if (cmd == "chain-fill" && a.size() == 6) {
      return chain_fill(std::stoi(a[1]), a[2], a[3], std::stoi(a[4]), a[5]);
    }
    if (cmd == "brotli-zeros" && a.size() == 2) return brotli_zeros(std::stoul(a[1]));
    if (cmd == "mixed" && a.size() == 5) {
      return mixed(std::stoi(a[1]), a[2], std::stol(a[3]), std::stoi(a[4]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv_bench: %s\n", e.what());
    return 1;
  }
  return usage();
}
