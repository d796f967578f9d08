#include "modules/modules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

#include "runtime/write_all.h"

namespace vesk {
namespace {

constexpr std::string_view kRunScript =
    "#!/bin/bash\n"
    "cd \"$(dirname \"$0\")\" || exit\n\n"
    "exec echo hello!";

enum class NewFile { kWritten, kExists, kFailed };

// O_EXCL refuses whatever stands at the path by the time of the open, a
// symlink planted there included, so the bytes can only land in a file this
// call created itself. A short write (disk full) must not pass for a module.
NewFile write_new_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? NewFile::kExists : NewFile::kFailed;
  const bool written = write_all(fd, content);
  const bool closed = ::close(fd) == 0;
  return written && closed ? NewFile::kWritten : NewFile::kFailed;
}

bool make_executable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool changed = ::fchmod(fd, 0755) == 0;
  ::close(fd);
  return changed;
}

}  // namespace

Modules::Modules(std::string sys_path) : sys_path(std::move(sys_path)) {
  if (!is_exist(this->sys_path)) throw SubsystemNotExist(this->sys_path);
}

bool Modules::is_exist(const std::string& path) {
  // The throwing overload already reports ENOENT and ENOTDIR as "absent" and
  // raises every other status failure.
  return std::filesystem::exists(std::filesystem::path(path));
}

// Control characters are refused with NUL: a line feed in a name would forge
// extra entries in the line-based task listing, and tabs or escapes garble
// whatever shows the names.
bool Modules::is_mod_name(const std::string& name) {
  const auto is_control = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  };
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         std::none_of(name.begin(), name.end(), is_control);
}

std::string Modules::mod_path(const std::string& name) const {
  return sys_path + "/" + name;
}

std::string Modules::get_mod_init_path(const std::string& name) const {
  if (!is_mod_name(name)) throw InitScriptNotExist(name);
  return mod_path(name) + "/_run.sh";
}

std::string Modules::GetInitp(std::string name) const {
  std::string path = get_mod_init_path(name);
  if (!is_exist(path)) throw InitScriptNotExist(path);
  return path;
}

void Modules::init_mod_dir(std::string name) const {
  if (!is_mod_name(name)) throw CreateFailed(name);
  const std::string path = get_mod_init_path(name);
  if (is_exist(path)) throw AlreadyExist(name);
  switch (write_new_file(path, kRunScript)) {
    case NewFile::kWritten:
      return;
    case NewFile::kExists:
      throw AlreadyExist(name);
    case NewFile::kFailed:
      throw CreateFailed(name);
  }
}

void Modules::init_mod_man(std::string name) const {
  if (!is_mod_name(name)) throw CreateFailed(name);
  const std::string path = mod_path(name) + "/README.md";
  if (is_exist(path)) throw AlreadyExist(path);
  switch (write_new_file(path, "# " + name + "\n")) {
    case NewFile::kWritten:
      return;
    case NewFile::kExists:
      throw AlreadyExist(path);
    case NewFile::kFailed:
      throw CreateFailed(name);
  }
}

void Modules::CrtMod(const std::string& name) const {
  if (!is_mod_name(name)) throw CreateFailed(name);
  const std::string dir = mod_path(name);
  if (is_exist(dir)) throw AlreadyExist(name);
  // False means a directory (or a link to one) appeared since the test above;
  // writing into it could put the files outside the subsystem directory.
  if (!std::filesystem::create_directory(std::filesystem::path(dir))) throw AlreadyExist(name);
  init_mod_dir(name);
  init_mod_man(name);
  // Set after writing so the umask cannot narrow it. Through a descriptor
  // opened with O_NOFOLLOW: a symlink swapped in for the script must not
  // hand the mode to its target.
  if (!make_executable(get_mod_init_path(name))) throw GrandPrivilegesFailed("path");
}

bool Modules::DelMod(const std::string& name) const {
  if (!is_mod_name(name)) throw DeleteFailed(name);
  try {
    return std::filesystem::remove_all(std::filesystem::path(mod_path(name))) > 0;
  } catch (const std::filesystem::filesystem_error& error) {
    throw DeleteFailed(error.what());
  }
}

}  // namespace vesk
