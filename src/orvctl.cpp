// orvctl: the operator's command-line front end to running orvd daemons.
//
// Exit status: 0 when every daemon carried out the command, 1 when a daemon
// refused it and none was unreachable, 2 for usage errors and when a daemon
// cannot be reached or its session keys cannot be opened.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <args.hxx>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_command.h"
#include "ctl/commands.h"
#include "ctl/daemon_session.h"
#include "ctl/dial_stdio.h"
#include "ctl/fan_out.h"
#include "ctl/logs_command.h"
#include "ctl/report.h"
#include "ctl/restart_options.h"
#include "ctl/status_output.h"
#include "ctl/target_options.h"
#include "exporter/exporter_command.h"
#include "metrics/metrics_command.h"
#include "process/descriptor_limit.h"
#include "runtime/helper_processes.h"
#include "ssh/forward.h"

namespace {

using namespace vesk::ctl;

constexpr int kDone = 0;
constexpr int kUsage = 2;
constexpr int kBrokenPipe = 128 + SIGPIPE;

std::string default_key_path() {
  const char* env = std::getenv("ORVCTL_KEY");
  return env != nullptr && *env != '\0' ? env : "./private_key.pem";
}

// Every flag and command of the program; members are declared in the order
// args needs them (groups before the arguments they hold).
struct Cli {
  args::ArgumentParser parser{
      "Manage running orvd script hosting services: one, several at once, or through SSH.",
      "The key is the partner of the public key given to orvd with -k; orvd -g writes both. "
      "Environment: ORVCTL_KEY (default key path), ORVCTL_SSH_COMMAND (default ssh command). "
      "Exit status: 0 all done, 1 a daemon refused, 2 usage error or a daemon unreachable or "
      "its key check failed."};

  args::Group options{"options:"};
  args::HelpFlag help{options, "help", "Show this help and exit", {'h', "help"}};
  args::Flag version{options, "version", "Print the version and exit", {"version"}};
  args::ValueFlag<std::string> address{
      options,
      "ADDRESS",
      std::string("One daemon's address, HOST or unix:PATH (default: the socket ") +
          kPackageSocket +
          " alone, whenever its directory exists and no other target, -a or -p is given; else "
          "127.0.0.1)",
      {'a', "addr"},
      "127.0.0.1"};
  args::ValueFlag<int> port{options,
                            "PORT",
                            "Daemon port for -a, for -H and --hosts entries without one, and on "
                            "the far side of --ssh (default 8086)",
                            {'p', "port"},
                            kDefaultDaemonPort};
  args::ValueFlagList<std::string> hosts{options,
                                         "HOST[:PORT]",
                                         "A daemon to work on (or unix:PATH for a socket here); "
                                         "repeat for several",
                                         {'H', "host"}};
  args::ValueFlagList<std::string> hosts_files{
      options,
      "FILE",
      "Daemons listed one a line (HOST[:PORT], unix:PATH or ssh://[USER@]HOST[:SSHPORT][PATH]; "
      "# comments)",
      {"hosts"}};
  args::ValueFlagList<std::string> ssh{options,
                                       "[USER@]HOST[:SSHPORT][PATH]",
                                       "A daemon on that host's loopback, or on its socket at "
                                       "PATH, reached through ssh; repeat for several",
                                       {"ssh"}};
  args::ValueFlag<std::string> ssh_command{
      options,
      "COMMAND",
      "The ssh program and its options, split like a shell would (default $ORVCTL_SSH_COMMAND "
      "or ssh)",
      {"ssh-command"}};
  args::ValueFlag<std::string> key{options,
                                   "KEY_PATH",
                                   "Operator's private key (default $ORVCTL_KEY or "
                                   "./private_key.pem); only its owner may read it (chmod 600)",
                                   {'k', "key"},
                                   default_key_path()};
  args::ValueFlag<int> timeout{options,
                               "SECONDS",
                               "Bound on each daemon's connection and answers (default 5)",
                               {"timeout"},
                               5};
  args::ValueFlag<int> connect_timeout{
      options,
      "SECONDS",
      "Bound on ssh's connection and key exchange (ssh's ConnectTimeout); given, it beats "
      "the ssh config's; else a host's own ConnectTimeout applies, or 30 when it has none. "
      "ssh's whole set-up may take twice as long",
      {"connect-timeout"},
      30};
  args::Flag json{options, "json", "Print JSON for programs instead of tables", {"json"}};
  args::GlobalOptions globals{parser, options};

  args::Group commands{parser, "commands:"};
  args::Command start{commands, "start",
                      "Start the run script of a module; its output is kept (see logs)"};
  args::Flag start_discard{
      start, "discard", "Send the script's output to /dev/null instead of keeping it", {"discard"}};
  args::ValueFlag<std::string> start_restart{
      start,
      "WHEN",
      "Start it again each time it ends: on-failure (an exit status other than 0, or a signal "
      "kill did not send) or always, until kill",
      {"restart"}};
  args::ValueFlag<std::string> start_restart_delay{
      start,
      "DURATION",
      "The wait before a restart (0, 200ms, 0.2s, 5s, 2m; default 1s), doubled after each "
      "quick end",
      {"restart-delay"}};
  args::ValueFlag<std::string> start_restart_max_delay{
      start,
      "DURATION",
      "The longest wait (default 1m, or the delay when longer); a script that ran longer was "
      "healthy and the wait starts again from the delay",
      {"restart-max-delay"}};
  args::ValueFlag<std::string> start_limit{
      start,
      "COUNT/DURATION",
      "Give up when a restart would make more than COUNT starts within DURATION (default 5/1m), "
      "or none",
      {"start-limit"}};
  args::Positional<std::string> start_module{start, "MODULE", "Module name",
                                             args::Options::Required};
  args::Command kill{commands, "kill",
                     "Kill a started script (only a pid that list shows); ends its chain of "
                     "restarts"};
  args::ValueFlag<std::string> kill_chain{
      kill, "ID", "Instead, end the chain of restarts with that id (status shows it)", {"chain"}};
  args::Positional<int> kill_pid{kill, "PID", "Its process id"};
  args::Command list{commands, "list",
                     "List the started scripts: PID, MODULE, STATE, SINCE, COMMAND"};
  args::Command procs{commands, "procs", "List the start-up processes: PID, STATE, SINCE, COMMAND"};
  args::Command status{commands, "status",
                       "Show each daemon: version, pid, uptime, address, subsystem, counts"};
  args::Command forget{commands, "forget",
                       "Forget the ended started scripts with that pid (never a running one)"};
  args::Positional<int> forget_pid{forget, "PID", "Its process id", args::Options::Required};
  args::Command prune{commands, "prune", "Forget every ended started script"};
  args::ValueFlag<std::string> ended_before{
      prune,
      "DURATION",
      "Only those that ended longer ago than DURATION (30s, 15m, 1h, 2d, 1h30m) by the "
      "daemon's clock",
      {"ended-before"}};
  args::Command logs{commands, "logs",
                     "Show what a started script wrote, both streams in the order read (a "
                     "MODULE means its latest script)"};
  args::Flag logs_follow{logs,
                         "follow",
                         "Go on showing what it writes until its output ends (the script and "
                         "what it started holding its output are gone), or Ctrl-C",
                         {'f', "follow"}};
  args::ValueFlag<int> logs_lines{logs, "LINES", "Only the last LINES lines", {'n', "lines"}};
  args::ValueFlag<std::string> logs_since{
      logs,
      "TIME",
      "Only what was written since TIME: a duration ago (30s, 15m, 1h30m) by the daemon's clock, "
      "or a UTC time (2026-12-14T17:03:58Z)",
      {"since"}};
  args::Flag logs_stdout{logs, "stdout", "Only its standard output", {"stdout"}};
  args::Flag logs_stderr{logs, "stderr", "Only its standard error", {"stderr"}};
  args::Positional<std::string> logs_script{
      logs, "PID|MODULE", "A started script's pid (as list shows it), or a module",
      args::Options::Required};
  args::Command clear{commands, "clear", "Forget the start-up processes that have ended"};
  args::Command create{commands, "create", "Create a module"};
  args::Positional<std::string> create_module{create, "MODULE", "Module name",
                                              args::Options::Required};
  args::Command remove{commands, "delete",
                       "Delete a module with everything in it (refused while a script of it runs)"};
  args::Positional<std::string> remove_module{remove, "MODULE", "Module name",
                                              args::Options::Required};
  args::Flag force{remove, "force", "Kill the module's running scripts first", {"force"}};
  args::Command dial{commands, "dial-stdio",
                     "Join standard input and output to a daemon's Unix socket (the far side of "
                     "an SSH target on a socket)"};
  args::Positional<std::string> dial_socket{
      dial, "SOCKET", std::string("The socket (default ") + kPackageSocket + ")", kPackageSocket};
  args::Command console{commands, "console",
                        "Serve a web console for the daemons until Ctrl-C; prints its URL first"};
  args::ValueFlag<std::string> listen{console,
                                      "ADDR:PORT",
                                      "Where the console listens (default 127.0.0.1:8090; "
                                      "port 0 picks a free one)",
                                      {"listen"},
                                      "127.0.0.1:8090"};
  args::Command metrics{commands, "metrics",
                        "Print the daemons' state as Prometheus metrics (text format 0.0.4)"};
  args::ValueFlag<std::string> metrics_output{
      metrics,
      "FILE",
      "Write them to FILE, replaced at once (for node_exporter's textfile collector)",
      {'o', "output"}};
  args::Command exporter{commands, "exporter",
                         "Serve /metrics and /probe?target= to Prometheus until Ctrl-C; prints "
                         "its URL first"};
  args::ValueFlag<std::string> exporter_listen{exporter,
                                               "ADDR:PORT",
                                               "Where the exporter listens (default "
                                               "127.0.0.1:9586; port 0 picks a free one)",
                                               {"listen"},
                                               "127.0.0.1:9586"};
  args::ValueFlag<std::string> token_file{
      exporter,
      "FILE",
      "The bearer token Prometheus must send (its authorization: credentials_file:); required",
      {"token-file"}};

  Cli() {
    parser.Prog("orvctl");
    parser.helpParams.showCommandChildren = true;
  }
};

int usage_error(const std::string& message) {
  std::cerr << "orvctl: " << message << "\nTry 'orvctl --help'." << std::endl;
  return kUsage;
}

// The argument library's own wording for the usual slips, said plainly.
std::string plain_usage(std::string message) {
  const auto between = [&](std::string_view opening, std::string_view closing) {
    if (!message.starts_with(opening)) return std::string();
    const std::size_t end = message.find(closing, opening.size());
    return end == std::string::npos ? std::string()
                                    : message.substr(opening.size(), end - opening.size());
  };
  constexpr std::string_view kTooMany =
      "Passed in argument, but no positional arguments were ready to receive it: ";
  if (message.starts_with(kTooMany))
    return "one argument too many: " + message.substr(kTooMany.size());
  if (const std::string missing = between("Option '", "' is required"); !missing.empty()) {
    return "missing " + missing;
  }
  if (const std::string name = between("Argument '", "' received invalid value type '");
      !name.empty()) {
    const std::size_t value = message.find(" type '") + 7;
    return name + " takes a number, not '" + message.substr(value, message.size() - value - 1) +
           "'";
  }
  return message;
}

std::optional<std::chrono::seconds> ended_before(Cli& cli) {
  if (!cli.ended_before) return std::nullopt;
  const std::string text = args::get(cli.ended_before);
  if (auto age = parse_duration(text)) return age;
  throw std::invalid_argument(
      "--ended-before takes a duration such as 30s, 15m, 1h, 2d or 1h30m, "
      "not '" +
      text + "'");
}

RestartFlags restart_flags(Cli& cli) {
  RestartFlags flags;
  if (cli.start_restart) flags.on = args::get(cli.start_restart);
  if (cli.start_restart_delay) flags.delay = args::get(cli.start_restart_delay);
  if (cli.start_restart_max_delay) flags.max_delay = args::get(cli.start_restart_max_delay);
  if (cli.start_limit) flags.start_limit = args::get(cli.start_limit);
  return flags;
}

TargetOptions target_options(Cli& cli) {
  TargetOptions options;
  options.address = args::get(cli.address);
  options.address_given = static_cast<bool>(cli.address);
  options.port = args::get(cli.port);
  options.port_given = static_cast<bool>(cli.port);
  options.hosts = args::get(cli.hosts);
  options.hosts_files = args::get(cli.hosts_files);
  options.ssh = args::get(cli.ssh);
  return options;
}

// The per-daemon commands, one line each. A command that is not run against
// daemons (none yet) gets its own branch in main before this table is used.
// Throws std::invalid_argument for a value args does not check itself.
Command chosen_command(Cli& cli) {
  for (auto* module : {&cli.start_module, &cli.create_module, &cli.remove_module}) {
    if (!*module) continue;
    if (const std::string problem = module_name_problem(args::get(*module)); !problem.empty()) {
      throw std::invalid_argument(problem);
    }
  }
  if (cli.start) {
    const auto output = cli.start_discard ? vesk::client::OrvClient::Output::kDiscard
                                          : vesk::client::OrvClient::Output::kKeep;
    return [&, output, restart = restart_member(restart_flags(cli))](DaemonSession& s) {
      return start_command(s, args::get(cli.start_module), output, restart);
    };
  }
  if (cli.kill) {
    if (cli.kill_chain == static_cast<bool>(cli.kill_pid)) {
      throw std::invalid_argument("kill takes a PID or --chain ID");
    }
    if (cli.kill_chain) {
      const std::string text = args::get(cli.kill_chain);
      const unsigned long long id = std::strtoull(text.c_str(), nullptr, 10);
      if (text.empty() || text.size() > 19 ||
          text.find_first_not_of("0123456789") != std::string::npos || id == 0) {
        throw std::invalid_argument("--chain takes a chain's id as status shows it, not '" + text +
                                    "'");
      }
      return [id](DaemonSession& s) { return kill_chain_command(s, id); };
    }
    return [&](DaemonSession& s) { return kill_command(s, args::get(cli.kill_pid)); };
  }
  if (cli.list) return list_command;
  if (cli.procs) return procs_command;
  if (cli.status) return status_command;
  if (cli.forget) {
    return [&](DaemonSession& s) { return forget_command(s, args::get(cli.forget_pid)); };
  }
  if (cli.prune)
    return [age = ended_before(cli)](DaemonSession& s) { return prune_command(s, age); };
  if (cli.clear) return clear_command;
  if (cli.create)
    return [&](DaemonSession& s) { return create_command(s, args::get(cli.create_module)); };
  if (cli.remove) {
    return [&](DaemonSession& s) {
      return delete_command(s, args::get(cli.remove_module), static_cast<bool>(cli.force));
    };
  }
  return nullptr;
}

// Whether a command cannot do without the private key, or only reads what a
// daemon's socket serves without it (monitoring): then a key file that does
// not exist is no error, one that cannot be used is said once, and either way
// only the targets that need the key fail.
enum class KeyNeed { kAlways, kWhereNoSocketServes };

// The targets and session settings of the command line, with the key loaded
// once for all of them; kDone, or the exit status of a failure it reported.
// Commands that are not run against daemons one by one use it too.
int prepare(Cli& cli, std::vector<Target>& targets, SessionSettings& settings,
            KeyNeed key_need = KeyNeed::kAlways) {
  try {
    targets = resolve_targets(target_options(cli));
    settings.ssh_command = vesk::ssh::ssh_command_from(args::get(cli.ssh_command));
    if (args::get(cli.timeout) < 1) throw std::invalid_argument("--timeout must be at least 1");
    settings.timeout = std::chrono::seconds(args::get(cli.timeout));
    if (args::get(cli.connect_timeout) < 1) {
      throw std::invalid_argument("--connect-timeout must be at least 1");
    }
    settings.connect_timeout = std::chrono::seconds(args::get(cli.connect_timeout));
    // Without the option, each host's own ConnectTimeout wins.
    settings.ssh_connect_timeouts = std::make_shared<vesk::ssh::SshConnectTimeouts>(
        settings.ssh_command, settings.connect_timeout,
        cli.connect_timeout ? vesk::ssh::SshConnectTimeouts::Fallback::kCommandLine
                            : vesk::ssh::SshConnectTimeouts::Fallback::kDefault);
  } catch (const std::exception& e) {
    return usage_error(e.what());
  }
  settings.private_key_path = args::get(cli.key);
  try {
    struct stat key_file {};
    const bool missing =
        ::stat(settings.private_key_path.c_str(), &key_file) != 0 && errno == ENOENT;
    if (!missing || key_need == KeyNeed::kAlways) {
      settings.private_key = load_operator_key(settings.private_key_path);
    }
  } catch (const std::exception& e) {
    std::cerr << "orvctl: " << e.what() << std::endl;
    if (key_need == KeyNeed::kAlways) return kUsage;
    // One wrong chmod must not silence the monitoring of daemons that need
    // no key: only those that do read as down, for this reason.
    settings.private_key_problem = e.what();
  }
  // Only ssh helpers need cleaning up on an interrupt; without them the
  // default action (ending the process) is right and costs no thread.
  if (std::any_of(targets.begin(), targets.end(),
                  [](const Target& t) { return t.transport == Target::Transport::kSsh; })) {
    vesk::install_interrupt_cleanup();
  }
  return kDone;
}

int run_against_daemons(Cli& cli, const Command& command) {
  std::vector<Target> targets;
  SessionSettings settings;
  if (const int failed = prepare(cli, targets, settings); failed != kDone) return failed;
  // A pid names a script on one host only: on the others the same number is
  // another script, or none.
  if (cli.forget && targets.size() > 1) {
    return usage_error(
        "forget PID takes one daemon: a pid names a script on one host only "
        "(prune forgets ended scripts on several)");
  }
  // Each daemon numbers its chains from 1: on several, one id is many chains.
  if (cli.kill_chain && targets.size() > 1) {
    return usage_error("kill --chain takes one daemon: a chain id names a chain on one host only");
  }
  RunReport run(cli.json ? OutputFormat::kJson : OutputFormat::kHuman,
                targets.size() > 1 ? Grouping::kPerTarget : Grouping::kOneTarget, targets.size(),
                std::cout, std::cerr,
                isatty(STDERR_FILENO) == 1 ? Progress::kShown : Progress::kHidden);
  const std::vector<TargetOutcome> outcomes =
      run_on_targets(targets, settings, command,
                     [&](std::size_t, const TargetOutcome& outcome) { run.add(outcome); });
  return run.finish(outcomes);
}

// Throws std::invalid_argument for a value args does not check itself.
LogsOptions logs_options(Cli& cli) {
  LogsOptions options;
  options.script = args::get(cli.logs_script);
  if (!options.script.empty() &&
      options.script.find_first_not_of("0123456789") == std::string::npos) {
    // Digits are a pid first, of the range the daemon takes (a module's
    // name as typed after that).
    const unsigned long long pid = std::strtoull(options.script.c_str(), nullptr, 10);
    if (pid < 1 || pid > 2147483647 || options.script.size() > 10) {
      throw std::invalid_argument("a pid is a number from 1 to 2147483647, not " + options.script);
    }
  }
  options.follow = cli.logs_follow;
  if (cli.logs_lines) {
    if (args::get(cli.logs_lines) < 0) throw std::invalid_argument("-n/--lines must be 0 or more");
    options.lines = static_cast<std::size_t>(args::get(cli.logs_lines));
  }
  if (cli.logs_since) {
    const std::string text = args::get(cli.logs_since);
    if (auto age = parse_duration(text)) {
      options.since_age = age;
    } else if (auto time = parse_utc(text)) {
      options.since = time;
    } else {
      throw std::invalid_argument(
          "--since takes a duration such as 30s, 15m or 1h30m, or a UTC time such as "
          "2026-12-14T17:03:58Z, not '" +
          text + "'");
    }
  }
  options.only_stdout = cli.logs_stdout;
  options.only_stderr = cli.logs_stderr;
  if (options.only_stdout && options.only_stderr) {
    throw std::invalid_argument("--stdout and --stderr exclude each other (neither shows both)");
  }
  return options;
}

int show_logs(Cli& cli) {
  LogsOptions options;
  try {
    options = logs_options(cli);
  } catch (const std::invalid_argument& e) {
    return usage_error(e.what());
  }
  std::vector<Target> targets;
  SessionSettings settings;
  if (const int failed = prepare(cli, targets, settings); failed != kDone) return failed;
  // A follower asks again and again on one connection; should it have to
  // connect anew (an older daemon closes a connection after five requests),
  // over SSH that is a channel through a master (the user's, or, where ssh
  // never prompts, one of orvctl's own) rather than a login.
  if (options.follow) settings.ssh_sharing = vesk::ssh::SshSharing::kOwnMasterWhenNone;
  // A pid names a script on one host only: on several, digits are a module.
  options.pids = targets.size() == 1;
  return run_logs(targets, settings, options, cli.json ? OutputFormat::kJson : OutputFormat::kHuman,
                  std::cout, std::cerr);
}

int print_metrics(Cli& cli) {
  std::vector<Target> targets;
  SessionSettings settings;
  if (const int failed = prepare(cli, targets, settings, KeyNeed::kWhereNoSocketServes);
      failed != kDone) {
    return failed;
  }
  return vesk::metrics::write_metrics(targets, settings, args::get(cli.metrics_output), std::cout,
                                      std::cerr);
}

int serve_exporter(Cli& cli) {
  if (!cli.token_file) return usage_error("exporter needs --token-file FILE");
  // Every session kept between scrapes holds descriptors (five over SSH):
  // a fleet must not meet the usual soft limit of 1,024.
  vesk::raise_descriptor_limit();
  std::vector<Target> targets;
  SessionSettings settings;
  if (const int failed = prepare(cli, targets, settings, KeyNeed::kWhereNoSocketServes);
      failed != kDone) {
    return failed;
  }
  // A probe may name an SSH target whatever the command line holds: its
  // forward must be ended and removed on an interrupt too.
  vesk::install_interrupt_cleanup();
  return vesk::exporter::serve_exporter(args::get(cli.exporter_listen), args::get(cli.token_file),
                                        targets, settings, args::get(cli.port), std::cout,
                                        std::cerr);
}

// Serves until an interrupt ends the process (prepare() set up the ending of
// the ssh forwards); returns only when it cannot serve.
int serve_console(Cli& cli) {
  std::vector<Target> targets;
  SessionSettings settings;
  if (const int failed = prepare(cli, targets, settings); failed != kDone) return failed;
  return vesk::console::serve_console(args::get(cli.listen), targets, settings, std::cout,
                                      std::cerr);
}

int run(int argc, char** argv) {
  Cli cli;
  try {
    cli.parser.ParseCLI(argc, argv);
  } catch (const args::Help&) {
    std::cout << cli.parser;
    return kDone;
  } catch (const args::ValidationError& e) {
    // "--restart crash", as systemd's and supervisord's users write it: the
    // module was taken as the policy.
    if (cli.start && cli.start_restart && !cli.start_module) {
      const std::string when = args::get(cli.start_restart);
      if (when != "on-failure" && when != "always" && when != "no") {
        return usage_error(
            "--restart needs WHEN, --restart=on-failure or --restart=always, "
            "before the module: '" +
            when + "' was taken as WHEN");
      }
    }
    // A command is required, except with --version.
    if (!cli.version) return usage_error(plain_usage(e.what()));
  } catch (const args::Error& e) {
    return usage_error(plain_usage(e.what()));
  }
  if (cli.version) {
    std::cout << "orvctl " << ORV_VERSION << std::endl;
    return kDone;
  }
  if (cli.dial)
    return dial_stdio(args::get(cli.dial_socket), STDIN_FILENO, STDOUT_FILENO, std::cerr);
  if (cli.console) return serve_console(cli);
  if (cli.metrics) return print_metrics(cli);
  if (cli.logs) return show_logs(cli);
  if (cli.exporter) return serve_exporter(cli);
  Command command;
  try {
    command = chosen_command(cli);
  } catch (const std::invalid_argument& e) {
    return usage_error(e.what());
  }
  if (!command) return usage_error("no command given");
  return run_against_daemons(cli, command);
}

// What became of standard output decides the status too: a reader that went
// away (`orvctl list | head -1`) gets the status a death by SIGPIPE gives,
// without a message; any other failed write is an error.
int checked_output(int status) {
  std::cout.flush();
  if (!std::cout.fail()) return status;
  pollfd out{STDOUT_FILENO, 0, 0};
  if (poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0) return kBrokenPipe;
  std::cerr << "orvctl: cannot write to standard output" << std::endl;
  return kUsage;
}

// An error nothing else caught, also on another thread: one line, the ssh
// forwards ended and removed, status 2.
[[noreturn]] void end_on_uncaught_error() {
  std::string what = "unexpected error";
  try {
    if (const std::exception_ptr error = std::current_exception()) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::cerr << "orvctl: " << what << std::endl;
  vesk::exit_after_cleanup(kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe fail with EPIPE instead of killing orvctl before
  // it has ended its ssh forwards; checked_output() turns that into a status.
  signal(SIGPIPE, SIG_IGN);
  // A parent that ignores SIGCHLD passes that on through exec, and the kernel
  // then reaps every ssh orvctl starts by itself: its exit status would be
  // lost (a failed login read as success, every ssh -G answer thrown away)
  // and a signal meant for it could reach a reused pid.
  signal(SIGCHLD, SIG_DFL);
  std::set_terminate(end_on_uncaught_error);
  try {
    const int status = checked_output(run(argc, argv));
    // Nothing is left to clean up here, but a signal's cleanup may be running.
    vesk::finish_cleanup();
    return status;
  } catch (...) {
    end_on_uncaught_error();
  }
}
