// orvctl: the operator's command-line front end to a running orvd.
//
// Exit status: 0 when the daemon carried out the command, 1 when it answered
// with an error, 2 for usage errors and when the daemon cannot be reached or
// its session keys cannot be opened.

#include <args.hxx>
#include <exception>
#include <functional>
#include <iostream>
#include <string>

#include "client/orv_client.h"
#include "console/client_daemons.h"
#include "console/console_command.h"

namespace {

using vesk::client::OrvClient;

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

enum class AnswerKind { kPlain, kSealed };

using Command = std::function<OrvClient::Answer(OrvClient&)>;

// Every flag and command of the program; members are declared in the order
// args needs them (groups before the arguments they hold).
struct Cli {
  args::ArgumentParser parser{"Manage a running orvd script hosting service.",
                              "The key is the partner of the public key given to orvd with -k; "
                              "orvd -g writes both."};

  args::Group options{"options:"};
  args::HelpFlag help{options, "help", "Show this help and exit", {'h', "help"}};
  args::ValueFlag<std::string> address{
      options, "ADDRESS", "Daemon address (default 127.0.0.1)", {'a', "addr"}, "127.0.0.1"};
  args::ValueFlag<int> port{options, "PORT", "Daemon port (default 8086)", {'p', "port"}, 8086};
  args::ValueFlag<std::string> key{options,
                                   "KEY_PATH",
                                   "Operator's private key (default ./private_key.pem)",
                                   {'k', "key"},
                                   "./private_key.pem"};
  args::GlobalOptions globals{parser, options};

  args::Group commands{parser, "commands:"};
  args::Command start{commands, "start", "Start the run script of a module"};
  args::Positional<std::string> start_module{start, "MODULE", "Module name",
                                             args::Options::Required};
  args::Command kill{commands, "kill", "Kill a started script"};
  args::Positional<int> kill_pid{kill, "PID", "Its process id", args::Options::Required};
  args::Command list{commands, "list", "List the started scripts with their process ids"};
  args::Command procs{commands, "procs", "List the start-up processes"};
  args::Command clear{commands, "clear", "Forget the start-up processes that have ended"};
  args::Command create{commands, "create", "Create a module"};
  args::Positional<std::string> create_module{create, "MODULE", "Module name",
                                              args::Options::Required};
  args::Command remove{commands, "delete", "Delete a module with everything in it"};
  args::Positional<std::string> remove_module{remove, "MODULE", "Module name",
                                              args::Options::Required};
  args::Command console{commands, "console",
                        "Serve a web console for the daemons until Ctrl-C; prints its URL"};
  args::ValueFlag<std::string> listen{console,
                                      "ADDR:PORT",
                                      "Where the console listens (default 127.0.0.1:8090)",
                                      {"listen"},
                                      "127.0.0.1:8090"};

  Cli() {
    parser.Prog("orvctl");
    parser.helpParams.showCommandChildren = true;
  }
};

int report_sealed(const OrvClient::Answer& answer) {
  if (answer.status != 200) {
    std::cerr << answer.body << std::endl;
    return kRefused;
  }
  std::cout << answer.body;
  if (!answer.body.empty() && answer.body.back() != '\n') std::cout << '\n';
  std::cout.flush();
  return kDone;
}

// The clear route reports its own failure with status 200, so only "OK" counts.
int report_plain(const OrvClient::Answer& answer) {
  if (answer.status == 200 && answer.body == "OK") {
    std::cout << answer.body << std::endl;
    return kDone;
  }
  std::cerr << answer.body << std::endl;
  return kRefused;
}

int run(Cli& cli, AnswerKind kind, const Command& command) {
  try {
    OrvClient client(args::get(cli.address), args::get(cli.port), args::get(cli.key));
    client.handshake();
    const OrvClient::Answer answer = command(client);
    return kind == AnswerKind::kSealed ? report_sealed(answer) : report_plain(answer);
  } catch (const std::exception& e) {
    std::cerr << "orvctl: " << e.what() << std::endl;
    return kUsage;
  }
}

int serve_console(Cli& cli) {
  const std::string& host = args::get(cli.address);
  const int port = args::get(cli.port);
  vesk::console::ClientDaemons daemons({{host + ":" + std::to_string(port), host, port}},
                                       args::get(cli.key));
  return vesk::console::serve_console(args::get(cli.listen), daemons, std::cout, std::cerr);
}

int dispatch(Cli& cli) {
  if (cli.console) return serve_console(cli);
  if (cli.start) {
    return run(cli, AnswerKind::kPlain,
               [&](OrvClient& c) { return c.start(args::get(cli.start_module)); });
  }
  if (cli.kill) {
    return run(cli, AnswerKind::kPlain,
               [&](OrvClient& c) { return c.kill(args::get(cli.kill_pid)); });
  }
  if (cli.list) return run(cli, AnswerKind::kSealed, [](OrvClient& c) { return c.list_mods(); });
  if (cli.procs) return run(cli, AnswerKind::kSealed, [](OrvClient& c) { return c.get_list(); });
  if (cli.clear) return run(cli, AnswerKind::kPlain, [](OrvClient& c) { return c.clear(); });
  if (cli.create) {
    return run(cli, AnswerKind::kPlain,
               [&](OrvClient& c) { return c.crt_mod(args::get(cli.create_module)); });
  }
  return run(cli, AnswerKind::kPlain,
             [&](OrvClient& c) { return c.del_mod(args::get(cli.remove_module)); });
}

int usage_error(const std::string& message) {
  std::cerr << "orvctl: " << message << "\nTry 'orvctl --help'." << std::endl;
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Cli cli;
  try {
    cli.parser.ParseCLI(argc, argv);
  } catch (const args::Help&) {
    std::cout << cli.parser;
    return kDone;
  } catch (const args::Error& e) {
    return usage_error(e.what());
  }
  const int port = args::get(cli.port);
  if (port < 1 || port > 65535) return usage_error("port must be between 1 and 65535");
  return dispatch(cli);
}
