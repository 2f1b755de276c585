#include "agent/agent.hpp"
#include "agent/runner.hpp"
#include "agent/tunnel.hpp"
#include "app/dashboard.hpp"
#include "platform/console.hpp"
#include "cli/handlers.hpp"
#include "devices/reports.hpp"
#include "platform/child.hpp"

namespace tavrix::cli {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// With app --execute the dashboard carries out this container's own steps
// with the agents' runner: a Linux host, usbip through sudo -n unless root,
// its devices found with lsusb as its own discovery finds them.
// An attach through a relay listens on a port of its own, as an agent's
// does, and its connection joins the relay in this process.
app::StepExecutor this_container_runner(boost::asio::io_context& io, app::RelayLink relays) {
  auto tunnels = std::make_shared<agent::Tunnels>(
      io,
      [relays = std::move(relays)](const std::string& relay_id, std::shared_ptr<platform::ByteLeg> local,
                                   std::function<void(const std::string&)>) { relays(relay_id, std::move(local)); },
      agent::HostKind::linux_host, std::nullopt);
  return [&io, tunnels](const devices::Step& step, std::function<void(devices::StepOutcome)> done) {
    if (step.op == devices::StepOp::usbip_attach && !step.relay_id.empty()) {
      return tunnels->attach(step, agent::SourceKind::lsusb, agent::this_process_privilege(), std::move(done));
    }
    devices::Step own = step;
    if (own.op == devices::StepOp::usbip_detach && !own.relay_id.empty()) {
      own.relay_port = tunnels->port_of(own.relay_id).value_or(0);
    }
    agent::run_step(io, own, agent::HostKind::linux_host, agent::SourceKind::lsusb, std::move(done));
  };
}

// The exit status of a handler's outcome, its failure printed as an ERROR line.
int status_of(const Outcome& outcome) {
  if (!outcome) {
    platform::print_error(outcome.error());
    return 1;
  }
  return 0;
}

int status_of(const ToldOutcome& outcome) { return outcome ? 0 : 1; }

int dispatch(const Command& command) {
  return std::visit(Overloaded{
                        [](const AppArgs& a) { return status_of(app::run_dashboard(a, this_container_runner)); },
                        [](const ListArgs& a) { return status_of(run_list(a)); },
                        [](const MountArgs& a) { return status_of(run_mount(a)); },
                        [](const UnmountArgs& a) { return status_of(run_unmount(a)); },
                        [](const HealthArgs& a) { return status_of(run_health(a)); },
                        [](const InstallArgs& a) { return status_of(run_install(a)); },
                        [](const CompletionsArgs& a) { return status_of(run_completions(a)); },
                        [](const AgentArgs& a) { return status_of(agent::run_agent(a)); },
                        [](const DevicesArgs& a) { return status_of(run_devices(a)); },
                        [](const RoutesArgs& a) { return status_of(run_routes(a)); },
                        [](const LogArgs& a) { return status_of(run_log(a)); },
                        [](const OperationArgs& a) { return status_of(run_operation(a)); },
                        [](const InviteArgs& a) { return status_of(run_invite(a)); },
                        [](const JoinArgs& a) { return status_of(run_join(a)); },
                        [](const AgentTokenArgs& a) { return status_of(run_agent_token(a)); },
                        [](const TlsPinArgs& a) { return status_of(run_tls_pin(a)); },
                        [](const DoctorArgs& a) { return status_of(run_doctor(a)); },
                    },
                    command);
}

}  // namespace

int run(int argc, const char* const* argv) {
  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) {
    return *status;
  }
  // An interrupt from the terminal never reaches a child, which runs in a
  // group of its own; it must not outlive this process either.
  platform::stop_children_on_signals();
  // The dashboard and the agent read the agent token from their environment;
  // lsusb, usbipd.exe and tavrix-cli have no business with it.
  platform::withhold_from_children(devices::kAgentTokenVariable);
  return dispatch(std::get<Command>(parsed));
}

}  // namespace tavrix::cli
