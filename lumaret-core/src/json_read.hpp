// Strict JSON intake for host records: bounded nesting, a key given twice is rejected.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumaret {

inline constexpr int MAX_JSON_DEPTH = 64;

// Parses one JSON value. Errors: malformed JSON (the reader's message), nesting deeper than
// MAX_JSON_DEPTH, or an object that names a key twice.
std::expected<nlohmann::ordered_json, std::string> read_json(std::string_view text);

}  // namespace lumaret
