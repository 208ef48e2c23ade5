// How engine failures become host exceptions.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

#include "diagnostics.hpp"

namespace lumaret::py {

// A message as a Python str: bytes that are not UTF-8 are replaced, never an error of their own.
nanobind::str message_str(std::string_view text);

// Raise ValueError with the message.
[[noreturn]] void raise_value_error(std::string_view message);

// The exception type "quenmark._lumaret.LumaretRewriteError" (a ValueError), created once per process.
nanobind::handle lumaret_rewrite_error_type();

// A LumaretRewriteError instance carrying the error's display text, after `context` when one is given, and
// its `kind` code.
nanobind::object map_rewrite_error(RewriteError error, std::string_view context = {});
// A ValueError carrying the error's display text.
nanobind::object map_policy_parse_error(PolicyParseError error);

// Raise the mapped exception (a C++ throw that nanobind turns back into the set Python error).
[[noreturn]] void raise_rewrite_error(RewriteError error, std::string_view context = {});
[[noreturn]] void raise_policy_parse_error(PolicyParseError error);

// The value of an engine result, or the mapped host exception.
template <typename T>
T value_or_raise(std::expected<T, RewriteError> result) {
  if (!result) raise_rewrite_error(std::move(result.error()));
  return std::move(*result);
}
inline void value_or_raise(std::expected<void, RewriteError> result) {
  if (!result) raise_rewrite_error(std::move(result.error()));
}
template <typename T>
T value_or_raise(std::expected<T, PolicyParseError> result) {
  if (!result) raise_policy_parse_error(std::move(result.error()));
  return std::move(*result);
}

}  // namespace lumaret::py
