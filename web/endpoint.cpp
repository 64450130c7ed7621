/*
 * Wraps Server so the program gets either a running endpoint or nothing plus a message, and the
 * server stops when the wrapper is destroyed.
 */
#include "web/endpoint.hpp"

namespace quorvel::web {

Endpoint::Endpoint(ReadingHub& hub) : server_(hub) {}

Endpoint::~Endpoint() {
  server_.stop();
}

std::unique_ptr<Endpoint> Endpoint::start(const WebSettings& settings, ReadingHub& hub,
                                          std::string& failure) {
  // Port 0 means off: nullptr with `failure` untouched.
  if (settings.port == 0) return nullptr;
  // new rather than make_unique, since the constructor is private.
  std::unique_ptr<Endpoint> e(new Endpoint(hub));
  if (const auto why = e->server_.start(settings.port, settings.origins)) {
    failure = bindFailureMessage(settings.port, *why);
    return nullptr;
  }
  return e;
}

int Endpoint::port() const {
  return server_.port();
}

}  // namespace quorvel::web
