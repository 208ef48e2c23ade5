// Conversion of host arguments that methods take as plain objects, so that a wrong type raises a TypeError
// naming the argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

namespace lumaret::py {

// A str.
std::string str_argument(nanobind::handle value, const char* name);
// A str's UTF-8 text, not copied: valid while `value` lives (as an argument does for the call).
std::string_view str_view_argument(nanobind::handle value, const char* name);
// None, or a str.
std::optional<std::string> optional_str_argument(nanobind::handle value, const char* name);
// A bool (None refused).
bool bool_argument(nanobind::handle value, const char* name);
// A sequence of str; a single str is refused rather than read as its characters.
std::vector<std::string> str_sequence_argument(nanobind::handle value, const char* name);
// None, or a sequence of str.
std::optional<std::vector<std::string>> optional_str_sequence_argument(nanobind::handle value, const char* name);

}  // namespace lumaret::py
