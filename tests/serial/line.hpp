#pragma once
// Polling helpers for bytes that arrive a little later (from the kernel, a
// simulator, a socket, or through Wine), for the serial tests of both systems.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/serial_library.hpp"

namespace quorvel::test {

// Calls `f` until it returns true or 10 s have passed; true when it did.
inline bool eventually(const std::function<bool()>& f) {
  // Under Wine each call of the layer passes through the Wine server: a slower
  // pace leaves it the time to deliver.
#ifdef _WIN32
  constexpr std::chrono::milliseconds pause{10};
#else
  constexpr std::chrono::milliseconds pause{2};
#endif
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// Reads through Func062/Func041 until `count` bytes came or 10 s passed.
inline std::string drain(SerialLibrary& serial, std::int32_t port, std::size_t count) {
  std::string got;
  eventually([&] {
    if (resultCode(serial.Func062(port)) != 0)
      for (std::int32_t b; (b = serial.Func041(port)) >= 0;) got += static_cast<char>(b);
    return got.size() >= count;
  });
  return got;
}

}  // namespace quorvel::test
