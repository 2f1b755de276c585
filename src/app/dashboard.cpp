#include "app/dashboard.hpp"

#include "app/http/access.hpp"
#include "app/mesh/agents.hpp"
#include "app/http/http_server.hpp"
#include "app/http/tls_pair.hpp"
#include "platform/tls_pin.hpp"
#include "app/loop.hpp"
#include "app/routes.hpp"
#include "app/scans.hpp"
#include "app/mesh/relay.hpp"
#include "app/mesh/standing_routes.hpp"
#include "app/state.hpp"
#include "app/tab/workspace_tab.hpp"
#include "assets/assets.hpp"
#include "platform/console.hpp"
#include "devices/discovery.hpp"
#include "platform/child.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace tavrix::app {

namespace {

// The names the dashboard's own certificate is made for besides localhost
// and the loopback addresses: this machine's host name and every --allow-host.
std::vector<std::string> certificate_names(const AppArgs& args) {
  std::vector<std::string> names;
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') names.emplace_back(name.data());
  names.insert(names.end(), args.allow_hosts.begin(), args.allow_hosts.end());
  return names;
}

// The pair the port serves TLS with: the user's own (--tls-cert, --tls-key),
// else in live mode the dashboard's own from the state folder; nothing in
// demo mode, which speaks plain HTTP only. A dashboard pair that cannot be
// kept never leaves the dashboard without TLS: it then serves a pair made
// for this run alone.
std::expected<std::optional<TlsPair>, std::string> tls_pair_for(const AppArgs& args) {
  if (!args.tls_cert.empty() || !args.tls_key.empty()) {
    if (args.tls_cert.empty() || args.tls_key.empty()) {
      return std::unexpected("--tls-cert and --tls-key go together: give both, or neither for the dashboard's own pair");
    }
    auto mine = read_pair(args.tls_cert, args.tls_key);
    if (!mine) return std::unexpected(fmt::format("TLS pair: {}", platform::escape_controls(mine.error())));
    return std::optional<TlsPair>(std::move(*mine));
  }
  if (args.demo) return std::optional<TlsPair>();
  const auto names = certificate_names(args);
  const auto folder = platform::state_directory("tavrix-usb");
  auto taken = folder ? dashboard_pair(*folder / "tls", names)
                      : std::expected<PairTaken, std::string>(std::unexpected("there is no home folder"));
  if (taken) {
    for (const std::string& warning : taken->warnings) platform::print_warn(platform::escape_controls(warning));
    return std::optional<TlsPair>(std::move(taken->pair));
  }
  platform::print_warn(fmt::format("the dashboard's TLS pair cannot be kept ({}); this run serves a key of its own "
                                   "that the next one will not have",
                                   platform::escape_controls(taken.error())));
  auto made = make_pair(names);
  if (!made) return std::unexpected(fmt::format("TLS pair: {}", made.error()));
  return std::optional<TlsPair>(std::move(*made));
}

}  // namespace

std::expected<void, std::string> run_dashboard(const AppArgs& args, const LocalRunner& local_runner) {
  // A token that cannot work is refused before anything else is said.
  auto token = agent_token_from_environment();
  if (!token) {
    return std::unexpected(token.error());
  }
  std::optional<devices::AgentTokens> tokens;
  if (*token) {
    auto made = devices::AgentTokens::from_secret(std::move(**token));
    if (!made) {
      return std::unexpected(made.error());
    }
    tokens = std::move(*made);
  }
  // A dashboard that keeps routes holds its state folder for its life: two
  // on one folder would overwrite each other's routes.
  const bool keeps_routes = (*token || args.execute) && !args.demo;
  if (keeps_routes) {
    if (auto folder = platform::state_directory("tavrix-usb")) {
      auto locked = platform::lock_state_folder(*folder / "tavrix-usb.lock");
      if (!locked && locked.error().starts_with("held by ")) {
        const std::string holder = locked.error().substr(std::string_view("held by ").size());
        return std::unexpected(fmt::format("another dashboard ({}) keeps its routes in {}; give this one another "
                                           "XDG_STATE_HOME",
                                           holder.starts_with("pid ") ? holder : "pid unknown",
                                           platform::escape_controls(folder->string())));
      }
      if (!locked) platform::print_warn(fmt::format("{}; another dashboard on the same folder would not be noticed",
                                                    platform::escape_controls(locked.error())));
    }
  }
  auto tls = tls_pair_for(args);
  if (!tls) return std::unexpected(tls.error());
  platform::print_ok(fmt::format("tavrix-usb dashboard starting on port {}", args.port));
  platform::print_line(args.demo ? "  \x1b[2mdemo mode: seeding a representative cross-ecosystem device set\x1b[0m"
                            : "  \x1b[2mlive mode: real lsusb on this container + registered agents only\x1b[0m");
  if (tokens) {
    platform::print_line("  \x1b[2magents: the other hosts may report their devices (token from TAVRIX_USB_AGENT_TOKEN)\x1b[0m");
  }
  if (args.execute) {
    platform::print_line("  \x1b[2mexecute: this container carries out the steps of plans that name it (usbip attach, detach)\x1b[0m");
  }

  AppState state(args.demo, args.dev);
  // Everything, the children included, runs on this one loop and thread.
  boost::asio::io_context io{1};
  ScanQueue scans(state, devices::lsusb_scan_source(io));
  scans.complete_one_per_turn([&io](std::function<void()> next) { boost::asio::post(io, std::move(next)); });
  std::optional<AgentDesk> agents;
  if (tokens) {
    agents.emplace(io, state, std::move(*tokens));
  }
  // Plans are carried out only where some host can carry them out: this
  // container with --execute, or agents, which need the token to report.
  std::optional<JobDesk> jobs;
  std::optional<RelayDesk> relays;
  if (*token || args.execute) {
    // The relays come after the jobs that use them: the link finds them when a leg comes.
    RelayLink link = [&relays](const std::string& relay_id, std::shared_ptr<platform::ByteLeg> local) {
      if (!relays) return local->close();
      if (relays->free_end(relay_id, "this-container") != RelayEnd::target) return local->close();
      relays->take_leg(relay_id, RelayEnd::target, std::move(local));
    };
    jobs.emplace(io, state, args.execute && local_runner ? local_runner(io, std::move(link)) : StepExecutor{});
  }
  // Devices of machines the target cannot reach go through relays: only
  // between agents, so only where agents report, and never in demo mode.
  if (jobs && agents && !args.demo) {
    relays.emplace(io, state, [&jobs](const std::string& host, Json item) { jobs->hand_item(host, std::move(item)); });
    jobs->use_relays(&*relays);
  }
  // Demo devices never move, so demo mode keeps no routes and leaves the file alone.
  std::optional<StandingRoutes> routes;
  if (jobs && keeps_routes) {
    RouteHooks hooks{
        .next_inventory =
            [&scans](std::function<void(const Json&)> done) {
              scans.wait_for_next([done = std::move(done)](const Inventory& inventory) { done(inventory.document); });
            },
        .mount =
            [&state, &jobs, &routes](const std::string& device_id, const std::string& target_id, const Json& inventory) {
              ActionRequest mount;
              mount.device_id = device_id;
              mount.target_id = target_id;
              mount.by_route = true;
              return handle_mount(mount, state, inventory, &*jobs, &*routes).status;
            },
    };
    routes.emplace(io, state, *jobs, std::move(hooks), default_route_file());
    jobs->on_finished([&routes](const JobEnd& end) { routes->job_finished(end); });
    if (agents) agents->on_report([&routes](const std::string& host) { routes->report_taken(host); });
    routes->load();
  }
  // Browsers on other machines sign in with the secret, so only where there is one.
  std::optional<SignInBook> sign_ins;
  if (agents) sign_ins.emplace();
  const StoredDocuments documents;
  Services services{state, scans, TabSettings{args.no_tab, args.tab_name}, io, documents, agents ? &*agents : nullptr,
                    jobs ? &*jobs : nullptr, routes ? &*routes : nullptr, sign_ins ? &*sign_ins : nullptr,
                    tls->has_value()};
  services.relays = relays ? &*relays : nullptr;
  // Pages may come through the workspace's proxy: its host is a name of ours.
  std::optional<std::string> proxy_url;
  if (std::getenv("VSCODE_PROXY_URI") != nullptr) proxy_url = tab::workspace_tab_url(args.port);
  HttpServer server(
      io, make_access_policy(args.allow_hosts, proxy_url),
      [&](Request request, Reply reply) { route_request(request, services, std::move(reply)); },
      [] {
        platform::print_ok("shutdown requested, exiting");
        platform::stop_running_children();
        std::fflush(nullptr);
        ::_exit(0);
      });
  server.check_heads([&services](const EarlyRequest& head) { return check_request_head(head, services); });
  if (relays) {
    server.take_upgrades([&services](const EarlyRequest& head, const std::optional<std::string>& sender) {
      return check_upgrade(head, sender, services);
    });
  }
  server.take_large_bodies(large_body_routes());
  server.check_large_bodies([&services](const EarlyRequest& head, const std::optional<std::string>& sender) {
    return check_large_body_head(head, sender, services);
  });
  if (*tls) {
    if (auto serving = server.serve_tls((*tls)->cert_pem, (*tls)->key_pem); !serving) {
      return std::unexpected(serving.error());
    }
  }
  if (auto bound = server.bind(args.bind, args.port); !bound) {
    return std::unexpected(bound.error());
  }
  if (*tls) {
    // Agents on other machines are given this pin to know the dashboard by.
    const auto pin = platform::public_key_pin_of_pem((*tls)->cert_pem);
    platform::print_ok(fmt::format("TLS on port {}, key pin {}", args.port, pin.value_or("unknown")));
  }
  // A client hanging up mid-answer must not end the process; a console that
  // went away simply stops receiving lines.
  std::signal(SIGPIPE, SIG_IGN);

  auto serve = [&] {
    platform::print_line("  \x1b[2mPress ctrl-c or POST /shutdown to stop.\x1b[0m");
    server.start_accepting();
  };

  if (args.no_tab) {
    serve();
  } else {
    const std::string url = tab::workspace_tab_url(args.port);
    tab::open_workspace_tab(io, args.tab_name, url, assets::favicon_svg(),
                            [&, url](std::expected<void, tab::TabFailure> opened) {
                              if (opened) {
                                platform::print_ok(fmt::format("opened Orvane tab '{}' → {}", args.tab_name, url));
                              } else {
                                platform::print_warn(fmt::format("couldn't open tab: {}. Manually: {}",
                                                            opened.error().text, url));
                              }
                              serve();
                            });
  }
  run_loop(io);
  return {};
}

}  // namespace tavrix::app
