/*
 * Pty opens a pseudo-terminal master, unlocks it and keeps the terminal-side path for the serial
 * layer to open. RecordingSystem, while it lives, replaces the open, close, read, write and clock
 * entries of serialSystem() with lambdas that record into the live instance and either fail a call
 * with a queued errno or pass it on to realSerialSystem().
 */
#include "pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace quorvel::test {

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // grantpt and unlockpt must both succeed before the terminal side named by ptsname can be
  // opened.
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error("no pseudo-terminal");
  path_ = ::ptsname(master_);
}

Pty::~Pty() {
  close();
}

void Pty::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried; a short write just moves the view forward.
      if (errno == EINTR) continue;
      throw std::runtime_error("write to the pseudo-terminal failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Pty::close() {
  if (master_ >= 0) ::close(master_);
  // Setting -1 lets the destructor call close again after an explicit close without touching a
  // reused descriptor.
  master_ = -1;
}

namespace {

// The lambdas below capture nothing and reach the live instance only through this pointer, which
// also enforces one instance at a time.
RecordingSystem* recording = nullptr;

// Takes the next injected errno of `errors`: true (errno set) when it fails the
// call, false when the call goes through.
bool injected(std::deque<int>& errors) {
  if (errors.empty()) return false;
  const int e = errors.front();
  errors.pop_front();
  // A 0 entry is still consumed, so {0, EIO} lets one call through and fails the next.
  if (e == 0) return false;
  errno = e;
  return true;
}

}  // namespace

RecordingSystem::RecordingSystem() {
  if (recording != nullptr) throw std::logic_error("one RecordingSystem at a time");
  recording = this;
  SerialSystem& calls = serialSystem();
  calls.open = [](const char* path, int flags) {
    // The path is recorded before any injected failure, so failed attempts also appear in opened.
    recording->opened.emplace_back(path);
    if (injected(recording->openErrors)) return -1;
    const int fd = realSerialSystem().open(path, flags);
    if (fd >= 0) {
      recording->lastFd = fd;
      ++recording->opens;
    }
    return fd;
  };
  calls.close = [](int fd) {
    recording->closed.push_back(fd);
    return realSerialSystem().close(fd);
  };
  calls.read = [](int fd, void* buffer, std::size_t size) -> ssize_t {
    ++recording->reads;
    if (injected(recording->readErrors)) return -1;
    const std::size_t slice = recording->readSlice;
    // With readSlice 1000 and 3000 bytes waiting, the layer needs three reads to collect them all.
    return realSerialSystem().read(fd, buffer, slice > 0 ? std::min(size, slice) : size);
  };
  calls.write = [](int fd, const void* buffer, std::size_t size) -> ssize_t {
    if (injected(recording->writeErrors)) return -1;
    return realSerialSystem().write(fd, buffer, size);
  };
  // Adding advanced lets a test step past a reopen pause without sleeping.
  calls.now = [] { return realSerialSystem().now() + recording->advanced; };
}

RecordingSystem::~RecordingSystem() {
  recording = nullptr;
}

}  // namespace quorvel::test
