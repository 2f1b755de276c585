#pragma once
// One device's traffic captured on its bus's usbmon through libpcap, without
// ever blocking the agent's loop. The library is opened when the first
// capture starts, not when the program does.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tavrix::agent {

struct Capture {
  std::string file;  // pcap, link type USB Linux mmapped
  std::size_t packets = 0;
  bool full = false;  // it stopped early, since one more packet would have passed 16 MiB
};
using CaptureDone = std::function<void(std::expected<Capture, std::string>)>;

// Opens libpcap unless it is open already: a capture needs it. Fails with
// "load libpcap: {reason}" when it is not installed (or not whole).
std::expected<void, std::string> load_libpcap();

// Captures on usbmon{bus} the packets of the device with address `device`
// for `duration`, or until the file would pass 16 MiB, and later calls `done`
// once, on io's thread and never from inside this call. The interface is
// read without blocking, watched by `io`. A capture that cannot start fails
// with "usbmon1: {libpcap's reason}" (or load_libpcap's failure); one that
// fails later with "read usbmon1: {reason}".
void start_usbmon_capture(boost::asio::io_context& io, unsigned bus, unsigned device,
                          std::chrono::milliseconds duration, CaptureDone done);

}  // namespace tavrix::agent
