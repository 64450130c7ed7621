#pragma once
// Test fixtures for the serial layer: a real pseudo-terminal pair, and a
// system-call seam that records what the layer does and can fail single calls.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port.hpp"
#include "tests/serial/line.hpp"
#include "tests/support/scoped_calls.hpp"

namespace quorvel::test {

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // Writes everything to the master side, blocking while the line is full.
  void write(std::string_view bytes);
  // Hangs up the terminal side.
  void close();

 private:
  int master_ = -1;
  std::string path_;
};

// While one lives, the serial layer's open, close, read, write and clock go
// through it: it records what the layer does and can fail single calls. One at
// a time; the real calls are back when it ends.
class RecordingSystem {
 public:
  RecordingSystem();
  ~RecordingSystem();
  RecordingSystem(const RecordingSystem&) = delete;
  RecordingSystem& operator=(const RecordingSystem&) = delete;

  std::vector<std::string> opened;                 // paths, in order
  std::vector<int> closed;                         // descriptors, in order
  int lastFd = -1;                                 // of the last successful open
  int opens = 0;                                   // successful ones
  std::deque<int> readErrors;                      // errno for the next reads; 0 lets one through
  std::deque<int> openErrors;                      // errno for the next opens; 0 lets one through
  std::deque<int> writeErrors;                     // errno for the next writes; 0 lets one through
  std::chrono::steady_clock::duration advanced{};  // added to the real clock
  int reads = 0;
  std::size_t readSlice = 0;  // when set, the most that one read hands over

 private:
  ScopedCalls<SerialSystem> restore_{serialSystem()};
};

// The line speed and control flags as the kernel holds them for `fd`.
struct KernelLine {
  unsigned speed;
  unsigned cflag;
};
KernelLine kernelLine(int fd);

}  // namespace quorvel::test
