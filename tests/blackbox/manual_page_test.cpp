// The manual page that the build writes: it renders without warnings, and it
// shows everything that --help of the built binary shows.

#include "support/spawn.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tavrix::test {
namespace {

const std::string kPage = TAVRIX_MANUAL_PAGE;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// One line of a help section: "--port <PORT>=8896", "-h,--help  Print...",
// "--demo  Seed ... [env: TAVRIX_USB_DEMO]", "SHELL :{bash,...} REQUIRED".
struct HelpEntry {
  std::vector<std::string> names;
  std::string description;
  std::string default_value;
  std::string variable;
};

struct Help {
  std::string about;
  std::map<std::string, std::vector<HelpEntry>> sections;  // "Options", "Positionals", "Subcommands"
};

HelpEntry parse_entry(const std::string& line) {
  HelpEntry entry;
  std::string text = trimmed(line);
  // The first column ends at a gap of two spaces, or with the line.
  const std::size_t gap = text.find("  ");
  std::string head = text.substr(0, gap);
  entry.description = gap == std::string::npos ? "" : trimmed(text.substr(gap));
  if (const std::size_t env = entry.description.find("[env: "); env != std::string::npos) {
    entry.variable = entry.description.substr(env + 6, entry.description.find(']', env) - env - 6);
    entry.description = trimmed(entry.description.substr(0, env));
  }
  const std::string names = head.substr(0, head.find(' '));
  std::istringstream split(names);
  for (std::string name; std::getline(split, name, ',');) entry.names.push_back(name);
  if (const std::size_t equals = head.find('='); equals != std::string::npos) {
    entry.default_value = head.substr(equals + 1);
  }
  return entry;
}

Help read_help(const std::vector<std::string>& args) {
  RunResult r = run_tavrix({.args = args});
  EXPECT_EQ(r.status, 0) << r.err;
  Help help;
  std::string section;
  for (const std::string& line : lines_of(r.out)) {
    if (line.empty() || line.starts_with("Usage:")) continue;
    if (!line.starts_with(' ') && line.ends_with(':')) {
      section = line.substr(0, line.size() - 1);
    } else if (!line.starts_with(' ') && section.empty()) {
      help.about = line;
    } else if (!section.empty()) {
      help.sections[section].push_back(parse_entry(line));
    }
  }
  return help;
}

// The rendered page split at its section and subsection headings:
// "OPTIONS", "tavrix-usb app", "ENVIRONMENT" and so on. Wide enough that no
// line breaks, so texts can be found whole.
std::map<std::string, std::string> rendered_sections() {
  RunResult r = run("man", {.args = {"-l", kPage}, .env = {{"MANWIDTH", "1000"}, {"LC_ALL", "C.UTF-8"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> sections;
  std::string current;
  for (const std::string& line : lines_of(r.out)) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == 0 || indent == 3) {
      current = trimmed(line);
    } else if (!current.empty()) {
      sections[current] += trimmed(line) + "\n";
    }
  }
  return sections;
}

// `word` stands in `text` on its own, not as part of a longer name ("-h"
// inside "--help" does not count).
bool has_word(const std::string& text, const std::string& word) {
  auto part_of_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !part_of_name(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !part_of_name(text[at + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// Every name, help text, default and variable of `help` is in `section`.
void expect_shows(const std::string& title, const std::string& section, const Help& help) {
  for (const char* kind : {"Options", "Positionals"}) {
    if (!help.sections.contains(kind)) continue;
    for (const HelpEntry& entry : help.sections.at(kind)) {
      for (const std::string& name : entry.names) {
        EXPECT_TRUE(has_word(section, name)) << title << " leaves out " << name;
      }
      if (!entry.description.empty()) {
        EXPECT_NE(section.find(entry.description), std::string::npos) << title << ": " << entry.description;
      }
      if (!entry.default_value.empty()) {
        EXPECT_NE(section.find("Default: " + entry.default_value + "."), std::string::npos)
            << title << ": default of " << entry.names.back();
      }
      if (!entry.variable.empty()) {
        EXPECT_TRUE(has_word(section, entry.variable)) << title << ": variable of " << entry.names.back();
      }
    }
  }
}

TEST(ManualPage, RendersWithoutWarnings) {
  for (const char* device : {"-Tutf8", "-Tascii"}) {
    RunResult r = run("groff", {.args = {"-man", "-ww", "-z", device, kPage}});
    EXPECT_EQ(r.status, 0) << device;
    EXPECT_EQ(r.err, "") << device;
  }
  RunResult r = run("man", {.args = {"--warnings=w", "-l", kPage}, .env = {{"MANWIDTH", "80"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("tavrix-usb"), std::string::npos);
}

TEST(ManualPage, ShowsEverySubcommandAndOptionThatHelpShows) {
  const std::map<std::string, std::string> page = rendered_sections();
  const Help root = read_help({"--help"});
  ASSERT_TRUE(page.contains("OPTIONS"));
  expect_shows("OPTIONS", page.at("OPTIONS"), root);

  ASSERT_TRUE(root.sections.contains("Subcommands"));
  for (const HelpEntry& subcommand : root.sections.at("Subcommands")) {
    const std::string name = subcommand.names.front();
    const std::string title = "tavrix-usb " + name;
    ASSERT_TRUE(page.contains(title)) << "no section for " << name;
    EXPECT_NE(page.at("SYNOPSIS").find(title), std::string::npos) << name;
    const Help help = read_help({name, "--help"});
    EXPECT_EQ(help.about, subcommand.description);
    EXPECT_NE(page.at(title).find(help.about), std::string::npos) << title;
    expect_shows(title, page.at(title), help);
  }
}

}  // namespace
}  // namespace tavrix::test
