#include "policy_functions.hpp"

#include <nanobind/stl/string.h>

#include "errors.hpp"
#include "resolution.hpp"

namespace nb = nanobind;

namespace lumaret::py {

namespace {

std::string resolution_to_python(const std::string& value) {
  if (auto from_json = Resolution::from_json_text(value)) return from_json->as_label();
  return value_or_raise(Resolution::parse(value)).as_label();
}

}  // namespace

void add_policy_functions(nb::module_& m) {
  m.def("resolution_to_python_py", &resolution_to_python, nb::arg("value"),
        "resolution_to_python_py(value)\n--\n\n");
}

}  // namespace lumaret::py
