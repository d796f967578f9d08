// The throughput and memory reference: cpp-httplib with nothing of the daemon
// in it, answering a fixed 512-byte text (the size of a key hand-out) with
// TCP_NODELAY and the library's default threads, as the daemon's server runs.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orv_bare_server PORT\n");
    return 2;
  }
  const std::string text(512, 'a');
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Get("/api/v1/get_key", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/plain");
  });
  // Stopped by SIGTERM's default action: nothing to clean up.
  return server.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
