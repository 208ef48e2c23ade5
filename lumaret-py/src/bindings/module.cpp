// The extension module `_lumaret`: the four classes, the exception type and the helper functions, added in
// this order. Nothing else runs at import.
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "planner.hpp"
#include "policy_functions.hpp"
#include "stats.hpp"

namespace nb = nanobind;

NB_MODULE(_lumaret, m) {
  lumaret::py::add_planner_class(m);
  lumaret::py::add_stats_classes(m);
  m.attr("LumaretRewriteError") = lumaret::py::lumaret_rewrite_error_type();
  lumaret::py::add_policy_functions(m);
}
