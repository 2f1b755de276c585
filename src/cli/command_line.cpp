/*
 * Builds the CLI11 command tree of every subcommand, parses argv into one ParsedValues, and
 * returns the chosen subcommand's values as a Command, or an exit code. make_command_tree binds
 * each option to a field of ParsedValues, so parsing fills those fields in place. After parsing,
 * parse_command_line layers environment variables over options the command line left out, only for
 * the chosen subcommand, then runs checks that span several options. kEnvFlags is the one table
 * behind both that layering and the "[env: ...]" notes in help. The one-of validators keep their
 * accepted list in their description, where accepted_values reads it for completion scripts.
 */
#include "cli/command_line.hpp"

#include "agent/server_url.hpp"
#include "agent/tunnel.hpp"
#include "platform/tls_pin.hpp"
#include "devices/catalogue.hpp"
#include "devices/reports.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ranges>
#include <string_view>
#include <utility>

namespace tavrix::cli {

namespace {

constexpr const char* kAbout = "USB device mesh dashboard — see and route every USB device across the Tavrix ecosystem";

// Flags that an environment variable can switch on. CLI11 would read these
// variables while parsing any subcommand, so they are applied by hand once
// their subcommand is known to be the one chosen.
struct EnvFlag {
  // Holds the subcommand name as CLI11 knows it, the long option with its dashes, and the variable
  // that may supply it. One variable can serve several commands, as TAVRIX_USB_EXECUTE does for
  // app and agent.
  const char* command;
  const char* option;
  const char* variable;
};
// Each entry applies only to its own subcommand, so a variable set for agent is ignored by app.
// Every client command's only entry is --pin, all read from the same variable.
constexpr EnvFlag kEnvFlags[] = {{"app", "--demo", "TAVRIX_USB_DEMO"},
                                 {"app", "--dev", "TAVRIX_USB_DEV"},
                                 {"app", "--execute", "TAVRIX_USB_EXECUTE"},
                                 {"app", "--bind", "TAVRIX_USB_BIND"},
                                 {"app", "--tls-cert", "TAVRIX_USB_TLS_CERT"},
                                 {"app", "--tls-key", "TAVRIX_USB_TLS_KEY"},
                                 {"agent", "--server", "TAVRIX_USB_SERVER"},
                                 {"agent", "--pin", "TAVRIX_USB_SERVER_PIN"},
                                 {"agent", "--usbip-server", "TAVRIX_USB_USBIP_SERVER"},
                                 {"agent", "--execute", "TAVRIX_USB_EXECUTE"},
                                 {"agent", "--source", "TAVRIX_USB_SOURCE"},
                                 {"health", "--pin", "TAVRIX_USB_SERVER_PIN"},
                                 {"mount", "--pin", "TAVRIX_USB_SERVER_PIN"},
                                 {"unmount", "--pin", "TAVRIX_USB_SERVER_PIN"},
                                 {"devices", "--pin", "TAVRIX_USB_SERVER_PIN"},
                                 {"routes", "--pin", "TAVRIX_USB_SERVER_PIN"},
                                 {"log", "--pin", "TAVRIX_USB_SERVER_PIN"},
                                 {"reset", "--pin", "TAVRIX_USB_SERVER_PIN"},
                                 {"test", "--pin", "TAVRIX_USB_SERVER_PIN"},
                                 {"class-override", "--pin", "TAVRIX_USB_SERVER_PIN"},
                                 {"sniff", "--pin", "TAVRIX_USB_SERVER_PIN"}};

// The subcommands that talk to a running dashboard.
constexpr const char* kClientCommands[] = {"health", "mount",  "unmount", "devices",        "routes",
                                           "log",    "reset",  "test",    "class-override", "sniff"};

// Help of a subcommand shows the variable behind a flag, as CLI11 would for its own.
class EnvFormatter : public CLI::Formatter {
 public:
  explicit EnvFormatter(std::string command) : command_(std::move(command)) {}

  // Starts from CLI11's own description and appends "[env: NAME]" for each long name that
  // kEnvFlags pairs with this subcommand. When the option has no help text, no leading space is
  // added, so --dev shows just "[env: TAVRIX_USB_DEV]".
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = CLI::Formatter::make_option_desc(opt);
    for (const std::string& name : opt->get_lnames()) {
      const std::string_view variable = flag_environment_variable(command_, "--" + name);
      if (!variable.empty()) {
        desc += fmt::format("{}[env: {}]", desc.empty() ? "" : " ", variable);
      }
    }
    return desc;
  }

 private:
  std::string command_;
};

// What the variable of `flag` says for subcommand `cmd` (named `command`):
// nothing when the flag is another subcommand's, when the command line gave
// the option, or when the variable is unset or empty.
const char* env_value(const EnvFlag& flag, std::string_view command, CLI::App& cmd) {
  const char* value = std::getenv(flag.variable);
  // A count above zero means the option appeared on the command line, which always wins over the
  // variable. Comparing flag.command with the string_view compares text, not pointers.
  if (flag.command != command || value == nullptr || *value == '\0' || cmd.count(flag.option) > 0) return nullptr;
  return value;
}

// A variable decides a flag only when the command line did not give it, and
// only "true" or "false" are accepted: "1" or "yes" is a usage error, not a
// silent yes. An empty variable counts as unset.
void apply_env_flags(CLI::App& app_cmd, AppArgs& args) {
  for (const EnvFlag& flag : kEnvFlags) {
    const char* value = env_value(flag, "app", app_cmd);
    if (value == nullptr) continue;
    const std::string text = value;
    // --bind, --tls-cert and --tls-key take their text as it stands. Only the three remaining app
    // entries, --demo, --dev and --execute, go on to the true/false check.
    if (std::string_view(flag.option) == "--bind") {
      args.bind = text;  // an address, checked when the server binds it
      continue;
    }
    // Files, read when the server starts.
    if (std::string_view(flag.option) == "--tls-cert") {
      args.tls_cert = text;
      continue;
    }
    if (std::string_view(flag.option) == "--tls-key") {
      args.tls_key = text;
      continue;
    }
    // For example, TAVRIX_USB_DEMO=1 throws a ValidationError, which parse_command_line turns into
    // exit code 2.
    if (text != "true" && text != "false") {
      throw CLI::ValidationError(flag.option,
                                 fmt::format("invalid value '{}' for {} from {}: expected true or false", text,
                                             flag.option, flag.variable));
    }
    const std::string_view option = flag.option;
    // Only the boolean app flags get this far, so any option that is neither --demo nor --dev is
    // --execute.
    bool& target = option == "--demo" ? args.demo : option == "--dev" ? args.dev : args.execute;
    target = text == "true";
  }
}

// The agent's dashboard and its pin from the environment, checked as the
// command line's are; the command line wins over both.
void apply_agent_env(CLI::App& agent_cmd, AgentArgs& args) {
  for (const EnvFlag& flag : kEnvFlags) {
    const char* value = env_value(flag, "agent", agent_cmd);
    if (value == nullptr) continue;
    std::string text = value;
    const std::string_view option = flag.option;
    // --execute is the agent's only boolean variable. Its value is also cleared whenever --once
    // came from the command line, which was parsed before this runs.
    if (option == "--execute") {
      if (text != "true" && text != "false") {
        throw CLI::ValidationError(flag.option, fmt::format("invalid value '{}' for {} from {}: expected true or false",
                                                            text, flag.option, flag.variable));
      }
      // An agent run by hand with --once reports and ends, whatever its
      // settings file says: the command line wins.
      args.execute = text == "true" && !args.once;
      continue;
    }
    // Reuses the validator the option itself carries, so a variable is held to exactly the command
    // line's check. The error names the variable rather than the option, so the user knows where
    // the bad value came from.
    CLI::Validator* check = agent_cmd.get_option(flag.option)->get_validator();
    if (std::string why = (*check)(text); !why.empty()) {
      throw CLI::ValidationError(flag.variable, why);
    }
    (option == "--server"  ? args.server
     : option == "--pin"   ? args.pin
     : option == "--source" ? args.source
                            : args.usbip_server) = text;
  }
}

// Where the values of client command `name` were parsed to.
ClientArgs& client_args_of(ParsedValues& values, std::string_view name) {
  // class-override is not in the table and serves as the fallback, so any name not listed maps to
  // values.class_override.
  const std::pair<std::string_view, ClientArgs*> commands[] = {
      {"health", &values.health}, {"mount", &values.mount},   {"unmount", &values.unmount},
      {"devices", &values.devices}, {"routes", &values.routes}, {"log", &values.log},
      {"reset", &values.reset},   {"test", &values.test},     {"sniff", &values.sniff}};
  for (const auto& [command, args] : commands) {
    if (command == name) return *args;
  }
  return values.class_override;
}

// A client command's pin from the environment, checked as --pin is.
void apply_client_env(CLI::App& cmd, ClientArgs& args) {
  // Only options written on the command line are counted, so --server together with the default
  // port is accepted; only an explicit --port alongside --server is refused.
  if (cmd.count("--port") > 0 && cmd.count("--server") > 0) {
    throw CLI::ValidationError("--server", "--port is for a dashboard on this machine, --server for one elsewhere: "
                                           "give one of them");
  }
  // Client commands have only --pin entries in kEnvFlags, so every value that passes env_value and
  // its validator is stored as the pin.
  for (const EnvFlag& flag : kEnvFlags) {
    const char* value = env_value(flag, cmd.get_name(), cmd);
    if (value == nullptr) continue;
    std::string text = value;
    CLI::Validator* check = cmd.get_option(flag.option)->get_validator();
    if (std::string why = (*check)(text); !why.empty()) throw CLI::ValidationError(flag.variable, why);
    args.pin = text;
  }
}

// Names the member check that accepted_values() reads back.
constexpr const char* kOneOf = "one-of";

// Accepts exactly one of `values`. The same list is what the completion
// scripts offer, so parser and scripts cannot disagree.
CLI::Validator one_of(const std::vector<std::string>& values) {
  // Renaming the IsMember check to kOneOf lets accepted_values find it by name. The description
  // carries the list, e.g. {relay,tavrix-desktop}; the doubled braces in the format string print
  // literal braces.
  CLI::Validator v = CLI::IsMember(values);
  v.name(kOneOf);
  v.description(fmt::format("{{{}}}", fmt::join(values, ",")));
  return v;
}

// A name as it stands in a Host header: letters, digits, '-', '_' and '.'.
CLI::Validator host_name() {
  // An empty returned string means the value is accepted. The empty second argument leaves the
  // validator without a description in help.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // Bytes are passed to isalnum as unsigned char. For example, "dash.local" passes, while
        // "dash:8896" fails on the ':' and an empty name fails outright.
        const bool ok = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '-' || c == '_' || c == '.';
        });
        return ok ? "" : fmt::format("not a host name: {}", value);
      },
      "");
}

// One of the hosts that may report, refused with a message that lists them. Named like
// one_of() so the completion scripts offer the same hosts. For the agent
// itself (`for_agent`), this container is refused with what to do instead.
CLI::Validator agent_host(bool for_agent) {
  // The host list is read once, when the validator is built, and captured by value, so the error
  // message and the help description list the same hosts.
  const std::vector<std::string> hosts = devices::reporting_host_ids();
  CLI::Validator v(
      [hosts, for_agent](std::string& value) -> std::string {
        if (std::ranges::find(hosts, value) != hosts.end()) return "";
        const std::string valid = fmt::format("{}", fmt::join(hosts, ", "));
        // this-container gets its own message. With for_agent true (used by agent, invite and
        // join) it points to app --execute; for agent-token it says the dashboard scans that
        // machine itself.
        if (value == "this-container" && for_agent) {
          return "this-container is the dashboard's own machine: start the dashboard with --execute to carry out its "
                 "steps";
        }
        if (value == "this-container") {
          return fmt::format("this-container is scanned by the dashboard itself; an agent reports one of: {}", valid);
        }
        return fmt::format("unknown host \"{}\"; an agent reports one of: {}", value, valid);
      },
      fmt::format("{{{}}}", fmt::join(hosts, ",")));
  // Named like one_of() and given a "{a,b}" description, so accepted_values and the completion
  // scripts offer exactly these hosts.
  v.name(kOneOf);
  return v;
}

// Any host of the mesh: doctor also checks this container, which the
// dashboard serves as a Linux target itself under app --execute. Named like
// one_of() so the completion scripts offer the hosts.
CLI::Validator mesh_host() {
  std::vector<std::string> hosts;
  // Takes every id in host_catalogue(false), the same catalogue call check_agent_source uses to
  // look up a host's os.
  for (const devices::Host& host : devices::host_catalogue(false)) hosts.push_back(host.id);
  CLI::Validator v(
      [hosts](std::string& value) -> std::string {
        if (std::ranges::find(hosts, value) != hosts.end()) return "";
        return fmt::format("unknown host \"{}\"; the hosts of the mesh are: {}", value, fmt::join(hosts, ", "));
      },
      fmt::format("{{{}}}", fmt::join(hosts, ",")));
  v.name(kOneOf);
  return v;
}

// An http:// or https:// address the agent can report to.
CLI::Validator server_address() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto url = agent::parse_server_url(value);
        return url ? "" : fmt::format("{}: {}", value, url.error());
      },
      "");
}

// A whole number of seconds from 1 to 60.
CLI::Validator seconds_between_reports() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // Allowing at most two digits keeps stoi from throwing on a sign or an overflow. "05"
        // reads as 5 and passes, "0" and "61" fail the range, and "100", "-1" and "" fail the
        // digit test before stoi runs.
        const bool digits = !value.empty() && value.size() <= 2 &&
                            std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
        const int seconds = digits ? std::stoi(value) : 0;
        return seconds >= 1 && seconds <= 60 ? ""
                                             : fmt::format("\"{}\" is not a whole number of seconds from 1 to 60", value);
      },
      "");
}

// The usbipd source reads a Windows machine's devices: for any other host it
// would report the wrong machine's devices as that host's.
void check_agent_source(const AgentArgs& args) {
  // Only the usbipd source is tied to an operating system. The loop finds the host's catalogue
  // entry and refuses the host when its os is not windows; an id with no catalogue entry raises
  // nothing.
  if (args.source != "usbipd") return;
  for (const devices::Host& host : devices::host_catalogue(false)) {
    if (host.id == args.host_id && host.os != "windows") {
      throw CLI::ValidationError(
          "--source", fmt::format("usbipd reads the devices of a Windows machine (laptop, azure-vm), run "
                                  "from its WSL2; {} is not one",
                                  args.host_id));
    }
  }
}

// Steps come whenever a plan names the host, so an agent that carries them
// out keeps running; one that ends after a report would leave them waiting.
void check_agent_execute(const AgentArgs& args) {
  // Runs after apply_agent_env, which already clears an execute taken from the environment when
  // --once is given. So only --execute and --once both on the command line reach this error.
  if (args.execute && args.once) {
    throw CLI::ValidationError("--execute", "an agent that carries out steps runs until it is stopped, so it "
                                            "cannot be combined with --once");
  }
}

CLI::Option* add_port(CLI::App* sub, std::uint16_t& port) {
  // capture_default_str makes help show the field's value at the time the tree is built, i.e. the
  // port default of the args struct.
  return sub->add_option("--port", port)->type_name("<PORT>")->capture_default_str();
}

// The pin of a dashboard's TLS key, as tls-pin prints it.
CLI::Validator pin_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto fit = platform::check_pin(value);
        return fit ? "" : fmt::format("\"{}\": {}", value, fit.error());
      },
      "");
}

// Where a client command finds the dashboard: a port here, or an address.
void add_client_options(CLI::App* sub, ClientArgs& args) {
  // The formatter is given the subcommand's name, so help can look up this command's options in
  // kEnvFlags.
  sub->formatter(std::make_shared<EnvFormatter>(sub->get_name()));
  add_port(sub, args.port);
  sub->add_option("--server", args.server, "The dashboard's address, when it runs on another machine")
      ->type_name("<URL>")
      ->check(server_address());
  sub->add_option("--pin", args.pin, "The pin of the dashboard's TLS key, as tls-pin prints it")
      ->type_name("<PIN>")
      ->check(pin_check());
}

// Flags take no value on the command line: "--demo=false" is refused.
CLI::Option* add_bool_flag(CLI::App* sub, const std::string& name, bool& value, const std::string& help = "") {
  // A flag can only set its bool to true; false comes from leaving the flag out, or for the app
  // and agent boolean flags from a variable set to "false".
  return sub->add_flag(name, value, help)->disable_flag_override();
}

}  // namespace

// parse writes through references to the fields of `values`, so `values` must outlive the returned
// tree and be read only after parse.
std::unique_ptr<CLI::App> make_command_tree(ParsedValues& values) {
  auto app = std::make_unique<CLI::App>(kAbout, kProgramName);
  app->set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));
  // A positive count sets both the minimum and the maximum, so exactly one subcommand must be
  // given.
  app->require_subcommand(1);

  CLI::App* app_cmd = app->add_subcommand("app", "Open the Orvane webview dashboard (starts the HTTP server)");
  // app and agent get the formatter here; every client command gets it inside add_client_options.
  app_cmd->formatter(std::make_shared<EnvFormatter>("app"));
  add_port(app_cmd, values.app.port);
  app_cmd->add_option("--tab-name", values.app.tab_name)->type_name("<TAB_NAME>")->capture_default_str();
  add_bool_flag(app_cmd, "--no-tab", values.app.no_tab);
  add_bool_flag(app_cmd, "--demo", values.app.demo,
                "Seed a representative cross-ecosystem device set so the dashboard is demonstrable before the live "
                "agents are wired");
  add_bool_flag(app_cmd, "--dev", values.app.dev);
  add_bool_flag(app_cmd, "--execute", values.app.execute,
                "Carry out the steps of plans that name this container (usbip attach and detach)");
  app_cmd->add_option("--bind", values.app.bind, "The address to listen on")
      ->type_name("<ADDRESS>")
      ->capture_default_str();
  // Each occurrence takes exactly one name, so several names need the flag repeated. Every name is
  // checked with host_name().
  app_cmd->add_option("--allow-host", values.app.allow_hosts, "Also accept requests addressed to this host name (repeatable)")
      ->type_name("<NAME>")
      ->allow_extra_args(false)
      ->check(host_name());
  app_cmd->add_option("--tls-cert", values.app.tls_cert,
                      "Serve TLS with this certificate (PEM) instead of the dashboard's own; needs --tls-key")
      ->type_name("<FILE>");
  app_cmd->add_option("--tls-key", values.app.tls_key, "The private key (PEM) of --tls-cert")->type_name("<FILE>");

  CLI::App* list_cmd = app->add_subcommand("list", "Print the unified device inventory as JSON (no server needed)");
  add_bool_flag(list_cmd, "--demo", values.list.demo,
                "Seed the representative cross-ecosystem demo set on top of real lsusb");

  CLI::App* mount_cmd =
      app->add_subcommand("mount", "Mount a device onto a target host (POSTs to a running `app` server)");
  // An empty type_name keeps help from printing a type placeholder after the positional name.
  mount_cmd->add_option("DEVICE_ID", values.mount.device_id)->required()->type_name("");
  mount_cmd->add_option("TARGET_ID", values.mount.target_id)->required()->type_name("");
  add_client_options(mount_cmd, values.mount);
  add_bool_flag(mount_cmd, "--wait", values.mount.wait,
                "Wait (at most 60 s) until the agents carried the mount out, and fail when they could not");

  CLI::App* unmount_cmd = app->add_subcommand("unmount", "Unmount a device from wherever it is attached");
  unmount_cmd->add_option("DEVICE_ID", values.unmount.device_id)->required()->type_name("");
  add_client_options(unmount_cmd, values.unmount);
  add_bool_flag(unmount_cmd, "--wait", values.unmount.wait,
                "Wait (at most 60 s) until the agents carried the unmount out, and fail when they could not");

  CLI::App* health_cmd = app->add_subcommand("health", "Check whether a running dashboard server is reachable");
  add_client_options(health_cmd, values.health);

  app->add_subcommand("install", "Install SKILL.md + bash completions");

  CLI::App* completions_cmd = app->add_subcommand("completions", "Print shell completion script");
  completions_cmd->add_option("SHELL", values.completions.shell)
      ->required()
      ->type_name("")
      ->check(one_of({kCompletionShells.begin(), kCompletionShells.end()}));

  CLI::App* agent_cmd =
      app->add_subcommand("agent", "Report this machine's USB devices to the dashboard as one host of the mesh");
  agent_cmd->formatter(std::make_shared<EnvFormatter>("agent"));
  agent_cmd->add_option("HOST_ID", values.agent.host_id)->required()->type_name("")->check(agent_host(true));
  agent_cmd->add_option("--server", values.agent.server, "The dashboard's address")
      ->type_name("<URL>")
      ->capture_default_str()
      ->check(server_address());
  agent_cmd->add_option("--source", values.agent.source, "Where the host's devices are read from")
      ->type_name("<SOURCE>")
      ->capture_default_str()
      ->check(one_of({kAgentSources.begin(), kAgentSources.end()}));
  agent_cmd->add_option("--interval", values.agent.interval, "Seconds between reports")
      ->type_name("<SECONDS>")
      ->capture_default_str()
      ->check(seconds_between_reports());
  agent_cmd->add_option("--pin", values.agent.pin, "The pin of the dashboard's TLS key, as tls-pin prints it")
      ->type_name("<PIN>")
      ->check(pin_check());
  agent_cmd->add_option("--tunnel", values.agent.tunnel,
                        "How this host's devices reach machines that cannot reach it: through the dashboard's "
                        "relay, or the tavrix-desktop tunnel")
      ->type_name("<TUNNEL>")
      ->capture_default_str()
      ->check(one_of({"relay", "tavrix-desktop"}));
  agent_cmd->add_option("--usbip-server", values.agent.usbip_server,
                        "Where this host's USB/IP server listens (default 127.0.0.1:3240; from WSL2, Windows too)")
      ->type_name("<HOST:PORT>")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            auto fit = agent::parse_usbip_server(value);
            return fit ? "" : fit.error();
          },
          ""));
  add_bool_flag(agent_cmd, "--once", values.agent.once, "Scan once, report once, and end");
  add_bool_flag(agent_cmd, "--execute", values.agent.execute,
                "Also carry out the steps of plans that name this host, as the dashboard hands them out");

  CLI::App* agent_token_cmd = app->add_subcommand(
      "agent-token", "Print the token of one host's agent, made from the dashboard's secret");
  // for_agent is false here, so this-container is refused with the scanning message rather than
  // the advice to use app --execute.
  agent_token_cmd->add_option("HOST_ID", values.agent_token.host_id)->required()->type_name("")->check(agent_host(false));

  app->add_subcommand("tls-pin",
                      "Print the pin of the dashboard's TLS key and its certificate's fingerprint, for agents "
                      "and browsers on other machines");

  CLI::App* devices_cmd = app->add_subcommand("devices", "List the devices a running dashboard shows, one line each");
  add_client_options(devices_cmd, values.devices);
  add_bool_flag(devices_cmd, "--json", values.devices.json, "Print the devices as the dashboard's state holds them");

  CLI::App* routes_cmd = app->add_subcommand("routes", "List the standing routes of a running dashboard");
  add_client_options(routes_cmd, values.routes);

  CLI::App* log_cmd = app->add_subcommand("log", "Print a running dashboard's action log, oldest first");
  add_client_options(log_cmd, values.log);
  add_bool_flag(log_cmd, "--follow", values.log.follow, "Keep printing new entries until interrupted");

  // op is written before parsing and no option is bound to it, so each operation's values always
  // name their own operation, whatever the command line says.
  const auto add_operation = [&](const char* name, const char* help, OperationArgs& args, const char* op) {
    args.op = op;
    CLI::App* cmd = app->add_subcommand(name, help);
    cmd->add_option("DEVICE_ID", args.device_id)->required()->type_name("");
    add_client_options(cmd, args);
    add_bool_flag(cmd, "--wait", args.wait,
                  "Wait until the agents carried it out, and fail when they could not");
    return cmd;
  };
  add_operation("reset", "Reset a device mounted on a Linux target", values.reset, "reset");
  add_operation("test", "Test a device mounted on a Linux target", values.test, "test");
  CLI::App* class_cmd = add_operation("class-override", "Force the kernel to bind a device as hid, storage or serial",
                                      values.class_override, "class_override");
  std::vector<std::string> classes;
  // The allowed classes are the names of kOverrideClasses, in their order; the drivers are not
  // used while parsing.
  for (const auto& [name, driver] : kOverrideClasses) classes.emplace_back(name);
  class_cmd->add_option("--class", values.class_override.device_class, "The class to bind the device as")
      ->required()
      ->type_name("<CLASS>")
      ->check(one_of(classes));
  CLI::App* sniff_cmd = add_operation("sniff", "Capture a device's USB traffic on its Linux target", values.sniff, "sniff");
  // Reuses seconds_between_reports, so --seconds has the same whole-number 1 to 60 range as the
  // agent's --interval.
  sniff_cmd->add_option("--seconds", values.sniff.seconds, "How long to capture, 1 to 60 s")
      ->type_name("<SECONDS>")
      ->check(seconds_between_reports());
  sniff_cmd->add_option("--output", values.sniff.output, "With --wait: save the capture here")->type_name("<FILE>");

  CLI::App* invite_cmd = app->add_subcommand(
      "invite", "Print a host's token and the command that joins it to this dashboard (on the dashboard's machine)");
  invite_cmd->add_option("HOST_ID", values.invite.host_id)->required()->type_name("")->check(agent_host(true));
  invite_cmd->add_option("--server", values.invite.server, "The dashboard's address as that host reaches it")
      ->type_name("<URL>")
      ->check(server_address());

  CLI::App* join_cmd = app->add_subcommand(
      "join", "Join this machine to a dashboard as one host: reads its token, reports once, writes its settings");
  join_cmd->add_option("URL", values.join.server)->required()->type_name("")->check(server_address());
  join_cmd->add_option("HOST_ID", values.join.host_id)->required()->type_name("")->check(agent_host(true));
  join_cmd->add_option("--pin", values.join.pin, "The pin of the dashboard's TLS key, as invite prints it")
      ->type_name("<PIN>")
      ->check(pin_check());
  add_bool_flag(join_cmd, "--execute", values.join.execute,
                "The agent also carries out the steps of plans that name this host");
  add_bool_flag(join_cmd, "--enable", values.join.enable,
                "Start the agent's user service now and at every login");

  CLI::App* doctor_cmd = app->add_subcommand(
      "doctor",
      "Check what this machine's agents need: tools, kernel modules, the USB/IP server, the dashboard and the token");
  doctor_cmd
      ->add_option("HOST_ID", values.doctor.host_id,
                   "The host to check; by default every host with agent settings on this machine")
      ->type_name("")
      ->check(mesh_host());

  // Listed last so `help` shows the real subcommands first.
  CLI::App* help_cmd = app->add_subcommand("help", "Print this message or the help of the given subcommand");
  std::vector<std::string> topics;
  // Collected after help itself is added, so every subcommand, help included, is an accepted
  // topic, and completions offer the same list.
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    topics.push_back(sub->get_name());
  }
  help_cmd->add_option("COMMAND", values.help_topic)->type_name("")->check(one_of(topics));
  return app;
}

// A linear search of kEnvFlags. An empty view means the option has no variable for that command,
// which EnvFormatter tests with empty().
std::string_view flag_environment_variable(std::string_view command, std::string_view option) {
  for (const EnvFlag& flag : kEnvFlags) {
    if (flag.command == command && flag.option == option) return flag.variable;
  }
  return {};
}

std::vector<std::string> accepted_values(CLI::Option& option) {
  std::string listed;
  try {
    // get_validator with a name throws OptionNotFound when no validator carries that name. That is
    // how options without one_of, agent_host or mesh_host are told apart.
    listed = option.get_validator(kOneOf)->get_description();
  } catch (const CLI::OptionNotFound&) {
    return {};  // no member check: any value goes
  }
  // one_of() wrote the list as "{a,b,c}"; none of its values holds a comma.
  std::vector<std::string> values;
  // Strips the braces and splits on commas, e.g. "{relay,tavrix-desktop}" yields relay and
  // tavrix-desktop.
  for (const auto part : std::views::split(std::string_view(listed).substr(1, listed.size() - 2), ',')) {
    values.emplace_back(part.begin(), part.end());
  }
  return values;
}

// Returns either the chosen Command or an exit code: 2 for usage errors and for a bare invocation,
// and 0 after help or version.
std::variant<Command, int> parse_command_line(int argc, const char* const* argv) {
  ParsedValues values;
  std::unique_ptr<CLI::App> app = make_command_tree(values);
  // With no arguments at all, the full help goes to stderr and the exit code is 2, the same as for
  // any usage error.
  if (argc <= 1) {
    std::cerr << app->help();
    return 2;
  }
  try {
    app->parse(argc, argv);
    // The environment is applied only after parse, so count() can tell which options the command
    // line gave. The ValidationErrors it throws go through the same catch as CLI11's own errors.
    if (app->got_subcommand("app")) {
      apply_env_flags(*app->get_subcommand("app"), values.app);
    }
    for (const char* name : kClientCommands) {
      if (!app->got_subcommand(name)) continue;
      CLI::App& cmd = *app->get_subcommand(name);
      const std::string_view chosen = name;
      apply_client_env(cmd, client_args_of(values, chosen));
    }
    if (app->got_subcommand("agent")) {
      apply_agent_env(*app->get_subcommand("agent"), values.agent);
      // The source and execute checks run after the environment is applied, so they judge the
      // final values, including ones taken from TAVRIX_USB_SOURCE or TAVRIX_USB_EXECUTE.
      check_agent_source(values.agent);
      check_agent_execute(values.agent);
    }
  } catch (const CLI::ParseError& e) {
    // CLI11 has an exit code per error kind; usage errors all end with 2.
    const int code = app->exit(e, std::cout, std::cerr);
    return code == 0 ? 0 : 2;
  }

  auto chosen = [&](const char* name) { return app->got_subcommand(name); };
  if (chosen("help")) {
    if (values.help_topic.empty()) {
      // A fresh tree: once a subcommand was chosen, CLI11 shows that one's help.
      ParsedValues unused;
      std::cout << make_command_tree(unused)->help();
    } else {
      // help_topic already passed one_of(topics), so get_subcommand finds it. Passing kProgramName
      // puts the program's name in front of the subcommand's usage line.
      CLI::App* topic = app->get_subcommand(values.help_topic);
      std::cout << topic->help(kProgramName);
    }
    return 0;
  }
  // Exactly one subcommand was required, so only one of these tests can be true.
  if (chosen("app")) return Command{values.app};
  if (chosen("list")) return Command{values.list};
  if (chosen("mount")) return Command{values.mount};
  if (chosen("unmount")) return Command{values.unmount};
  if (chosen("health")) return Command{values.health};
  if (chosen("install")) return Command{InstallArgs{}};
  if (chosen("agent")) return Command{values.agent};
  if (chosen("agent-token")) return Command{values.agent_token};
  if (chosen("tls-pin")) return Command{TlsPinArgs{}};
  if (chosen("devices")) return Command{values.devices};
  if (chosen("routes")) return Command{values.routes};
  if (chosen("log")) return Command{values.log};
  if (chosen("reset")) return Command{values.reset};
  if (chosen("test")) return Command{values.test};
  if (chosen("class-override")) return Command{values.class_override};
  if (chosen("sniff")) return Command{values.sniff};
  if (chosen("invite")) return Command{values.invite};
  if (chosen("join")) return Command{values.join};
  if (chosen("doctor")) return Command{values.doctor};
  // Every other subcommand is tested above, so reaching here means completions was chosen.
  return Command{values.completions};
}

}  // namespace tavrix::cli
