// The policy registration record that the host sends to `register_policy_specs`, read from JSON.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_read.hpp"
#include "policy.hpp"
#include "policy_error.hpp"

namespace lumaret::py {

// One record: "sources", "constraint" and "on_fail" are required; the lists and maps default to empty;
// "sink", "sink_alias" and "description" may be absent or null. Texts are kept as written.
struct PolicySpec {
  std::vector<std::string> sources;
  std::vector<std::string> required_sources;
  std::vector<std::string> dimensions;
  PolicyNameMap dimension_aliases;
  PolicyNameMap dimension_queries;
  std::optional<std::string> sink;
  std::optional<std::string> sink_alias;
  PolicyNameMap source_aliases;
  std::string constraint;
  std::string on_fail;
  std::optional<std::string> description;

  // The policy model of the record, its on_fail text read as a resolution.
  std::expected<PolicyIr, PolicyParseError> to_policy() const;
};

// A JSON array of records, each an object or an array of exactly the eleven values in field order.
std::expected<std::vector<PolicySpec>, JsonReadError> read_policy_specs(std::string_view text);

}  // namespace lumaret::py
