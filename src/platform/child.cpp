#include "platform/child.hpp"

#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <string_view>
#include <fcntl.h>
#include <pthread.h>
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
constexpr std::chrono::milliseconds kExitPoll{5};
// How long a child may run before its output is read while it runs.
constexpr std::chrono::milliseconds kReadWhileRunning{20};

// The process groups of children whose program has not been reaped. A slot is
// cleared before its child is reaped, so a pid in here always still names
// that child's group: a signal handler may kill them without ever hitting a
// group whose id was handed out again.
std::array<std::atomic<pid_t>, 1024> g_running{};

// The slot taken, or -1 when every slot is in use (a thousand children at
// once; that one then merely misses the stop at exit).
int track(pid_t pid) {
  for (std::size_t i = 0; i < g_running.size(); ++i) {
    pid_t free_slot = 0;
    if (g_running[i].compare_exchange_strong(free_slot, pid)) return static_cast<int>(i);
  }
  return -1;
}

void untrack(int slot) {
  if (slot >= 0) g_running[static_cast<std::size_t>(slot)].store(0);
}

void stop_and_reraise(int signal_number) {
  stop_running_children();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);  // delivered with the default action once this handler returns
}

// SIGINT and SIGTERM held back while a child starts and is tracked, so a
// handler never misses a child that has just started.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, &saved_);
  }
  ~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// The names of variables no child gets. Written only at start-up, before any
// child starts; read by every spawn.
std::vector<std::string>& withheld_variables() {
  static std::vector<std::string> names;
  return names;
}

// `environ` without the withheld variables: pointers into it, ended by a null.
std::vector<char*> child_environment() {
  const std::vector<std::string>& withheld = withheld_variables();
  std::vector<char*> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const bool hidden = std::ranges::any_of(withheld, [&](const std::string& name) {
      return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
    });
    if (!hidden) kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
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

// The exit status of a program that has exited but is not reaped yet: -1
// when a signal ended it. Nothing while it still runs.
std::optional<int> exit_status_unreaped(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;  // reaped by someone else: nothing left to wait for
  if (info.si_pid == 0) return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

// The most input a child is given: what a pipe takes without a reader (the
// smallest pipe holds a page).
constexpr std::size_t kInputLimit = 4096;

// The read end of a pipe that holds `input` and whose write end is closed.
std::expected<int, std::string> filled_pipe(const std::string& input) {
  if (input.size() > kInputLimit) {
    return std::unexpected("standard input of " + std::to_string(input.size()) + " bytes is more than 4096");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(fds[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(os_error_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  return fds[0];
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

class ChildRun : public std::enable_shared_from_this<ChildRun> {
 public:
  ChildRun(asio::io_context& io, RunLimits limits, ChildDone done)
      : io_(io), limits_(limits), done_(std::move(done)), timer_(io), pidfd_(io) {
    streams_[0].text = &result_.out;
    streams_[1].text = &result_.err;
  }

  // Spawns the child; on failure the OS error text.
  std::expected<void, std::string> spawn(const std::string& name, const std::vector<std::string>& args,
                                         Stderr stderr_mode, const std::string& input) {
    const bool capture_err = stderr_mode == Stderr::capture;
    // The input waits in a pipe of its own before the program starts; the
    // write end is closed at once, so the program reads it and then end of file.
    int in_fd = -1;
    if (!input.empty()) {
      auto filled = filled_pipe(input);
      if (!filled) return std::unexpected(filled.error());
      in_fd = *filled;
    }
    struct CloseInput {
      int& fd;
      ~CloseInput() {
        if (fd >= 0) ::close(fd);
      }
    } close_input{in_fd};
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
    if (in_fd >= 0) {
      posix_spawn_file_actions_adddup2(&setup.actions, in_fd, STDIN_FILENO);
    } else {
      add_dev_null(setup.actions, STDIN_FILENO, O_RDONLY);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, out_fds[1], STDOUT_FILENO);
    if (capture_err) {
      posix_spawn_file_actions_adddup2(&setup.actions, err_fds[1], STDERR_FILENO);
    } else {
      add_dev_null(setup.actions, STDERR_FILENO, O_WRONLY);
    }
    // Nothing else the process holds reaches the child: not a client's
    // connection, not the port, not what this process itself inherited.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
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

    std::vector<char*> envp = child_environment();
    int rc;
    {
      const StopSignalsBlocked blocked;
      rc = ::posix_spawnp(&pid_, name.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
      if (rc == 0) slot_ = track(pid_);
    }
    // Only the child may hold the write ends, or the reads never see end of file.
    ::close(out_fds[1]);
    if (capture_err) {
      ::close(err_fds[1]);
    }
    if (rc != 0) {
      pid_ = -1;
      return std::unexpected(os_error_text(rc));
    }
    return {};
  }

  // Reports a failure to start from the loop, never from inside start_child.
  void fail_later(std::string error) {
    phase_ = Phase::done;
    asio::post(io_, [self = shared_from_this(), error = std::move(error)] {
      ChildDone done = std::move(self->done_);
      done(std::unexpected(error));
    });
  }

  void start() {
    phase_ = Phase::running;
    started_ = Clock::now();
    // Most children print a little and exit: the output waits in the pipe and
    // is collected in one go once they have exited, one wake-up instead of
    // two. A child still running after a moment is read while it runs, since
    // it may be waiting for a full pipe to drain.
    watch_exit();
    arm(std::min<Clock::duration>(kReadWhileRunning, limits_.time));
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Where a run stands. Its output is only ever taken while the program runs
  // or right after it exited; its group is only ever signalled while the
  // program is not reaped, so the group id cannot have been handed out again.
  enum class Phase {
    starting,         // not spawned yet
    running,          // the program has not exited
    exited_draining,  // it exited (not reaped): what it wrote is being collected
    stopped,          // it passed a limit: its group was killed and the caller told; not reaped yet
    done,             // reported and reaped
  };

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
    bool watched() const { return pipe && pipe->is_open(); }
    int handle() { return pipe && pipe->is_open() ? pipe->native_handle() : fd; }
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
    timer_.expires_at(started_ + after_start);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->on_timer();
    });
  }

  void on_timer() {
    if (phase_ != Phase::running) {
      return;
    }
    // An exit the loop has not heard of yet ends the run as an exit, not as
    // a stop.
    if (auto status = exit_status_unreaped(pid_)) {
      return finish_after_exit(*status);
    }
    if (Clock::now() >= started_ + limits_.time) {
      return stop(Stopped::time_limit);
    }
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (streams_[i].open() && !streams_[i].watched()) watch(i);
    }
    arm(limits_.time);
  }

  // Reads stream i whenever it has something. The loop only says when; the
  // reading is done here, so no byte ever sits in a completed read that has
  // not been handled yet when the program's exit is collected.
  void watch(std::size_t i) {
    Stream& stream = streams_[i];
    if (!stream.pipe) {
      stream.pipe.emplace(io_, stream.fd);
      stream.fd = -1;
    }
    stream.pipe->async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this(), i](error_code ec) {
      if (ec || self->phase_ != Phase::running) return;  // the run ended meanwhile
      if (self->drain(i) && self->streams_[i].open()) self->watch(i);
    });
  }

  // Reads what stream i holds now, to end of file or until it is empty;
  // false when that passed the limit and the run was stopped instead.
  bool drain(std::size_t i) {
    Stream& stream = streams_[i];
    while (stream.open()) {
      const ssize_t n = ::read(stream.handle(), stream.buffer.data(), stream.buffer.size());
      if (n > 0) {
        if (!keep(i, static_cast<std::size_t>(n))) return false;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;  // empty for now
      } else if (n == 0 || errno != EINTR) {
        stream.close();  // end of file, or a read error that leaves nothing more to read
      }
    }
    return true;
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

  // The program has exited and is not reaped: whatever it wrote is waiting
  // in the pipes. That is read to the end of what is there now, not to end of
  // file, which a process it left behind may hold off for ever.
  void finish_after_exit(int exit_code) {
    phase_ = Phase::exited_draining;
    result_.exit_code = exit_code;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (!drain(i)) {
        return;  // stopped: a process left behind flooded the pipe
      }
      streams_[i].close();
    }
    timer_.cancel();
    release();
    phase_ = Phase::done;
    report();
  }

  // Waits, without blocking the loop, until the program exits.
  void watch_exit() {
    if (!pidfd_.is_open()) {
      const int fd = open_pidfd(pid_);
      if (fd < 0) {
        return poll_exit();
      }
      pidfd_.assign(fd);
    }
    pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](error_code ec) {
                        if (ec != asio::error::operation_aborted) self->on_exit_ready();
                      });
  }

  void poll_exit() {
    auto timer = std::make_shared<asio::steady_timer>(io_, kExitPoll);
    timer->async_wait([self = shared_from_this(), timer](error_code) { self->on_exit_ready(); });
  }

  void on_exit_ready() {
    if (phase_ != Phase::running && phase_ != Phase::stopped) {
      return;
    }
    auto status = exit_status_unreaped(pid_);
    if (!status) {
      return watch_exit();
    }
    if (phase_ == Phase::running) {
      return finish_after_exit(*status);
    }
    release();  // stopped, and now dead: nothing more to kill
    phase_ = Phase::done;
  }

  // Only while the program is not reaped (running or exited_draining).
  void stop(Stopped why) {
    // The group outlives its leader while anything the child started still
    // runs (and holds the pipes open); the leader, not reaped yet, keeps the
    // group's id from being handed out again.
    ::kill(-pid_, SIGKILL);
    const bool exited = phase_ == Phase::exited_draining;
    phase_ = Phase::stopped;
    for (Stream& stream : streams_) {
      stream.close();
    }
    timer_.cancel();
    result_.out.clear();
    result_.out.shrink_to_fit();
    result_.err.clear();
    result_.err.shrink_to_fit();
    result_.exit_code = -1;
    result_.stopped = why;
    report();
    if (exited) {
      release();
      phase_ = Phase::done;
    }
    // Otherwise the watch for its exit, pending since it started, reaps it
    // whenever it actually dies.
  }

  // Forgets the program and reaps it: from here on its pid may name another
  // process, so it leaves the list of groups that may be killed first.
  void release() {
    untrack(slot_);
    slot_ = -1;
    reap(pid_);
    error_code ignored;
    pidfd_.close(ignored);
  }

  void report() {
    ChildDone done = std::move(done_);
    done(std::move(result_));
  }

  asio::io_context& io_;
  RunLimits limits_;
  Clock::time_point started_;
  ChildDone done_;
  asio::steady_timer timer_;
  asio::posix::stream_descriptor pidfd_;
  std::array<Stream, 2> streams_;
  ProcessResult result_;
  Phase phase_ = Phase::starting;
  pid_t pid_ = -1;
  int slot_ = -1;  // in g_running
};

}  // namespace

void start_child(asio::io_context& io, const std::string& name, const std::vector<std::string>& args, ChildDone done,
                 Stderr stderr_mode, RunLimits limits, const std::string& input) {
  auto run = std::make_shared<ChildRun>(io, limits, std::move(done));
  if (auto spawned = run->spawn(name, args, stderr_mode, input); !spawned) {
    return run->fail_later(spawned.error());
  }
  run->start();
}

void withhold_from_children(std::string name) { withheld_variables().push_back(std::move(name)); }

void stop_running_children() {
  for (const std::atomic<pid_t>& slot : g_running) {
    if (const pid_t pid = slot.load(); pid > 0) {
      ::kill(-pid, SIGKILL);
    }
  }
}

void stop_children_on_signals() {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction current{};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action{};
    action.sa_handler = stop_and_reraise;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace tavrix::platform
