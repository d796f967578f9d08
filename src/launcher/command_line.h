#pragma once

#include <args.hxx>
#include <optional>
#include <string>

namespace vesk {

// The daemon's six options. parse() prints help and parse errors the way the
// argument library renders them.
class CommandLine {
 public:
  CommandLine();

  // The ports -p accepts.
  static constexpr int kMinPort = 1;
  static constexpr int kMaxPort = 65535;

  // Returns the exit status when the program should end right away: 0 after
  // help, 1 after a parse or validation error (a port outside kMinPort to
  // kMaxPort included). Empty means carry on.
  std::optional<int> parse(int argc, const char* const* argv);

  bool key_pair_mode() const { return static_cast<bool>(rsa); }
  // -a, -p, -s and -k all given (an empty value counts as given).
  bool service_mode() const {
    return addr.Matched() && port.Matched() && sys.Matched() && key.Matched();
  }

  std::string subsystem() { return args::get(sys); }
  std::string key_path() { return args::get(key); }
  std::string address() { return args::get(addr); }
  int listen_port() { return args::get(port); }

 private:
  args::ArgumentParser parser;
  args::HelpFlag help;
  args::Flag rsa;
  args::ValueFlag<std::string> sys;
  args::ValueFlag<std::string> key;
  args::ValueFlag<std::string> addr;
  args::ValueFlag<int> port;
};

}  // namespace vesk
