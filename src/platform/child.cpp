#include "platform/child.hpp"

#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrix::platform {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// How often a child is polled for its exit where pidfd_open is missing
// (kernels before 5.3).
constexpr std::chrono::milliseconds kReapPoll{5};
// How long a child may run before its output is read while it runs.
constexpr std::chrono::milliseconds kReadWhileRunning{20};

// The children not reaped yet. A pid stays taken until its child is reaped,
// so a group listed here is always one of ours.
std::mutex live_mutex;
std::set<pid_t> live_children;

void note_started(pid_t pid) {
  std::lock_guard lock(live_mutex);
  live_children.insert(pid);
}

void note_reaped(pid_t pid) {
  std::lock_guard lock(live_mutex);
  live_children.erase(pid);
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// /dev/null, opened once: a child then only duplicates it, which is quicker
// than opening it afresh while the parent waits for the exec.
int dev_null() {
  static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

// Gives the child /dev/null as descriptor `target`.
void add_dev_null(posix_spawn_file_actions_t& actions, int target, int mode) {
  if (dev_null() >= 0) {
    posix_spawn_file_actions_adddup2(&actions, dev_null(), target);
  } else {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", mode, 0);
  }
}

// The spawn settings, released however spawning ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

class ChildRun : public std::enable_shared_from_this<ChildRun> {
 public:
  ChildRun(asio::io_context& io, RunLimits limits, ChildDone done)
      : io_(io), limits_(limits), done_(std::move(done)), deadline_(io), pidfd_(io) {
    streams_[0].text = &result_.out;
    streams_[1].text = &result_.err;
  }

  // Spawns the child; on failure the OS error text.
  std::expected<void, std::string> spawn(const std::string& name, const std::vector<std::string>& args,
                                         Stderr stderr_mode) {
    const bool capture_err = stderr_mode == Stderr::capture;
    int out_fds[2];
    int err_fds[2] = {-1, -1};
    if (::pipe2(out_fds, O_CLOEXEC) != 0) {
      return std::unexpected(os_error_text(errno));
    }
    if (capture_err && ::pipe2(err_fds, O_CLOEXEC) != 0) {
      const int error = errno;
      ::close(out_fds[0]);
      ::close(out_fds[1]);
      return std::unexpected(os_error_text(error));
    }
    streams_[0].fd = out_fds[0];
    streams_[1].fd = err_fds[0];
    for (const Stream& stream : streams_) {
      if (stream.fd >= 0) {
        ::fcntl(stream.fd, F_SETFL, ::fcntl(stream.fd, F_GETFL) | O_NONBLOCK);  // the read end only
      }
    }

    SpawnSetup setup;
    add_dev_null(setup.actions, STDIN_FILENO, O_RDONLY);
    posix_spawn_file_actions_adddup2(&setup.actions, out_fds[1], STDOUT_FILENO);
    if (capture_err) {
      posix_spawn_file_actions_adddup2(&setup.actions, err_fds[1], STDERR_FILENO);
    } else {
      add_dev_null(setup.actions, STDERR_FILENO, O_WRONLY);
    }
    // A group of its own, so that whatever it starts can be killed with it;
    // default signal handling, since an ignored SIGPIPE would be inherited.
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    const int rc = ::posix_spawnp(&pid_, name.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    // Only the child may hold the write ends, or the reads never see end of file.
    ::close(out_fds[1]);
    if (capture_err) {
      ::close(err_fds[1]);
    }
    if (rc != 0) {
      pid_ = -1;
      return std::unexpected(os_error_text(rc));
    }
    note_started(pid_);
    return {};
  }

  // Reports a failure to start from the loop, never from inside start_child.
  void fail_later(std::string error) {
    asio::post(io_, [self = shared_from_this(), error = std::move(error)] {
      ChildDone done = std::move(self->done_);
      done(std::unexpected(error));
    });
  }

  void start() {
    started_ = Clock::now();
    const int fd = open_pidfd(pid_);
    if (fd < 0) {
      start_reading();
      return arm(limits_.time);
    }
    // Most children print a little and exit: the output waits in the pipe and
    // is collected in one go once they have exited, one wake-up instead of
    // two. A child still running after a moment is read while it runs, since
    // it may be waiting for a full pipe to drain.
    pidfd_.assign(fd);
    watch_exit();
    arm(std::min(kReadWhileRunning, limits_.time));
  }

 private:
  using Clock = std::chrono::steady_clock;

  // One captured stream. Its pipe joins the event loop only once it has to
  // be read while the child runs: watched earlier, it would wake the loop for
  // output that is collected in one go after the exit anyway.
  struct Stream {
    int fd = -1;                                         // the read end, while the loop does not watch it
    std::optional<asio::posix::stream_descriptor> pipe;  // the read end, once it does
    std::string* text = nullptr;
    std::array<char, 4096> buffer;

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { close(); }

    bool open() const { return fd >= 0 || (pipe && pipe->is_open()); }
    void close() {
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      if (pipe) {
        error_code ignored;
        pipe->close(ignored);
      }
    }
  };

  // One timer: first the moment to start reading a child that still runs,
  // then the time limit.
  void arm(Clock::duration after_start) {
    deadline_.expires_at(started_ + after_start);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->on_deadline();
    });
  }

  void on_deadline() {
    if (reported_) {
      return;
    }
    if (reading_ || Clock::now() >= started_ + limits_.time) {
      return stop(Stopped::time_limit);
    }
    start_reading();
    arm(limits_.time);
  }

  void start_reading() {
    reading_ = true;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (streams_[i].open()) {
        read(i);
      }
    }
  }

  void read(std::size_t i) {
    Stream& stream = streams_[i];
    if (!stream.pipe) {
      stream.pipe.emplace(io_, stream.fd);
      stream.fd = -1;
    }
    stream.pipe->async_read_some(asio::buffer(stream.buffer), [self = shared_from_this(), i](error_code ec,
                                                                                          std::size_t n) {
      self->on_read(i, ec, n);
    });
  }

  void on_read(std::size_t i, error_code ec, std::size_t n) {
    if (reported_) {
      return;  // stopped meanwhile; the pipe is closed already
    }
    if (ec) {
      // End of file, or a read error that leaves nothing more to read.
      streams_[i].close();
      return check_finished();
    }
    if (keep(i, n)) {
      read(i);
    }
  }

  // Adds `n` bytes read into stream i's buffer; false when that passes the
  // limit and the run was stopped instead.
  bool keep(std::size_t i, std::size_t n) {
    Stream& stream = streams_[i];
    if (stream.text->size() + n > limits_.output) {
      stop(i == 0 ? Stopped::stdout_limit : Stopped::stderr_limit);
      return false;
    }
    stream.text->append(stream.buffer.data(), n);
    return true;
  }

  // The child has exited: what it printed is waiting in the pipes. Whatever
  // it started may still hold one open; that one is read on as it comes.
  void collect_output() {
    reading_ = true;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      Stream& stream = streams_[i];
      while (stream.fd >= 0) {
        const ssize_t n = ::read(stream.fd, stream.buffer.data(), stream.buffer.size());
        if (n > 0) {
          if (!keep(i, static_cast<std::size_t>(n))) {
            return;
          }
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          read(i);
        } else if (n == 0 || errno != EINTR) {
          stream.close();  // end of file, or nothing more to read
        }
      }
    }
    check_finished();
  }

  // Both streams are done: the run ends when the child has exited too.
  void check_finished() {
    if (streams_[0].open() || streams_[1].open()) {
      return;
    }
    // The child usually has exited by the time its output ends; ask once
    // before arranging to be told.
    if (!reaped_ && !try_reap()) {
      return watch_exit();
    }
    deadline_.cancel();
    report();
  }

  // Collects the child's exit status if it has one; true once reaped.
  bool try_reap() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
      return false;
    }
    reaped_ = true;  // also when someone else reaped it (ECHILD): nothing left to wait for
    note_reaped(pid_);
    if (got == pid_ && WIFEXITED(status)) {
      result_.exit_code = WEXITSTATUS(status);
    }
    error_code ignored;
    pidfd_.close(ignored);
    return true;
  }

  // Waits, without blocking the loop, until the child can be reaped.
  void watch_exit() {
    if (watching_exit_) {
      return;
    }
    if (!pidfd_.is_open()) {
      const int fd = open_pidfd(pid_);
      if (fd < 0) {
        return poll_exit();
      }
      pidfd_.assign(fd);
    }
    watching_exit_ = true;
    pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](error_code ec) { self->on_exit_ready(ec); });
  }

  void poll_exit() {
    watching_exit_ = true;
    auto timer = std::make_shared<asio::steady_timer>(io_, kReapPoll);
    timer->async_wait([self = shared_from_this(), timer](error_code) { self->on_exit_ready({}); });
  }

  void on_exit_ready(error_code ec) {
    watching_exit_ = false;
    if (ec == asio::error::operation_aborted || reaped_) {
      return;
    }
    if (!try_reap()) {
      return watch_exit();
    }
    if (reported_) {
      return;
    }
    if (!reading_) {
      return collect_output();
    }
    check_finished();
  }

  void stop(Stopped why) {
    if (reported_) {
      return;
    }
    // The group outlives its leader while anything the child started still
    // runs (and holds the pipes open), so it is killed even after a reap.
    ::kill(-pid_, SIGKILL);
    for (Stream& stream : streams_) {
      stream.close();
    }
    deadline_.cancel();
    result_.out.clear();
    result_.out.shrink_to_fit();
    result_.err.clear();
    result_.err.shrink_to_fit();
    result_.exit_code = -1;
    result_.stopped = why;
    report();
    if (!reaped_) {
      watch_exit();
    }
  }

  void report() {
    reported_ = true;
    ChildDone done = std::move(done_);
    done(std::move(result_));
  }

  asio::io_context& io_;
  RunLimits limits_;
  Clock::time_point started_;
  ChildDone done_;
  asio::steady_timer deadline_;
  asio::posix::stream_descriptor pidfd_;
  std::array<Stream, 2> streams_;
  ProcessResult result_;
  pid_t pid_ = -1;
  bool reading_ = false;        // the pipes are being read (or were)
  bool watching_exit_ = false;  // a wait for the child's exit is pending
  bool reaped_ = false;
  bool reported_ = false;
};

}  // namespace

void start_child(asio::io_context& io, const std::string& name, const std::vector<std::string>& args, ChildDone done,
                 Stderr stderr_mode, RunLimits limits) {
  auto run = std::make_shared<ChildRun>(io, limits, std::move(done));
  if (auto spawned = run->spawn(name, args, stderr_mode); !spawned) {
    return run->fail_later(spawned.error());
  }
  run->start();
}

void stop_all_children() {
  std::lock_guard lock(live_mutex);
  for (const pid_t pid : live_children) {
    ::kill(-pid, SIGKILL);
  }
}

}  // namespace tavrix::platform
