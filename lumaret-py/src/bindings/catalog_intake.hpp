// Reading the host's catalog JSON text into a catalog record.
#pragma once

#include <string_view>

#include "catalog.hpp"

namespace lumaret::py {

// The catalog record of the text; a reading failure raises ValueError with the reader's message.
CatalogSnapshot deserialize_catalog_snapshot(std::string_view text);

}  // namespace lumaret::py
