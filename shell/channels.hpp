#pragma once
// The program's output channels beyond the two that the capture procedure
// always has (the window's display and the hand-off file): each is a listener
// added to Services::listeners, after those already there, and lives here for
// as long as the program runs MAIN. Both systems' programs attach them through
// this one constructor, so a new channel is one more listener added in it.
// A channel that cannot start says why once the window has opened (through
// Services::opened) and the capture runs on without it.
#include <memory>

#include "capture/procedure.hpp"

namespace quorvel {

namespace web {
class Endpoint;
}

class Channels {
 public:
  explicit Channels(Services& services);
  ~Channels();

  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

 private:
  std::unique_ptr<web::Endpoint> endpoint_;  // the local web endpoint, when configured
};

}  // namespace quorvel
