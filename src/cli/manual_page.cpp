/*
 * Builds a section-1 troff manual page from the command tree, whose first entry is the root
 * command, and from hand-written prose. manual_page first builds the COMMANDS section, which
 * checks every note against the tree. It then writes the header, NAME, one SYNOPSIS line per
 * command, DESCRIPTION, the root's OPTIONS, COMMANDS, ENVIRONMENT and the fixed closing sections,
 * in that order. Text taken from the tree or the notes passes through roff(), and bold(), italic()
 * and whole() wrap the escaped result. A note that names a missing subcommand or option makes the
 * whole build return an error string, so no page is produced.
 */
#include "cli/manual_page.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::cli {

namespace {

using completions::CommandInfo;
using completions::OptionInfo;
using completions::PositionalInfo;

// ---------------------------------------------------------------------------
// Escaping. Every text reaches the page through roff(), so no help text can
// start a request, swallow a backslash or turn a hyphen into a dash.

// `text` as troff input: "-" is a minus sign (so options can be copied from
// the rendered page), quotes and backticks are the ASCII characters, and
// every other non-ASCII character is written by its code point so the page
// does not depend on the renderer's input encoding.
std::string roff(std::string_view text) {
  std::string out;
  // An iterator rather than an index, because utf8::next moves it over a whole multi-byte sequence
  // at once.
  auto it = text.begin();
  while (it != text.end()) {
    const auto byte = static_cast<unsigned char>(*it);
    // Non-ASCII bytes start a UTF-8 sequence, which is decoded and written as its code point. For
    // example "é" (0xC3 0xA9) becomes "\[u00E9]". When the sequence is invalid, the code point
    // stays U+FFFD and the loop moves on by one byte.
    if (byte >= 0x80) {
      std::uint32_t code = 0xFFFD;
      try {
        code = utf8::next(it, text.end());
      } catch (const utf8::exception&) {
        ++it;
      }
      // {:04X} pads to at least four upper-case hex digits. A code point above U+FFFF keeps all of
      // its digits, so U+1F600 becomes "\[u1F600]".
      out += fmt::format("\\[u{:04X}]", code);
      continue;
    }
    switch (*it) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\'': out += "\\(aq"; break;
      case '`': out += "\\(ga"; break;
      case '"': out += "\\(dq"; break;
      // Every other ASCII character is copied unchanged.
      default: out += *it;
    }
    ++it;
  }
  // Text that starts a line with a dot would be read as a request.
  if (!out.empty() && out.front() == '.') out.insert(0, "\\&");
  return out;
}

// Both helpers escape their text first and then switch the font. \fR returns to roman rather than
// to the previous font, so wrapping one of these inside the other ends both fonts at the inner
// \fR.
std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

// A word that is never hyphenated, so names can be copied from the page.
// "\%" does that only at the very start of a word; anywhere else it would
// mark a place to break.
std::string whole(std::string_view word) { return "\\%" + std::string(word); }

// A text that ends a sentence gets its full stop.
std::string sentence(std::string_view text) {
  // Adds a full stop only when the last character is not ".", "!" or "?". For example "Port to
  // listen on" becomes "Port to listen on.", "Done!" stays as it is, and an empty text stays
  // empty.
  std::string out(text);
  if (!out.empty() && std::string_view(".!?").find(out.back()) == std::string_view::npos) out += '.';
  return out;
}

// The tag of an option's .TP entry. Each name is bold and unbreakable, the names are separated by
// ", ", and a value name follows in italics. For example names -p and --port with value PORT give
// "-p, --port PORT", with each of the three words kept whole.
std::string option_names(const OptionInfo& option) {
  std::string out;
  for (const std::string& name : option.names) {
    out += (out.empty() ? "" : ", ") + whole(bold(name));
  }
  if (option.takes_value) out += " " + whole(italic(option.value_name));
  return out;
}

// One synopsis line: "tavrix-usb mount [-h|--help] [--port PORT] DEVICE_ID
// TARGET_ID", broken only between its groups and indented after a break.
std::string synopsis_line(const CommandInfo& command) {
  // "\ " keeps a group on one line.
  std::string out = fmt::format("{}", fmt::join(command.path | std::views::transform(bold), "\\ "));
  // Each option becomes one bracketed group. Its names are joined by "|", and its value is
  // attached with an unbreakable space, so "[--port PORT]" is never split across lines.
  for (const OptionInfo& option : command.options) {
    std::string names;
    for (const std::string& name : option.names) names += (names.empty() ? "" : "|") + bold(name);
    if (option.takes_value) names += "\\ " + italic(option.value_name);
    out += " " + whole("[" + names + "]");
  }
  // A command with subcommands shows a COMMAND placeholder before its positionals.
  if (!command.subcommands.empty()) out += " " + whole(italic("COMMAND"));
  // Required positionals appear bare in italics, optional ones inside brackets.
  for (const PositionalInfo& positional : command.positionals) {
    out += " " + whole(positional.required ? italic(positional.name) : "[" + italic(positional.name) + "]");
  }
  // .in +4n indents the whole paragraph, and .ti -4n pulls only its first line back to the
  // original margin. Lines that wrap therefore sit four ens in. The bare .in restores the previous
  // indent.
  return ".PP\n.in +4n\n.ti -4n\n" + out + "\n.in\n";
}

// ---------------------------------------------------------------------------
// The page's own prose, beside what the tree says. Notes are plain text in
// which every "--option" word is checked against the subcommand's options
// and set in bold, and the names of its positionals are set in italics.

struct Note {
  // The subcommand's second path element, such as "mount", matched against path[1] of each
  // command.
  std::string_view command;
  std::string_view text;
};

// Each note becomes one .PP paragraph of its command, in the order of this table. Every entry must
// name an existing direct subcommand, and every word starting with "--" in its text must be one of
// that command's options. Otherwise commands_section fails and no page is built.
constexpr Note kNotes[] = {
    {"app",
     "Starts the dashboard server on 0.0.0.0 at --port, opens the page as a tab of the Orvane workspace "
     "named --tab-name through tavrix-cli (not with --no-tab), and serves until POST /shutdown, which removes "
     "the tab again and ends with status 0. --demo seeds five devices on the other hosts of the mesh; --dev adds "
     "the agent evaluation routes. Every button of the page is a plain HTTP endpoint, so scripts and agents "
     "drive it the same way. With --execute the dashboard itself carries out the steps of plans that name this "
     "container (usbip attach and detach); mounts and unmounts on hosts whose agents run with --execute are "
     "carried out by those agents, and the action log shows how each step went. While any host carries out work, "
     "device actions from another machine need the agent token. --bind chooses the address to listen on."},
    {"list",
     "Prints the device inventory as JSON on standard output: the six hosts, the devices that lsusb finds on "
     "this machine and, with --demo, a seeded set of five devices on the other hosts. No server is needed."},
    {"mount",
     "Asks the dashboard server on 127.0.0.1 at --port to mount device DEVICE_ID on host TARGET_ID and prints "
     "the agent command that the action records. With --wait it follows the action's own log entry until the "
     "agents carried the mount out: an OK line when it is done, an ERROR line naming the failed step's host, "
     "command and last line of output (status 1) when it failed, an ERROR line (status 1) when its outcome is "
     "unknown because the entry left the log or the dashboard restarted, and a WARN line when no agent carried "
     "it out."},
    {"unmount",
     "Asks the dashboard server on 127.0.0.1 at --port to unmount device DEVICE_ID from wherever it is attached "
     "and prints the agent command that the action records; --wait waits for the outcome as for mount. For a "
     "device that is not plugged in now but has a standing route, it ends that route."},
    {"health",
     "Asks the dashboard server on 127.0.0.1 at --port whether it is up and how many devices it sees. Every "
     "client command (health, mount, unmount, devices, routes, log, reset, test, class-override, sniff) takes "
     "--server for a dashboard on another machine instead, with --pin for an https:// address, and sends the "
     "dashboard's secret from TAVRIX_USB_AGENT_TOKEN; a host's token is refused there, and the secret never goes "
     "to another machine over plain http://."},
    {"devices",
     "Prints one line per device of the dashboard: its id, name and source host, where it is mounted, and the "
     "targets its Mount offers. With --json, the devices of the dashboard's state as they are."},
    {"routes", "Prints one line per standing route: the device, its target, since when, and the last outcome."},
    {"log",
     "Prints the dashboard's action log oldest first: the time, operation, device and outcome of each entry, "
     "then each step's host, command and status. With --follow it keeps printing new entries, and the outcome "
     "of running ones, until interrupted."},
    {"reset",
     "Resets device DEVICE_ID on the Linux target it is mounted on, as the page's button does. With --wait it "
     "waits for the outcome as mount does: status 0 once done, 1 with the failed step's output."},
    {"test", "Tests device DEVICE_ID on its Linux target; --wait as for reset."},
    {"class-override",
     "Forces the kernel on the Linux target to bind device DEVICE_ID as --class: hid (usbhid), storage "
     "(usb-storage) or serial (cdc_acm); --wait as for reset."},
    {"sniff",
     "Captures the USB traffic of device DEVICE_ID on its Linux target for --seconds (1 to 60). With --wait it "
     "saves the capture to --output, or under the name the dashboard offers it with in the working folder, and "
     "prints the path, packets and bytes."},
    {"invite",
     "Prints, on the dashboard's machine, the own token of host HOST_ID on its first line, then the join command "
     "to run on that host: the address --server, or https:// and this machine's name on port 8896, with the pin "
     "of the dashboard's own key. The token never goes on a command line: join asks for it."},
    {"join",
     "Reads the token of host HOST_ID from standard input (without echo on a terminal), reports this machine's "
     "devices once to the dashboard at URL (pinning --pin) to prove all three, and only then writes "
     "~/.config/tavrix-usb/agent-HOST_ID.env (the folder 0700, the file 0600) with the token, the address, the "
     "pin and, with --execute, TAVRIX_USB_EXECUTE=true. It prints the systemctl command that starts the agent, "
     "or runs it with --enable. A refused token, no dashboard or a wrong pin is an ERROR line, status 1, and no "
     "file."},
    {"install",
     "Writes the skill document that teaches coding agents to use tavrix-usb to "
     "$HOME/.claude/skills/tavrix-usb/SKILL.md, replacing an older copy."},
    {"completions",
     "Prints the completion script for SHELL on standard output. The package installs the scripts for bash, "
     "zsh and fish where those shells find them (see FILES)."},
    {"agent",
     "Runs on one machine of the mesh and keeps the dashboard at --server told which USB devices host HOST_ID "
     "has: a report at once, then every --interval seconds and, with libudev, within a second of a device being "
     "plugged in or pulled out. --source auto reads usbipd.exe state on the Windows hosts (run from their WSL2) "
     "and libudev on the others; lsusb serves machines where libudev finds no USB. The token is read from "
     "TAVRIX_USB_AGENT_TOKEN, never from the command line. A dashboard that cannot be reached is tried again "
     "after 1, 2, 4 ... at most 30 seconds; a refused token ends the agent with status 1. With --once it scans "
     "and reports once, and ends with status 0 only when the dashboard took the report. With --execute it also "
     "carries out, one at a time, the steps of plans that name HOST_ID as the dashboard hands them out: with "
     "usbipd.exe on the Windows hosts, with usbip (through sudo -n when not run as root) on the others. A "
     "device goes to a machine that cannot reach its own through the dashboard's relay: each agent opens a "
     "WebSocket leg on its own connection to the dashboard, the source's agent joins it to its USB/IP server "
     "(--usbip-server, or TAVRIX_USB_USBIP_SERVER; by default 127.0.0.1:3240, and from WSL2 also port 3240 of "
     "Windows), and the target's usbip attaches through a loopback port of that relay alone. --tunnel "
     "tavrix-desktop asks for the tavrix-desktop tunnel instead. Each step's outcome is sent back until the dashboard has it, and a report "
     "follows at once. Over an https:// address with --pin (or TAVRIX_USB_SERVER_PIN) the dashboard must show "
     "that key; without a pin its certificate must be one this machine trusts, for its host name. Either "
     "failing ends the agent with status 1 at once. A plain http:// address off this machine is warned of: the "
     "token would cross the network in the clear, and a dashboard that serves TLS refuses it."},
    {"agent-token",
     "Prints, on the dashboard's machine, the own token of host HOST_ID: the HMAC-SHA256 of the host id keyed with "
     "the dashboard's secret from TAVRIX_USB_AGENT_TOKEN, as 64 hexadecimal digits. Given to that host's agent as "
     "its TAVRIX_USB_AGENT_TOKEN, it lets the agent report as that host and as no other, while the secret stays on "
     "the dashboard's machine."},
    {"tls-pin",
     "Prints, on the dashboard's machine, the pin of the dashboard's own TLS key (sha256// and the Base64 of the "
     "SHA-256 of its public key, the form curl takes for a pinned public key), then its certificate's SHA-256 "
     "fingerprint as browsers show it. Makes the pair in $XDG_STATE_HOME/tavrix-usb/tls when there is none. "
     "EXAMPLES shows the curl command that checks the pin."},
    {"doctor",
     "Checks, on one machine of the mesh, what the agent of host HOST_ID needs, or without HOST_ID of every host "
     "whose agent settings ~/.config/tavrix-usb/agent-HOST_ID.env are on this machine. One line per check, the host "
     "first, and for a fault what to do: OK on standard output, WARN and ERROR on standard error; status 1 when any "
     "line is an ERROR. The Windows hosts (laptop, azure-vm, checked from their WSL2): usbipd.exe on PATH and its "
     "version, 4 or later. The Linux targets: usbip, the kernel module vhci-hcd, usbreset, lsusb and usbmon. The "
     "Raspberry Pi: usbip, the kernel module usbip-host, and a USB/IP server answering at 127.0.0.1:3240 (or at "
     "TAVRIX_USB_USBIP_SERVER). With agent settings: the dashboard they name answering, with its pinned key over "
     "TLS, and taking the token for HOST_ID (GET /agents/whoami). It changes nothing: it binds, attaches and "
     "resets nothing, runs modprobe only for a dry run, and writes no file."},
    {"help", "Prints the help of the program, or of the subcommand COMMAND."},
};

// Puts the zero-width break point "\:" after every slash. For example "/usr/share" becomes
// "/\:usr/\:share". It runs on already escaped text, which contains no slashes of its own.
std::string replace_slashes(std::string_view text) {
  std::string out;
  for (const char c : text) out += c == '/' ? std::string("/\\:") : std::string(1, c);
  return out;
}

// Matches only commands whose path has exactly two names, that is direct children of the root. It
// returns the first match, or nullptr when there is none.
const CommandInfo* find_subcommand(const std::vector<CommandInfo>& commands, std::string_view name) {
  for (const CommandInfo& command : commands) {
    if (command.path.size() == 2 && command.path[1] == name) return &command;
  }
  return nullptr;
}

// True when any alias of any option equals `name` exactly, for example "--pin".
bool has_option(const CommandInfo& command, std::string_view name) {
  return std::ranges::any_of(command.options,
                             [&](const OptionInfo& o) { return std::ranges::find(o.names, name) != o.names.end(); });
}

// The note as troff text, or the option it names that `command` lacks.
std::expected<std::string, std::string> render_note(const CommandInfo& command, std::string_view text) {
  // Splits the note at single spaces and rebuilds it word by word with one space between words.
  // Each word is set as an option, as a positional name, or as plain escaped text.
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    if (!out.empty()) out += ' ';
    // The option name is "--" followed by the longest run of letters, digits and hyphens. The rest
    // of the word is escaped as plain text, so "--port," is checked as "--port" and keeps its
    // comma in roman.
    if (word.starts_with("--")) {
      std::size_t length = 2;
      while (length < word.size() && (std::isalnum(static_cast<unsigned char>(word[length])) || word[length] == '-')) {
        ++length;
      }
      const std::string_view name = word.substr(0, length);
      // An option missing from this command fails the whole page. The message names the note's
      // subcommand, the option and the command's key.
      if (!has_option(command, name)) {
        return std::unexpected(fmt::format("{} names {}, which {} does not have", command.path[1], name,
                                           command.key()));
      }
      out += whole(bold(name) + roff(word.substr(length)));
    } else if (std::ranges::any_of(command.positionals, [&](const PositionalInfo& p) { return p.name == word; })) {
      out += whole(italic(word));
    } else {
      // A path may break after any of its slashes.
      out += replace_slashes(roff(word));
    }
    // Skips the space just found. After the last word, `end` equals the text's size, so `start`
    // passes the end and the loop stops.
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Sections.

void option_list(std::string& page, const CommandInfo& command) {
  for (const PositionalInfo& positional : command.positionals) {
    page += ".TP\n" + whole(italic(positional.name)) + "\n";
    std::vector<std::string> parts;
    if (!positional.help.empty()) parts.push_back(roff(sentence(positional.help)));
    if (!positional.choices.empty()) {
      std::string choices;
      for (const std::string& choice : positional.choices) choices += (choices.empty() ? "" : ", ") + bold(choice);
      parts.push_back("One of " + choices + ".");
    }
    page += parts.empty() ? "" : fmt::format("{}\n", fmt::join(parts, " "));
  }
  for (const OptionInfo& option : command.options) {
    page += ".TP\n" + option_names(option) + "\n";
    std::vector<std::string> parts;
    if (!option.help.empty()) parts.push_back(roff(sentence(option.help)));
    if (!option.choices.empty()) {
      std::string choices;
      for (const std::string& choice : option.choices) choices += (choices.empty() ? "" : ", ") + bold(choice);
      parts.push_back("One of " + choices + ".");
    }
    // The default is treated as a sentence too, so a default of 8896 reads "Default: 8896.".
    if (!option.default_value.empty()) parts.push_back("Default: " + roff(sentence(option.default_value)));
    if (!option.environment_variable.empty()) {
      // "\%" keeps the section name whole in the cross-reference.
      parts.push_back("Also set by " + bold(option.environment_variable) + " (see \\%ENVIRONMENT).");
    }
    page += parts.empty() ? "" : fmt::format("{}\n", fmt::join(parts, " "));
  }
}

// Every note is checked before any text is written, so a note left over for a removed subcommand
// fails even though no command would ever show it.
std::expected<std::string, std::string> commands_section(const std::vector<CommandInfo>& commands) {
  for (const Note& note : kNotes) {
    if (find_subcommand(commands, note.command) == nullptr) {
      return std::unexpected(fmt::format("a note describes {}, which is no subcommand", note.command));
    }
  }
  std::string page = ".SH COMMANDS\n";
  for (const CommandInfo& command : commands) {
    // The root, whose path has one name, is skipped because its options go under OPTIONS. Deeper
    // commands get sections too, and they also receive any note whose command equals their
    // path[1]. That note is then checked against the deeper command's own options.
    if (command.path.size() < 2) continue;
    // The heading is quoted so that a key containing spaces stays one argument of .SS.
    page += fmt::format(".SS \"{}\"\n", roff(command.key()));
    if (!command.about.empty()) page += roff(sentence(command.about)) + "\n";
    for (const Note& note : kNotes) {
      if (note.command != command.path[1]) continue;
      auto text = render_note(command, note.text);
      // The error is passed up unchanged. manual_page adds the "manual page: " prefix.
      if (!text) return text;
      page += ".PP\n" + *text + "\n";
    }
    option_list(page, command);
  }
  return page;
}

// One entry per option that has a variable, in tree order. A variable used by options of several
// commands therefore gets one entry for each of them.
std::string environment_section(const std::vector<CommandInfo>& commands) {
  std::string page = ".SH ENVIRONMENT\n";
  for (const CommandInfo& command : commands) {
    for (const OptionInfo& option : command.options) {
      if (option.environment_variable.empty()) continue;
      page += ".TP\n" + bold(option.environment_variable) + "\n";
      // An option that takes a value is described through its last listed name. A flag gets the
      // true/false rule instead, since any other value is a usage error.
      if (option.takes_value) {
        page += fmt::format("Sets {} of {} when the command line leaves it out; an empty value counts as unset.\n",
                            bold(option.names.back()), bold(command.key()));
        continue;
      }
      page += fmt::format(
          "Sets {} of {} when the command line leaves it out: {} turns it on, {} leaves it off, an empty value "
          "counts as unset, and any other value is a usage error.\n",
          bold(option.names.back()), bold(command.key()), bold("true"), bold("false"));
    }
  }
  // Variables that no option carries are appended as fixed text after the entries taken from the
  // tree.
  page += R"(.TP
.B HOME
Where \fBinstall\fR writes the skill document; \fI/root\fR when unset.
.TP
.B VSCODE_PROXY_URI
The address that the workspace tab of \fBapp\fR shows, with every
\fB{{port}}\fR replaced by the port; \fIhttp://127.0.0.1:\fRport\fI/\fR when unset.
.TP
.B TAVRIX_USB_AGENT_TOKEN
For \fBapp\fR, the secret of the dashboard: it takes reports only when the
secret is set, with the secret itself for any host or a host's own token for
that host alone. Make one with \fBopenssl rand \-hex 24\fR.
\fBinvite\fR and \fBagent\-token\fR make a host's own token from it. For
\fBagent\fR, the token it sends with every report (its host's own, or the
secret), kept in its \fIagent\-HOST.env\fR file (see FILES); it ends with an
error when the variable is unset. For the client commands, the secret they
send to the dashboard.
.TP
.B PATH
Where \fBlsusb\fR, \fBusbipd.exe\fR and \fBtavrix\-cli\fR are looked up.
)";
  return page;
}

// Exit statuses, files, examples and the rest do not come from the tree.
// Paths may break after a slash ("\\:") but are never hyphenated.
constexpr std::string_view kClosingSections = R"(.SH EXIT STATUS
.TP
.B 0
Success; also \fB\-\-help\fR, \fB\-\-version\fR and \fBhelp\fR.
.TP
.B 1
The command failed; one \fBERROR:\fR line on standard error says why
(\fBdoctor\fR prints one for each check that failed).
.TP
.B 2
A usage error: the parser's message on standard error. No arguments at all
print the help there.
.SH FILES
.ad l
.TP
.I \%~/\:.claude/\:skills/\:tavrix\-usb/\:SKILL.md
The skill document that \fBinstall\fR writes.
.TP
.I \%~/\:.config/\:tavrix\-usb/\:agent\-HOST.env
The settings of the agent of host HOST, one NAME=value a line, which
\fBjoin\fR writes and the user unit \fItavrix\-usb\-agent@HOST\fR reads.
.TP
.I \%~/\:.config/\:tavrix\-usb/\:environment
The dashboard's settings, its secret among them, which its user unit reads.
.TP
.I \%$XDG_STATE_HOME/\:tavrix\-usb/\:tls/\:key.pem
.TQ
.I \%$XDG_STATE_HOME/\:tavrix\-usb/\:tls/\:cert.pem
The dashboard's own TLS key (readable by its owner alone) and certificate,
made at the first live start or by \fBtls\-pin\fR
(\fI\%~/\:.local/\:state\fR when \fBXDG_STATE_HOME\fR is unset).
.TP
.I \%/\:usr/\:share/\:bash\-completion/\:completions/\:tavrix\-usb
.TQ
.I \%/\:usr/\:share/\:zsh/\:vendor\-completions/\:_tavrix\-usb
.TQ
.I \%/\:usr/\:share/\:fish/\:vendor_completions.d/\:tavrix\-usb.fish
The completion scripts of the package, which each shell loads by itself.
Installed with \fBcmake \-\-install\fR they sit under its prefix instead of
\fI/usr\fR.
.ad
.SH EXAMPLES
Start the dashboard with the demo devices and without a workspace tab:
.PP
.RS
.nf
tavrix\-usb app \-\-demo \-\-no\-tab
.fi
.RE
.PP
Mount the demo RP2040 into the laptop's WSL2, from another terminal:
.PP
.RS
.nf
tavrix\-usb mount laptop:2e8a:0003 laptop\-wsl2
.fi
.RE
.PP
The same through the HTTP interface:
.PP
.RS
.nf
curl \-s \-X POST localhost:8896/mount \e
  \-d \(aq{"device_id":"laptop:2e8a:0003","target_id":"laptop\-wsl2"}\(aq
.fi
.RE
.PP
Print the inventory without a server, and check a server on another port:
.PP
.RS
.nf
tavrix\-usb list \-\-demo
tavrix\-usb health \-\-port 9000
.fi
.RE
.PP
Join the Raspberry Pi: on the dashboard's machine, print its token and the
command to run on the Pi, then run that command there and paste the token:
.PP
.RS
.nf
tavrix\-usb invite workcell\-rpi\-001
tavrix\-usb join https://dashboard.lan:8896 workcell\-rpi\-001 \e
  \-\-pin sha256//jMBPcsVLSv2hh0ScdHMVdxMYzg+zQkKD3ZBxz1SbtPM=
.fi
.RE
.PP
Check from another machine that the dashboard shows the key that
tavrix\-usb tls\-pin printed:
.PP
.RS
.nf
curl \-k \-\-pinnedpubkey sha256//jMBPcsVLSv2hh0ScdHMVdxMYzg+zQkKD3ZBxz1SbtPM= \e
  https://dashboard.lan:8896/health
.fi
.RE
.PP
Start the Pi's agent from the settings join wrote:
.PP
.RS
.nf
systemctl \-\-user enable \-\-now tavrix\-usb\-agent@workcell\-rpi\-001
.fi
.RE
.SH SEE ALSO
.BR lsusb (8)
)";

}  // namespace

// Precondition: `commands` is not empty and its first entry is the root, whose first path element
// is the program's name.
std::expected<std::string, std::string> manual_page(const std::vector<CommandInfo>& commands,
                                                    std::string_view version) {
  const CommandInfo& root = commands.front();
  const std::string program = root.path.front();
  std::string upper = program;
  // The .TH title is the program name in upper case, for example "abc-usb" becomes "ABC-USB".
  // std::toupper changes ASCII letters only under the default C locale.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

  // Built before anything else, so a bad note ends the build before any page text is assembled.
  auto commands_text = commands_section(commands);
  if (!commands_text) return std::unexpected("manual page: " + commands_text.error());

  // The .TH arguments are the title, section 1, an empty date, the program name with its version
  // as the source, and "User Commands" as the manual's name.
  std::string page = fmt::format(".TH \"{}\" 1 \"\" \"{} {}\" \"User Commands\"\n", roff(upper), roff(program),
                                 roff(version));
  // Follows the "name \- summary" form that man-page indexers read from the NAME section.
  page += ".SH NAME\n" + roff(program) + " \\- " + roff(root.about) + "\n";
  // Left-aligned, and no hyphenation: a broken option name could not be copied.
  page += ".SH SYNOPSIS\n.ad l\n.nh\n";
  // One line for every command, the root first, each from the same tree that COMMANDS uses.
  for (const CommandInfo& command : commands) page += synopsis_line(command);
  // Turns hyphenation and adjustment back on for every section after the synopsis.
  page += ".hy\n.ad\n";
  // Fixed prose, with only the program's name coming from the tree.
  page += R"(.SH DESCRIPTION
)" + bold(program) + R"( shows every USB device across the machines of the mesh (a Windows
laptop and its WSL2, this cloud container, an Azure VM and its WSL2, a
Raspberry Pi workcell) and routes each device to another machine. It never
moves USB traffic itself: for every action it records the exact command that
the responsible machine's agent runs.
.PP
Each subcommand below takes the options listed with it.
)";
  // OPTIONS lists only the root's own positionals and options. Subcommands list theirs under
  // COMMANDS.
  page += ".SH OPTIONS\n";
  option_list(page, root);
  page += *commands_text;
  page += environment_section(commands);
  // The fixed closing sections always come last, after ENVIRONMENT.
  page += kClosingSections;
  return page;
}

}  // namespace tavrix::cli
