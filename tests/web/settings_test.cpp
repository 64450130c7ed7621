// The endpoint's settings from the section "Web" of quorvel.ini.
#include "web/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::web {
namespace {

// Each row gives the three raw strings and the expected port, origins and stable time. A port that
// is not a number or lies outside 0 to 65535 gives 0, as "65536" and "-1" show. A stable time that
// is negative or not a number gives 1000 ms, but "0" is kept as 0. Origins are split on spaces and
// tabs, and a repeated one is kept once.
TEST(WebSettings, PortOriginsAndStableTime) {
  struct Case {
    const char* porta;
    const char* origens;
    const char* estavel;
    int port;
    std::vector<std::string> origins;
    int stableMs;
  };
  // The last row lists only refused origins, so the list ends empty: upper case, a trailing slash,
  // port 0 or 65536, no scheme, a wildcard, "null", a leading zero, a path, an empty host, an open
  // bracket, an underscore.
  const Case cases[] = {
      {"0", "", "", 0, {}, 1000},
      {"8080", "", "250", 8080, {}, 250},
      {"65536", "", "-5", 0, {}, 1000},
      {"-1", "", "0", 0, {}, 0},
      {"abc", "", "x", 0, {}, 1000},
      {"80",
       "  https://erp.example.com http://localhost:3000\thttp://[::1]:8081 chrome-extension://abc "
       "https://erp.example.com",
       "",
       80,
       {"https://erp.example.com", "http://localhost:3000", "http://[::1]:8081",
        "chrome-extension://abc"},
       1000},
      {"1",
       "https://Erp.example.com https://erp.example.com/ https://erp.example.com:0 "
       "https://erp.example.com:65536 erp.example.com *://x.com null https://a.com:08 "
       "https://a.com/path https:// https://[::1 https://a_b.com",
       "",
       1,
       {},
       1000},
  };
  for (const Case& c : cases) {
    // The trace names the row's port and origins so that a failing row can be found among the
    // others.
    SCOPED_TRACE(std::string(c.porta) + " / " + c.origens);
    const WebSettings w = parseWebSettings(c.porta, c.origens, c.estavel);
    EXPECT_EQ(w.port, c.port);
    EXPECT_EQ(w.origins, c.origins);
    EXPECT_EQ(w.stableTime.count(), c.stableMs);
  }
}

}  // namespace
}  // namespace quorvel::web
