/*
 * Maps engine failures to Python exceptions. A ValueError subclass is created lazily, once per
 * process. Its instances carry the message and a kind code. The raise helpers set the Python error
 * and then throw nb::python_error, which nanobind turns back into that error.
 */
#include "errors.hpp"

#include <mutex>

namespace nb = nanobind;

namespace lumaret::py {

nb::handle lumaret_rewrite_error_type() {
  // call_once runs the creation a single time even when threads race. If creation fails, type
  // stays null and every later call throws runtime_error.
  static PyObject* type = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    type = PyErr_NewExceptionWithDoc(
        // Named by the module it is reached through, so that pickle finds the type again: an error
        // pickled in a worker process comes back with its type, message and kind.
        "quenmark._lumaret.LumaretRewriteError",
        "The engine could not read or enforce a statement or a policy. A ValueError; its `kind` attribute\n"
        "holds the error's code (\"dialect_parse_failure\", \"unsupported_statement\", \"unknown_column\", ...).",
        PyExc_ValueError, nullptr);
  });
  if (!type) throw std::runtime_error("Failed to initialize new exception type.");
  return type;
}

nb::str message_str(std::string_view text) {
  // "replace" turns invalid UTF-8 bytes into U+FFFD instead of failing.
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (str == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(str);
}

nb::object map_rewrite_error(RewriteError error, std::string_view context) {
  nb::handle type = lumaret_rewrite_error_type();
  // context is prepended with no separator, so callers end it themselves, as the planner's
  // "policies_json[N] (...): " prefixes do.
  nb::object instance = type(message_str(std::string(context) + error.to_string()));
  std::string_view code = error.code();
  // kind is set after construction and holds the error's code, such as "unsupported_statement".
  instance.attr("kind") = nb::str(code.data(), code.size());
  return instance;
}

nb::object map_policy_parse_error(PolicyParseError error) {
  return nb::handle(PyExc_ValueError)(message_str(error.to_string()));
}

namespace {
[[noreturn]] void raise_object(nb::object exception) {
  // Raising the instance with its own type keeps the object as built, kind attribute included.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw nb::python_error();
}
}  // namespace

void raise_value_error(std::string_view message) {
  raise_object(nb::handle(PyExc_ValueError)(message_str(message)));
}

void raise_rewrite_error(RewriteError error, std::string_view context) {
  raise_object(map_rewrite_error(std::move(error), context));
}
void raise_policy_parse_error(PolicyParseError error) { raise_object(map_policy_parse_error(std::move(error))); }

}  // namespace lumaret::py
