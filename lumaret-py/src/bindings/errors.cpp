#include "errors.hpp"

#include <mutex>

namespace nb = nanobind;

namespace lumaret::py {

nb::handle lumaret_rewrite_error_type() {
  static PyObject* type = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    type = PyErr_NewException("_lumaret.LumaretRewriteError", PyExc_ValueError, nullptr);
  });
  if (!type) throw std::runtime_error("Failed to initialize new exception type.");
  return type;
}

nb::object map_rewrite_error(RewriteError error) {
  nb::handle type = lumaret_rewrite_error_type();
  nb::object instance = type(nb::str(error.to_string().c_str()));
  std::string_view code = error.code();
  instance.attr("kind") = nb::str(code.data(), code.size());
  return instance;
}

nb::object map_policy_parse_error(PolicyParseError error) {
  return nb::handle(PyExc_ValueError)(nb::str(error.to_string().c_str()));
}

namespace {
[[noreturn]] void raise_object(nb::object exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw nb::python_error();
}
}  // namespace

void raise_rewrite_error(RewriteError error) { raise_object(map_rewrite_error(std::move(error))); }
void raise_policy_parse_error(PolicyParseError error) { raise_object(map_policy_parse_error(std::move(error))); }

}  // namespace lumaret::py
