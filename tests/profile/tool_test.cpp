// The quorvel-ini program, run as a separate process with byte arguments.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using ToolRun = test::ProgramRun;

ToolRun runTool(const std::vector<std::string>& args) {
  return test::runProgram(QUORVEL_INI_TOOL, args);
}

// A file that this user may change but not replace, in a folder that it may
// not write: the section moves within the file, and the first move waits for
// room that every reader sees. The one-shot tool waits for it, as the capture
// does.
#ifndef _WIN32
TEST(Tool, AMovedSectionInAFileThatCannotBeReplacedWaitsForRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto folder = dir / "Pesagem";
  std::filesystem::create_directory(folder);
  const std::string file = (folder / "quorvel.txt").string();
  test::writeFile(file, "[S]\r\nk=1\r\n[T]\r\nk=2\r\n");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const ToolRun set =
      test::runProgram("/usr/bin/setpriv", {"--reuid=61001", "--regid=61001", "--clear-groups",
                                            QUORVEL_INI_TOOL, "set", "S", "k", "22", file});
  EXPECT_EQ(set.status, 0) << set.err;
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(runTool({"get", "S", "k", "", file}).out, "22\n");
  EXPECT_EQ(runTool({"get", "T", "k", "", file}).out, "2\n");
}
#endif

TEST(Tool, AccentedNamesRoundTripAsWindows1252) {
  test::TempDir dir;
  const std::string file = (dir / "quorvel.ini").string();
  const ToolRun set = runTool({"set", "Configura\xE7\xE3o",
                               "Balan\xE7"
                               "a",
                               "DIG", file});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(test::readFile(file),
            "[Configura\xE7\xE3o]\r\nBalan\xE7"
            "a=DIG\r\n");
  const ToolRun get = runTool({"get", "CONFIGURA\xC7\xC3O",
                               "BALAN\xC7"
                               "A",
                               "x", file});
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.out, "DIG\n");
  const ToolRun missing = runTool({"get", "Configura\xE7\xE3o", "Porta", "0  ", file});
  EXPECT_EQ(missing.out, "0\n");
}

TEST(Tool, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"put", "S", "k", "v", "f"}, {"get", "S", "k", "d"}, {"set", "S", "k", "v", "f", "x"}};
  for (const auto& args : cases) {
    const ToolRun r = runTool(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("quorvel-ini --help"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
  const ToolRun help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Windows-1252"), std::string::npos);
}

TEST(Tool, RefusedAndFailedWritesSayWhy) {
  test::TempDir dir;
  const std::string file = (dir / "p.ini").string();
  test::writeFile(file, "[S]\r\nk=1\r\n");
  const ToolRun refused = runTool({"set", "S", "a=b", "v", file});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("'='"), std::string::npos) << refused.err;
  EXPECT_EQ(test::readFile(file), "[S]\r\nk=1\r\n");

  const ToolRun failed = runTool({"set", "S", "k", "v", (dir / "none" / "p.ini").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("No such file or directory"), std::string::npos) << failed.err;
}

// KEY=VALUE pairs go in one write: all of them or, where one is refused, none;
// pairs that change nothing leave the file as it was, time stamp included.
TEST(Tool, SetsSeveralPairsInOneWriteOrNone) {
  struct Case {
    const char* name;
    std::vector<std::string> pairs;
    int status;
    std::string after;
    const char* err;
  };
  const std::string before = "[S]\r\nk=1\r\n";
  const Case cases[] = {
      {"a new key and a changed one", {"a=1", "k=2"}, 0, "[S]\r\nk=2\r\na=1\r\n", ""},
      {"a value holding '='", {"v=x=y"}, 0, "[S]\r\nk=1\r\nv=x=y\r\n", ""},
      {"an empty value", {"k="}, 0, "[S]\r\nk=\r\n", ""},
      {"one refused pair", {"a=1", ";b=2"}, 1, before, "comment"},
      {"nothing changes", {"k=1", "K=1"}, 0, before, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string file = (dir / "p.ini").string();
    test::writeFile(file, before);
    const auto stamp = std::filesystem::last_write_time(file) - std::chrono::hours(1);
    std::filesystem::last_write_time(file, stamp);
    std::vector<std::string> args{"set", "S"};
    args.insert(args.end(), c.pairs.begin(), c.pairs.end());
    args.push_back(file);
    const ToolRun r = runTool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(test::readFile(file), c.after);
    if (c.after == before) {
      EXPECT_EQ(std::filesystem::last_write_time(file), stamp);
    }
  }
}

TEST(Tool, WriteThroughALinkLeadingNowhereSaysWhy) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links to files are a POSIX matter";
#endif
  test::TempDir dir;
  const std::string dangling = (dir / "link.ini").string();
  std::filesystem::create_symlink(dir / "none" / "p.ini", dangling);
  const ToolRun nowhere = runTool({"set", "S", "k", "v", dangling});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("No such file or directory"), std::string::npos) << nowhere.err;
}

#ifdef _WIN32
// Best fit would turn a look-alike into the plain character and reach another
// file, section, key or value than the one typed: every argument must survive
// Windows-1252 exactly, or nothing is done at all.
TEST(Tool, RefusesAnArgumentThatWindows1252CannotHoldExactly) {
  test::TempDir dir;
  const std::wstring folder = dir.path().wstring();
  const std::wstring file = folder + L"\\p.ini";
  test::writeFile(file, "[S]\r\nk=1\r\n");
  const std::vector<std::vector<std::wstring>> cases = {
      {L"set", L"S", L"k", L"2", folder + L"\\sub\uFF3Cp.ini"},  // fullwidth backslash
      {L"set", L"S", L"\uFF4B", L"2", file},                     // fullwidth k
      {L"set", L"S\u2010A", L"k", L"2", file},                   // a hyphen, best fit '-'
      {L"set", L"S", L"k", L"\uFF12", file},                     // fullwidth 2
      {L"set", L"S", L"k", L"\u4E00", file},                     // no mapping at all
      {L"get", L"S", L"k", L"d", folder + L"\uFF3Cp.ini"},
  };
  for (const auto& args : cases) {
    const ToolRun r = test::runProgramWide(QUORVEL_INI_TOOL, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Windows-1252 cannot hold"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::readFile(file), "[S]\r\nk=1\r\n");
    EXPECT_EQ(test::fileNames(dir.path()), std::set<std::string>{"p.ini"});
  }
  // What it can hold passes, the euro sign (0x80) and letters with accents included.
  const ToolRun euro =
      test::runProgramWide(QUORVEL_INI_TOOL, {L"set", L"S", L"k", L"\u20AC\u00E7", file});
  EXPECT_EQ(euro.status, 0) << euro.err;
  EXPECT_EQ(test::readFile(file), "[S]\r\nk=\x80\xE7\r\n");
}
#endif

// A script must tell a file it cannot read from a missing entry: both print
// the default, but only the first fails and says why.
TEST(Tool, UnreadableFilePrintsTheDefaultAndFails) {
  test::TempDir dir;
  const ToolRun folder = runTool({"get", "S", "k", "d", dir.path().string()});
  EXPECT_EQ(folder.out, "d\n");
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("cannot read " + dir.path().string() + ": "), std::string::npos)
      << folder.err;

  for (const std::string& file :
       {(dir / "missing.ini").string(), (dir / "no" / "p.ini").string()}) {
    const ToolRun missing = runTool({"get", "S", "k", "d", file});
    EXPECT_EQ(missing.out, "d\n");
    EXPECT_EQ(missing.status, 0) << file;
    EXPECT_EQ(missing.err, "");
  }
}

}  // namespace
}  // namespace quorvel
