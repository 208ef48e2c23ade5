// The extension module `_lumaret`: the four classes, the exception type and the helper functions, added in
// this order. Nothing else runs at import.
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "planner.hpp"
#include "policy_functions.hpp"
#include "stats.hpp"

namespace nb = nanobind;

NB_MODULE(_lumaret, m) {
  m.doc() = "The policy rewriter: PyPlanner, its statistics classes, LumaretRewriteError and the policy helper "
            "functions.";
  // A planner kept alive at exit by another extension's objects (a DuckDB connection that holds a Python
  // function, whose globals hold the planner) is no leak of this module; nanobind would report it as one.
  nanobind::set_leak_warnings(false);
  lumaret::py::add_planner_class(m);
  lumaret::py::add_stats_classes(m);
  m.attr("LumaretRewriteError") = lumaret::py::lumaret_rewrite_error_type();
  lumaret::py::add_policy_functions(m);
}
