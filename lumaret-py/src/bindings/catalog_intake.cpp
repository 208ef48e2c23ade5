/*
 * Turns catalog JSON text into a CatalogSnapshot, converting a reader failure into a ValueError
 * with its message.
 */
#include "catalog_intake.hpp"

#include <nanobind/nanobind.h>

#include "errors.hpp"

namespace lumaret::py {

CatalogSnapshot deserialize_catalog_snapshot(std::string_view text) {
  auto snapshot = read_catalog_snapshot(text);
  if (!snapshot) raise_value_error(snapshot.error().to_string());
  return std::move(*snapshot);
}

}  // namespace lumaret::py
