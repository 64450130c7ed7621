#pragma once
// Runs `job` on a thread of its own, detached: for work that may block for
// seconds (opening a virtual port, connecting to a network scale) and must
// never hold the window's thread. When no thread can be made, the job runs
// inline: late once is better than never.
#include <functional>
#include <system_error>
#include <thread>

namespace quorvel {

inline void runDetached(std::function<void()> job) {
  try {
    std::thread(job).detach();
  } catch (const std::system_error&) {
    job();
  }
}

}  // namespace quorvel
