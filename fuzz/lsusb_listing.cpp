// lsusb output bytes through discovery into an inventory document, which must
// serialize as valid UTF-8 JSON.

#include "devices/catalogue.hpp"
#include "devices/discovery.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using namespace tavrix;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

bool is_hex4_lower(std::string_view text) {
  return text.size() == 4 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::ProcessResult run;
  run.exit_code = 0;
  run.out.assign(reinterpret_cast<const char*>(data), size);
  const devices::LocalScan scan = devices::read_lsusb_run(run);
  if (scan.warning) fail("warning for a run that was not stopped");
  std::set<std::string> ids;
  for (const devices::Device& device : scan.devices) {
    // "this-container:vvvv:pppp", and for a second device of one kind "@" and
    // what tells it apart.
    const std::string_view id = device.id;
    if (!id.starts_with("this-container:") || id.size() < 24 || !is_hex4_lower(id.substr(15, 4)) ||
        id[19] != ':' || !is_hex4_lower(id.substr(20, 4)) || (id.size() > 24 && (id[24] != '@' || id.size() == 25))) {
      fail("device id", device.id);
    }
    if (!ids.insert(device.id).second) fail("two devices share an id", device.id);
    if (device.vid == 0x1D6B) fail("root hub kept", device.id);
    if (device.name.empty()) fail("empty name", device.id);
  }
  // The live devices are what the input decides; the demo set adds nothing.
  const nlohmann::json doc = devices::assemble_inventory(false, scan.devices, {});
  if (doc["devices"].size() != scan.devices.size()) fail("device count");
  std::string text;
  try {
    text = doc.dump();  // strict: throws on invalid UTF-8
  } catch (const nlohmann::json::exception& e) {
    fail("document does not serialize", e.what());
  }
  if (!platform::is_valid_utf8(text)) fail("document is not UTF-8");
  return 0;
}
