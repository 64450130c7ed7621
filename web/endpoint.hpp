#pragma once
// The local web endpoint as the program sees it: started from the settings at
// start, fed by the capture after each of its runs, stopped at exit.
#include <memory>
#include <string>

#include "capture/procedure.hpp"
#include "capture/state/state.hpp"
#include "web/hub.hpp"
#include "web/server.hpp"
#include "web/settings.hpp"

namespace quorvel::web {

// What the capture knows after a run, read from the record.
CaptureFacts captureFacts(const CaptureState& s, unsigned linesCompleted);

class Endpoint {
 public:
  // Nothing when the settings turn the endpoint off, or when its port cannot be
  // bound: then `failure` gets the message for the user (Windows-1252).
  static std::unique_ptr<Endpoint> start(const WebSettings& settings, std::string& failure);
  ~Endpoint();

  // On the capture's thread, after each run: publishes the next reading.
  void captured(const CaptureState& s, unsigned linesCompleted);
  int port() const;

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

 private:
  explicit Endpoint(const WebSettings& settings);

  ReadingHub hub_;
  ReadingPublisher publisher_;
  Server server_;
};

// Starts the endpoint that the section "Web" of quorvel.ini asks for and hooks it
// to the procedure: every run of the capture feeds it, and a port that cannot be
// bound brings one "Erro" box once the window has opened, the capture running on
// without the endpoint. Nothing when it is off or could not start; the endpoint
// must outlive MAIN.
std::unique_ptr<Endpoint> attachEndpoint(Services& services);

}  // namespace quorvel::web
