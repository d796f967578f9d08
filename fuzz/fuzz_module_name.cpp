// The module-name rule and the paths formed from a name. Each input is used
// as a module name against a scratch subsystem directory: the run-script path
// must be the plain concatenation for a valid name and refused with the name
// for an invalid one, and creating then deleting the module must leave
// nothing behind, inside the subsystem directory or beside it.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "modules/modules.h"

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path root;
  fs::path sub;
  Scratch() {
    char pattern[] = "/tmp/orv-fuzz-names-XXXXXX";
    root = mkdtemp(pattern);
    sub = root / "sub";
    fs::create_directory(sub);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

// Written out byte by byte rather than reusing the store's rule: NUL and every
// other ASCII control character (a line feed would forge list entries) are
// refused with '/'.
bool expected_valid(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Messages are read through what(), a C string, which a NUL in the name ends.
std::string c_string(const std::string& text) {
  return text.c_str();
}

bool only_sub_left() {
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(scratch().root)) {
    if (entry.path() != scratch().sub) return false;
    ++entries;
  }
  return entries == 1 && fs::is_empty(scratch().sub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const vesk::Modules store(scratch().sub.string());
  const bool valid = vesk::Modules::is_mod_name(name);
  if (valid != expected_valid(name)) std::abort();
  try {
    const std::string path = store.get_mod_init_path(name);
    if (!valid || path != scratch().sub.string() + "/" + name + "/_run.sh") std::abort();
  } catch (const vesk::Modules::InitScriptNotExist& e) {
    if (valid || e.what() != c_string("Target init script " + name + " not exists")) std::abort();
  }
  bool created = false;
  try {
    store.CrtMod(name);
    if (!valid) std::abort();
    if (!fs::is_regular_file(store.get_mod_init_path(name))) std::abort();
    created = true;
  } catch (const vesk::Modules::CreateFailed&) {
    if (valid) std::abort();
  } catch (const std::exception&) {
    // A name the file system refuses (too long, say) is not the store's fault.
  }
  try {
    store.DelMod(name);
    if (!valid) std::abort();
  } catch (const vesk::Modules::DeleteFailed& e) {
    if (valid ? created : e.what() != c_string(name)) std::abort();
  }
  if (!only_sub_left()) std::abort();
  return 0;
}
