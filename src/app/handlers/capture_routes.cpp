#include "app/mesh/captures.hpp"
#include "app/handlers/handlers.hpp"

#include <fmt/format.h>

namespace tavrix::app {

namespace {

constexpr Header kPcapHeaders[] = {{"Content-Type", "application/vnd.tcpdump.pcap"}, {"Cache-Control", "no-cache"}};

}  // namespace

Response handle_capture_get(const Request& request, AppState& state) {
  const std::string_view id = capture_id_of(request.path()).value_or("");
  auto capture = state.captures.with([&](const CaptureStore& store) { return store.find(id); });
  if (!capture) {
    return error_response(404, fmt::format("unknown capture: {} (only the newest {} are kept)", id, kCapturesKept));
  }
  Response response;
  response.headers = kPcapHeaders;
  response.shared_body = capture->pcap;
  response.attachment_name = capture_file_name(*capture);
  return response;
}

}  // namespace tavrix::app
