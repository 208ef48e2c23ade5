// The key of a table named in a statement: its parts printed with their quotes as written, joined with ".".
#pragma once

#include "identifiers.hpp"
#include "sqlkit/ast.hpp"

namespace lumaret::source_sets {

TableKey table_key_of(const sqlkit::ObjectName& name);

}  // namespace lumaret::source_sets
