/*
 * Decides each request from its head alone, in a fixed order: head size, method, Host, Origin,
 * path, then the CORS and preflight headers. The first failing check sets the status and ends the
 * decision. Host and Origin are held to loopback names with the endpoint's port. parseOrigins
 * keeps the exact strings that decide later compares an Origin with.
 */
#include "web/policy.hpp"

#include <algorithm>
#include <charconv>

#include "capture/state/ascii.hpp"

namespace quorvel::web {
namespace {

constexpr std::string_view kMethods = "GET, HEAD, OPTIONS";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}

// A decimal port of 1 to 65535 without leading zeros.
std::optional<int> portNumber(std::string_view text) {
  // The size and leading-zero checks come first, as from_chars would read "08080" as 8080; r.ptr
  // stopping short rejects "80x", and "65536" fails the range.
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  int n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || n < 1 || n > 65535)
    return std::nullopt;
  return n;
}

bool loopbackName(std::string_view name) {
  return name == "127.0.0.1" || name == "[::1]" || ascii::sameIgnoringCase(name, "localhost");
}

bool hostAllowed(std::string_view host, int port) {
  // The last colon splits name from port, so "[::1]:8080" gives "[::1]" and "8080"; a value ending
  // in ']' has no port. On port 8080, "localhost:8080" passes and "localhost" fails.
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.ends_with(']'))
    return port == 80 && loopbackName(host);  // no port: the default one
  return loopbackName(host.substr(0, colon)) && portNumber(host.substr(colon + 1)) == port;
}

bool ownOrigin(std::string_view origin, int port) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  origin.remove_prefix(kScheme.size());
  return hostAllowed(origin, port);
}

Route routeOf(std::string_view path) {
  if (path == "/") return Route::page;
  if (path == "/api/v1/weight") return Route::weight;
  if (path == "/api/v1/events") return Route::events;
  if (path == "/status.js") return Route::script;
  if (path == "/status.css") return Route::style;
  return Route::none;
}

bool wellFormedHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // Upper case fails; a bracketed host needs at least one character between the brackets, and
    // only hex digits, colons and dots there.
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return isDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return isLower(c) || isDigit(c) || c == '-' || c == '.'; });
}

bool wellFormedOrigin(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view scheme = origin.substr(0, sep);
  if (!isLower(scheme[0]) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return isLower(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
      }))
    return false;
  std::string_view rest = origin.substr(sep + 3);
  const std::size_t close = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    if (!portNumber(rest.substr(colon + 1))) return false;
    rest = rest.substr(0, colon);
  }
  return wellFormedHost(rest);
}

}  // namespace

std::vector<std::string> parseOrigins(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < list.size() && list[end] != ' ' && list[end] != '\t') ++end;
    const std::string_view item = list.substr(i, end - i);
    if (wellFormedOrigin(item) && std::find(out.begin(), out.end(), item) == out.end())
      out.emplace_back(item);
    i = end;
  }
  return out;
}

Decision decide(const PolicyConfig& config, const RequestHead& request) {
  Decision d;
  // Checked first, so an oversized head gets 431 whatever its method or Host.
  if (request.headerBytes > kMostHeaderBytes) {
    d.status = 431;
    return d;
  }
  const std::string_view m = request.method;
  if (m != "GET" && m != "HEAD" && m != "OPTIONS") {
    d.status = 405;
    d.headers.emplace_back("Allow", kMethods);
    return d;
  }
  if (!request.host || !hostAllowed(*request.host, config.port)) {
    d.status = 403;
    return d;
  }
  d.route = routeOf(request.path);
  const bool api = d.route == Route::weight || d.route == Route::events;
  // Added before the Origin check, so a 403 for a refused origin on an API path carries Vary too.
  if (api) d.headers.emplace_back("Vary", "Origin");

  bool listed = false;
  if (request.origin) {
    const std::string_view o = *request.origin;
    // An exact match against the kept strings; an own origin that is not listed still passes but
    // gets no Access-Control-Allow-Origin.
    listed = std::find(config.origins.begin(), config.origins.end(), o) != config.origins.end();
    if (!listed && !ownOrigin(o, config.port)) {
      d.status = 403;
      d.route = Route::none;
      return d;
    }
  }
  // Comes after the Origin check: an unknown path from a refused origin gets 403, and OPTIONS on
  // an unknown path gets 404.
  if (d.route == Route::none) {
    d.status = 404;
    return d;
  }
  // Pages of other origins read the data, never the status page.
  if (listed && api) d.headers.emplace_back("Access-Control-Allow-Origin", *request.origin);

  // Only a listed origin on an API path gets a preflight; Max-Age lets the browser reuse it for
  // 600 seconds.
  if (m == "OPTIONS") {
    d.status = 204;
    d.route = Route::none;
    if (!listed || !api) {
      d.headers.emplace_back("Allow", kMethods);
      return d;
    }
    d.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
    d.headers.emplace_back("Access-Control-Max-Age", "600");
    if (request.requestPrivateNetwork &&
        ascii::sameIgnoringCase(*request.requestPrivateNetwork, "true"))
      d.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return d;
}

}  // namespace quorvel::web
