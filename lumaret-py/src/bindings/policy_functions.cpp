#include "policy_functions.hpp"

#include <string>
#include <vector>

#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "arguments.hpp"
#include "catalog_validation.hpp"
#include "errors.hpp"
#include "policy.hpp"
#include "policy_lists.hpp"
#include "policy_text.hpp"
#include "resolution.hpp"

namespace nb = nanobind;

namespace lumaret::py {

namespace {

std::string parse_policy_to_json(const std::string& policy_text) {
  return policy_json_text(value_or_raise(parse_policy_text(policy_text)));
}

// The label names the constraint for the host's own messages; the check does not use it.
void validate_constraint_expression_py(const std::string& sql, const std::string& /*label*/) {
  if (auto checked = validate_constraint_expression(sql); !checked) raise_rewrite_error(std::move(checked.error()));
}

std::string resolution_to_python(const std::string& value) {
  if (auto from_json = Resolution::from_json_text(value)) return from_json->as_label();
  return value_or_raise(Resolution::parse(value)).as_label();
}

// Binds a list normaliser as a host function of one sequence argument.
template <typename Result>
void def_normaliser(nb::module_& m, const char* name, const char* argument, const char* doc,
                    std::expected<Result, PolicyParseError> (*normalise)(const std::vector<std::string>&)) {
  auto function = [normalise, argument](nb::handle entries) {
    return value_or_raise(normalise(str_sequence_argument(entries, argument)));
  };
  m.def(name, function, nb::arg(argument).none(), doc);
}

}  // namespace

void add_policy_functions(nb::module_& m) {
  m.def("parse_policy_to_json", &parse_policy_to_json, nb::arg("policy_text"),
        "parse_policy_to_json(policy_text)\n--\n\n");
  m.def("validate_constraint_expression_py", &validate_constraint_expression_py, nb::arg("sql"), nb::arg("label"),
        "validate_constraint_expression_py(sql, label)\n--\n\n");
  def_normaliser(m, "normalize_policy_sources_py", "sources", "normalize_policy_sources_py(sources)\n--\n\n",
                 &normalize_policy_sources);
  def_normaliser(m, "normalize_policy_source_aliases_py", "sources",
                 "normalize_policy_source_aliases_py(sources)\n--\n\n", &normalize_policy_source_aliases);
  def_normaliser(m, "normalize_policy_dimensions_py", "dimensions",
                 "normalize_policy_dimensions_py(dimensions)\n--\n\n", &normalize_policy_dimensions);
  def_normaliser(m, "normalize_policy_dimension_aliases_py", "dimensions",
                 "normalize_policy_dimension_aliases_py(dimensions)\n--\n\n", &normalize_policy_dimension_aliases);
  def_normaliser(m, "normalize_policy_dimension_queries_py", "dimensions",
                 "normalize_policy_dimension_queries_py(dimensions)\n--\n\n", &normalize_policy_dimension_queries);
  m.def("resolution_to_python_py", &resolution_to_python, nb::arg("value"),
        "resolution_to_python_py(value)\n--\n\n");
}

}  // namespace lumaret::py
