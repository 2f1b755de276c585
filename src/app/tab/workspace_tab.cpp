#include "app/tab/workspace_tab.hpp"

#include "platform/base64.hpp"
#include "platform/child.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace tavrix::tab {

namespace {

using Json = nlohmann::json;

constexpr const char* kTool = "tavrix-cli";

struct LeafPanel {
  std::string id;
  bool excluded = false;
};

// A leaf already holding one of these panel types is not where the dashboard
// belongs, if another leaf is free.
bool holds_excluded_tab(const Json& leaf) {
  auto tabs = leaf.find("tabs");
  if (tabs == leaf.end() || !tabs->is_array()) {
    return false;
  }
  for (const Json& tab : *tabs) {
    if (!tab.is_object()) continue;
    auto type = tab.find("panelType");
    if (type == tab.end() || !type->is_string()) continue;
    const auto& text = type->get_ref<const std::string&>();
    if (text.find("eeee-4000") != std::string::npos || text.find("0030-4000") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Depth-first, a node before its children, with an explicit stack so a deeply
// nested document cannot exhaust the call stack.
std::vector<LeafPanel> collect_leaf_panels(const Json& root) {
  std::vector<LeafPanel> leaves;
  std::vector<const Json*> stack{&root};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_object()) {
      auto type = node->find("type");
      auto id = node->find("id");
      if (type != node->end() && *type == "leaf" && id != node->end() && id->is_string()) {
        leaves.push_back({id->get<std::string>(), holds_excluded_tab(*node)});
      }
    }
    if (node->is_structured()) {
      // Children pushed in reverse so the first (lowest key) is visited first.
      std::vector<const Json*> children;
      for (const Json& child : *node) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
  }
  return leaves;
}

using Run = std::expected<platform::ProcessResult, std::string>;

// A tavrix-cli run that succeeded, or why it did not: "tavrix-cli {what}:
// {error}" when it could not start, "tavrix-cli {what} failed: {stderr}" on
// a non-zero exit (its control characters escaped, as it is printed), and a
// stopped run named with its limit.
std::expected<platform::ProcessResult, TabFailure> check_run(const Run& run, const char* what) {
  if (!run) {
    return std::unexpected(TabFailure{fmt::format("tavrix-cli {}: {}", what, run.error())});
  }
  if (run->stopped != platform::Stopped::no) {
    return std::unexpected(TabFailure{
        fmt::format("tavrix-cli {} {}; it was stopped", what, platform::stop_reason(*run, platform::RunLimits{})),
        true});
  }
  if (!run->success()) {
    return std::unexpected(
        TabFailure{fmt::format("tavrix-cli {} failed: {}", what,
                               platform::escape_controls(platform::decode_utf8_lossy(run->err)))});
  }
  return *run;
}

// The outcome of a run whose output is not read.
std::expected<void, TabFailure> finish(const Run& run, const char* what) {
  if (auto checked = check_run(run, what); !checked) {
    return std::unexpected(checked.error());
  }
  return {};
}

}  // namespace

std::string workspace_tab_url(std::uint16_t port) {
  const char* proxy = std::getenv("VSCODE_PROXY_URI");
  if (proxy == nullptr || !platform::is_valid_utf8(proxy)) {
    return fmt::format("http://127.0.0.1:{}/", port);
  }
  std::string url = proxy;
  const std::string placeholder = "{{port}}";
  const std::string value = std::to_string(port);
  for (size_t at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder, at + value.size())) {
    url.replace(at, placeholder.size(), value);
  }
  return url;
}

std::optional<std::string> choose_panel(const Json& workspace) {
  const std::vector<LeafPanel> leaves = collect_leaf_panels(workspace);
  for (const LeafPanel& leaf : leaves) {
    if (!leaf.excluded) return leaf.id;
  }
  if (workspace.is_object()) {
    if (auto focused = workspace.find("focusedPanelId"); focused != workspace.end() && focused->is_string()) {
      return focused->get<std::string>();
    }
  }
  if (!leaves.empty()) return leaves.front().id;
  return std::nullopt;
}

std::string icon_data_uri(std::string_view svg) {
  return "data:image/svg+xml;base64," + platform::base64_encode(svg);
}

void open_workspace_tab(boost::asio::io_context& io, const std::string& tab_name, const std::string& url,
                        std::string_view icon, TabDone done) {
  auto on_layout = [&io, tab_name, url, icon = icon_data_uri(icon), done = std::move(done)](Run layout) mutable {
    auto read = check_run(layout, "workspace get");
    if (!read) {
      return done(std::unexpected(read.error()));
    }
    Json workspace;
    try {
      workspace = Json::parse(read->out);
    } catch (const Json::exception& e) {  // a syntax error, or a number too large to hold
      return done(std::unexpected(
          TabFailure{fmt::format("parse workspace JSON: {}",
                                 platform::escape_controls(platform::library_error_text(e.what())))}));
    }
    auto panel = choose_panel(workspace);
    if (!panel) {
      return done(std::unexpected(TabFailure{"no panels found in workspace"}));
    }
    const std::string initial_state = Json{{"url", url}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    platform::start_child(io, kTool,
                          {"orvane", "workspace", "add-tab", "--panel-id", *panel, "--panel-type", kPanelType,
                           "--display-name", tab_name, "--display-icon", icon, "--initial-state", initial_state},
                          [done = std::move(done)](Run added) { done(finish(added, "add-tab")); });
  };
  platform::start_child(io, kTool, {"orvane", "workspace", "get"}, std::move(on_layout));
}

void close_workspace_tab(boost::asio::io_context& io, const std::string& tab_name, TabDone done) {
  platform::start_child(io, kTool, {"orvane", "workspace", "remove-tab", "--name", tab_name},
                        [done = std::move(done)](Run removed) { done(finish(removed, "remove-tab")); });
}

}  // namespace tavrix::tab
