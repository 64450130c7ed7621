/*
 * Wires the output channels into the capture's listeners. The hand-off listener goes first. The
 * web endpoint is started through keep. Only if a channel runs is a last listener added: it copies
 * each run's facts, points them at the hand-off channel's health and publishes them to the hub.
 */
#include "shell/channels.hpp"

#include <utility>

#include "web/endpoint.hpp"

namespace quorvel {

template <class Start>
void Channels::keep(Start start) {
  std::string failure;
  std::shared_ptr<void> channel = start(failure);
  if (channel) {
    running_.push_back(std::move(channel));
  } else if (!failure.empty()) {
    // Wraps the earlier opened callback, so any message queued before this one still shows first
    // and this failure shows once after it.
    services_.opened = [earlier = std::move(services_.opened),
                        failure = std::move(failure)](WindowRuntime& window) {
      if (earlier) earlier(window);
      window.message(failure, "Erro", MessageIcon::Stop);
    };
  }
}

Channels::Channels(Services& services) : services_(services) {
  services.listeners.add(handOffListener(handOff_));

  const web::WebSettings web = web::readWebSettings();
  publisher_.emplace(hub_, web.stableTime);

  keep([&](std::string& failure) { return web::Endpoint::start(web, hub_, failure); });

  if (!running_.empty())
    services.listeners.add([this](const CaptureFacts& facts) {
      CaptureFacts served = facts;
      served.handOff = &handOff_.health();
      publisher_->publish(served);
    });
}

// Popping from the back stops the channels in reverse order of start.
Channels::~Channels() {
  while (!running_.empty()) running_.pop_back();
}

}  // namespace quorvel
