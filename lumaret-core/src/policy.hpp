// The policy model: one data-flow policy as the engine registers, stores and lists it, and its JSON document.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "resolution.hpp"

namespace lumaret {

// Lower-cased alias (or subquery alias) to a table name or a subquery text. Kept sorted so that the
// JSON document of a policy is the same from one run to the next.
using PolicyNameMap = std::map<std::string, std::string>;

// One policy. Its only form is the one the JSON document names "Tvr". Table names are kept as written;
// where identity matters they are compared through their normalised keys. The producers (the policy
// text compiler and the host record reader) establish the content rules; this type checks none.
struct PolicyIr {
  std::vector<std::string> sources;
  std::vector<std::string> required_sources;
  std::vector<std::string> dimension_tables;
  PolicyNameMap dimension_aliases;
  PolicyNameMap dimension_queries;
  std::optional<std::string> sink;
  std::optional<std::string> sink_alias;
  PolicyNameMap source_aliases;
  std::string constraint;
  Resolution on_fail = Resolution::remove();
  std::optional<std::string> description;

  bool operator==(const PolicyIr&) const = default;
};

// The document {"Tvr": {...}} with its eleven members in field order; absent options are null.
nlohmann::ordered_json policy_to_json(const PolicyIr& policy);

// The document pretty-printed with two-space indentation and no final line break.
std::string policy_json_text(const PolicyIr& policy);

// How a message names one policy, so that a refusal says which policy it concerns:
// "policy 'count(t.a) >= 3' on t (ON FAIL KILL)"; a sink is named after the sources ("into s").
std::string policy_named(const PolicyIr& policy);

// Pretty-prints any JSON value the way policy documents are printed (bytes that are not UTF-8 are
// replaced rather than failing).
std::string pretty_json(const nlohmann::ordered_json& value);

}  // namespace lumaret
