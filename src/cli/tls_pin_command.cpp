/*
 * Prints the dashboard's TLS certificate pin and SHA-256 fingerprint, one per line, on standard
 * output. If no pair is kept under the "tls" folder of the state directory, `dashboard_pair`
 * provides one, given this machine's host name when it can be read. Warnings from that step are
 * printed, and any failure becomes the returned error.
 */
#include "app/http/tls_pair.hpp"
#include "cli/handlers.hpp"
#include "platform/console.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"
#include "platform/tls_pin.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <unistd.h>

namespace tavrix::cli {

Outcome run_tls_pin(const TlsPinArgs&) {
  const auto folder = platform::state_directory("tavrix-usb");
  if (!folder) return std::unexpected("the dashboard's TLS pair: there is no home folder to keep it in");
  // Made as the dashboard's first start would make it, so that the pin given
  // to agents now is the one the dashboard shows later.
  std::vector<std::string> names;
  std::array<char, 256> name{};
  // Reading at most size − 1 bytes leaves the zeroed last byte as a terminator even if the name is
  // cut short. A failed call or an empty name leaves `names` empty.
  if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') names.emplace_back(name.data());
  auto taken = app::dashboard_pair(*folder / "tls", names);
  if (!taken) return std::unexpected(fmt::format("the dashboard's TLS pair: {}", platform::escape_controls(taken.error())));
  for (const std::string& warning : taken->warnings) platform::print_warn(platform::escape_controls(warning));
  auto pin = platform::public_key_pin_of_pem(taken->pair.cert_pem);
  auto fingerprint = platform::sha256_fingerprint_of_pem(taken->pair.cert_pem);
  // If either the pin or the fingerprint cannot be read, the same single error is returned.
  if (!pin || !fingerprint) return std::unexpected("the dashboard's TLS pair: its certificate cannot be read");
  const std::string text = fmt::format("{}\n{}\n", *pin, *fingerprint);
  // The output is written with `fwrite` and flushed before returning.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tavrix::cli
