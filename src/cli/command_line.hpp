#pragma once
// The command tree of tavrix-usb and the argument record of each subcommand.

#include "agent/agent_args.hpp"
#include "app/app_args.hpp"
#include "cli/client.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace CLI {
class App;
class Option;
}

namespace tavrix::cli {

inline constexpr const char* kProgramName = "tavrix-usb";
inline constexpr const char* kVersion = "0.1.0";

// The shells that `completions` writes scripts for; the parser accepts exactly these.
inline constexpr std::array<std::string_view, 5> kCompletionShells{"bash", "elvish", "fish", "powershell", "zsh"};

using app::AppArgs;
struct ListArgs {
  bool demo = false;
};
struct MountArgs : ClientArgs {
  std::string device_id;
  std::string target_id;
  bool wait = false;  // follow the action until agents carried it out (or did not)
};
struct UnmountArgs : ClientArgs {
  std::string device_id;
  bool wait = false;
};
struct HealthArgs : ClientArgs {};
struct DevicesArgs : ClientArgs {
  bool json = false;  // /state's devices as they are
};
struct RoutesArgs : ClientArgs {};
struct LogArgs : ClientArgs {
  bool follow = false;  // keep printing new entries until interrupted
};
// reset, test, class override or sniff of one device.
struct OperationArgs : ClientArgs {
  std::string op;  // reset, test, class_override or sniff, as the dashboard names them
  std::string device_id;
  std::string device_class;  // class_override: hid, storage or serial
  int seconds = 0;           // sniff: 1 to 60; 0 leaves the dashboard's own
  std::string output;        // sniff --wait: where the capture goes
  bool wait = false;
};
// The classes class-override forces, and the kernel driver of each.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kOverrideClasses{
    {{"hid", "usbhid"}, {"storage", "usb-storage"}, {"serial", "cdc_acm"}}};
struct InstallArgs {};
struct CompletionsArgs {
  std::string shell;
};
using agent::AgentArgs;
struct AgentTokenArgs {
  std::string host_id;  // a host that may report
};
struct TlsPinArgs {};
struct InviteArgs {
  std::string host_id;
  std::string server;  // the dashboard's address as the host reaches it; empty: this machine's name
};
struct JoinArgs {
  std::string server;
  std::string host_id;
  std::string pin;
  bool execute = false;  // the agent carries out steps
  bool enable = false;   // run systemctl --user enable --now for it
};

struct DoctorArgs {
  std::string host_id;  // a host of the mesh; empty: those with agent settings here
};

using Command = std::variant<AppArgs, ListArgs, MountArgs, UnmountArgs, HealthArgs, InstallArgs, CompletionsArgs,
                             AgentArgs, AgentTokenArgs, TlsPinArgs, DevicesArgs, RoutesArgs, LogArgs, OperationArgs,
                             InviteArgs, JoinArgs, DoctorArgs>;

// Where parsing writes the values of every subcommand; the chosen one is
// picked out after parsing.
struct ParsedValues {
  AppArgs app;
  ListArgs list;
  MountArgs mount;
  UnmountArgs unmount;
  HealthArgs health;
  CompletionsArgs completions;
  AgentArgs agent;
  AgentTokenArgs agent_token;
  DevicesArgs devices;
  RoutesArgs routes;
  LogArgs log;
  OperationArgs reset, test, class_override, sniff;
  InviteArgs invite;
  JoinArgs join;
  DoctorArgs doctor;
  std::string help_topic;
};

// The whole command tree, its options bound to `values`. Also what the
// completion scripts are generated from, so the two cannot drift apart.
std::unique_ptr<CLI::App> make_command_tree(ParsedValues& values);

// The sources an agent can read its host's devices from; the parser accepts exactly these.
inline constexpr std::array<std::string_view, 4> kAgentSources{"auto", "udev", "lsusb", "usbipd"};

// The fixed list of values that `option` of that tree accepts, in order, or
// an empty list when it takes any value.
std::vector<std::string> accepted_values(CLI::Option& option);

// The environment variable that sets flag `option` ("--demo") of subcommand
// `command` ("app") when the command line leaves it out; empty when none does.
std::string_view flag_environment_variable(std::string_view command, std::string_view option);

// Parses the process arguments into one command. Help, version and usage
// errors are printed here and come back as the exit status to end with
// (0 for help and version, 2 for usage errors and for no arguments at all).
std::variant<Command, int> parse_command_line(int argc, const char* const* argv);

}  // namespace tavrix::cli
