// Column references of an expression at every depth, each seen with the relations that the subqueries around
// it bind. A policy's constraint names its tables; where the constraint lands, a table may be read under an
// alias. A reference in a subquery of the constraint reads the landing place's row unless the subquery's own
// FROM (or that of a subquery between the two) binds its qualifier: only the references that reach out are
// renamed, and a new name that a subquery's FROM would take for its own relation is refused.
#pragma once

#include <optional>
#include <vector>

#include <absl/functional/function_ref.h>
#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"

namespace lumaret::rewriter {

// The parts a column reference (two or more parts, as written) becomes, or none to leave it.
using ReferenceRename = absl::FunctionRef<std::optional<std::vector<sqlkit::Ident>>(const std::vector<sqlkit::Ident>&)>;

// Whether the table `table` names has a column whose name is `key` (ASCII lower-cased): where a database reads
// `t.c` inside a subquery as the field c of a column t of the subquery's own tables before it reads an outer
// relation t (DuckDB), such a column takes a renamed reference too.
using TableHasColumn = absl::FunctionRef<bool(const sqlkit::ObjectName& table, const std::string& key)>;

// Applies `rename` to every column reference of `expr` that reads a relation outside the expression's
// subqueries: those of the expression itself, and those of its subqueries (at any depth, derived tables and
// CTE bodies included) whose qualifier no FROM clause of an enclosing subquery binds. A renamed reference
// is not walked again. Fails (unsupported statement) where a renamed reference's new qualifier is bound by
// such a FROM clause, which would read it for its own relation, or, with `fields`, is a column of a table
// such a FROM clause reads; the expression is then partly renamed.
[[nodiscard]] std::optional<RewriteError> rename_outer_references(sqlkit::Expr& expr, ReferenceRename rename,
                                                                  const TableHasColumn* fields = nullptr);

// The first column reference inside a subquery of `expr` that reads a relation outside the expression (one
// `rename_outer_references` would hand on from a subquery) and for which `test` holds; none when there is none.
std::optional<std::vector<sqlkit::Ident>> find_outer_reference_in_subqueries(
    const sqlkit::Expr& expr, absl::FunctionRef<bool(const std::vector<sqlkit::Ident>&)> test);

// Whether `expr` reads a relation outside it: a column reference of its own, or one of its subqueries that
// `rename_outer_references` would be handed. A subquery that does is correlated to the place it stands.
bool reads_outer_relation(const sqlkit::Expr& expr);

}  // namespace lumaret::rewriter
