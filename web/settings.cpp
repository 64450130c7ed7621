/*
 * Turns the three raw values of the Web section into settings, falling back value by value to off,
 * no origins and 1000 ms.
 */
#include "web/settings.hpp"

#include "profile/configuration.hpp"
#include "web/policy.hpp"

namespace quorvel::web {

WebSettings parseWebSettings(std::string_view porta, std::string_view origens,
                             std::string_view estavel) {
  WebSettings w;
  const std::int32_t port = profileInteger(porta);
  // Values outside 1 to 65535, negative ones included, turn the endpoint off.
  w.port = port >= 1 && port <= 65535 ? port : 0;
  w.origins = parseOrigins(origens);
  const std::int32_t ms = profileInteger(estavel);
  // Text without any digit keeps the 1000 ms default, whatever profileInteger gives for it.
  const bool number = estavel.find_first_of("0123456789") != std::string_view::npos;
  if (number && ms >= 0) w.stableTime = std::chrono::milliseconds(ms);
  return w;
}

WebSettings readWebSettings() {
  const ConfigurationSection web("Web");
  // A missing Porta reads as "0", which leaves the endpoint off.
  return parseWebSettings(web.setting("Porta", "0"), web.setting("Origens", ""),
                          web.setting("Estavel", ""));
}

}  // namespace quorvel::web
