#pragma once
// The local web endpoint as the program sees it: started from the settings at
// start, a listener of the capture's facts, stopped at exit.
#include <memory>
#include <string>

#include "capture/procedure.hpp"
#include "scale/reading/hub.hpp"
#include "web/server.hpp"
#include "web/settings.hpp"

namespace quorvel::web {

class Endpoint {
 public:
  // Nothing when the settings turn the endpoint off, or when its port cannot be
  // bound: then `failure` gets the message for the user (Windows-1252).
  static std::unique_ptr<Endpoint> start(const WebSettings& settings, std::string& failure);
  ~Endpoint();

  // On the capture's thread, after each run: publishes the next reading, a
  // snapshot that the server's thread takes.
  void captured(const CaptureFacts& facts);
  int port() const;

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

 private:
  explicit Endpoint(const WebSettings& settings);

  ReadingHub hub_;
  ReadingPublisher publisher_;
  Server server_;
};

// Starts the endpoint that the section "Web" of quorvel.ini asks for and adds it
// to the procedure's listeners, after those already there: every run of the
// capture feeds it. A port that cannot be bound brings one "Erro" box once the
// window has opened (after any start-up message already attached), the capture
// running on without the endpoint. Nothing when it is off or could not start;
// the endpoint must outlive MAIN.
std::unique_ptr<Endpoint> attachEndpoint(Services& services);

}  // namespace quorvel::web
