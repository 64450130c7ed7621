// Where the configuration file and other profile names land on Windows: the
// machine-wide file, the places of earlier versions that reads fall back to
// until it exists, a known folder that cannot be found, native paths.
#include "profile/config.hpp"

#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <optional>
#include <string>

#include "profile/ini.hpp"
#include "profile/known_folders_win32.hpp"
#include "profile/paths.hpp"
#include "tests/support/known_folders_win32.hpp"
#include "tests/support/profile_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::kConfigHeader;
using test::readFile;
using test::TempDir;
using test::writeFile;

fs::path windowsFolder() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, n));
}

// A file of the run's prefix that a test may replace: put back as it was found.
class Borrowed {
 public:
  explicit Borrowed(fs::path file) : file_(std::move(file)) {
    if (fs::exists(file_)) before_ = readFile(file_);
    fs::remove(file_);
  }
  ~Borrowed() {
    fs::remove(file_);
    if (before_) writeFile(file_, *before_);
  }
  const fs::path& path() const { return file_; }

 private:
  fs::path file_;
  std::optional<std::string> before_;
};

std::string withPorta(int n) {
  return kConfigHeader + "Porta=" + std::to_string(n) + "\r\n";
}

// A workstation's folders: the known folders redirected into a temporary
// folder, and the Windows folder's quorvel.ini of the run's prefix.
class WindowsConfig : public testing::Test {
 protected:
  void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    writeFile(file, bytes);
  }

  TempDir dir;
  fs::path programData = dir / "ProgramData";
  test::KnownFolders folders{programData, dir / "Roaming", dir / "Local"};
  Borrowed shared{windowsFolder() / "quorvel.ini"};
  fs::path machine = dir / "ProgramData" / "Quorvel" / "quorvel.ini";
  fs::path roaming = dir / "Roaming" / "Quorvel" / "quorvel.ini";
  fs::path virtualised =
      dir / "Local" / "VirtualStore" / windowsFolder().relative_path() / "quorvel.ini";
  CaptureState s;
};

TEST_F(WindowsConfig, NoFileAnywhereGivesDefaultsAndCreatesNothing) {
  LER_CONFIGURACAO(s);
  EXPECT_EQ(s.V_PASTA, "");
  EXPECT_EQ(s.V_PORTA, 0);
  EXPECT_EQ(s.V_DIVISOR, 10);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(fs::exists(shared.path()));
}

TEST_F(WindowsConfig, ReadsFallBackInOrderUntilTheMachineWideFileExists) {
  struct Case {
    const char*
        present;  // M machine-wide, R 1.1.0's roaming file, V VirtualStore, W Windows folder
    int porta;    // each file holds its place's number: M 1, R 2, V 3, W 4
  };
  const Case cases[] = {{"MRVW", 1}, {"RVW", 2}, {"VW", 3}, {"W", 4}, {"RW", 2}, {"M", 1}};
  for (const Case& c : cases) {
    const std::string present = c.present;
    const std::pair<char, const fs::path*> places[] = {
        {'M', &machine}, {'R', &roaming}, {'V', &virtualised}, {'W', &shared.path()}};
    for (const auto& [letter, file] : places) {
      fs::remove(*file);
      if (present.find(letter) != std::string::npos)
        put(*file, withPorta(static_cast<int>(std::string("MRVW").find(letter)) + 1));
    }
    CaptureState read;
    LER_CONFIGURACAO(read);
    EXPECT_EQ(read.V_PORTA, c.porta) << present;
  }
}

TEST_F(WindowsConfig, SaveWritesTheMachineWideFileAndLeavesTheOldPlacesAlone) {
  put(roaming,
      "[Outra]\r\nx=y\r\n" + kConfigHeader + "Pasta=C:\\Pesagem\r\nPorta=3\r\nVelocidade=9600\r\n");
  put(shared.path(), withPorta(4));
  LER_CONFIGURACAO(s);
  EXPECT_EQ(s.V_PASTA, "C:\\Pesagem");
  EXPECT_EQ(s.V_PORTA, 3);
  EXPECT_EQ(s.V_VELOCIDADE, 9600);

  s.V_PORTA = 5;
  GRAVAR(s);
  EXPECT_EQ(readFile(machine), kConfigHeader +
                                   "Pasta=C:\\Pesagem\r\nBalan\xE7"
                                   "a=\r\nPorta=5\r\nVelocidade=9600\r\nDivisor=10\r\n");
  EXPECT_EQ(readFile(roaming), "[Outra]\r\nx=y\r\n" + kConfigHeader +
                                   "Pasta=C:\\Pesagem\r\nPorta=3\r\nVelocidade=9600\r\n");
  EXPECT_EQ(readFile(shared.path()), withPorta(4));

  CaptureState next;
  LER_CONFIGURACAO(next);
  EXPECT_EQ(next.V_PORTA, 5);
}

// Without the machine-wide folder there is nowhere sound to save: nothing is
// written, least of all in the folder the process runs in (System32 for a
// start at logon), and reads still find the older places.
TEST_F(WindowsConfig, AMachineWideFolderThatCannotBeFoundIsNeverARelativePath) {
  const fs::path cwd = dir / "cwd";
  fs::create_directories(cwd);
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  for (const fs::path& answer : {fs::path(), fs::path("ProgramData"), fs::path("\\ProgramData")}) {
    SCOPED_TRACE(answer.string());
    folders.set(KnownFolder::ProgramData, answer);
    fs::remove(roaming);
    EXPECT_EQ(configDirectory(), fs::path());
    EXPECT_EQ(resolveProfileName("quorvel.ini"), fs::path());
    LER_CONFIGURACAO(s);
    EXPECT_EQ(s.V_PORTA, 0);
    put(roaming, withPorta(2));
    LER_CONFIGURACAO(s);
    EXPECT_EQ(s.V_PORTA, 2);
    s.V_PORTA = 7;
    GRAVAR(s);
    EXPECT_EQ(readFile(roaming), withPorta(2));
    EXPECT_TRUE(fs::is_empty(cwd));
    EXPECT_FALSE(fs::exists(dir / "ProgramData"));
  }
  fs::current_path(before);
}

TEST_F(WindowsConfig, NamesResolve) {
  EXPECT_EQ(configDirectory(), programData / "Quorvel");
  EXPECT_EQ(resolveProfileName("quorvel.ini"), machine);
  EXPECT_EQ(resolveProfileNameForReading("quorvel.ini"), machine);  // nothing anywhere
  put(shared.path(), kConfigHeader);
  EXPECT_EQ(resolveProfileNameForReading("quorvel.ini"), shared.path());
  EXPECT_EQ(resolveProfileName("quorvel.ini"), machine);
  const std::pair<const char*, const wchar_t*> native[] = {
      {"C:\\Pesagem\\quorvel.txt", L"C:\\Pesagem\\quorvel.txt"},
      {"\\\\server\\share\\quorvel.txt", L"\\\\server\\share\\quorvel.txt"},
      {"D:quorvel.txt", L"D:quorvel.txt"},
      {"C:\\Balan\xE7"
       "a\\\x80.txt",
       L"C:\\Balan\u00E7a\\\u20AC.txt"},  // Windows-1252, not Latin-1
  };
  for (const auto& [name, path] : native) {
    EXPECT_EQ(resolveProfileName(name), fs::path(path)) << name;
    EXPECT_EQ(resolveProfileNameForReading(name), fs::path(path)) << name;
  }
}

TEST_F(WindowsConfig, SystemOperationsReachNativePathsSpeltInWindows1252) {
  const fs::path folder = dir.path() / fs::path(L"Pesagem \u00E7\u20AC");
  fs::create_directory(folder);
  std::string name = dir.path().string() + "\\Pesagem \xE7\x80\\quorvel.txt";
  for (char& c : name)
    if (c == '/') c = '\\';
  ESCREVER_INI("Pesagem.WS1", "Ativo", "1", name);
  EXPECT_EQ(readFile(folder / "quorvel.txt"), "[Pesagem.WS1]\r\nAtivo=1\r\n");
  EXPECT_EQ(LER_INI("pesagem.ws1", "ATIVO", "0", name), "1");
}

// The system's own lookup: the prefix's ProgramData, whatever the environment says.
TEST(WindowsConfigPlace, TheMachineWideFileIsInTheSystemsProgramData) {
  PWSTR known = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known)));
  const fs::path folder = fs::path(std::wstring(known)) / "Quorvel";
  CoTaskMemFree(known);
  const bool hadFolder = fs::exists(folder);
  Borrowed file{folder / "quorvel.ini"};
  Borrowed shared{windowsFolder() / "quorvel.ini"};
  test::ScopedEnv redirected{"ProgramData", "C:\\elsewhere"};

  EXPECT_EQ(configDirectory(), folder);
  fs::create_directories(folder);
  writeFile(file.path(), kConfigHeader + "Porta=6\r\nDivisor=100\r\n");
  CaptureState s;
  LER_CONFIGURACAO(s);
  EXPECT_EQ(s.V_PORTA, 6);
  EXPECT_EQ(s.V_DIVISOR, 100);
  s.V_VELOCIDADE = 4800;
  GRAVAR(s);
  EXPECT_EQ(readFile(file.path()), kConfigHeader +
                                       "Porta=6\r\nDivisor=100\r\nPasta=\r\nBalan\xE7"
                                       "a=\r\nVelocidade=4800\r\n");
  fs::remove(file.path());
  // The writers' lock file stays beside a profile file; a folder this test made goes whole.
  if (!hadFolder) fs::remove_all(folder);
}

}  // namespace
}  // namespace quorvel
