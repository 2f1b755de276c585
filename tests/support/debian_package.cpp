#include "support/debian_package.hpp"

#include "support/spawn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <vector>

namespace tavrix::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kPackagedFiles = {
    {"./usr/bin/tavrix-usb", "-rwxr-xr-x"},
    {"./usr/lib/systemd/user/tavrix-usb.service", "-rw-r--r--"},
    {"./usr/lib/systemd/user/tavrix-usb-agent@.service", "-rw-r--r--"},
    {"./usr/share/bash-completion/completions/tavrix-usb", "-rw-r--r--"},
    {"./usr/share/zsh/vendor-completions/_tavrix-usb", "-rw-r--r--"},
    {"./usr/share/fish/vendor_completions.d/tavrix-usb.fish", "-rw-r--r--"},
    {"./usr/share/man/man1/tavrix-usb.1.gz", "-rw-r--r--"},
    {"./usr/share/doc/tavrix-usb/README.md", "-rw-r--r--"},
    {"./usr/share/doc/tavrix-usb/changelog.gz", "-rw-r--r--"},
    {"./usr/share/doc/tavrix-usb/copyright", "-rw-r--r--"},
};

namespace {

std::vector<std::string> lines_in(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string deb_field(const fs::path& deb, const std::string& name) {
  RunResult r = run("dpkg-deb", {.args = {"--field", deb.string(), name}});
  EXPECT_EQ(r.status, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::set<std::string> deb_depends(const fs::path& deb) {
  std::set<std::string> names;
  std::istringstream list(deb_field(deb, "Depends"));
  for (std::string entry; std::getline(list, entry, ',');) {
    entry.erase(0, entry.find_first_not_of(' '));
    names.insert(entry.substr(0, entry.find(' ')));
  }
  return names;
}

std::map<std::string, std::string> deb_files(const fs::path& deb) {
  RunResult r = run("dpkg-deb", {.args = {"--contents", deb.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> files;
  for (const std::string& line : lines_in(r.out)) {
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
  return files;
}

std::string unpack_deb(const fs::path& deb, const fs::path& root) {
  RunResult r = run("dpkg", {.args = {"-x", deb.string(), root.string()}});
  return r.status == 0 ? "" : "dpkg -x " + deb.string() + ": " + r.err;
}

std::string owner_package(const fs::path& path) {
  std::vector<std::string> names = {path.string(), fs::weakly_canonical(path).string()};
  for (const std::string& name : std::vector(names)) {
    names.push_back(name.starts_with("/usr/") ? name.substr(4) : "/usr" + name);
  }
  for (const std::string& name : names) {
    RunResult r = run("dpkg", {.args = {"-S", name}});
    if (r.status == 0) return r.out.substr(0, r.out.find_first_of(":"));  // "libc6:amd64: /lib/..."
  }
  return "";
}

void expect_lintian_clean(const fs::path& deb) {
  // Info and pedantic tags that Debian's packaging tools avoid by themselves:
  // these would show that the package skipped what they do.
  static const std::set<std::string> kAvoidable = {
      "no-changelog", "hardening-no-bindnow", "hardening-no-fortify-functions", "hardening-no-relro",
      "hardening-no-pie", "binary-has-unneeded-section",
  };
  RunResult r = run("lintian", {.args = {"--pedantic", "--display-info", "--tag-display-limit", "0", deb.string()},
                                .timeout = 300s});
  // 0: nothing at error level; 2: errors found. Anything else: lintian failed.
  ASSERT_TRUE(r.status == 0 || r.status == 2) << "lintian ended with " << r.status << ": " << r.err;
  for (const std::string& line : lines_in(r.out)) {
    // "E: tavrix-usb: no-changelog usr/share/doc/tavrix-usb/changelog.gz (native package)"
    const std::size_t after_package = line.find(": ", 3);
    if (line.size() < 3 || line[1] != ':' || after_package == std::string::npos) continue;
    const std::string rest = line.substr(after_package + 2);
    const std::string tag = rest.substr(0, rest.find(' '));
    EXPECT_FALSE(line[0] == 'E' || line[0] == 'W' || kAvoidable.contains(tag)) << "lintian: " << line;
  }
}

}  // namespace tavrix::test
