#pragma once
// The endpoint's settings, in the section "Web" of the configuration file
// "quorvel.ini", read once at start:
//   Porta    the TCP port; missing, 0 or not a port (beyond 1..65535): off;
//   Origens  the web origins whose pages may read the weight, separated by
//            spaces, each exactly scheme://host[:port]; malformed ones are dropped;
//   Estavel  milliseconds the weight must stand still to be stable; missing, negative
//            or not a number: 1000.
// The configuration's Save writes its own section only, so this one stays.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::web {

struct WebSettings {
  int port = 0;  // 0: off
  std::vector<std::string> origins;
  std::chrono::milliseconds stableTime{1000};
};

WebSettings parseWebSettings(std::string_view porta, std::string_view origens,
                             std::string_view estavel);
// Reads nothing but the three keys; a missing file gives the defaults.
WebSettings readWebSettings();

}  // namespace quorvel::web
