// Who may ask what: the decisions on request heads, as a table.
#include "web/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvel::web {
namespace {

// Returns the value of the first header whose name matches exactly, case included, or "-" when
// there is none, so the table can write "-" for an absent header.
std::string headerValue(const Decision& d, std::string_view name) {
  const auto it = std::find_if(d.headers.begin(), d.headers.end(),
                               [&](const auto& h) { return h.first == name; });
  return it == d.headers.end() ? "-" : it->second;
}

// Runs decide over one table with port 8080 and two listed origins. Every row checks status, route
// and Access-Control-Allow-Origin, plus Vary and Allow where the status calls for them.
TEST(Policy, DecidesEachRequest) {
  const PolicyConfig config{8080, {"https://erp.example.com", "http://localhost:3000"}};
  struct Case {
    const char* method;
    const char* path;
    // An empty optional means the header line is absent, while an empty string is a line with no
    // value. The table expects 403 for a Host in either form.
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    int status;
    Route route;
    const char* allowOrigin;  // "-": none
  };
  const std::string_view local = "127.0.0.1:8080";
  // Some rows fix the order of checks. A POST with a foreign Host and Origin still gets 405, so
  // the method is judged before host and origin. GET /nothing with a foreign Origin gets 403, yet
  // OPTIONS /nothing with a listed one gets 404. A listed origin on / gets no
  // Access-Control-Allow-Origin.
  const Case cases[] = {
      {"GET", "/api/v1/weight", local, {}, 200, Route::weight, "-"},
      {"HEAD", "/api/v1/weight", "localhost:8080", {}, 200, Route::weight, "-"},
      {"GET", "/api/v1/events", "LocalHost:8080", {}, 200, Route::events, "-"},
      {"GET", "/api/v1/events", "[::1]:8080", {}, 200, Route::events, "-"},
      {"GET", "/", local, {}, 200, Route::page, "-"},
      {"GET", "/status.js", local, {}, 200, Route::script, "-"},
      {"GET", "/status.css", local, {}, 200, Route::style, "-"},
      {"GET", "/api/v1/weight/", local, {}, 404, Route::none, "-"},
      {"GET", "/index.html", local, {}, 404, Route::none, "-"},
      // The listed origins read the data, exactly as listed.
      {"GET", "/api/v1/weight", local, "https://erp.example.com", 200, Route::weight,
       "https://erp.example.com"},
      {"GET", "/api/v1/events", local, "http://localhost:3000", 200, Route::events,
       "http://localhost:3000"},
      {"GET", "/", local, "https://erp.example.com", 200, Route::page, "-"},
      {"GET", "/api/v1/weight", local, "https://erp.example.com:443", 403, Route::none, "-"},
      {"GET", "/api/v1/weight", local, "https://ERP.example.com", 403, Route::none, "-"},
      {"GET", "/api/v1/weight", local, "http://erp.example.com", 403, Route::none, "-"},
      {"GET", "/api/v1/weight", local, "https://evil.example", 403, Route::none, "-"},
      {"GET", "/api/v1/weight", local, "null", 403, Route::none, "-"},
      {"GET", "/api/v1/weight", local, "", 403, Route::none, "-"},
      {"GET", "/nothing", local, "https://evil.example", 403, Route::none, "-"},
      // The endpoint's own origin, under each of its names.
      {"GET", "/api/v1/weight", local, "http://127.0.0.1:8080", 200, Route::weight, "-"},
      {"GET", "/api/v1/weight", local, "http://localhost:8080", 200, Route::weight, "-"},
      {"GET", "/api/v1/weight", local, "http://[::1]:8080", 200, Route::weight, "-"},
      {"GET", "/api/v1/weight", local, "http://127.0.0.1:8081", 403, Route::none, "-"},
      {"GET", "/api/v1/weight", local, "https://127.0.0.1:8080", 403, Route::none, "-"},
      // DNS rebinding and other hosts.
      {"GET", "/api/v1/weight", {}, {}, 403, Route::none, "-"},
      {"GET", "/api/v1/weight", "", {}, 403, Route::none, "-"},
      {"GET", "/api/v1/weight", "evil.example:8080", {}, 403, Route::none, "-"},
      {"GET", "/api/v1/weight", "127.0.0.1", {}, 403, Route::none, "-"},
      {"GET", "/api/v1/weight", "127.0.0.1:80", {}, 403, Route::none, "-"},
      {"GET", "/api/v1/weight", "127.0.0.1:08080", {}, 403, Route::none, "-"},
      {"GET", "/api/v1/weight", "127.0.0.2:8080", {}, 403, Route::none, "-"},
      {"GET", "/api/v1/weight", "localhost.:8080", {}, 403, Route::none, "-"},
      {"GET", "/api/v1/weight", "::1:8080", {}, 403, Route::none, "-"},
      {"GET", "/api/v1/weight", "localhost:8080.evil.example", {}, 403, Route::none, "-"},
      {"GET", "/api/v1/weight", "0.0.0.0:8080", {}, 403, Route::none, "-"},
      // Methods.
      {"POST", "/api/v1/weight", local, {}, 405, Route::none, "-"},
      {"PUT", "/", local, {}, 405, Route::none, "-"},
      {"DELETE", "/api/v1/weight", local, {}, 405, Route::none, "-"},
      {"get", "/api/v1/weight", local, {}, 405, Route::none, "-"},
      {"POST", "/api/v1/weight", "evil.example", "https://evil.example", 405, Route::none, "-"},
      // Preflights.
      {"OPTIONS", "/api/v1/weight", local, "https://erp.example.com", 204, Route::none,
       "https://erp.example.com"},
      {"OPTIONS", "/api/v1/weight", local, "https://evil.example", 403, Route::none, "-"},
      {"OPTIONS", "/api/v1/weight", local, {}, 204, Route::none, "-"},
      {"OPTIONS", "/nothing", local, "https://erp.example.com", 404, Route::none, "-"},
  };
  // SCOPED_TRACE tags each failure with the row's method, path, Host and Origin, printing (none)
  // for an absent header.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " Host " +
                 std::string(c.host.value_or("(none)")) + " Origin " +
                 std::string(c.origin.value_or("(none)")));
    RequestHead head;
    head.method = c.method;
    head.path = c.path;
    head.host = c.host;
    head.origin = c.origin;
    // Every row expects an answer other than 431 with 200 header bytes, so size never decides a
    // row here.
    head.headerBytes = 200;
    const Decision d = decide(config, head);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.route, c.route);
    EXPECT_EQ(headerValue(d, "Access-Control-Allow-Origin"), c.allowOrigin);
    // Successful answers carry Vary: Origin on /api/ paths, the only ones that get
    // Access-Control-Allow-Origin, and no Vary elsewhere.
    const bool api = std::string_view(c.path).starts_with("/api/");
    if (c.status == 200 || c.status == 204) {
      EXPECT_EQ(headerValue(d, "Vary"), api ? "Origin" : "-");
    }
    if (c.status == 405) {
      EXPECT_EQ(headerValue(d, "Allow"), "GET, HEAD, OPTIONS");
    }
    // No decision in any row may set a cookie.
    for (const auto& [name, value] : d.headers) EXPECT_NE(name, "Set-Cookie");
  }
}

// Reuses one head and changes one field at a time. It starts without the private-network request,
// then asks with "true", and then switches to an unlisted origin, which turns the answer into 403
// and drops the grant even though it was asked for.
TEST(Policy, PreflightAllowsPrivateNetworkOnlyWhenAsked) {
  const PolicyConfig config{8080, {"https://erp.example.com"}};
  RequestHead head{"OPTIONS", "/api/v1/events", "127.0.0.1:8080", "https://erp.example.com", {},
                   300};
  Decision d = decide(config, head);
  EXPECT_EQ(d.status, 204);
  // Preflights allow only GET and HEAD, unlike the Allow header of a 405, which also lists
  // OPTIONS.
  EXPECT_EQ(headerValue(d, "Access-Control-Allow-Methods"), "GET, HEAD");
  EXPECT_EQ(headerValue(d, "Access-Control-Allow-Private-Network"), "-");
  head.requestPrivateNetwork = "true";
  d = decide(config, head);
  EXPECT_EQ(headerValue(d, "Access-Control-Allow-Private-Network"), "true");
  head.origin = "https://other.example";
  d = decide(config, head);
  EXPECT_EQ(d.status, 403);
  EXPECT_EQ(headerValue(d, "Access-Control-Allow-Private-Network"), "-");
}

// A head of exactly kMostHeaderBytes passes, and one byte more gets 431.
TEST(Policy, HeadersBeyondEightKiBAreRefusedFirst) {
  const PolicyConfig config{8080, {}};
  RequestHead head{"GET", "/api/v1/weight", "127.0.0.1:8080", {}, {}, kMostHeaderBytes};
  EXPECT_EQ(decide(config, head).status, 200);
  head.headerBytes = kMostHeaderBytes + 1;
  EXPECT_EQ(decide(config, head).status, 431);
  // A POST with a foreign Host would be refused on its own, yet the answer stays 431, so size is
  // checked before method and host.
  head.method = "POST";
  head.host = "evil.example";
  EXPECT_EQ(decide(config, head).status, 431);
}

// On port 80 each of the three local names may leave out the port, and the explicit :80 form is
// taken too.
TEST(Policy, TheDefaultPortNeedsNoPortInTheHost) {
  const PolicyConfig config{80, {}};
  for (const char* host : {"localhost", "127.0.0.1", "[::1]", "localhost:80"}) {
    RequestHead head{"GET", "/", host, {}, {}, 100};
    EXPECT_EQ(decide(config, head).status, 200) << host;
  }
  RequestHead head{"GET", "/api/v1/weight", "localhost", "http://localhost", {}, 100};
  EXPECT_EQ(decide(config, head).status, 200);
}

}  // namespace
}  // namespace quorvel::web
