#include "app/http/content_coding.hpp"

#include <algorithm>
#include <optional>

namespace tavrix::app {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A weight in thousandths: "0" to "1" with at most three decimals, as
// qvalue has it; nothing for any other text.
std::optional<int> weight_of(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int whole = text[0] - '0';
  int thousandths = 0;
  if (text.size() > 1) {
    if (text[1] != '.' || text.size() > 5) return std::nullopt;
    int scale = 100;
    for (char c : text.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  const int weight = whole * 1000 + thousandths;
  if (weight > 1000) return std::nullopt;
  return weight;
}

// One element of the list: a coding and its weight (1000 when it has no
// "q" parameter); nothing when it cannot be read.
struct Element {
  std::string_view coding;
  int weight = 1000;
};

std::optional<Element> element_of(std::string_view text) {
  const std::size_t semicolon = text.find(';');
  Element element{.coding = trimmed(text.substr(0, semicolon))};
  if (element.coding.empty()) return std::nullopt;
  for (std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);
       !rest.empty();) {
    const std::size_t next = rest.find(';');
    const std::string_view parameter = trimmed(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    if (!iequals(trimmed(parameter.substr(0, equals)), "q")) continue;  // some other parameter: no weight of ours
    auto weight = weight_of(trimmed(parameter.substr(equals + 1)));
    if (!weight) return std::nullopt;
    element.weight = *weight;
  }
  return element;
}

}  // namespace

bool takes_gzip(std::string_view accept_encoding) {
  std::optional<int> gzip, identity, any;
  auto note = [](std::optional<int>& slot, int weight) { slot = slot ? std::max(*slot, weight) : weight; };
  for (std::string_view rest = accept_encoding; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view text = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto element = element_of(text);
    if (!element) continue;
    // x-gzip is the old name of the same coding.
    if (iequals(element->coding, "gzip") || iequals(element->coding, "x-gzip")) {
      note(gzip, element->weight);
    } else if (iequals(element->coding, "identity")) {
      note(identity, element->weight);
    } else if (element->coding == "*") {
      note(any, element->weight);
    }
  }
  // gzip unnamed takes the weight of "*". The identity coding is always
  // acceptable; it wins only where the client names it as preferred.
  const int gzip_weight = gzip.value_or(any.value_or(0));
  return gzip_weight > 0 && gzip_weight >= identity.value_or(0);
}

}  // namespace tavrix::app
