// The stand-alone policy helper functions of the module.
#pragma once

#include <nanobind/nanobind.h>

namespace lumaret::py {

void add_policy_functions(nanobind::module_& m);

}  // namespace lumaret::py
