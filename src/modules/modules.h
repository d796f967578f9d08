#pragma once

#include <stdexcept>
#include <string>

namespace vesk {

// The modules below one subsystem directory: one directory per module, each
// holding the run script `_run.sh` and a `README.md`. Read-only after
// construction, so its operations may run on several threads at once.
//
// Paths are plain concatenations `sys_path` + "/" + name: a subsystem path
// with a trailing "/" yields "//", which the file system reads as one. Every
// operation taking a module name refuses an invalid one before touching the
// file system, so a name can never reach outside the subsystem directory.
class Modules {
 public:
  class Mods_Exp : public std::runtime_error {
   public:
    explicit Mods_Exp(const std::string& message) : std::runtime_error(message) {}
  };
  // The messages below are the protocol's: clients get them as answers and match them byte
  // for byte; do not correct them.
  class SubsystemNotExist : public Mods_Exp {
   public:
    explicit SubsystemNotExist(const std::string& path)
        : Mods_Exp("Target subsystem " + path + " not exists.") {}
  };
  class InitScriptNotExist : public Mods_Exp {
   public:
    explicit InitScriptNotExist(const std::string& path)
        : Mods_Exp("Target init script " + path + " not exists") {}
  };
  class AlreadyExist : public Mods_Exp {
   public:
    using Mods_Exp::Mods_Exp;
  };
  class CreateFailed : public Mods_Exp {
   public:
    using Mods_Exp::Mods_Exp;
  };
  class GrandPrivilegesFailed : public Mods_Exp {
   public:
    using Mods_Exp::Mods_Exp;
  };
  class DeleteFailed : public Mods_Exp {
   public:
    using Mods_Exp::Mods_Exp;
  };

  // Throws SubsystemNotExist when `sys_path` does not exist; any existing
  // entry is accepted, a regular file included.
  explicit Modules(std::string sys_path);

  // The subsystem path exactly as given.
  const std::string& subsystem_path() const { return sys_path; }

  // Follows symlinks. False when the path or one of its parents is missing;
  // any other failure of the status query throws std::filesystem::filesystem_error.
  static bool is_exist(const std::string& path);
  // One plain path component: not empty, not "." or "..", no '/' and no
  // ASCII control character (NUL, 0x01-0x1F, 0x7F).
  static bool is_mod_name(const std::string& name);

  // The run-script path, without looking at the file system. Throws
  // InitScriptNotExist(name) for an invalid name.
  std::string get_mod_init_path(const std::string& name) const;
  // As get_mod_init_path, but throws InitScriptNotExist(path) when the run
  // script does not exist.
  std::string GetInitp(std::string name) const;

  // Write the run script and the README of a module whose directory exists.
  // Both refuse an existing entry (AlreadyExist) and never write through it.
  void init_mod_dir(std::string name) const;
  void init_mod_man(std::string name) const;

  // Creates the module directory, its run script (mode 0755 whatever the
  // umask) and its README, in that order. Nothing is undone on failure, so
  // a retry with the same name fails with AlreadyExist. Failures to create
  // the directory are std::filesystem::filesystem_error, unchanged.
  void CrtMod(const std::string& name) const;

  // Removes the module directory with everything below it; symlinks are
  // removed, never followed, and a missing module is not an error. Throws
  // DeleteFailed carrying the name when it is invalid, or the file-system
  // error's text when the removal fails part-way. Returns whether there was
  // a module to remove.
  bool DelMod(const std::string& name) const;

 private:
  std::string mod_path(const std::string& name) const;

  std::string sys_path;
};

}  // namespace vesk
