/*
 * Registers the module's stand-alone policy helpers with the host: parsing policy text into its
 * JSON document, checking a constraint expression, normalising SOURCES and DIMENSIONS lists, and
 * turning a resolution into its label. Each host function converts its arguments, calls an engine
 * function that returns std::expected, and turns a failure into a host exception through
 * value_or_raise or raise_rewrite_error. The five list normalisers share one binding template, so
 * they differ only in host name, argument name, signature text, docstring and the engine function
 * they wrap.
 */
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

// Parses first and serialises only a successful parse. A text that does not read raises through
// value_or_raise before any JSON is built.
std::string parse_policy_to_json(const std::string& policy_text) {
  return policy_json_text(value_or_raise(parse_policy_text(policy_text)));
}

// The label names the constraint for the host's own messages; the check does not use it.
void validate_constraint_expression_py(const std::string& sql, const std::string& /*label*/) {
  // On success the check's result is dropped and the function returns None. On failure its error
  // is moved into raise_rewrite_error, so the host sees LumaretRewriteError rather than the
  // ValueError that the other helpers raise.
  if (auto checked = validate_constraint_expression(sql); !checked) raise_rewrite_error(std::move(checked.error()));
}

std::string resolution_to_python(const std::string& value) {
  // The JSON form is tried first, and its failure is silent. Only when it does not read is the
  // value parsed as text, and only that second failure raises. A value that reads in both forms
  // takes its label from the JSON reading.
  if (auto from_json = Resolution::from_json_text(value)) return from_json->as_label();
  return value_or_raise(Resolution::parse(value)).as_label();
}

// Binds a list normaliser as a host function of one sequence argument.
template <typename Result>
void def_normaliser(nb::module_& m, const char* name, const char* argument, const char* signature, const char* doc,
                    std::expected<Result, PolicyParseError> (*normalise)(const std::vector<std::string>&)) {
  // The lambda captures the function pointer and argument name by value because the host keeps
  // calling it after def_normaliser returns. The argument name is also passed on to
  // str_sequence_argument with the entries.
  auto function = [normalise, argument](nb::handle entries) {
    return value_or_raise(normalise(str_sequence_argument(entries, argument)));
  };
  // .none() lets a host None reach the lambda as a handle, and str_sequence_argument decides what
  // it yields. nb::sig makes the host see the given signature text instead of the generated one.
  m.def(name, function, nb::arg(argument).none(), nb::sig(signature), doc);
}

}  // namespace

void add_policy_functions(nb::module_& m) {
  m.def("parse_policy_to_json", &parse_policy_to_json, nb::arg("policy_text"),
        "Parse a policy written in the text notation (SOURCES ... CONSTRAINT ... ON FAIL ...) into its JSON\n"
        "document {\"Tvr\": {...}}. ValueError for text that does not read. The document is not a\n"
        "registration record: the record is flat, names the dimension list \"dimensions\" and writes\n"
        "on_fail as text (resolution_to_python_py turns the document's form into it).");
  // label is still declared, so host code that passes it by name keeps working even though the
  // function ignores it.
  m.def("validate_constraint_expression_py", &validate_constraint_expression_py, nb::arg("sql"), nb::arg("label"),
        "Check that a constraint compiles with DuckDB's built-in aggregates and that every column in it is\n"
        "qualified with a table name. Returns None or raises LumaretRewriteError. label is not used.");
  def_normaliser(m, "normalize_policy_sources_py", "sources",
                 "def normalize_policy_sources_py(sources: collections.abc.Sequence[str]) -> list[str]",
                 "The source table names of a SOURCES list, read as the text notation reads it.",
                 &normalize_policy_sources);
  def_normaliser(m, "normalize_policy_source_aliases_py", "sources",
                 "def normalize_policy_source_aliases_py(sources: collections.abc.Sequence[str]) -> dict[str, str]",
                 "The aliases of a SOURCES list: lower-cased alias to table name.",
                 &normalize_policy_source_aliases);
  def_normaliser(m, "normalize_policy_dimensions_py", "dimensions",
                 "def normalize_policy_dimensions_py(dimensions: collections.abc.Sequence[str]) -> list[str]",
                 "The dimension table names of a DIMENSIONS list; a table named twice raises ValueError.",
                 &normalize_policy_dimensions);
  def_normaliser(m, "normalize_policy_dimension_aliases_py", "dimensions",
                 "def normalize_policy_dimension_aliases_py(dimensions: collections.abc.Sequence[str]) -> "
                 "dict[str, str]",
                 "The aliases of a DIMENSIONS list: lower-cased alias to table name (a subquery's alias to itself).",
                 &normalize_policy_dimension_aliases);
  def_normaliser(m, "normalize_policy_dimension_queries_py", "dimensions",
                 "def normalize_policy_dimension_queries_py(dimensions: collections.abc.Sequence[str]) -> "
                 "dict[str, str]",
                 "The subqueries of a DIMENSIONS list: lower-cased alias to the subquery's text.",
                 &normalize_policy_dimension_queries);
  // Accepts either form through one string argument; see resolution_to_python for which form wins
  // when both read.
  m.def("resolution_to_python_py", &resolution_to_python, nb::arg("value"),
        "The label of a resolution given as text (REMOVE, KILL, UI, UDF name, RELATION UDF name) or in\n"
        "its JSON form (\"Remove\", {\"Udf\": \"name\"}, ...): 'REMOVE', 'KILL', 'UI', 'UDF name' or\n"
        "'RELATION UDF name'. ValueError when it is neither.");
}

}  // namespace lumaret::py
