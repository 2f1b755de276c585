#pragma once
// A built Debian package looked at the way apt, dpkg and lintian see it: its
// control fields, the files it installs, the packages its libraries come
// from, and lintian's findings. The same checks serve every architecture.

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace tavrix::test {

// The files (not folders) every architecture's package installs, each with
// its mode as `dpkg-deb --contents` shows it.
extern const std::map<std::string, std::string> kPackagedFiles;

// One control field of `deb` ("" when it has none), without the final newline.
std::string deb_field(const std::filesystem::path& deb, const std::string& name);

// The package names in the Depends field ("libc6 (>= 2.34)" gives "libc6").
std::set<std::string> deb_depends(const std::filesystem::path& deb);

// The files of `deb` ("./usr/bin/tavrix-usb" -> "-rwxr-xr-x"). Adds a test
// failure for any entry that root does not own, that lies outside /usr, or
// that is a folder with another mode than drwxr-xr-x.
std::map<std::string, std::string> deb_files(const std::filesystem::path& deb);

// Unpacks `deb` into `root` with `dpkg -x`; the failure text, or "".
std::string unpack_deb(const std::filesystem::path& deb, const std::filesystem::path& root);

// The package that installed the file at `path` ("libfmt9", without the
// architecture), or "". dpkg knows each file under one of the names that a
// merged /usr gives it.
std::string owner_package(const std::filesystem::path& path);

// Runs lintian on `deb` at every level (pedantic and info included) and adds
// a test failure for every error or warning, and for each of the tags that
// Debian's own packaging tools would have avoided: no changelog, a missing
// hardening feature, compiler notes left in the program.
void expect_lintian_clean(const std::filesystem::path& deb);

}  // namespace tavrix::test
