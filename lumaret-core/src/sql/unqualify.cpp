/*
 * Walks every expression node and replaces a qualified column reference whose first part matches
 * the table with a copy of its last part.
 */
#include "sql/unqualify.hpp"

#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret::sql {

sqlkit::Expr unqualify_table_refs(sqlkit::Expr e, std::string_view table) {
  walk_exprs(e, [table](sqlkit::Expr& node) {
    const auto* id = node.get_if<sqlkit::CompoundIdentifier>();
    if (id && id->parts.size() >= 2 && ascii_iequals(id->parts.front().value, table)) {
      sqlkit::Ident last = id->parts.back();
      node = std::move(last);
    }
  });
  return e;
}

}  // namespace lumaret::sql
