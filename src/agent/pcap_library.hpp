#pragma once
// libpcap, opened when the first capture starts instead of with the program:
// most runs never capture, so they neither load it nor need it installed.
// Only the capture itself includes this (and with it libpcap's types).

#include <pcap/pcap.h>

#include <expected>
#include <string>

namespace tavrix::agent {

// The functions of libpcap that a capture calls.
struct PcapLibrary {
  decltype(&::pcap_create) create;
  decltype(&::pcap_set_snaplen) set_snaplen;
  decltype(&::pcap_set_immediate_mode) set_immediate_mode;
  decltype(&::pcap_activate) activate;
  decltype(&::pcap_geterr) geterr;
  decltype(&::pcap_statustostr) statustostr;
  decltype(&::pcap_datalink) datalink;
  decltype(&::pcap_set_datalink) set_datalink;
  decltype(&::pcap_setnonblock) setnonblock;
  decltype(&::pcap_get_selectable_fd) get_selectable_fd;
  decltype(&::pcap_dispatch) dispatch;
  decltype(&::pcap_breakloop) breakloop;
  decltype(&::pcap_close) close;
};

// The library's functions, looked up on the first call that finds the
// library (libpcap.so.0.8, else libpcap.so) and kept for the life of the
// process. Fails with "load libpcap: {reason}" while it cannot be opened or
// lacks one of them; a later call tries again.
std::expected<const PcapLibrary*, std::string> pcap_library();

}  // namespace tavrix::agent
