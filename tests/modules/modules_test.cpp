/*
 * Exercises how Modules creates, locates and deletes module directories, working on real files in
 * a temporary directory. A typical test builds a tree, constructs Modules on a path that already
 * exists, calls an operation, then reads the tree back to check both the result and that nothing
 * else changed. Refusals are matched by exception type and by the exact what() text, which
 * message_of hands back. Where a permission failure is needed, the call runs through
 * exit_status_as_nobody, and the lambda's return value tells the test which outcome occurred.
 */
#include "modules/modules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/privileges.h"
#include "support/temp_dir.h"
#include "support/thrown.h"

namespace {

namespace fs = std::filesystem;
using vesk::Modules;

// The expected text is spelled out byte for byte: 12 for the first line, 30 for the cd line with
// its blank line, and 16 for the last, which has no newline, giving the 58 checked below.
const std::string kRunScript =
    "#!/bin/bash\n"
    "cd \"$(dirname \"$0\")\" || exit\n\n"
    "exec echo hello!";

// Uses lstat, so a symlink reports its own mode rather than its target's. The failure value has
// bits outside 07777, so it can't equal a real result and a missing path fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Directory iteration has no specified order, so callers compare the whole list only when they
// expect a single name, and otherwise check its size.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// what() is a C string, so a message built from a name with a NUL byte reads
// only up to that byte.
std::string as_c_text(const std::string& text) {
  return text.c_str();
}

// GoogleTest builds a new fixture object for each test, so no test sees files left in tmp by
// another.
class ModulesTest : public ::testing::Test {
 protected:
  orv_test::TempDir tmp;
};

// The refused names are the empty one, the two dot entries, and those holding a slash, a NUL,
// another control byte or 0x7f. The NUL case needs its explicit length of 3, since a plain literal
// would stop at "a", a valid name. The lone byte 0x80 is accepted: names need not be valid UTF-8,
// and a check on signed char must not take that byte for a control character.
TEST(ModuleNameTest, AcceptsExactlyOnePlainPathComponent) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"web", true},
      {"_init", true},
      {"a b", true},
      {"模块", true},
      {"...", true},
      {".x", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"x\n\n99999 bash fake", false},
      {"a\tb", false},
      {"a\x01", false},
      {"\x1f", false},
      {"a\x7f", false},
      {" ", true},
      {"~", true},
      {"\x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\" (" + std::to_string(c.name.size()) + " bytes)");
    EXPECT_EQ(Modules::is_mod_name(c.name), c.valid);
  }
}

TEST_F(ModulesTest, NewModuleHasExactFilesAndModesUnderRestrictiveUmask) {
  // With this umask a directory asked for as 0777 ends as 0700 and a file asked for as 0666 as
  // 0600. The script must still be 0755, which creation under the umask alone would cut to 0700.
  orv_test::ScopedUmask umask(077);
  Modules mods(tmp.str());

  mods.CrtMod("web");

  const fs::path dir = tmp.path() / "web";
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  const std::string script = orv_test::read_file(dir / "_run.sh");
  EXPECT_EQ(script, kRunScript);
  EXPECT_EQ(script.size(), 58u);
  EXPECT_TRUE(script.ends_with("exec echo hello!"));
  EXPECT_EQ(mode_of(dir / "_run.sh"), 0755u);
  EXPECT_EQ(orv_test::read_file(dir / "README.md"), "# web\n");
  EXPECT_EQ(mode_of(dir / "README.md"), 0600u);
  EXPECT_EQ(entries(dir).size(), 2u);
}

TEST_F(ModulesTest, ExistingModuleDirectoryIsRefusedAndLeftUntouched) {
  fs::create_directory(tmp.path() / "web");
  tmp.write_file("web/notes", "keep");
  Modules mods(tmp.str());

  EXPECT_EQ(orv_test::message_of<Modules::AlreadyExist>([&] { mods.CrtMod("web"); }), "web");

  // The old file must be the sole entry: neither a script nor a README may be added before the
  // refusal.
  EXPECT_EQ(entries(tmp.path() / "web"), std::vector<std::string>{"notes"});
  EXPECT_EQ(orv_test::read_file(tmp.path() / "web/notes"), "keep");
}

TEST_F(ModulesTest, PlainFileOfTheModuleNameIsRefused) {
  tmp.write_file("web", "plain");
  Modules mods(tmp.str());

  EXPECT_EQ(orv_test::message_of<Modules::AlreadyExist>([&] { mods.CrtMod("web"); }), "web");
  EXPECT_EQ(orv_test::read_file(tmp.path() / "web"), "plain");
}

TEST_F(ModulesTest, TrailingSlashInSubsystemPathIsKeptAndWorks) {
  Modules mods(tmp.str() + "/");
  EXPECT_EQ(mods.subsystem_path(), tmp.str() + "/");

  mods.CrtMod("web");

  // The path is joined with its own slash whatever the subsystem ends with, hence the double
  // slash, which POSIX resolves like a single one.
  EXPECT_EQ(mods.get_mod_init_path("web"), tmp.str() + "//web/_run.sh");
  EXPECT_EQ(mods.GetInitp("web"), tmp.str() + "//web/_run.sh");
  EXPECT_EQ(orv_test::read_file(tmp.path() / "web/_run.sh"), kRunScript);
}

TEST_F(ModulesTest, MissingSubsystemIsRefusedWithThePathAsGiven) {
  const std::string missing = tmp.str() + "/nope/";
  EXPECT_EQ(orv_test::message_of<Modules::SubsystemNotExist>([&] { Modules mods(missing); }),
            "Target subsystem " + missing + " not exists.");
}

// Unlike get_mod_init_path, GetInitp requires the script to exist, and its message gives the full
// path rather than the module name.
TEST_F(ModulesTest, GetInitpOfAbsentInitModuleNamesTheScriptPath) {
  Modules mods(tmp.str());
  EXPECT_EQ(orv_test::message_of<Modules::InitScriptNotExist>([&] { mods.GetInitp("_init"); }),
            "Target init script " + tmp.str() + "/_init/_run.sh not exists");
}

TEST_F(ModulesTest, GetInitpReturnsPathOfExistingRunScript) {
  fs::create_directory(tmp.path() / "_init");
  tmp.write_file("_init/_run.sh", "true");
  Modules mods(tmp.str());
  EXPECT_EQ(mods.GetInitp("_init"), tmp.str() + "/_init/_run.sh");
}

TEST_F(ModulesTest, GetModInitPathDoesNotLookAtTheFileSystem) {
  const fs::path sys = tmp.path() / "sys";
  fs::create_directory(sys);
  Modules mods(sys.string());
  // The directory has to exist while the constructor runs, so it is removed only afterwards; the
  // path must then still be built, and nothing recreated.
  fs::remove(sys);

  EXPECT_EQ(mods.get_mod_init_path("web"), sys.string() + "/web/_run.sh");
  EXPECT_FALSE(fs::exists(sys));
}

TEST_F(ModulesTest, InvalidNamesAreRefusedBeforeTouchingTheFileSystem) {
  // "a" exists so that "a/b" would be creatable if it slipped through.
  const fs::path sys = tmp.path() / "sys";
  fs::create_directories(sys / "a");
  Modules mods(sys.string());
  const std::string names[] = {
      "", ".", "..", "a/b", "../x", "/", "a\nb", "a\x7f", std::string("a\0b", 3)};
  for (const auto& name : names) {
    SCOPED_TRACE("name \"" + name + "\" (" + std::to_string(name.size()) + " bytes)");
    EXPECT_EQ(orv_test::message_of<Modules::CreateFailed>([&] { mods.CrtMod(name); }),
              as_c_text(name));
    // The name sits inside the message here, so the NUL case reads "Target init script a", without
    // the ending.
    EXPECT_EQ(
        orv_test::message_of<Modules::InitScriptNotExist>([&] { mods.get_mod_init_path(name); }),
        as_c_text("Target init script " + name + " not exists"));
    EXPECT_EQ(orv_test::message_of<Modules::InitScriptNotExist>([&] { mods.GetInitp(name); }),
              as_c_text("Target init script " + name + " not exists"));
  }
  EXPECT_EQ(entries(sys), std::vector<std::string>{"a"});
  EXPECT_TRUE(fs::is_empty(sys / "a"));
  // Looks one level above sys, where "../x" would have landed.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"sys"});
}

TEST_F(ModulesTest, NamesWithSpacesAndNonAsciiAreUsedByteForByte) {
  Modules mods(tmp.str());
  for (const std::string name : {"a b", "模块"}) {
    SCOPED_TRACE(name);
    mods.CrtMod(name);
    EXPECT_EQ(orv_test::read_file(tmp.path() / name / "README.md"), "# " + name + "\n");
    EXPECT_EQ(mods.GetInitp(name), tmp.str() + "/" + name + "/_run.sh");
  }
}

// The constructor accepts any existing path of this kind without asking whether it is a directory,
// so the error first appears when a module is created.
TEST_F(ModulesTest, SubsystemThatIsARegularFileFailsOnlyAtCreation) {
  const std::string file = tmp.write_file("sys", "x");
  Modules mods(file);
  EXPECT_THROW(mods.CrtMod("web"), fs::filesystem_error);
  EXPECT_EQ(orv_test::read_file(file), "x");
}

TEST_F(ModulesTest, UnwritableSubsystemFailsWithFileSystemErrorLeavingNothing) {
  // Other users may enter and list the directory but not write to it, so the failure comes from
  // creating the module, not from reaching the subsystem.
  fs::permissions(tmp.path(), fs::perms(0755));
  Modules mods(tmp.str());

  const int status = orv_test::exit_status_as_nobody([&] {
    try {
      mods.CrtMod("web");
    } catch (const fs::filesystem_error&) {
      return 0;
    }
    return 1;
  });

  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(ModulesTest, DanglingSymlinkAsModuleIsNotFollowed) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directory(tmp.path() / "sys");
  fs::create_directory_symlink(outside, tmp.path() / "sys/web");
  Modules mods((tmp.path() / "sys").string());

  // The link has no target, so a check that follows links would find nothing there. Creation must
  // still fail, and must not make the directory the link points to.
  EXPECT_THROW(mods.CrtMod("web"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(ModulesTest, FilesAreNeverWrittenThroughSymlinksPlantedInTheModule) {
  const fs::path web = tmp.path() / "sys/web";
  fs::create_directories(web);
  fs::create_symlink(tmp.path() / "script-target", web / "_run.sh");
  fs::create_symlink(tmp.path() / "readme-target", web / "README.md");
  Modules mods((tmp.path() / "sys").string());

  // The two steps are called directly because CrtMod refuses an existing directory before it would
  // reach these links. The refusals differ in text: the module name from init_mod_dir, the file's
  // path from init_mod_man.
  EXPECT_EQ(orv_test::message_of<Modules::AlreadyExist>([&] { mods.init_mod_dir("web"); }), "web");
  EXPECT_EQ(orv_test::message_of<Modules::AlreadyExist>([&] { mods.init_mod_man("web"); }),
            web.string() + "/README.md");

  // Both links were dangling, so a target that now exists would prove a write had passed through
  // one.
  EXPECT_FALSE(fs::exists(tmp.path() / "script-target"));
  EXPECT_FALSE(fs::exists(tmp.path() / "readme-target"));
}

TEST_F(ModulesTest, DelModRemovesModuleWithItsContents) {
  Modules mods(tmp.str());
  mods.CrtMod("web");
  fs::create_directories(tmp.path() / "web/data/deep");
  tmp.write_file("other", "stays");

  // The result tells whether something was removed: true here, false for a module that was never
  // there, which is not an error.
  EXPECT_TRUE(mods.DelMod("web"));

  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"other"});
}

TEST_F(ModulesTest, DelModOfMissingModuleSucceeds) {
  Modules mods(tmp.str());
  EXPECT_FALSE(mods.DelMod("web"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(ModulesTest, DelModRefusesInvalidNamesAndRemovesNothing) {
  const fs::path sys = tmp.path() / "sys";
  // Makes the bad names point at real things: "a/b" is a directory in sys, "../x" reaches the file
  // beside it, and "a\0b" cut at its NUL would name "a". A missing check would therefore show as a
  // loss.
  fs::create_directories(sys / "a/b");
  tmp.write_file("x", "sibling");
  Modules mods(sys.string());
  const std::string names[] = {
      "", ".", "..", "a/b", "../x", "/", "a\nb", "a\x7f", std::string("a\0b", 3)};
  for (const auto& name : names) {
    SCOPED_TRACE("name \"" + name + "\" (" + std::to_string(name.size()) + " bytes)");
    EXPECT_EQ(orv_test::message_of<Modules::DeleteFailed>([&] { mods.DelMod(name); }),
              as_c_text(name));
  }
  EXPECT_TRUE(fs::is_directory(sys / "a/b"));
  EXPECT_EQ(orv_test::read_file(tmp.path() / "x"), "sibling");
}

TEST_F(ModulesTest, DelModOfSymlinkedModuleRemovesOnlyTheLink) {
  const fs::path target = tmp.path() / "elsewhere";
  fs::create_directory(target);
  tmp.write_file("elsewhere/precious", "data");
  fs::create_directory(tmp.path() / "sys");
  fs::create_directory_symlink(target, tmp.path() / "sys/web");
  Modules mods((tmp.path() / "sys").string());

  mods.DelMod("web");

  // symlink_status examines the link itself. A plain exists follows it, and would also report
  // false for a link left behind after its target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "sys/web")));
  EXPECT_EQ(orv_test::read_file(target / "precious"), "data");
}

TEST_F(ModulesTest, DelModFailureCarriesTheFileSystemErrorText) {
  fs::permissions(tmp.path(), fs::perms(0755));
  Modules mods(tmp.str());
  // Created before the switch of user, so that the module belongs to the test's own user and
  // nobody lacks the right to remove it.
  mods.CrtMod("web");

  const int status = orv_test::exit_status_as_nobody([&] {
    try {
      mods.DelMod("web");
    } catch (const Modules::DeleteFailed& error) {
      const std::string text = error.what();
      // DeleteFailed carries the module name for an invalid name, but here the text of the
      // underlying filesystem_error. Status 2 marks the right exception with the wrong text, and 1
      // a deletion that did not throw.
      const bool from_fs = text.starts_with("filesystem error: ") &&
                           text.find("Permission denied") != std::string::npos;
      return from_fs ? 0 : 2;
    }
    return 1;
  });

  EXPECT_EQ(status, 0);
  // A refused deletion must not have emptied the module part of the way.
  EXPECT_EQ(orv_test::read_file(tmp.path() / "web/_run.sh"), kRunScript);
}

}  // namespace
