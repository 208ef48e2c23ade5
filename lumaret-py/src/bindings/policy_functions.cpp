#include "policy_functions.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "catalog_validation.hpp"
#include "errors.hpp"
#include "policy.hpp"
#include "policy_lists.hpp"
#include "policy_text.hpp"
#include "resolution.hpp"

namespace nb = nanobind;

namespace lumaret::py {

namespace {

[[noreturn]] void raise_not_a_str_sequence(const char* argument, nb::handle value) {
  throw nb::type_error(fmt::format("argument '{}' must be a sequence of str, not {}", argument,
                                   Py_TYPE(value.ptr())->tp_name)
                           .c_str());
}

// The entries of a host sequence of str. A single str is refused rather than read as its characters.
std::vector<std::string> entry_list(nb::handle value, const char* argument) {
  PyObject* object = value.ptr();
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) || !PySequence_Check(object))
    raise_not_a_str_sequence(argument, value);
  nb::object items = nb::steal(PySequence_Fast(object, "sequence expected"));
  if (!items.is_valid()) throw nb::python_error();
  Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** item = PySequence_Fast_ITEMS(items.ptr());
  std::vector<std::string> entries;
  entries.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!PyUnicode_Check(item[i]))
      throw nb::type_error(fmt::format("argument '{}' must be a sequence of str, but item {} is {}", argument, i,
                                       Py_TYPE(item[i])->tp_name)
                               .c_str());
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item[i], &length);
    if (!text) throw nb::python_error();
    entries.emplace_back(text, static_cast<std::size_t>(length));
  }
  return entries;
}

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
    return value_or_raise(normalise(entry_list(entries, argument)));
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
