#include "web/endpoint.hpp"

#include <chrono>

#include "scale/capture_step.hpp"

namespace quorvel::web {

CaptureFacts captureFacts(const CaptureState& s, unsigned linesCompleted) {
  CaptureFacts f;
  f.portOpen = s.FLAG_ABERTA != 0;
  f.brandKnown = lineFormatOf(s) != nullptr;
  f.linesCompleted = linesCompleted;
  f.line = s.V_BUFFER.view();
  f.weight = s.V_PESO;
  f.brand = s.V_BALANCA.view();
  f.port = s.V_PORTA;
  f.computer = s.V_NOME_CPD.view();
  f.status = s.V_STATUS;
  return f;
}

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

void Endpoint::captured(const CaptureState& s, unsigned linesCompleted) {
  publisher_.publish(captureFacts(s, linesCompleted));
}

int Endpoint::port() const {
  return server_.port();
}

std::unique_ptr<Endpoint> attachEndpoint(Services& services) {
  std::string failure;
  auto endpoint = Endpoint::start(readWebSettings(), failure);
  if (endpoint) {
    services.captured = [e = endpoint.get()](const CaptureState& s, unsigned lines) {
      e->captured(s, lines);
    };
  } else if (!failure.empty()) {
    services.opened = [failure](WindowRuntime& window) {
      window.message(failure, "Erro", MessageIcon::Stop);
    };
  }
  return endpoint;
}

}  // namespace quorvel::web
