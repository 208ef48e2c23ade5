// The extension module `_lumaret`: classes, the exception type and the helper functions, in this order.
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "policy_functions.hpp"

namespace nb = nanobind;

NB_MODULE(_lumaret, m) {
  m.attr("LumaretRewriteError") = lumaret::py::lumaret_rewrite_error_type();
  lumaret::py::add_policy_functions(m);
}
