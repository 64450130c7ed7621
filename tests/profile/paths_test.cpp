// Where profile names land on Linux: the configuration folder after the XDG
// rules, Windows paths mapped onto the one file tree.
#include "profile/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "profile/ini.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using test::readFile;
using test::ScopedEnv;
using test::TempDir;

// Each case pairs a raw profile name with the path it must resolve to. A bare name goes under
// XDG_CONFIG_HOME/quorvel. A drive letter is dropped, backslashes become slashes, and a relative
// name stays relative.
TEST(ProfileNames, Resolution) {
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().string()};
  const std::pair<const char*, std::filesystem::path> cases[] = {
      {"quorvel.ini", dir / "quorvel" / "quorvel.ini"},
      {"C:\\Pesagem\\quorvel.txt", "/Pesagem/quorvel.txt"},
      {"\\quorvel.txt", "/quorvel.txt"},
      {"z:/x/y.txt", "/x/y.txt"},
      {"rel\\a.txt", "rel/a.txt"},
      {"\\\\server\\share\\a.txt", "//server/share/a.txt"},
      // Settings are Windows-1252; Linux names are UTF-8.
      {"C:\\Balan\xE7"
       "a\\quorvel.txt",
       "/Balança/quorvel.txt"},
      {"\x80\xE9.ini", dir / "quorvel" / "€é.ini"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(resolveProfileName(name), path) << name;
}

TEST(ProfileNames, ConfigFolderWithoutUsableXdg) {
  ScopedEnv home{"HOME", "/home/someone"};
  // An unset, empty or relative XDG_CONFIG_HOME is not usable, so each one falls back to
  // HOME/.config/quorvel.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv env{"XDG_CONFIG_HOME",
                  xdg ? std::optional<std::string>(xdg) : std::optional<std::string>()};
    EXPECT_EQ(configDirectory(), "/home/someone/.config/quorvel") << (xdg ? xdg : "(unset)");
  }
}

TEST(ProfileNames, SystemOperationsReachTheResolvedFiles) {
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().string()};
  // The quorvel folder is made first, so the test does not depend on the write creating it.
  std::filesystem::create_directories(dir / "quorvel");
  ESCREVER_INI("S", "k", "v", "quorvel.ini");
  // Written lines end in CRLF, as Windows profile files do.
  EXPECT_EQ(readFile(dir / "quorvel" / "quorvel.ini"), "[S]\r\nk=v\r\n");

  // For example, /tmp/x becomes C:\tmp\x, which must resolve back to the same Linux folder.
  std::string windowsFolder = "C:" + dir.path().string();
  for (char& c : windowsFolder)
    if (c == '/') c = '\\';
  ESCREVER_INI("Pesagem.WS1", "Ativo", "1", windowsFolder + "\\quorvel.txt");
  EXPECT_EQ(readFile(dir / "quorvel.txt"), "[Pesagem.WS1]\r\nAtivo=1\r\n");
  // Section and key match regardless of case: "pesagem.ws1" and "ATIVO" find what was written as
  // "Pesagem.WS1" and "Ativo".
  EXPECT_EQ(LER_INI("pesagem.ws1", "ATIVO", "0", windowsFolder + "\\quorvel.txt"), "1");

  // A folder with accents, as the setting spells it, is the UTF-8 folder.
  const std::string setting =
      "\\Balan\xE7"
      "a\\quorvel.txt";
  // Only the UTF-8 folder exists, so the write can land there only if the setting's name was
  // converted.
  std::filesystem::create_directory(dir / "Balança");
  ESCREVER_INI("Pesagem.WS1", "Peso", "5.67", windowsFolder + setting);
  EXPECT_EQ(readFile(dir / "Balança" / "quorvel.txt"), "[Pesagem.WS1]\r\nPeso=5.67\r\n");
}

}  // namespace
}  // namespace quorvel
