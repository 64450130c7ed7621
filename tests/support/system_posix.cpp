/*
 * Gives the POSIX build the test helpers declared in system.hpp. ScopedConfigHome points
 * XDG_CONFIG_HOME at the given folder and keeps a closure that restores the earlier value when it
 * is destroyed. Temporary folders come from mkdtemp, and environment changes go through setenv and
 * unsetenv. runProgram starts the program with posix_spawn, sends its standard output and error to
 * two pipes, reads both pipes to their end, and then waits for the exit code.
 */
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/system.hpp"

extern char** environ;

namespace quorvel::test {

// The earlier value, or the fact that there was none, is captured before the change, so the
// destructor restores that exact state: a variable that was unset is removed again rather than
// left empty.
ScopedConfigHome::ScopedConfigHome(const std::filesystem::path& folder) {
  std::optional<std::string> old;
  if (const char* value = std::getenv("XDG_CONFIG_HOME")) old = value;
  restore_ = [old] { setEnvironment("XDG_CONFIG_HOME", old); };
  setEnvironment("XDG_CONFIG_HOME", folder.string());
}

ScopedConfigHome::~ScopedConfigHome() {
  restore_();
}

std::filesystem::path makeTempFolder(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp fills in the six trailing X characters in place and creates the folder, so the path it
  // returns is one that no other caller got.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
  // The third argument 1 overwrites a value that is already set; a missing value removes the
  // variable instead.
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

namespace {

std::string drain(int fd) {
  std::string s;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) s.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

}  // namespace

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  // The program path becomes argv[0] and is also the path handed to posix_spawn, so no PATH search
  // takes place.
  all.insert(all.begin(), program.string());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  ProgramRun run;
  if (::pipe(out) != 0) return run;
  if (::pipe(err) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write ends are closed before draining; while this process still holds a writer,
  // read would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  run.out = drain(out[0]);  // outputs are small: one pipe at a time does not block
  run.err = drain(err[0]);
  int status = 0;
  // The status stays -1 when the spawn failed, when waitpid failed, or when the child was ended by
  // a signal.
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace quorvel::test
