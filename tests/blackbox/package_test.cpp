// The Debian package, built with CPack from this build tree and taken apart
// again with dpkg: what apt would read, what it would install, and whether
// the installed files work where they land.

#include "support/debian_package.hpp"
#include "support/shell_completion.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavrix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "tavrix-usb 0.1.0" -> "0.1.0", from the built binary.
std::string built_version() {
  const std::string out = trimmed(run_tavrix({.args = {"--version"}}).out);
  return out.substr(out.find(' ') + 1);
}

// The package, built once per process into a temporary folder and unpacked
// with `dpkg -x` into `root` beside it.
struct BuiltPackage {
  TempDir dir;
  fs::path deb;
  fs::path root;
  std::string failure;  // empty when both steps worked

  BuiltPackage() {
    RunResult built = run(TAVRIX_CPACK, {.args = {"--config", TAVRIX_CPACK_CONFIG, "-B", dir.path().string()},
                                         .timeout = 300s});
    if (built.status != 0) {
      failure = "cpack: " + built.out + built.err;
      return;
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().extension() == ".deb") deb = entry.path();
    }
    if (deb.empty()) {
      failure = "cpack wrote no .deb: " + built.out;
      return;
    }
    root = dir.path() / "root";
    failure = unpack_deb(deb, root);
  }
};

const BuiltPackage& package() {
  static const BuiltPackage built;
  return built;
}

class Package : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(package().failure, ""); }

  static std::string field(const std::string& name) { return deb_field(package().deb, name); }
};

TEST_F(Package, ControlFieldsAreWhatAptShows) {
  const std::string version = built_version();
  const std::string arch = trimmed(run("dpkg", {.args = {"--print-architecture"}}).out);
  EXPECT_EQ(package().deb.filename(), "tavrix-usb_" + version + "_" + arch + ".deb");
  EXPECT_EQ(field("Package"), "tavrix-usb");
  EXPECT_EQ(field("Version"), version);
  EXPECT_EQ(field("Architecture"), arch);
  EXPECT_EQ(field("Recommends"), "usbutils");
  EXPECT_NE(field("Maintainer"), "");
  const std::vector<std::string> description = lines_of(field("Description"));
  ASSERT_GE(description.size(), 2u);
  EXPECT_EQ(description.front(), "USB device mesh dashboard");
  for (const std::string& line : description) EXPECT_LE(line.size(), 80u) << line;
}

// Depends comes from the binary's shared libraries: every library that the
// packaged binary needs itself belongs to a package it names. (Those that
// load in turn, such as libpcap's libdbus, come with their own packages.)
TEST_F(Package, DependsNamesThePackageOfEverySharedLibrary) {
  const std::set<std::string> depends = deb_depends(package().deb);
  const std::string program = (package().root / "usr/bin/tavrix-usb").string();
  RunResult dynamic = run("readelf", {.args = {"-d", program}});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  std::set<std::string> needed;
  for (const std::string& line : lines_of(dynamic.out)) {
    const std::size_t open = line.find("(NEEDED)");
    if (open == std::string::npos) continue;
    const std::size_t from = line.find('[');
    needed.insert(line.substr(from + 1, line.find(']', from) - from - 1));
  }
  ASSERT_FALSE(needed.empty()) << dynamic.out;
  RunResult ldd = run("ldd", {.args = {program}});
  ASSERT_EQ(ldd.status, 0) << ldd.err;
  int libraries = 0;
  for (const std::string& line : lines_of(ldd.out)) {
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;  // linux-vdso has no file
    std::string name = line.substr(0, line.find(" => "));
    name.erase(0, name.find_first_not_of(" \t"));
    if (!needed.contains(name)) continue;
    const fs::path library = line.substr(slash, line.find(' ', slash) - slash);
    const std::string owner = owner_package(library);
    ASSERT_NE(owner, "") << "no package holds " << library;
    EXPECT_TRUE(depends.contains(owner)) << library << " comes from " << owner << ", which Depends leaves out";
    ++libraries;
  }
  EXPECT_GT(libraries, 0) << ldd.out;
}

// An agent opens libpcap only when a capture starts, so the program does not
// link it and dpkg-shlibdeps cannot find it: the package names it itself.
TEST_F(Package, DependsOnLibpcapThoughTheProgramOpensItOnlyToCapture) {
  RunResult dynamic = run("readelf", {.args = {"-d", (package().root / "usr/bin/tavrix-usb").string()}});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  EXPECT_EQ(dynamic.out.find("libpcap"), std::string::npos) << dynamic.out;
  EXPECT_TRUE(deb_depends(package().deb).contains("libpcap0.8")) << deb_field(package().deb, "Depends");
}

TEST_F(Package, HoldsExactlyTheProgramItsScriptsManualDocsAndUnits) {
  EXPECT_EQ(deb_files(package().deb), kPackagedFiles);
}

TEST_F(Package, LintianFindsNothingToReport) { expect_lintian_clean(package().deb); }

// apt and dpkg read the newest changelog entry: it is this version's.
TEST_F(Package, ChangelogNamesThisVersion) {
  TempDir dir;
  RunResult text = run("gzip", {.args = {"-dc", (package().root / "usr/share/doc/tavrix-usb/changelog.gz").string()}});
  ASSERT_EQ(text.status, 0) << text.err;
  const fs::path changelog = dir.write("changelog", text.out);
  const std::map<std::string, std::string> expected = {
      {"Source", "tavrix-usb"}, {"Version", built_version()}, {"Maintainer", field("Maintainer")}};
  for (const auto& [name, value] : expected) {
    RunResult parsed = run("dpkg-parsechangelog", {.args = {"-l", changelog.string(), "-S", name}});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(trimmed(parsed.out), value) << name;
  }
}

// The unpacked binary runs, and the scripts beside it are what it writes.
TEST_F(Package, UnpackedProgramRunsAndItsScriptsAreItsOwn) {
  const fs::path root = package().root;
  const std::string binary = (root / "usr/bin/tavrix-usb").string();
  RunResult version = run(binary, {.args = {"--version"}});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tavrix-usb " + built_version() + "\n");

  const std::map<std::string, fs::path> scripts = {
      {"bash", "usr/share/bash-completion/completions/tavrix-usb"},
      {"zsh", "usr/share/zsh/vendor-completions/_tavrix-usb"},
      {"fish", "usr/share/fish/vendor_completions.d/tavrix-usb.fish"},
  };
  for (const auto& [shell, file] : scripts) {
    RunResult script = run(binary, {.args = {"completions", shell}});
    EXPECT_EQ(script.status, 0) << shell;
    EXPECT_EQ(read_file(root / file), script.out) << file;
  }
}

// man finds the page by name in the package's man folder, renders it without
// a single warning, and its FILES section names every packaged script.
TEST_F(Package, ManFindsThePageAndItNamesThePackagedScripts) {
  const fs::path root = package().root;
  RunResult where = run("man", {.args = {"-w", "tavrix-usb"}, .env = {{"MANPATH", (root / "usr/share/man").string()}}});
  ASSERT_EQ(where.status, 0) << where.err;
  EXPECT_EQ(trimmed(where.out), (root / "usr/share/man/man1/tavrix-usb.1.gz").string());

  RunResult page = run("man", {.args = {"--warnings=w", "-l", trimmed(where.out)},
                               .env = {{"MANWIDTH", "120"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}}});
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.err, "");
  for (const char* script : {"/usr/share/bash-completion/completions/tavrix-usb",
                             "/usr/share/zsh/vendor-completions/_tavrix-usb",
                             "/usr/share/fish/vendor_completions.d/tavrix-usb.fish"}) {
    EXPECT_TRUE(fs::is_regular_file(root / fs::path(script).relative_path())) << script;
    EXPECT_NE(page.out.find(script), std::string::npos) << script << " is not in the manual page";
  }
}

// The packaged systemd user units, each as the instance a user enables.
struct UnitCase {
  std::string file;      // under usr/lib/systemd/user
  std::string instance;  // what the user names in systemctl --user
  std::string subcommand;
};

const UnitCase kUnits[] = {
    {"tavrix-usb.service", "tavrix-usb.service", "app"},
    {"tavrix-usb-agent@.service", "tavrix-usb-agent@workcell-rpi-001.service", "agent"},
};

void PrintTo(const UnitCase& unit, std::ostream* out) { *out << unit.instance; }

class PackagedUnit : public Package, public testing::WithParamInterface<UnitCase> {};

// systemd's own check, in the scope of a user's manager: every setting known
// and parsed, every %i and %h expanded, every unit referred to found, the
// manual page it documents itself with found (in the package). It also
// looks for the program the unit starts, where systemd searches (/usr/bin,
// /usr/local/bin): on a machine where tavrix-usb is not installed that is
// the one complaint allowed, and the next test checks the command instead.
TEST_P(PackagedUnit, SystemdVerifiesIt) {
  const UnitCase& unit = GetParam();
  TempDir dir;
  const fs::path runtime = dir.path() / "runtime";  // a user manager needs one
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // The instance is a link beside the unit, as `systemctl enable` makes one.
  fs::copy_file(package().root / "usr/lib/systemd/user" / unit.file, dir.path() / unit.file);
  const fs::path instance = dir.path() / unit.instance;
  if (unit.instance != unit.file) fs::create_symlink(unit.file, instance);

  RunResult r = run("systemd-analyze", {.args = {"--user", "verify", instance.string()},
                                        .env = {{"XDG_RUNTIME_DIR", runtime.string()},
                                                {"MANPATH", (package().root / "usr/share/man").string()}}});
  const bool installed = fs::exists("/usr/bin/tavrix-usb") || fs::exists("/usr/local/bin/tavrix-usb");
  const std::string not_installed = unit.instance + ": Command tavrix-usb is not executable: No such file or directory";
  std::vector<std::string> complaints;
  for (const std::string& line : lines_of(r.out + r.err)) {
    if (installed || line != not_installed) complaints.push_back(line);
  }
  EXPECT_EQ(complaints, std::vector<std::string>{});
  if (installed) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// The command a unit starts is one the packaged program takes: the unit
// names the program that systemd finds, the subcommand exists and each
// option is one of that subcommand's own, as its help lists them.
TEST_P(PackagedUnit, StartsACommandTheProgramTakes) {
  const UnitCase& unit = GetParam();
  const std::string binary = (package().root / "usr/bin/tavrix-usb").string();
  std::vector<std::string> words;
  for (const std::string& line : lines_of(read_file(package().root / "usr/lib/systemd/user" / unit.file))) {
    if (!line.starts_with("ExecStart=")) continue;
    std::istringstream in(line.substr(line.find('=') + 1));
    for (std::string word; in >> word;) words.push_back(word);
  }
  ASSERT_GE(words.size(), 2u) << unit.file << " has no ExecStart command";
  EXPECT_EQ(words[0], "tavrix-usb");
  EXPECT_EQ(words[1], unit.subcommand);
  RunResult help = run(binary, {.args = {unit.subcommand, "--help"}});
  EXPECT_NE(help.out.find("Usage: tavrix-usb " + unit.subcommand + " "), std::string::npos) << help.out;
  for (const std::string& word : words) {
    if (word.starts_with("--")) {
      EXPECT_NE(help.out.find(word), std::string::npos) << word << " is not an option of " << unit.subcommand;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(UserUnits, PackagedUnit, testing::ValuesIn(kUnits), [](const auto& info) {
  return info.param.subcommand;
});

// Each shell finds the packaged script by itself in the folders it searches
// by default (taken under the unpacked root), and it completes as it should.
class PackagedCompletionsIn : public Package, public testing::WithParamInterface<std::string> {};

TEST_P(PackagedCompletionsIn, TheShellFindsAndLoadsThem) {
  expect_offers(GetParam(), {package().root, true}, "tavrix-usb", kTavrixCompletionCases);
}

INSTANTIATE_TEST_SUITE_P(RealShells, PackagedCompletionsIn, testing::Values("bash", "zsh", "fish"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavrix::test
