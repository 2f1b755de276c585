#include "platform/state_file.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrix::platform {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                      entry->pw_dir[0] == '/') {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

// Each missing folder of `dir`, made private to the user.
int make_directories(const fs::path& dir) {
  fs::path made;
  for (const fs::path& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Writes all of `text`, through short writes and interruptions.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::optional<fs::path> state_directory(std::string_view program) {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return fs::path(state) / program;
  }
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".local" / "state" / program;
}

std::expected<std::optional<std::string>, std::string> read_state_file(const fs::path& path, std::size_t limit) {
  const auto failed = [&](std::string reason) {
    return std::unexpected(fmt::format("read {}: {}", path.string(), reason));
  };
  // A fifo would block the start until someone wrote to it, a link could
  // point anywhere: neither is followed or waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return failed("a symbolic link, which is not followed");
    return failed(os_error_text(errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(os_error_text(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    const char* kind = S_ISDIR(info.st_mode) ? "a folder" : S_ISFIFO(info.st_mode) ? "a fifo"
                       : S_ISSOCK(info.st_mode) ? "a socket" : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                                                                                                                : "not a regular file";
    return failed(fmt::format("{}, not a regular file", kind));
  }
  if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    ::close(fd);
    return failed(fmt::format("{} bytes, more than the {} it may hold", info.st_size, size_text(limit)));
  }
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return failed(os_error_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read is cut off, not followed.
    if (text.size() > limit) {
      ::close(fd);
      return failed(fmt::format("more than the {} it may hold", size_text(limit)));
    }
  }
  ::close(fd);
  return text;
}

std::expected<FolderLock, std::string> lock_state_folder(const fs::path& path) {
  const auto failed = [&](int error) {
    return std::unexpected(fmt::format("lock {}: {}", path.string(), os_error_text(error)));
  };
  if (const int error = make_directories(path.parent_path()); error != 0) return failed(error);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return failed(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      ::close(fd);
      return failed(error);
    }
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    std::string_view text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    text = trim_space(text);
    const bool digits = !text.empty() && text.size() < 12 && text.find_first_not_of("0123456789") == std::string_view::npos;
    return std::unexpected(digits ? fmt::format("held by pid {}", text) : std::string("held by another process"));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  return FolderLock{fd};
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text, unsigned mode) {
  const auto failed = [&](int error) {
    return std::unexpected(fmt::format("write {}: {}", path.string(), os_error_text(error)));
  };
  const fs::path dir = path.parent_path();
  if (const int error = make_directories(dir); error != 0) return failed(error);
  const fs::path temporary = dir / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failed(errno);
  int error = ::fchmod(fd, mode) != 0 ? errno : 0;  // the umask may have taken bits away
  if (error == 0) error = write_all(fd, text);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failed(error);
  }
  // The rename itself lasts only once the folder is on disk.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace tavrix::platform
