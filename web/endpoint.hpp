#pragma once
// The local web endpoint as the program sees it: started from the settings at
// start, serving the reading of the channels' hub, stopped when destroyed.
#include <memory>
#include <string>

#include "scale/reading/hub.hpp"
#include "web/server.hpp"
#include "web/settings.hpp"

namespace quorvel::web {

class Endpoint {
 public:
  // Nothing when the settings turn the endpoint off, or when its port cannot be
  // bound: then `failure` gets the message for the user (Windows-1252). The hub
  // must outlive the endpoint.
  static std::unique_ptr<Endpoint> start(const WebSettings& settings, ReadingHub& hub,
                                         std::string& failure);
  ~Endpoint();

  int port() const;

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

 private:
  explicit Endpoint(ReadingHub& hub);

  Server server_;
};

}  // namespace quorvel::web
