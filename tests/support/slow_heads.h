#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_connection.h"

namespace orv_test {

// Slowloris: `count` connections to 127.0.0.1:`port` that each send the
// start of a head, `head_start`, and then one more header line every
// `interval`, never ending it. Closed, and their thread joined, on
// destruction.
class SlowHeads {
 public:
  SlowHeads(int port, int count, const std::string& head_start,
            std::chrono::milliseconds interval = std::chrono::seconds(2)) {
    for (int i = 0; i < count; ++i) {
      auto& connection = connections_.emplace_back(std::make_unique<RawConnection>(port));
      connection->send(head_start);
    }
    thread_ = std::thread([this, interval] {
      const auto step = std::chrono::milliseconds(10);
      auto next = std::chrono::steady_clock::now() + interval;
      while (!stopped_) {
        std::this_thread::sleep_for(step);
        if (std::chrono::steady_clock::now() < next) continue;
        for (const auto& connection : connections_) connection->send("X-Slow: 1\r\n");
        next += interval;
      }
    });
  }
  ~SlowHeads() {
    stopped_ = true;
    thread_.join();
  }
  SlowHeads(const SlowHeads&) = delete;
  SlowHeads& operator=(const SlowHeads&) = delete;

 private:
  std::vector<std::unique_ptr<RawConnection>> connections_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace orv_test
