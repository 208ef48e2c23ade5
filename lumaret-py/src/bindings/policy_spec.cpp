/*
 * Reads the host's JSON array of policy registration records into policy models.
 * read_policy_records parses the text into a tree, reads each element with read_policy_spec (a
 * record described by FIELDS, dispatched by field index), then converts it with
 * PolicySpec::to_policy, which parses on_fail as a Resolution. Reading stops at the first element
 * that fails either step; the policies before it are kept and the failure's position and message
 * are recorded. Only a text that is not JSON, or not an array, fails as a whole.
 */
#include "policy_spec.hpp"

#include <array>

#include "resolution.hpp"

namespace lumaret::py {

namespace {

// Entry order is both the value order of the array form and the index that read_policy_spec
// switches on, and the bool marks a required field. Inserting or reordering an entry shifts every
// case of that switch.
constexpr std::array<JsonField, 11> FIELDS = {{
    {"sources", true},
    {"required_sources", false},
    {"dimensions", false},
    {"dimension_aliases", false},
    {"dimension_queries", false},
    {"sink", false},
    {"sink_alias", false},
    {"source_aliases", false},
    {"constraint", true},
    {"on_fail", true},
    {"description", false},
}};

JsonRead<std::vector<std::string>> read_string_list(const JsonNode& node) {
  return read_json_list<std::string>(node, &read_json_string);
}

JsonRead<PolicyNameMap> read_name_map(const JsonNode& node) {
  auto entries = read_json_entries<std::string>(node, &read_json_string);
  if (!entries) return std::unexpected(std::move(entries.error()));
  PolicyNameMap map;
  // Each entry is assigned through operator[], so a key given twice keeps its last value.
  for (auto& [key, value] : *entries) map[key] = std::move(value);
  return map;
}

JsonRead<PolicySpec> read_policy_spec(const JsonNode& node) {
  // An array with fewer than eleven values is refused here with a length error. Arrays of eleven
  // or more, and objects, are passed on to read_json_record.
  if (const auto* items = std::get_if<JsonNode::Array>(&node.value); items && items->size() < FIELDS.size())
    return std::unexpected(json_invalid_length(node, items->size(), "struct PolicySpec with 11 elements"));
  PolicySpec spec;
  PolicyIr& p = spec.fields;
  auto read = read_json_record(node, "PolicySpec", FIELDS, [&](std::size_t field, const JsonNode& value) {
    switch (field) {
      case 0: return json_assign(p.sources, read_string_list(value));
      case 1: return json_assign(p.required_sources, read_string_list(value));
      case 2: return json_assign(p.dimension_tables, read_string_list(value));
      case 3: return json_assign(p.dimension_aliases, read_name_map(value));
      case 4: return json_assign(p.dimension_queries, read_name_map(value));
      case 5: return json_assign(p.sink, read_json_optional_string(value));
      case 6: return json_assign(p.sink_alias, read_json_optional_string(value));
      case 7: return json_assign(p.source_aliases, read_name_map(value));
      case 8: return json_assign(p.constraint, read_json_string(value));
      case 9: return json_assign(spec.on_fail, read_json_string(value));
      // Index 10, description, is the last entry of FIELDS.
      default: return json_assign(p.description, read_json_optional_string(value));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return spec;
}

}  // namespace

// Rvalue-qualified because the record's fields are moved out, so the spec must not be used
// afterwards. When on_fail does not parse, the function returns before anything is moved.
std::expected<PolicyIr, PolicyParseError> PolicySpec::to_policy() && {
  auto resolution = Resolution::parse(on_fail);
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  PolicyIr policy = std::move(fields);
  policy.on_fail = std::move(*resolution);
  return policy;
}

std::expected<PolicyRecords, JsonReadError> read_policy_records(std::string_view text) {
  auto tree = read_json_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const auto* items = std::get_if<JsonNode::Array>(&tree->value);
  if (!items) return std::unexpected(json_error_at(text, json_invalid_type(*tree, "a sequence")));
  PolicyRecords records;
  records.policies.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto spec = read_policy_spec((*items)[i]);
    if (!spec) {
      // Shape errors are located in the text with json_error_at, while an on_fail error (below)
      // carries only its own message. For example, records [good, bad on_fail, good] yield one
      // policy and unreadable {1, message}, and the third record is never read.
      records.unreadable.emplace(i, json_error_at(text, spec.error()).to_string());
      break;
    }
    auto policy = std::move(*spec).to_policy();
    if (!policy) {
      records.unreadable.emplace(i, policy.error().to_string());
      break;
    }
    records.policies.push_back(std::move(*policy));
  }
  // Returns success even when unreadable is set, so callers must check it as well as the expected.
  return records;
}

}  // namespace lumaret::py
