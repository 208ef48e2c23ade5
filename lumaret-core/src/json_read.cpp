#include "json_read.hpp"

#include <vector>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

namespace lumaret {

namespace {

// Deepest nesting of arrays and objects, counted outside strings; stops counting past the limit.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > MAX_JSON_DEPTH) return deepest;
    } else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> read_json(std::string_view text) {
  if (nesting_depth(text) > MAX_JSON_DEPTH)
    return std::unexpected(fmt::format("JSON nesting deeper than {} levels", MAX_JSON_DEPTH));
  std::vector<absl::flat_hash_set<std::string>> keys;
  std::string duplicate;
  auto callback = [&](int, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if (event == Event::object_start) keys.emplace_back();
    else if (event == Event::object_end && !keys.empty()) keys.pop_back();
    else if (event == Event::key && !keys.empty() && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!keys.back().insert(key).second) duplicate = key;
    }
    return true;
  };
  try {
    auto value = nlohmann::ordered_json::parse(text, callback);
    if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
    return value;
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace lumaret
