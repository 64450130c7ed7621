#pragma once
// The status page's files, built into the program from web/status_page.html,
// web/status.js and web/status.css.
#include <string_view>

namespace quorvel::web::assets {

extern const std::string_view statusPage;
extern const std::string_view statusScript;
extern const std::string_view statusStyle;

}  // namespace quorvel::web::assets
