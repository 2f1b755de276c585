// The Debian package, built with CPack from this build tree and taken apart
// again with dpkg: what apt would read, what it would install, and whether
// the installed files work where they land.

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
    RunResult unpacked = run("dpkg", {.args = {"-x", deb.string(), root.string()}});
    if (unpacked.status != 0) failure = "dpkg -x: " + unpacked.err;
  }
};

const BuiltPackage& package() {
  static const BuiltPackage built;
  return built;
}

class Package : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(package().failure, ""); }

  static std::string field(const std::string& name) {
    RunResult r = run("dpkg-deb", {.args = {"--field", package().deb.string(), name}});
    EXPECT_EQ(r.status, 0) << r.err;
    return trimmed(r.out);
  }
};

// The package of the library at `path` (as ldd names it), or empty. dpkg
// knows each file by one of the names that a merged /usr gives it.
std::string owner_of(const fs::path& path) {
  std::vector<std::string> names = {path.string(), fs::weakly_canonical(path).string()};
  for (const std::string& name : std::vector(names)) {
    names.push_back(name.starts_with("/usr/") ? name.substr(4) : "/usr" + name);
  }
  for (const std::string& name : names) {
    RunResult r = run("dpkg", {.args = {"-S", name}});
    if (r.status == 0) {
      const std::string owner = r.out.substr(0, r.out.find(':'));  // "libc6:amd64: /lib/..."
      return owner;
    }
  }
  return "";
}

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
// packaged binary loads belongs to a package it names.
TEST_F(Package, DependsNamesThePackageOfEverySharedLibrary) {
  std::set<std::string> depends;
  std::istringstream list(field("Depends"));
  for (std::string entry; std::getline(list, entry, ',');) {
    entry.erase(0, entry.find_first_not_of(' '));
    depends.insert(entry.substr(0, entry.find(' ')));  // "libc6 (>= 2.34)" -> "libc6"
  }
  RunResult ldd = run("ldd", {.args = {(package().root / "usr/bin/tavrix-usb").string()}});
  ASSERT_EQ(ldd.status, 0) << ldd.err;
  int libraries = 0;
  for (const std::string& line : lines_of(ldd.out)) {
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;  // linux-vdso has no file
    const fs::path library = line.substr(slash, line.find(' ', slash) - slash);
    const std::string owner = owner_of(library);
    ASSERT_NE(owner, "") << "no package holds " << library;
    EXPECT_TRUE(depends.contains(owner)) << library << " comes from " << owner << ", which Depends leaves out";
    ++libraries;
  }
  EXPECT_GT(libraries, 0) << ldd.out;
}

TEST_F(Package, HoldsExactlyTheProgramItsScriptsManualAndDocs) {
  const std::map<std::string, std::string> expected = {
      {"./usr/bin/tavrix-usb", "-rwxr-xr-x"},
      {"./usr/share/bash-completion/completions/tavrix-usb", "-rw-r--r--"},
      {"./usr/share/zsh/vendor-completions/_tavrix-usb", "-rw-r--r--"},
      {"./usr/share/fish/vendor_completions.d/tavrix-usb.fish", "-rw-r--r--"},
      {"./usr/share/man/man1/tavrix-usb.1.gz", "-rw-r--r--"},
      {"./usr/share/doc/tavrix-usb/README.md", "-rw-r--r--"},
      {"./usr/share/doc/tavrix-usb/copyright", "-rw-r--r--"},
  };
  RunResult r = run("dpkg-deb", {.args = {"--contents", package().deb.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> files;
  for (const std::string& line : lines_of(r.out)) {
    // "-rw-r--r-- root/root 3400 2026-01-01 12:00 ./usr/share/..."
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    words >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << path;
    EXPECT_TRUE(path.starts_with("./usr/")) << path;
    if (mode.starts_with('d')) {
      EXPECT_EQ(mode, "drwxr-xr-x") << path;
    } else {
      files[path] = mode;
    }
  }
  EXPECT_EQ(files, expected);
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
