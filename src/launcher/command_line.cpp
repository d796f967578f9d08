#include "launcher/command_line.h"

#include <iostream>
#include <string>
#include <vector>

namespace vesk {

namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

}  // namespace

// The protocol's help texts: users and scripts match them byte for byte; do not correct them.
CommandLine::CommandLine()
    : parser("这是一个脚本托管服务。", "请使用专门的管理程序进行操作。"),
      help(parser, "HELP", "显示帮助信息", {'h', "help"}),
      rsa(parser, "RSA GEN", "生成RSA密钥", {'g', "rsa"}),
      sys(parser, "SUBSYSTEM", "输入自启动脚本的地址", {'s', "sys"}, ""),
      key(parser, "KEY_PATH", "输入公钥的地址", {'k', "key"}, ""),
      addr(parser, "ADDRESS", "输入orv监听地址", {'a', "addr"}, ""),
      port(parser, "PORT", "输入orv监听端口", {'p', "port"}, 0) {}

std::optional<int> CommandLine::parse(int argc, const char* const* argv) {
  try {
    parser.ParseCLI(argc, argv);
    // The library would take any int and the HTTP library would then wrap it
    // (70000 listens on 4464) or pick a random port (0, -1).
    if (port && (args::get(port) < kMinPort || args::get(port) > kMaxPort)) {
      throw args::ValidationError("PORT must be between " + std::to_string(kMinPort) + " and " +
                                  std::to_string(kMaxPort) + ", not " +
                                  std::to_string(args::get(port)));
    }
  } catch (const args::Help&) {
    std::cout << parser;
    return 0;
  } catch (const args::ParseError& e) {
    std::cerr << e.what() << std::endl << parser;
    return 1;
  } catch (const args::ValidationError& e) {
    std::cerr << e.what() << std::endl << parser;
    return 1;
  }
  if (rsa) return std::nullopt;
  return check_service_options();
}

std::optional<int> CommandLine::check_service_options() {
  struct Option {
    const args::FlagBase& flag;
    std::string short_name;
    std::string long_name;
  };
  const Option options[] = {
      {sys, "-s", "--sys"}, {key, "-k", "--key"}, {addr, "-a", "--addr"}, {port, "-p", "--port"}};
  // A Unix socket's path is the whole address: a port beside it would be
  // ignored, which a unit or script must hear about rather than rely on.
  const bool unix_socket = addr.Matched() && args::get(addr).starts_with(kUnixPrefix);
  if (unix_socket && port.Matched()) {
    std::cerr << "orvd: -p/--port does not go with a unix: address (" << args::get(addr)
              << " is a socket path, which has no port)" << std::endl;
    return 1;
  }
  std::vector<std::string> missing;
  std::vector<std::string> given;
  for (const Option& option : options) {
    if (unix_socket && &option.flag == &port) continue;
    if (option.flag.Matched()) {
      given.push_back(option.short_name);
    } else {
      missing.push_back(option.short_name + "/" + option.long_name);
    }
  }
  if (missing.empty()) return std::nullopt;
  // Plain `orvd` is someone asking what it does, not a mistake to point at.
  if (!given.empty()) {
    std::cerr << "orvd: missing " << listed(missing) << " (with " << listed(given)
              << ", it starts the service)" << std::endl;
  }
  std::cerr << parser;
  return 1;
}

}  // namespace vesk
