#pragma once
// The server's event loop, kept running through faults.

namespace boost::asio {
class io_context;
}

namespace tavrix::app {

// Runs `io` until it runs out of work or is stopped. An exception out of any
// callback is a fault of that callback alone: one WARN line, and the loop,
// with every other connection on it, goes on.
void run_loop(boost::asio::io_context& io);

}  // namespace tavrix::app
