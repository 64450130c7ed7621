#include "web/settings.hpp"

#include "profile/config.hpp"
#include "web/policy.hpp"

namespace quorvel::web {

WebSettings parseWebSettings(std::string_view porta, std::string_view origens,
                             std::string_view estavel) {
  WebSettings w;
  const std::int32_t port = profileInteger(porta);
  w.port = port >= 1 && port <= 65535 ? port : 0;
  w.origins = parseOrigins(origens);
  const std::int32_t ms = profileInteger(estavel);
  const bool number = estavel.find_first_of("0123456789") != std::string_view::npos;
  if (number && ms >= 0) w.stableTime = std::chrono::milliseconds(ms);
  return w;
}

WebSettings readWebSettings() {
  constexpr std::string_view kSection = "Web";
  return parseWebSettings(readSetting(kSection, "Porta", "0"), readSetting(kSection, "Origens", ""),
                          readSetting(kSection, "Estavel", ""));
}

}  // namespace quorvel::web
