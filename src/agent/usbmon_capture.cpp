#include "agent/usbmon_capture.hpp"

#include "agent/pcap_library.hpp"
#include "devices/usbmon_packets.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace tavrix::agent {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Whole packets: usbmon hands over at most this much of each.
constexpr int kSnapshotLength = 262144;
// How many reads one wake-up takes at most before the loop gets a turn.
constexpr int kReadsPerWakeUp = 64;

class UsbmonCapture : public std::enable_shared_from_this<UsbmonCapture> {
 public:
  UsbmonCapture(asio::io_context& io, unsigned bus, unsigned device, CaptureDone done)
      : io_(io), bus_(bus), device_(device), name_(fmt::format("usbmon{}", bus)), done_(std::move(done)),
        timer_(io), writer_(kSnapshotLength) {}

  ~UsbmonCapture() { close(); }

  void start(std::chrono::milliseconds duration) {
    if (auto opened = open(); !opened) return finish_soon(std::unexpected(opened.error()));
    timer_.expires_after(duration);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->finish({});
    });
    wait_for_packets();
  }

 private:
  std::expected<void, std::string> open() {
    auto library = pcap_library();
    if (!library) return std::unexpected(library.error());
    lib_ = *library;
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_ = lib_->create(name_.c_str(), error);
    if (pcap_ == nullptr) return std::unexpected(name_ + ": " + error);
    lib_->set_snaplen(pcap_, kSnapshotLength);
    // Each packet as it comes, not when a buffer fills.
    lib_->set_immediate_mode(pcap_, 1);
    if (const int rc = lib_->activate(pcap_); rc < 0) {
      const std::string said = lib_->geterr(pcap_);
      const std::string reason = said.empty() ? std::string(lib_->statustostr(rc)) : said;
      return std::unexpected(reason.starts_with(name_) ? reason : name_ + ": " + reason);
    }
    // The header the file's link type promises (the older text interface has a shorter one).
    if (lib_->datalink(pcap_) != devices::kUsbLinuxMmapped &&
        lib_->set_datalink(pcap_, devices::kUsbLinuxMmapped) != 0) {
      return std::unexpected(fmt::format("{} gives link type {}, not USB Linux mmapped ({})", name_,
                                         lib_->datalink(pcap_), devices::kUsbLinuxMmapped));
    }
    if (lib_->setnonblock(pcap_, 1, error) != 0) return std::unexpected(std::string(error));
    const int selectable = lib_->get_selectable_fd(pcap_);
    if (selectable < 0) return std::unexpected(name_ + " cannot be watched without blocking");
    // The descriptor stays libpcap's; the loop watches a copy of it.
    const int copy = ::fcntl(selectable, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(platform::os_error_text(errno));
    watched_.emplace(io_, copy);
    return {};
  }

  void wait_for_packets() {
    watched_->async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || !self->done_) return;
      self->read();
    });
  }

  void read() {
    for (int i = 0; i < kReadsPerWakeUp; ++i) {
      const int rc = lib_->dispatch(pcap_, -1, &UsbmonCapture::on_packet, reinterpret_cast<u_char*>(this));
      if (full_) return finish({});
      if (rc < 0) return finish(std::unexpected(fmt::format("read {}: {}", name_, lib_->geterr(pcap_))));
      if (rc == 0) break;
    }
    wait_for_packets();
  }

  static void on_packet(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    auto* self = reinterpret_cast<UsbmonCapture*>(user);
    const std::string_view data(reinterpret_cast<const char*>(bytes), header->caplen);
    if (self->full_ || !devices::usbmon_packet_of(data, self->bus_, self->device_)) return;
    const devices::PcapPacket packet{.seconds = static_cast<std::uint32_t>(header->ts.tv_sec),
                                     .microseconds = static_cast<std::uint32_t>(header->ts.tv_usec),
                                     .length = header->len,
                                     .data = data};
    if (!self->writer_.add(packet)) {
      self->full_ = true;
      self->lib_->breakloop(self->pcap_);
    }
  }

  void close() {
    if (watched_) {
      error_code ignored;
      watched_->close(ignored);
      watched_.reset();
    }
    if (pcap_ != nullptr) {
      lib_->close(pcap_);
      pcap_ = nullptr;
    }
  }

  void finish(std::expected<void, std::string> ended) {
    if (!done_) return;
    timer_.cancel();
    close();
    CaptureDone done = std::exchange(done_, nullptr);
    if (!ended) return done(std::unexpected(ended.error()));
    done(Capture{.file = writer_.file(), .packets = writer_.packets(), .full = full_});
  }

  void finish_soon(std::expected<void, std::string> ended) {
    asio::post(io_, [self = shared_from_this(), ended = std::move(ended)] { self->finish(ended); });
  }

  asio::io_context& io_;
  unsigned bus_;
  unsigned device_;
  std::string name_;
  CaptureDone done_;
  asio::steady_timer timer_;
  const PcapLibrary* lib_ = nullptr;  // libpcap, once it is open
  pcap_t* pcap_ = nullptr;
  std::optional<asio::posix::stream_descriptor> watched_;
  devices::PcapWriter writer_;
  bool full_ = false;
};

}  // namespace

std::expected<void, std::string> load_libpcap() {
  auto library = pcap_library();
  if (!library) return std::unexpected(library.error());
  return {};
}

void start_usbmon_capture(asio::io_context& io, unsigned bus, unsigned device, std::chrono::milliseconds duration,
                          CaptureDone done) {
  std::make_shared<UsbmonCapture>(io, bus, device, std::move(done))->start(duration);
}

}  // namespace tavrix::agent
