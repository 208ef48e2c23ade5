// The policy registration record that the host sends to `register_policy_specs`, read from JSON.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_read.hpp"
#include "policy.hpp"
#include "policy_error.hpp"

namespace lumaret::py {

// One record: "sources", "constraint" and "on_fail" are required; the lists and maps default to empty;
// "sink", "sink_alias" and "description" may be absent or null. Texts are kept as written; "dimensions"
// becomes the policy's dimension tables.
struct PolicySpec {
  // Every field but the resolution, which is read from `on_fail` by `to_policy`.
  PolicyIr fields;
  std::string on_fail;

  // The policy model of the record, its on_fail text read as a resolution; the record's fields are moved
  // into it.
  std::expected<PolicyIr, PolicyParseError> to_policy() &&;
};

// The records of a JSON array, read in order up to the first that cannot be read.
struct PolicyRecords {
  std::vector<PolicyIr> policies;
  // The position of the first record that cannot be read (as a record, or its on_fail as a resolution),
  // and why.
  std::optional<std::pair<std::size_t, std::string>> unreadable;
};

// A JSON array of records, each an object or an array of exactly the eleven values in field order. A text
// that is not a JSON array is refused as a whole.
std::expected<PolicyRecords, JsonReadError> read_policy_records(std::string_view text);

}  // namespace lumaret::py
