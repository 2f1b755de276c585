#include "agent/agent.hpp"
#include "agent/runner.hpp"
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
app::StepExecutor this_container_runner(boost::asio::io_context& io) {
  return [&io](const devices::Step& step, std::function<void(devices::StepOutcome)> done) {
    agent::run_step(io, step, agent::HostKind::linux_host, agent::SourceKind::lsusb, std::move(done));
  };
}

Outcome dispatch(const Command& command) {
  return std::visit(Overloaded{
                        [](const AppArgs& a) { return app::run_dashboard(a, this_container_runner); },
                        [](const ListArgs& a) { return run_list(a); },
                        [](const MountArgs& a) { return run_mount(a); },
                        [](const UnmountArgs& a) { return run_unmount(a); },
                        [](const HealthArgs& a) { return run_health(a); },
                        [](const InstallArgs& a) { return run_install(a); },
                        [](const CompletionsArgs& a) { return run_completions(a); },
                        [](const AgentArgs& a) { return agent::run_agent(a); },
                        [](const AgentTokenArgs& a) { return run_agent_token(a); },
                        [](const TlsPinArgs& a) { return run_tls_pin(a); },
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
  Outcome outcome = dispatch(std::get<Command>(parsed));
  if (!outcome) {
    platform::print_error(outcome.error());
    return 1;
  }
  return 0;
}

}  // namespace tavrix::cli
