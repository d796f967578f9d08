#include "launcher/command_line.h"

#include <iostream>

namespace vesk {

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
  return std::nullopt;
}

}  // namespace vesk
