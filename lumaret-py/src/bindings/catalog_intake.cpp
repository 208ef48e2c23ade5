#include "catalog_intake.hpp"

#include <nanobind/nanobind.h>

namespace lumaret::py {

CatalogSnapshot deserialize_catalog_snapshot(std::string_view text) {
  auto snapshot = read_catalog_snapshot(text);
  if (!snapshot) throw nanobind::value_error(snapshot.error().to_string().c_str());
  return std::move(*snapshot);
}

}  // namespace lumaret::py
