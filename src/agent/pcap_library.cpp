#include "agent/pcap_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace tavrix::agent {

namespace {

// Tests name a stand-in here, or a library that is not there.
constexpr const char* kLibraryVariable = "TAVRIX_USB_LIBPCAP";

std::string last_dl_error() {
  const char* said = ::dlerror();
  return said != nullptr ? said : "unknown error";
}

// Where `symbol` is in `handle`; false, with the reason in `failure`, when it is not.
template <class Function>
bool look_up(void* handle, const char* symbol, Function& function, std::string& failure) {
  ::dlerror();
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) {
    failure = "load libpcap: " + last_dl_error();
    return false;
  }
  function = reinterpret_cast<Function>(address);
  return true;
}

std::expected<PcapLibrary, std::string> load() {
  void* handle = nullptr;
  std::string failure;
  if (const char* named = std::getenv(kLibraryVariable); named != nullptr && named[0] != '\0') {
    handle = ::dlopen(named, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) failure = last_dl_error();
  } else {
    // The name of the library's run-time package on Debian, then the
    // development link that other systems may have alone.
    for (const char* name : {"libpcap.so.0.8", "libpcap.so"}) {
      handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) break;
      if (failure.empty()) failure = last_dl_error();
    }
  }
  if (handle == nullptr) return std::unexpected("load libpcap: " + failure);
  PcapLibrary library{};
  const bool found = look_up(handle, "pcap_create", library.create, failure) &&
                     look_up(handle, "pcap_set_snaplen", library.set_snaplen, failure) &&
                     look_up(handle, "pcap_set_immediate_mode", library.set_immediate_mode, failure) &&
                     look_up(handle, "pcap_activate", library.activate, failure) &&
                     look_up(handle, "pcap_geterr", library.geterr, failure) &&
                     look_up(handle, "pcap_statustostr", library.statustostr, failure) &&
                     look_up(handle, "pcap_datalink", library.datalink, failure) &&
                     look_up(handle, "pcap_set_datalink", library.set_datalink, failure) &&
                     look_up(handle, "pcap_setnonblock", library.setnonblock, failure) &&
                     look_up(handle, "pcap_get_selectable_fd", library.get_selectable_fd, failure) &&
                     look_up(handle, "pcap_dispatch", library.dispatch, failure) &&
                     look_up(handle, "pcap_breakloop", library.breakloop, failure) &&
                     look_up(handle, "pcap_close", library.close, failure);
  if (!found) {
    ::dlclose(handle);
    return std::unexpected(failure);
  }
  // Kept open for good: captures may run at any time until the process ends.
  return library;
}

}  // namespace

std::expected<const PcapLibrary*, std::string> pcap_library() {
  static std::mutex mutex;
  static std::optional<PcapLibrary> loaded;
  const std::lock_guard lock(mutex);
  if (!loaded) {
    auto library = load();
    if (!library) return std::unexpected(library.error());
    loaded = *library;
  }
  return &*loaded;
}

}  // namespace tavrix::agent
