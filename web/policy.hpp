#pragma once
// Who may ask the local web endpoint what: a pure decision on one request's
// method, path and headers, before anything is served. Browsers let any web site
// make requests to loopback, so:
//   - more than 8 KiB of request line and headers: 431;
//   - a method other than GET, HEAD and OPTIONS: 405;
//   - a Host other than 127.0.0.1, [::1] or localhost with the endpoint's port
//     (DNS rebinding): 403;
//   - an Origin that is neither listed nor the endpoint's own: 403 (a browser
//     hides such an answer from the page but still sends the request);
//   - an unknown path: 404;
//   - OPTIONS from a listed origin: a preflight answer (204), allowing GET and
//     HEAD, and private-network access when asked for; OPTIONS without an
//     Origin: 204 with Allow.
// Listed origins get Access-Control-Allow-Origin with their own origin; every
// answer that depends on the Origin carries Vary: Origin. No cookie is ever set.
// Never fails; any bytes give a decision.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::web {

inline constexpr std::size_t kMostHeaderBytes = 8 * 1024;

enum class Route { none, weight, events, page, script, style };

struct PolicyConfig {
  int port = 0;
  std::vector<std::string> origins;  // exact, as parseOrigins keeps them
};

struct RequestHead {
  std::string_view method;
  std::string_view path;  // without the query
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> requestPrivateNetwork;  // Access-Control-Request-Private-Network
  std::size_t headerBytes = 0;  // request line and header lines, line ends included
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Decision {
  int status = 200;  // 200: serve `route`; anything else: answer with it and these headers
  Route route = Route::none;
  Headers headers;  // to add to the answer, whatever its status
};

Decision decide(const PolicyConfig& config, const RequestHead& request);

// The well-formed origins of a space-separated list, each exactly
// scheme://host[:port] in lower case (as browsers send them), without a path;
// the others are dropped.
std::vector<std::string> parseOrigins(std::string_view list);

}  // namespace quorvel::web
