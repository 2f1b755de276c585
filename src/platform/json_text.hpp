#pragma once
// JSON text written straight from a value: the same bytes as the JSON
// library's own writer (members in key order, non-ASCII kept as UTF-8,
// invalid UTF-8 replaced by U+FFFD), at a fraction of its cost, since every
// answer and every listing is written this way.

#include <nlohmann/json.hpp>

#include <string>

namespace tavrix::platform {

// Compact text when `indent` is negative; otherwise one member or element
// per line, indented by `indent` spaces per level.
std::string json_text(const nlohmann::json& value, int indent = -1);

}  // namespace tavrix::platform
