// One deliberate data race in a route handler, for the thread-sanitized
// build: ThreadSanitizer's report of it is the proof that the suppressions
// still let through a race of this project's code that the HTTP library's
// request threads call, as they call every route.
#include <httplib.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

long hits = 0;  // unguarded on purpose: every request thread writes it

void handle_hit(const httplib::Request&, httplib::Response& res) {
  ++hits;
  res.set_content("OK", "text/plain");
}

}  // namespace

int main() {
  httplib::Server svr;
  svr.Get("/hit", handle_hit);
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 2;
  std::thread server([&svr] { svr.listen_after_bind(); });
  // One connection per request, so that the requests land on different pool
  // threads.
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([port] {
      httplib::Client client("127.0.0.1", port);
      for (int i = 0; i < 20; ++i) client.Get("/hit");
    });
  }
  for (auto& client : clients) client.join();
  svr.stop();
  server.join();
  std::printf("%ld of 160 hits counted\n", hits);
  return 0;
}
