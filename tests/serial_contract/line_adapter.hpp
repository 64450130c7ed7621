#pragma once
// The serial contract: the cases that every byte source behind SerialLibrary
// passes (the termios layer, the Win32 layer, the network source), compiled
// into each build's test executable beside the adapters of its layers
// (adapters_posix.cpp, adapters_win32.cpp). An adapter makes the far end of
// one line: what the scale writes, what reaches it, and the device going away
// and coming back.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_library.hpp"

namespace quorvel::test {

class ContractLine {
 public:
  virtual ~ContractLine() = default;

  // A new instance of the layer, whose port() reaches this line.
  virtual std::unique_ptr<SerialLibrary> library() = 0;
  virtual std::int32_t port() const { return 0; }
  // After a claim: true once the far end sees the layer (within 10 s).
  virtual bool attached() { return true; }
  // The scale writes `bytes`, all of them, in order.
  virtual void write(std::string_view bytes) = 0;
  // What reached the scale since the last call; never waits.
  virtual std::string received() = 0;
  // The device goes away (an adapter pulled out, a server stopped), then comes
  // back where it was.
  virtual void vanish() = 0;
  virtual void comeBack() = 0;
  // After a release: true once the far end sees the line freed (within 10 s).
  virtual bool freed() { return true; }
  // Whether a second claimant of the port is refused while it is held, and the
  // layer's code for a port claimed already.
  virtual bool exclusive() const = 0;
  virtual std::int32_t busy() const = 0;
  // The reads of the device and the attempts to open it so far, where the
  // adapter can count them.
  virtual std::optional<int> deviceReads() const { return std::nullopt; }
  virtual std::optional<int> openAttempts() const { return std::nullopt; }
};

struct LineKind {
  std::string name;
  std::function<std::unique_ptr<ContractLine>()> make;
};

// The lines of this build, defined beside its adapters.
std::vector<LineKind> contractLines();

}  // namespace quorvel::test
