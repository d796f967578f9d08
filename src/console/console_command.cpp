#include "console/console_command.h"

#include <exception>
#include <ostream>

#include "console/console_server.h"
#include "console/daemons.h"
#include "console/target_daemons.h"
#include "front_door/access_token.h"
#include "front_door/listen_address.h"

namespace vesk::console {

namespace {

constexpr int kCannotServe = 2;

int serve(const Http::ListenAddress& address, Daemons& daemons, std::ostream& out,
          std::ostream& err) {
  const Http::AccessToken token = Http::AccessToken::generate();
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
  server.wait();
  err << "orvctl console: the server stopped accepting connections" << std::endl;
  return kCannotServe;
}

}  // namespace

int serve_console(const std::string& listen, const std::vector<ctl::Target>& targets,
                  const ctl::SessionSettings& settings, std::ostream& out, std::ostream& err) {
  try {
    const Http::ListenAddress address = Http::ListenAddress::parse(listen);
    // Declared before serving: the server's requests use the workers, and
    // ending the workers ends the sessions and their ssh forwards.
    TargetDaemons daemons(targets, ctl::background_settings(settings));
    return serve(address, daemons, out, err);
  } catch (const std::exception& e) {
    err << "orvctl console: " << e.what() << std::endl;
    return kCannotServe;
  }
}

}  // namespace vesk::console
