#include "policy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumaret {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

nlohmann::ordered_json name_map(const PolicyNameMap& map) {
  // Built in one pass from the map, whose keys are distinct already: adding entry by entry would search the
  // entries added so far for each new key, a time square in the map's size.
  return nlohmann::ordered_json(nlohmann::ordered_json::object_t(map.begin(), map.end()));
}

}  // namespace

nlohmann::ordered_json policy_to_json(const PolicyIr& policy) {
  nlohmann::ordered_json tvr = nlohmann::ordered_json::object();
  tvr["sources"] = policy.sources;
  tvr["required_sources"] = policy.required_sources;
  tvr["dimension_tables"] = policy.dimension_tables;
  tvr["dimension_aliases"] = name_map(policy.dimension_aliases);
  tvr["dimension_queries"] = name_map(policy.dimension_queries);
  tvr["sink"] = optional_text(policy.sink);
  tvr["sink_alias"] = optional_text(policy.sink_alias);
  tvr["source_aliases"] = name_map(policy.source_aliases);
  tvr["constraint"] = policy.constraint;
  tvr["on_fail"] = policy.on_fail.to_json();
  tvr["description"] = optional_text(policy.description);
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["Tvr"] = std::move(tvr);
  return document;
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string policy_json_text(const PolicyIr& policy) { return pretty_json(policy_to_json(policy)); }

std::string policy_named(const PolicyIr& policy) {
  std::string text = fmt::format("policy '{}'", policy.constraint);
  if (!policy.sources.empty()) text += fmt::format(" on {}", fmt::join(policy.sources, ", "));
  if (policy.sink) text += fmt::format(" into {}", *policy.sink);
  return text + fmt::format(" (ON FAIL {})", policy.on_fail.as_label());
}

}  // namespace lumaret
