// The web endpoint's own request checks (Host, Origin, method, routing, the
// origins list) and the reading's JSON, against arbitrary input.
//
// Input: fields separated by LF: the port (decimal), the Origens list, the
// method, the path, the Host, the Origin, the private-network request header,
// a header byte count, and the rest: a scale line (Windows-1252 bytes). A field
// that is missing is a header that was not sent. Each decision is checked
// against a small model: what may pass, which origin may be echoed, and that no
// header value can carry a line break.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scale/reading/reading.hpp"
#include "web/policy.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::web;

void require(bool ok) {
  if (!ok) std::abort();
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool loopbackHost(std::string_view host, int port) {
  const std::string p = ":" + std::to_string(port);
  const std::string h = lowered(host);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (h == name + p) return true;
    if (port == 80 && h == name) return true;
  }
  return false;
}

bool ownOrigin(std::string_view origin, int port) {
  return origin.starts_with("http://") && loopbackHost(origin.substr(7), port);
}

// Valid UTF-8 without a raw control character.
bool cleanUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (fields.size() < 8) {
    const std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) break;
    fields.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const std::string_view line = start <= input.size() ? input.substr(start) : std::string_view();
  auto field = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i < fields.size()) return fields[i];
    return std::nullopt;
  };

  PolicyConfig config;
  config.port =
      1 + static_cast<int>(
              std::strtoul(std::string(field(0).value_or("8080")).c_str(), nullptr, 10) % 65535);
  config.origins = parseOrigins(field(1).value_or(""));
  for (const std::string& o : config.origins) {
    require(o.find("://") != std::string::npos &&
            o.find('/', o.find("://") + 3) == std::string::npos);
    require(std::none_of(o.begin(), o.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0' ||
             (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    }));
    require(parseOrigins(o) == std::vector<std::string>{o});
  }

  RequestHead head;
  head.method = field(2).value_or("GET");
  head.path = field(3).value_or("/");
  head.host = field(4);
  head.origin = field(5);
  head.requestPrivateNetwork = field(6);
  head.headerBytes = std::strtoul(std::string(field(7).value_or("0")).c_str(), nullptr, 10);
  const Decision d = decide(config, head);

  const std::vector<int> statuses{200, 204, 403, 404, 405, 431};
  require(std::find(statuses.begin(), statuses.end(), d.status) != statuses.end());
  const bool sizeOk = head.headerBytes <= kMostHeaderBytes;
  const bool methodOk = head.method == "GET" || head.method == "HEAD" || head.method == "OPTIONS";
  const bool hostOk = head.host && loopbackHost(*head.host, config.port);
  const bool listed = head.origin && std::find(config.origins.begin(), config.origins.end(),
                                               *head.origin) != config.origins.end();
  const bool originOk = !head.origin || listed || ownOrigin(*head.origin, config.port);
  if (d.status == 200 || d.status == 204 || d.status == 404)
    require(sizeOk && methodOk && hostOk && originOk);
  if (d.status == 200) require(d.route != Route::none && head.method != "OPTIONS");
  if (d.status == 204) require(head.method == "OPTIONS" && d.route == Route::none);
  if (!sizeOk) require(d.status == 431);
  for (const auto& [name, value] : d.headers) {
    require(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    if (name == "Access-Control-Allow-Origin") require(listed && value == *head.origin);
    if (name == "Access-Control-Allow-Private-Network") require(listed && d.status == 204);
    require(name != "Set-Cookie");
  }

  CaptureFacts facts;
  facts.portOpen = true;
  facts.linesCompleted = 1;
  facts.line = line;
  facts.brand = line;
  facts.computer = line;
  const Reading r = nextReading(Reading{}, facts, {}, std::chrono::milliseconds(0));
  const std::string json = toJson(r);
  require(cleanUtf8(json));
  require(json.front() == '{' && json.back() == '}');
  return 0;
}
