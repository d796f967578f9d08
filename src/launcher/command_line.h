#pragma once

#include <args.hxx>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The daemon's six options. parse() prints help and parse errors the way the
// argument library renders them. Unless -h or -g is given, the four options of
// the service must all be given: a unit or script that forgot one would
// otherwise seem to succeed while nothing serves. A "unix:PATH" address is
// the exception: it takes no -p, and refuses one.
class CommandLine {
 public:
  CommandLine();

  // An address that names a Unix socket: "unix:PATH", without -p.
  static constexpr std::string_view kUnixPrefix = "unix:";

  // The ports -p accepts.
  static constexpr int kMinPort = 1;
  static constexpr int kMaxPort = 65535;

  // Returns the exit status when the program should end right away: 0 after
  // help, 1 after a parse or validation error (a port outside kMinPort to
  // kMaxPort included, a service option missing, no option at all). Empty
  // means carry on: key-pair mode, or the service with all four options.
  std::optional<int> parse(int argc, const char* const* argv);

  bool key_pair_mode() const { return static_cast<bool>(rsa); }

  std::string subsystem() { return args::get(sys); }
  std::string key_path() { return args::get(key); }
  std::string address() { return args::get(addr); }
  int listen_port() { return args::get(port); }

 private:
  // With neither -h nor -g: the exit status when a service option is missing
  // (an empty value counts as given), after saying so; empty when all are there.
  std::optional<int> check_service_options();

  args::ArgumentParser parser;
  args::HelpFlag help;
  args::Flag rsa;
  args::ValueFlag<std::string> sys;
  args::ValueFlag<std::string> key;
  args::ValueFlag<std::string> addr;
  args::ValueFlag<int> port;
};

}  // namespace vesk
