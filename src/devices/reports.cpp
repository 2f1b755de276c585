/*
 * Checks the JSON report an agent of another host sends, turns it into a Report, and writes a
 * Report back as JSON. read_report goes through host_id, interval_ms, the devices array, executes
 * and then each device in turn, returning at the first failure one line that names the member's
 * path, such as "devices[2].serial". Values quoted in those lines pass through shown, which cuts
 * them and escapes control characters so the error text stays printable. Each device is built by
 * make_device under the reporting host's id, and distinguish_ids then makes ids unique within the
 * report.
 */
#include "devices/reports.hpp"

#include "devices/catalogue.hpp"
#include "devices/device_ids.hpp"
#include "devices/reported_text.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>

namespace tavrix::devices {

namespace {

// Absent values become null so each member is always written.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

using Failure = std::unexpected<std::string>;

// How long a value quoted in an error may be before it is cut.
constexpr std::size_t kShownBytes = 40;

// `text` cut to at most `limit` bytes on a character boundary, "…" marking a cut.
std::string shortened(std::string_view text, std::size_t limit) {
  // Text within the limit comes back unchanged, with no mark.
  if (text.size() <= limit) {
    return std::string(text);
  }
  std::size_t end = limit;
  // text[end] exists because the text is longer than `limit`; stepping back over continuation
  // bytes (10xxxxxx) lands on the first byte of the character the cut drops. The result can be up
  // to three bytes over `limit`, the size of "…".
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;  // never split a UTF-8 sequence
  }
  return std::string(text.substr(0, end)) + "…";
}

// JSON text with DEL and the C1 controls escaped too (the writer escapes only
// those below 0x20), so an error never carries a raw control character.
std::string escaped_json(const Json& value) {
  // Invalid UTF-8 is replaced rather than thrown on, and non-ASCII is left unescaped, which is why
  // C1 controls reach the loop below as raw C2 80 to C2 9F.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A value as an error quotes it: JSON text, long strings and containers cut.
std::string shown(const Json& value) {
  if (value.is_string()) {
    // A string is cut before quoting and escaping, so a long name shows as its first 40 bytes and
    // "…" inside quotes; any other value is cut as JSON text.
    return escaped_json(Json(shortened(value.get_ref<const std::string&>(), kShownBytes)));
  }
  return shortened(escaped_json(value), kShownBytes);
}

// A C0 or C1 control character or DEL, in text already known to be UTF-8.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Below 0x20 covers tab, newline and carriage return too.
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are written as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_catalogue_host(std::string_view id) {
  // The catalogue is built on every call and only its ids are compared.
  const std::vector<Host> hosts = host_catalogue(false);
  return std::any_of(hosts.begin(), hosts.end(), [&](const Host& h) { return h.id == id; });
}

// `check` applied to the member `key` of `object`, which must be there
// (null is a value, not a missing member): "{path}: missing" otherwise.
template <class Check>
auto checked_member(const Json& object, const char* key, const std::string& path, Check check)
    -> decltype(check(object, path)) {
  // A member present as null is passed to `check`, which decides whether null is allowed.
  auto it = object.find(key);
  if (it == object.end()) {
    return Failure(path + ": missing");
  }
  return check(*it, path);
}

// A member that older agents leave out: false when missing, else a boolean.
std::expected<bool, std::string> optional_flag(const Json& object, const char* key, const std::string& path) {
  auto it = object.find(key);
  // Absent gives false; a present null is not a boolean and fails.
  if (it == object.end()) return false;
  if (!it->is_boolean()) return Failure(fmt::format("{}: {} is not true or false", path, shown(*it)));
  return it->get<bool>();
}

// An integer from `low` to `high`; 5000.0 and "5000" are not.
std::expected<std::uint32_t, std::string> integer_in(const Json& value, std::uint32_t low, std::uint32_t high,
                                                     const std::string& path) {
  // Signed and unsigned integers are stored apart, so each is bounded on its own; floats such as
  // 5000.0 and strings are neither and fail, as does -1.
  const bool fits = (value.is_number_unsigned() && value.get<std::uint64_t>() >= low &&
                     value.get<std::uint64_t>() <= high) ||
                    (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= low &&
                     value.get<std::int64_t>() <= high);
  if (!fits) {
    return Failure(fmt::format("{}: {} is not an integer from {} to {}", path, shown(value), low, high));
  }
  // The value is now at most `high`, so reading it as int64 and narrowing keeps it.
  return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

// Text of 1 to `max_bytes` bytes of UTF-8 without control characters.
std::expected<std::string, std::string> label_text(const Json& value, std::size_t max_bytes, const std::string& path) {
  if (!value.is_string()) {
    return Failure(fmt::format("{}: {} is not a string", path, shown(value)));
  }
  const std::string& text = value.get_ref<const std::string&>();
  // Checks go type, empty, byte size, UTF-8, control characters; the first failure is the one
  // reported.
  if (text.empty()) {
    return Failure(path + ": empty");
  }
  if (text.size() > max_bytes) {
    return Failure(fmt::format("{}: {} bytes, at most {} may be sent", path, text.size(), max_bytes));
  }
  if (!platform::is_valid_utf8(text)) {
    return Failure(path + ": not valid UTF-8");
  }
  // has_control_character assumes valid UTF-8, which the step above proved.
  if (has_control_character(text)) {
    return Failure(fmt::format("{}: {} contains a control character", path, shown(value)));
  }
  return text;
}

// null, or 1 to 126 printable ASCII characters: what a USB serial number
// descriptor can hold that is worth showing.
std::expected<std::optional<std::string>, std::string> serial_text(const Json& value, const std::string& path) {
  // null is the only form of no serial; an empty string is refused.
  if (value.is_null()) {
    return std::nullopt;
  }
  if (!value.is_string()) {
    return Failure(fmt::format("{}: {} is not a string or null", path, shown(value)));
  }
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) {
    return Failure(path + ": empty (null stands for no serial)");
  }
  // The size is in bytes, which equals characters only once the ASCII check below passes.
  if (text.size() > 126) {
    return Failure(fmt::format("{}: {} characters, at most 126 may be sent", path, text.size()));
  }
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
    return Failure(fmt::format("{}: {} is not printable ASCII", path, shown(value)));
  }
  return text;
}

std::expected<std::optional<std::string>, std::string> bus_id_text(const Json& value, const std::string& path) {
  if (value.is_null()) {
    return std::nullopt;
  }
  // Only a bus-port path such as "1-1.4" passes; "01-1" or a number fails.
  if (!value.is_string() || !is_bus_port_path(value.get_ref<const std::string&>())) {
    return Failure(fmt::format("{}: {} is not a USB bus-port path", path, shown(value)));
  }
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> mount_text(const Json& value, const std::string& path) {
  if (value.is_null()) {
    return std::nullopt;
  }
  // Any catalogue host may be named here, "this-container" included, though it may not send a
  // report itself.
  if (!value.is_string() || !is_catalogue_host(value.get_ref<const std::string&>())) {
    return Failure(fmt::format("{}: {} is not a host of the mesh", path, shown(value)));
  }
  return value.get<std::string>();
}

// One element of `devices`, every member checked in the order the body lists them.
std::expected<Device, std::string> read_device(const Json& item, const std::string& host_id, const std::string& path) {
  if (!item.is_object()) {
    return Failure(fmt::format("{}: {} is not an object", path, shown(item)));
  }
  // Each member's path extends the element's, as in "devices[3].vid", for the error text.
  auto at = [&](const char* key, auto check) { return checked_member(item, key, path + "." + key, check); };
  auto in_range = [](std::uint32_t high) {
    return [high](const Json& v, const std::string& p) { return integer_in(v, 0, high, p); };
  };
  auto label = [](std::size_t max_bytes) {
    return [max_bytes](const Json& v, const std::string& p) { return label_text(v, max_bytes, p); };
  };
  // Members are read in a fixed order and the first failure returns, so the error names the
  // earliest bad member.
  auto vid = at("vid", in_range(0xFFFF));
  if (!vid) return Failure(vid.error());
  auto pid = at("pid", in_range(0xFFFF));
  if (!pid) return Failure(pid.error());
  // 256 matches kReportedNameMax; the class may have 64 bytes.
  auto name = at("name", label(256));
  if (!name) return Failure(name.error());
  auto serial = at("serial", serial_text);
  if (!serial) return Failure(serial.error());
  auto device_class = at("class", label(64));
  if (!device_class) return Failure(device_class.error());
  auto bus_id = at("bus_id", bus_id_text);
  if (!bus_id) return Failure(bus_id.error());
  auto mounted_on = at("mounted_on", mount_text);
  if (!mounted_on) return Failure(mounted_on.error());
  auto attached = optional_flag(item, "attached", path + ".attached");
  if (!attached) return Failure(attached.error());
  // Both ids were bounded to 0xFFFF, so the casts keep them.
  Device device = make_device(host_id, static_cast<std::uint16_t>(*vid), static_cast<std::uint16_t>(*pid),
                                  std::move(*name), std::move(*serial), std::move(*device_class), std::move(*bus_id),
                                  std::move(*mounted_on));
  // attached is set after make_device, which takes no such field.
  device.attached = *attached;
  return device;
}

}  // namespace

std::optional<std::string> agent_token_fault(std::string_view token) {
  constexpr const char* kMakeOne = "(make one with: openssl rand -hex 24)";
  // Every character must be 0x21 to 0x7E; this check runs before the length check, so a short
  // token with a space gets the character message.
  if (!std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
    return fmt::format("{}: only visible ASCII characters may be used, no spaces {}", kAgentTokenVariable, kMakeOne);
  }
  if (token.size() < kMinAgentTokenLength) {
    return fmt::format("{}: {} characters, at least {} are needed {}", kAgentTokenVariable, token.size(),
                       kMinAgentTokenLength, kMakeOne);
  }
  return std::nullopt;
}

std::vector<std::string> reporting_host_ids() {
  std::vector<std::string> ids;
  // Every catalogue host but "this-container" may report, in catalogue order; the list also
  // appears in the host_id error.
  for (const Host& host : host_catalogue(false)) {
    if (host.id != "this-container") ids.push_back(host.id);
  }
  return ids;
}

std::expected<Report, std::string> read_report(const Json& body) {
  if (!body.is_object()) {
    return Failure(fmt::format("report: {} is not a JSON object", shown(body)));
  }
  Report report;
  const std::vector<std::string> may_report = reporting_host_ids();
  // host_id must be a string naming one of those hosts.
  auto host = checked_member(body, "host_id", "host_id", [&](const Json& v, const std::string& p) {
    if (!v.is_string() ||
        std::find(may_report.begin(), may_report.end(), v.get_ref<const std::string&>()) == may_report.end()) {
      return std::expected<std::string, std::string>(Failure(
          fmt::format("{}: {} is not a host that may report ({})", p, shown(v), fmt::join(may_report, ", "))));
    }
    return std::expected<std::string, std::string>(v.get<std::string>());
  });
  if (!host) return Failure(host.error());
  report.host_id = std::move(*host);

  auto interval = checked_member(body, "interval_ms", "interval_ms", [](const Json& v, const std::string& p) {
    return integer_in(v, kMinReportIntervalMs, kMaxReportIntervalMs, p);
  });
  if (!interval) return Failure(interval.error());
  report.interval_ms = *interval;

  // The array is passed on as a pointer into `body`, which outlives its use here, rather than
  // copied.
  auto devices = checked_member(body, "devices", "devices", [](const Json& v, const std::string& p) {
    using Items = std::expected<const Json*, std::string>;
    if (!v.is_array()) {
      return Items(Failure(fmt::format("{}: {} is not an array", p, shown(v))));
    }
    // The count limit is checked before any element is read.
    if (v.size() > kMaxReportedDevices) {
      return Items(
          Failure(fmt::format("{}: {} devices, at most {} may be reported", p, v.size(), kMaxReportedDevices)));
    }
    return Items(&v);
  });
  if (!devices) return Failure(devices.error());
  // executes is read after the devices array's shape but before its elements, so its error comes
  // ahead of any element's.
  auto executes = optional_flag(body, "executes", "executes");
  if (!executes) return Failure(executes.error());
  report.executes = *executes;
  const Json& items = **devices;
  report.devices.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto device = read_device(items[i], report.host_id, fmt::format("devices[{}]", i));
    if (!device) return Failure(device.error());
    report.devices.push_back(std::move(*device));
  }
  // Ids are made unique only among this report's devices, after all have been read.
  distinguish_ids(report.devices);
  return report;
}

Json report_to_json(const Report& report) {
  Json devices = Json::array();
  for (const Device& d : report.devices) {
    devices.push_back(Json{{"vid", d.vid},
                           {"pid", d.pid},
                           {"name", d.name},
                           {"serial", optional_text(d.serial)},
                           {"class", d.device_class},
                           {"bus_id", optional_text(d.bus_id)},
                           {"mounted_on", optional_text(d.mounted_on)},
                           {"attached", d.attached}});
  }
  // The top-level and device members carry the names read_report looks for.
  return Json{{"host_id", report.host_id},
              {"interval_ms", report.interval_ms},
              {"executes", report.executes},
              {"devices", std::move(devices)}};
}

}  // namespace tavrix::devices
