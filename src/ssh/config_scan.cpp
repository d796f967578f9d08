#include "ssh/config_scan.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>

#include "runtime/unique_fd.h"

namespace vesk::ssh {

namespace {

// ssh's own limit on nested Include.
constexpr int kMaxIncludeDepth = 16;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Words {
  std::vector<std::string_view> keywords;  // in lower case
  std::string_view options;                // ssh's letters that set the same
};

bool mentions(const Words& words, std::string_view text) {
  const std::string lowered = lower(text);
  return std::any_of(words.keywords.begin(), words.keywords.end(), [&](std::string_view word) {
    return lowered.find(word) != std::string::npos;
  });
}

// The -F file of an OpenSSH command line ("" when none), or nullopt when the
// line holds something this cannot read the way ssh would (a non-option
// argument) or sets the setting itself.
std::optional<std::string> config_file_option(const std::vector<std::string>& ssh_command,
                                              const Words& words) {
  // ssh's options that take a value, from its getopt string.
  constexpr std::string_view kWithValue = "bceilmopBDEFIJLOQRSwW";
  std::string config_file;
  for (std::size_t i = 1; i < ssh_command.size(); ++i) {
    const std::string& arg = ssh_command[i];
    if (mentions(words, arg)) return std::nullopt;
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const char option = arg[at];
      if (words.options.find(option) != std::string_view::npos) return std::nullopt;
      if (kWithValue.find(option) == std::string_view::npos) continue;
      std::string value = arg.substr(at + 1);
      if (value.empty()) {
        if (++i == ssh_command.size()) return std::nullopt;
        value = ssh_command[i];
        if (mentions(words, value)) return std::nullopt;
      }
      if (option == 'F') config_file = value;
      break;
    }
  }
  return config_file;
}

// A file's content: empty when it does not exist (ssh skips it), nullopt
// when it cannot be read.
std::optional<std::string> read_whole(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

// The first word of a config line, lowered, and the rest: ssh splits a
// keyword from its arguments at blanks or one '='.
std::pair<std::string, std::string_view> keyword_of(std::string_view line) {
  const auto start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  const auto end = line.find_first_of(" \t\r=");
  std::string keyword = lower(line.substr(0, end));
  std::string_view rest = end == std::string_view::npos ? std::string_view() : line.substr(end);
  const auto args = rest.find_first_not_of(" \t\r=");
  return {keyword, args == std::string_view::npos ? std::string_view() : rest.substr(args)};
}

// Whether a "Host" line's patterns match every host: only "*" does.
bool every_host(std::string_view patterns) {
  std::istringstream words{std::string(patterns)};
  bool any = false;
  for (std::string pattern; words >> pattern;) {
    if (pattern != "*") return false;
    any = true;
  }
  return any;
}

class Scan {
 public:
  Scan(std::string home, const Words& words) : home_(std::move(home)), words_(words) {}

  // True when a line of the file, or of one it includes, mentions a keyword
  // where it holds for some hosts only: inside a Match block or a Host block
  // other than "Host *", or where this cannot tell. `conditional` is the
  // block the file starts in: ssh reads each of its files afresh, and an
  // included one in the block of its Include, after which the including
  // file goes on in that block whatever the included one ended in.
  bool may_differ(const std::string& path, bool user, int depth, bool conditional) const {
    if (depth > kMaxIncludeDepth) return true;
    const std::optional<std::string> content = read_whole(path);
    if (!content) return true;
    const bool inherited = conditional;
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
      const auto [keyword, args] = keyword_of(line);
      if (keyword.empty() || keyword.starts_with('#')) continue;
      // ssh takes a quoted keyword ("Host" x) as the keyword itself.
      if (keyword.starts_with('"')) return true;
      if (keyword == "host") {
        conditional = inherited || !every_host(args);
      } else if (keyword == "match") {
        conditional = true;
      } else if (keyword == "include") {
        if (differs_in_includes(args, user, depth, conditional)) return true;
      } else if (conditional && mentions(words_, line)) {
        return true;
      }
    }
    return false;
  }

  // True when the file, or one it includes, may set the keyword. `user`
  // tells where a relative Include points: ~/.ssh or /etc/ssh.
  bool may_set(const std::string& path, bool user, int depth) const {
    if (depth > kMaxIncludeDepth) return true;
    const std::optional<std::string> content = read_whole(path);
    if (!content) return true;
    // Keywords are matched without case, as ssh reads them; the paths of
    // Include keep theirs, since the file system does.
    if (mentions(words_, *content)) return true;
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
      if (includes_may_set(line, user, depth)) return true;
    }
    return false;
  }

 private:
  bool includes_may_set(std::string_view line, bool user, int depth) const {
    const auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    // A quoted keyword may be "Include", which ssh follows.
    if (line.starts_with('"')) return true;
    constexpr std::string_view kInclude = "include";
    if (line.size() <= kInclude.size() || lower(line.substr(0, kInclude.size())) != kInclude) {
      return false;
    }
    const char after = line[kInclude.size()];
    if (after != ' ' && after != '\t' && after != '=') return false;
    line.remove_prefix(kInclude.size() + 1);
    return any_included(line, user,
                        [&](const std::string& file) { return may_set(file, user, depth + 1); });
  }

  bool differs_in_includes(std::string_view patterns, bool user, int depth,
                           bool conditional) const {
    return any_included(patterns, user, [&](const std::string& file) {
      return may_differ(file, user, depth + 1, conditional);
    });
  }

  // Whether `says` is true of a file that the patterns of an Include name,
  // resolved as ssh would, taken in order; true also when they cannot be
  // followed exactly. Quoting, escapes and ssh's expansions are not followed
  // here: ssh -G decides.
  bool any_included(std::string_view patterns, bool user,
                    const std::function<bool(const std::string&)>& says) const {
    if (patterns.find_first_of("\"'%$\\") != std::string_view::npos) return true;
    std::istringstream words{std::string(patterns)};
    for (std::string pattern; words >> pattern;) {
      if (pattern == "=") continue;
      if (pattern.starts_with("~/")) {
        pattern = home_ + pattern.substr(1);
      } else if (pattern.starts_with("~")) {
        return true;
      } else if (!pattern.starts_with("/")) {
        pattern = (user ? home_ + "/.ssh/" : std::string("/etc/ssh/")) + pattern;
      }
      glob_t found{};
      const int result = ::glob(pattern.c_str(), 0, nullptr, &found);
      bool yes = result != 0 && result != GLOB_NOMATCH;
      for (std::size_t i = 0; !yes && result == 0 && i < found.gl_pathc; ++i) {
        yes = says(found.gl_pathv[i]);
      }
      ::globfree(&found);
      if (yes) return true;
    }
    return false;
  }

  std::string home_;
  const Words& words_;
};

// Whether `says` is true of a file ssh reads with `ssh_command`, taken in
// ssh's order (the -F file, or ~/.ssh/config then the system file, `user`
// telling which); true also when the command is not OpenSSH's, or sets one
// of `words` itself, so that this cannot tell.
bool any_file_read(const std::vector<std::string>& ssh_command, const std::string& home,
                   const std::string& system_config, const Words& words,
                   const std::function<bool(const std::string& path, bool user)>& says) {
  if (ssh_command.empty() || home.empty()) return true;
  const std::string& program = ssh_command.front();
  if (program != "ssh" && !program.ends_with("/ssh")) return true;
  const std::optional<std::string> config_file = config_file_option(ssh_command, words);
  if (!config_file) return true;
  if (*config_file == "none") return false;
  if (!config_file->empty()) {
    std::string path = *config_file;
    if (path.starts_with("~/")) path = home + path.substr(1);
    return says(path, true);
  }
  return says(home + "/.ssh/config", true) || says(system_config, false);
}

bool may_mention(const std::vector<std::string>& ssh_command, const std::string& home,
                 const std::string& system_config, const Words& words) {
  const Scan scan(home, words);
  return any_file_read(
      ssh_command, home, system_config, words,
      [&](const std::string& path, bool user) { return scan.may_set(path, user, 0); });
}

}  // namespace

bool ssh_settings_may_differ_between_hosts(const std::vector<std::string>& ssh_command,
                                           const std::string& home,
                                           const std::string& system_config) {
  const Words words{{"connecttimeout", "controlmaster", "controlpersist"}, "M"};
  const Scan scan(home, words);
  // Each file outside any block to begin with: ssh reads the system file
  // after the user's, afresh.
  return any_file_read(
      ssh_command, home, system_config, words,
      [&](const std::string& path, bool user) { return scan.may_differ(path, user, 0, false); });
}

bool ssh_settings_may_set_connect_timeout(const std::vector<std::string>& ssh_command,
                                          const std::string& home,
                                          const std::string& system_config) {
  return may_mention(ssh_command, home, system_config, {{"connecttimeout"}, ""});
}

bool ssh_settings_may_share_connections(const std::vector<std::string>& ssh_command,
                                        const std::string& home, const std::string& system_config) {
  // -M makes a master, -S names a control socket.
  return may_mention(ssh_command, home, system_config,
                     {{"controlmaster", "controlpath", "controlpersist"}, "MS"});
}

bool ssh_settings_may_persist_masters(const std::vector<std::string>& ssh_command,
                                      const std::string& home, const std::string& system_config) {
  return may_mention(ssh_command, home, system_config, {{"controlpersist"}, ""});
}

std::string ssh_home_directory() {
  // The reentrant form: sessions are made on many threads at once.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return "";
  }
  return found->pw_dir;
}

}  // namespace vesk::ssh
