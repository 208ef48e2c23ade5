/*
 * Converts nanobind handles into strings, bools and string vectors. Each function checks the exact
 * Python type first and raises a TypeError naming the argument and the type received. Text is read
 * through the str's UTF-8 form; a str that cannot be encoded rethrows the Python error that was
 * set.
 */
#include "arguments.hpp"

#include <fmt/format.h>

namespace nb = nanobind;

namespace lumaret::py {

namespace {

// Produces messages such as "argument 'query' must be str, not int".
[[noreturn]] void raise_type_error(const char* name, const char* expected, nb::handle value) {
  throw nb::type_error(
      fmt::format("argument '{}' must be {}, not {}", name, expected, Py_TYPE(value.ptr())->tp_name).c_str());
}

// The text's UTF-8 form, which the str object holds (an ASCII str is its own UTF-8 form).
std::string_view utf8_view(PyObject* text) {
  // length counts bytes, so embedded NULs stay in the view.
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &length);
  if (!data) throw nb::python_error();
  return std::string_view(data, static_cast<std::size_t>(length));
}

// Copies, so the result outlives the str object.
std::string utf8(PyObject* text) { return std::string(utf8_view(text)); }

}  // namespace

std::string_view str_view_argument(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error(name, "str", value);
  return utf8_view(value.ptr());
}

std::string str_argument(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error(name, "str", value);
  return utf8(value.ptr());
}

std::optional<std::string> optional_str_argument(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) raise_type_error(name, "str or None", value);
  return utf8(value.ptr());
}

// PyBool_Check accepts only True and False, so 0, 1 and None are refused. Identity with Py_True
// works because bool has just these two instances.
bool bool_argument(nb::handle value, const char* name) {
  if (!PyBool_Check(value.ptr())) raise_type_error(name, "bool", value);
  return value.ptr() == Py_True;
}

std::vector<std::string> str_sequence_argument(nb::handle value, const char* name) {
  PyObject* object = value.ptr();
  // bytes and bytearray pass PySequence_Check too; they are refused so that b"ab" is not read item
  // by item as ints.
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) || !PySequence_Check(object))
    raise_type_error(name, "a sequence of str", value);
  // PySequence_Fast yields a list or tuple as a new reference, which steal takes over; a failure
  // gives null and rethrows the set error.
  nb::object items = nb::steal(PySequence_Fast(object, "sequence expected"));
  if (!items.is_valid()) throw nb::python_error();
  Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** item = PySequence_Fast_ITEMS(items.ptr());
  std::vector<std::string> entries;
  entries.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // The error names the first non-str item's index: ["a", 3] reports "but item 1 is int".
    if (!PyUnicode_Check(item[i]))
      throw nb::type_error(fmt::format("argument '{}' must be a sequence of str, but item {} is {}", name, i,
                                       Py_TYPE(item[i])->tp_name)
                               .c_str());
    entries.push_back(utf8(item[i]));
  }
  return entries;
}

std::optional<std::vector<std::string>> optional_str_sequence_argument(nb::handle value, const char* name) {
  // Anything but None follows the same rules as str_sequence_argument.
  if (value.is_none()) return std::nullopt;
  return str_sequence_argument(value, name);
}

}  // namespace lumaret::py
