#include "app/handlers/handlers.hpp"
#include "assets/assets.hpp"

namespace tavrix::app {

namespace {

constexpr Header kPageHeaders[] = {{"Content-Type", "text/html; charset=utf-8"},
                                   {"Cache-Control", "no-cache"},
                                   {"Content-Security-Policy", "frame-ancestors *"}};
constexpr Header kIconHeaders[] = {{"Content-Type", "image/svg+xml"},
                                   {"Content-Security-Policy", "frame-ancestors *"}};

}  // namespace

Response handle_page() {
  Response response;
  response.headers = kPageHeaders;
  response.stored_body = assets::index_html();
  return response;
}

Response handle_icon() {
  Response response;
  response.headers = kIconHeaders;
  response.stored_body = assets::favicon_svg();
  return response;
}

}  // namespace tavrix::app
