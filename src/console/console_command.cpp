#include "console/console_command.h"

#include <exception>
#include <ostream>

#include "console/access_token.h"
#include "console/console_server.h"
#include "console/daemons.h"
#include "console/listen_address.h"
#include "console/target_daemons.h"
#include "launcher/stop_latch.h"
#include "launcher/termination_signals.h"

namespace vesk::console {

namespace {

constexpr int kStopped = 0;
constexpr int kCannotServe = 2;

// Released by SIGINT or SIGTERM. The handler runs on the signal thread, not
// in an asynchronous handler, so it may take the latch's mutex.
Cv_wait stop_requested;

void request_stop(int) {
  stop_requested.notify();
}

int serve(const ListenAddress& address, Daemons& daemons, std::ostream& out, std::ostream& err) {
  const AccessToken token = AccessToken::generate();
  ConsoleServer server(daemons, token, err);
  const int port = server.start(address);
  if (!address.is_loopback()) {
    err << "orvctl console: warning: listening on " << address.host
        << ", not a loopback address: anyone who can reach it and learns the URL controls the "
           "daemons"
        << std::endl;
  }
  // Flushed at once: whoever started us reads it to open the page.
  out << address.url(port) << "?token=" << token.text() << std::endl;
  err << "orvctl console: serving " << address.url(port) << " until Ctrl-C" << std::endl;
  stop_requested.wait();
  server.stop();
  return kStopped;
}

}  // namespace

int serve_console(const std::string& listen, const std::vector<ctl::Target>& targets,
                  const ctl::SessionSettings& settings, std::ostream& out, std::ostream& err) {
  // First: the daemons' workers and the server's threads inherit the blocked
  // signals, so only the signal thread receives them.
  TerminationSignals signals(request_stop);
  try {
    const ListenAddress address = ListenAddress::parse(listen);
    // Declared before serving: the server's requests use the workers, and
    // ending the workers ends the sessions and their ssh forwards.
    TargetDaemons daemons(targets, settings);
    const int status = serve(address, daemons, out, err);
    err << "orvctl console: stopped" << std::endl;
    return status;
  } catch (const std::exception& e) {
    err << "orvctl console: " << e.what() << std::endl;
    return kCannotServe;
  }
}

}  // namespace vesk::console
