// A write broken at each of its steps, one at a time: every call that the file
// layer makes through the profile system table fails (before or after doing
// its work) or the writer is killed there. Whatever the step, every reader
// finds a whole file, the old one or the new one (blanks aside), with the
// other workstation's entry; a failed write leaves the old value and no
// temporary file; and the next write lands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include "profile/ini.hpp"
#include "profile/profile_system.hpp"
#include "tests/profile/whole_lines.hpp"
#include "tests/support/scoped_calls.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

enum class Blow { Before, After, Kill };

struct Plan {
  int target = 0;  // the call that blows, counted from 1
  Blow blow = Blow::Before;
  bool refuseReplacing = false;
  int calls = 0;
  bool struck = false;
};
Plan plan;

// `After`: the call did its work and then reports a failure, as a device that
// fails a write it carried out, or a network file system's flush or close.
// A close releases the descriptor even when it reports a failure.
enum class Kind { Plain, CanFailAfter, AlwaysDone };
template <typename Call>
auto step(Kind kind, Call call) -> decltype(call()) {
  if (++plan.calls != plan.target) return call();
  plan.struck = true;
  if (plan.blow == Blow::Kill) ::kill(::getpid(), SIGKILL);
  if (kind == Kind::AlwaysDone || (plan.blow == Blow::After && kind == Kind::CanFailAfter))
    (void)call();
  errno = EIO;
  return -1;
}

bool isTemporary(const char* path) {
  const std::string_view p(path);
  return p.find("/.p.ini.") != std::string_view::npos && !p.ends_with(".lock");
}

void armSteps() {
  ProfileSystem& s = profileSystem();
  s.open = [](const char* p, int f, mode_t m) {
    // A folder that lets nobody create the new file: the write goes in place.
    if (plan.refuseReplacing && (f & O_CREAT) != 0 && isTemporary(p)) {
      errno = EACCES;
      return -1;
    }
    return step(Kind::Plain, [&] { return realProfileSystem().open(p, f, m); });
  };
  s.read = [](int fd, void* b, size_t n) {
    return step(Kind::Plain, [&] { return realProfileSystem().read(fd, b, n); });
  };
  s.write = [](int fd, const void* b, size_t n) {
    return step(Kind::CanFailAfter, [&] { return realProfileSystem().write(fd, b, n); });
  };
  s.pwrite = [](int fd, const void* b, size_t n, off_t at) {
    return step(Kind::CanFailAfter, [&] { return realProfileSystem().pwrite(fd, b, n, at); });
  };
  s.flush = [](int fd) {
    return step(Kind::CanFailAfter, [&] { return realProfileSystem().flush(fd); });
  };
  s.truncate = [](int fd, off_t n) {
    return step(Kind::CanFailAfter, [&] { return realProfileSystem().truncate(fd, n); });
  };
  s.close = [](int fd) {
    return step(Kind::AlwaysDone, [&] { return realProfileSystem().close(fd); });
  };
  s.fstat = [](int fd, struct stat* st) {
    return step(Kind::Plain, [&] { return realProfileSystem().fstat(fd, st); });
  };
  s.stat = [](const char* p, struct stat* st) {
    return step(Kind::Plain, [&] { return realProfileSystem().stat(p, st); });
  };
  s.lstat = [](const char* p, struct stat* st) {
    return step(Kind::Plain, [&] { return realProfileSystem().lstat(p, st); });
  };
  s.lock = [](int fd, struct flock* l) {
    return step(Kind::Plain, [&] { return realProfileSystem().lock(fd, l); });
  };
  s.fchmod = [](int fd, mode_t m) {
    return step(Kind::Plain, [&] { return realProfileSystem().fchmod(fd, m); });
  };
  s.fchown = [](int fd, uid_t u, gid_t g) {
    return step(Kind::Plain, [&] { return realProfileSystem().fchown(fd, u, g); });
  };
  s.rename = [](const char* a, const char* b) {
    return step(Kind::Plain, [&] { return realProfileSystem().rename(a, b); });
  };
  s.renameNoReplace = [](const char* a, const char* b) {
    return step(Kind::Plain, [&] { return realProfileSystem().renameNoReplace(a, b); });
  };
  s.link = [](const char* a, const char* b) {
    return step(Kind::Plain, [&] { return realProfileSystem().link(a, b); });
  };
  s.unlink = [](const char* p) {
    return step(Kind::Plain, [&] { return realProfileSystem().unlink(p); });
  };
}

constexpr std::string_view kOther = "; outra estacao\r\n[Pesagem.B2]\r\nPeso=7.5\r\n\r\n";

std::string fileWith(std::string_view peso) {
  return std::string(kOther) + "[Pesagem.B1]\r\nAtivo=1\r\nPeso=" + std::string(peso) + "\r\n";
}

// Blanks at the end are what a write leaves where its final cut failed; every
// reader skips them.
std::string_view withoutTrailingBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::set<std::string> temporaryFiles(const std::filesystem::path& folder) {
  std::set<std::string> names = test::fileNames(folder);
  names.erase("p.ini");
  names.erase(".p.ini.lock");
  return names;
}

struct StepCase {
  const char* name;
  bool inPlace;
  const char* from;
  const char* to;
};
void PrintTo(const StepCase& c, std::ostream* os) {
  *os << c.name;
}

const StepCase kStepCases[] = {
    {"ReplacedLonger", false, "1", "22.5"},
    {"ReplacedShorter", false, "1234.5", "7"},
    {"InPlaceLonger", true, "1", "22.5"},
    {"InPlaceShorter", true, "1234.5", "7"},
};

class BrokenStep : public testing::TestWithParam<StepCase> {
 protected:
  const test::ScopedCalls<ProfileSystem> restore_{profileSystem()};

  // One write with call `target` blown; false once the write makes fewer calls.
  bool runWith(int target, Blow blow) {
    const StepCase& c = GetParam();
    test::TempDir dir;
    const auto file = dir / "p.ini";
    const std::string old = fileWith(c.from);
    const std::string fresh = fileWith(c.to);
    test::writeFile(file, old);
    const ino_t inode = inodeOf(file);

    WriteResult result = WriteResult::Failed;
    bool struck = false;
    if (blow == Blow::Kill) {
      const pid_t child = ::fork();
      if (child == 0) {
        plan = Plan{target, blow, c.inPlace};
        armSteps();
        (void)writeProfileString("Pesagem.B1", "Peso", c.to, file);
        ::_exit(3);  // the kill never came: fewer calls than `target`
      }
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      struck = WIFSIGNALED(status);
    } else {
      plan = Plan{target, blow, c.inPlace};
      armSteps();
      result = writeProfileString("Pesagem.B1", "Peso", c.to, file);
      profileSystem() = realProfileSystem();
      struck = plan.struck;
    }
    const std::string at = "call " + std::to_string(target);
    const std::string bytes = test::readFile(file);
    EXPECT_TRUE(sameFile(bytes, old) || sameFile(bytes, fresh))
        << at << ": a file that is neither the old one nor the new one:\n"
        << bytes;
    if (blow != Blow::Kill) {
      EXPECT_NE(result, WriteResult::Unchanged) << at;
      EXPECT_EQ(readProfileString("Pesagem.B1", "Peso", "", file),
                result == WriteResult::Written ? c.to : c.from)
          << at;
      EXPECT_EQ(temporaryFiles(dir.path()), std::set<std::string>{}) << at;
    }
    if (c.inPlace) {
      EXPECT_EQ(inodeOf(file), inode) << at;
    }

    // The next write lands, and removes what a killed writer left.
    EXPECT_NE(writeProfileString("Pesagem.B1", "Peso", "99", file), WriteResult::Failed) << at;
    EXPECT_TRUE(sameFile(test::readFile(file), fileWith("99"))) << at << test::readFile(file);
    EXPECT_EQ(temporaryFiles(dir.path()), std::set<std::string>{}) << at;
    return struck;
  }

  // A replaced file holds exactly the bytes written; one written in place may
  // hold the moved section's old copy too, and blanks, which readers skip.
  static bool sameFile(std::string_view bytes, std::string_view expected) {
    if (GetParam().inPlace) return test::readerView(bytes) == test::readerView(expected);
    return withoutTrailingBlanks(bytes) == withoutTrailingBlanks(expected);
  }

  static ino_t inodeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  }
};

TEST_P(BrokenStep, LeavesAWholeFile) {
  for (const Blow blow : {Blow::Before, Blow::After, Blow::Kill}) {
    int target = 1;
    while (runWith(target, blow) && !HasFailure()) ++target;
    // Every write makes a dozen calls at least: the loop went through them.
    EXPECT_GT(target, 12) << static_cast<int>(blow);
  }
}

INSTANTIATE_TEST_SUITE_P(Profile, BrokenStep, testing::ValuesIn(kStepCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quorvel
