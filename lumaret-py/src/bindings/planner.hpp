// The host-facing planner class: one engine per planner, each method a thin translation between host
// values and engine calls.
#pragma once

#include <nanobind/nanobind.h>

namespace lumaret::py {

void add_planner_class(nanobind::module_& m);

}  // namespace lumaret::py
