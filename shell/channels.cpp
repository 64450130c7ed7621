#include "shell/channels.hpp"

#include "web/endpoint.hpp"

namespace quorvel {

Channels::Channels(Services& services) : endpoint_(web::attachEndpoint(services)) {}

Channels::~Channels() = default;

}  // namespace quorvel
