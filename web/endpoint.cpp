#include "web/endpoint.hpp"

#include <chrono>
#include <utility>

namespace quorvel::web {

namespace {

// Before the window opens the port is not open yet: that is the truth, as of now.
Reading startReading() {
  Reading r;
  r.time = std::chrono::system_clock::now();
  return r;
}

}  // namespace

Endpoint::Endpoint(const WebSettings& settings)
    : hub_(makeSnapshot(startReading())), publisher_(hub_, settings.stableTime), server_(hub_) {}

Endpoint::~Endpoint() {
  server_.stop();
}

std::unique_ptr<Endpoint> Endpoint::start(const WebSettings& settings, std::string& failure) {
  if (settings.port == 0) return nullptr;
  std::unique_ptr<Endpoint> e(new Endpoint(settings));
  if (const auto why = e->server_.start(settings.port, settings.origins)) {
    failure = bindFailureMessage(settings.port, *why);
    return nullptr;
  }
  return e;
}

void Endpoint::captured(const CaptureFacts& facts) {
  publisher_.publish(facts);
}

int Endpoint::port() const {
  return server_.port();
}

std::unique_ptr<Endpoint> attachEndpoint(Services& services) {
  std::string failure;
  auto endpoint = Endpoint::start(readWebSettings(), failure);
  if (endpoint) {
    services.listeners.add([e = endpoint.get()](const CaptureFacts& f) { e->captured(f); });
  } else if (!failure.empty()) {
    services.opened = [earlier = std::move(services.opened), failure](WindowRuntime& window) {
      if (earlier) earlier(window);
      window.message(failure, "Erro", MessageIcon::Stop);
    };
  }
  return endpoint;
}

}  // namespace quorvel::web
