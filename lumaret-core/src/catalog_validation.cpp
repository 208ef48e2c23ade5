/*
 * Checks a parsed policy constraint against the engine's catalog and turns each problem into a
 * RewriteError that carries the constraint's SQL and a phase name. `validate_tvr_policy_parsed`
 * runs its checks in a fixed order and stops at the first failure: every column is qualified;
 * every source, sink and dimension table exists; source columns used outside aggregates are
 * allowed (only when there is no sink and the constraint aggregates); and every qualified column
 * exists in the table it names. The expression walkers share `walk_frames`, an explicit-stack
 * depth-first walk that visits children in written order. `validate_constraint_expression` only
 * parses with the DuckDB builtin aggregates and checks qualification, without a catalog.
 */
#include "catalog_validation.hpp"

#include <algorithm>
#include <list>
#include <iterator>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sql/builders.hpp"
#include "sql/columns.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

using sqlkit::Expr;

// Phase names passed into every error: the catalog checks and the syntax-only check are reported
// under different phases.
constexpr std::string_view CATALOG_PHASE = "catalog_validation";
constexpr std::string_view SYNTAX_PHASE = "constraint_syntax";
// Always counted as a sink-side name, whether or not the policy has a sink.
constexpr std::string_view OUTPUT_TABLE = "_output_";

// Depth-first walk over frames (an expression and what the walk carries down) with an explicit stack:
// operator chains may be far longer than any recursion allows. `step` handles one frame and appends the
// frames to go on with, in written order; they are visited before anything pushed earlier.
template <class Frame, class Step>
void walk_frames(Frame root, Step step) {
  // Inline up to a size that a policy's constraint does not exceed.
  absl::InlinedVector<Frame, 16> stack{std::move(root)};
  // Reused by every step and cleared before each call, so a step sees only the frames it appends
  // itself.
  absl::InlinedVector<Frame, 8> next;
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    next.clear();
    step(frame, next);
    // Pushed in reverse so that the first appended frame ends on top; a BinaryOp appending left
    // then right has its left side popped and walked first.
    std::move(next.rbegin(), next.rend(), std::back_inserter(stack));
  }
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  return fmt::format("{}", fmt::join(texts, separator));
}

// Every catalog error carries the constraint's SQL text, so the caller can report which constraint
// failed.
RewriteError catalog_error(ErrorKind kind, std::string_view message, std::optional<std::string> table,
                           std::optional<std::string> column, const ParsedPolicyConstraint& constraint,
                           std::string_view phase) {
  return RewriteError::catalog_with_context(kind, message, std::move(table), std::move(column), constraint.sql,
                                            phase);
}

RewriteError unqualified_columns_error(const std::vector<std::string>& names,
                                       const ParsedPolicyConstraint& constraint, std::string_view phase) {
  // For bare columns `a` and `b` the message ends "Unqualified columns found: a, b"; the list
  // keeps the walker's order and any repeats.
  return catalog_error(ErrorKind::UnqualifiedColumn,
                       "All columns in constraints and dimensions must be qualified with table names. "
                       "Unqualified columns found: " +
                           join(names, ", "),
                       std::nullopt, std::nullopt, constraint, phase);
}

bool is_comparison(sqlkit::BinaryOperator op) {
  using Op = sqlkit::BinaryOperator;
  // Only these six operators count; arithmetic and logical operators such as And are not
  // comparisons.
  return op == Op::Gt || op == Op::Lt || op == Op::GtEq || op == Op::LtEq || op == Op::Eq || op == Op::NotEq;
}

std::optional<QualifiedColumn> column_reference(const Expr& expr) {
  // Only a compound identifier can be a column reference; a bare identifier or a literal yields
  // none.
  const auto* id = expr.get_if<sqlkit::CompoundIdentifier>();
  if (!id) return std::nullopt;
  return QualifiedColumn::from_compound_identifier(id->parts);
}

// A column reference of one of `tables`.
std::optional<QualifiedColumn> column_of(const Expr& expr, const TableKeySet& tables) {
  auto column = column_reference(expr);
  // A qualified column whose qualifier is not among `tables` is treated as no reference at all.
  if (!column || !tables.contains(TableKey(column->table))) return std::nullopt;
  return column;
}

bool is_pass_through_function(std::string_view name) {
  // Lower-cased before the lookup, so `COALESCE` and `coalesce` match alike; only lower-case
  // entries of the list can ever match.
  std::string key = ascii_lower(name);
  return std::ranges::find(PASS_THROUGH_FUNCTIONS, key) != std::end(PASS_THROUGH_FUNCTIONS);
}

// The names and keys that one validation works with.
struct PolicyTables {
  // Held by reference: a PolicyTables must not outlive the policy it was built from.
  const PolicyIr& policy;
  TableKeySet source_keys;
  TableKeySet source_names;
  TableKeySet sink_side_names;

  explicit PolicyTables(const PolicyIr& p) : policy(p) {
    for (const auto& source : p.sources) source_keys.insert(TableKey(source));
    // Source names are the source keys plus every source alias, so a constraint may qualify
    // columns either way.
    source_names = source_keys;
    for (const auto& [alias, table] : p.source_aliases) source_names.insert(TableKey(alias));
    if (p.sink) sink_side_names.insert(TableKey(*p.sink));
    sink_side_names.insert(TableKey(OUTPUT_TABLE));
    if (p.sink_alias) sink_side_names.insert(TableKey(*p.sink_alias));
  }

  // The source that a qualifier names: a source itself, or the source behind one of its aliases.
  std::optional<TableKey> source_of(const TableKey& qualifier) const {
    // A source named directly wins over an alias of the same name.
    if (source_keys.contains(qualifier)) return qualifier;
    auto alias = policy.source_aliases.find(qualifier.as_str());
    if (alias == policy.source_aliases.end()) return std::nullopt;
    TableKey table(alias->second);
    // An alias whose table is not a source resolves to nothing, as if it were unknown.
    if (!source_keys.contains(table)) return std::nullopt;
    return table;
  }
};

// Whether the catalog declares unique the column that a source-column text names, through the source's
// table when the text names it by an alias.
bool is_declared_unique(const TableCatalog& catalog, const PolicyTables& tables, std::string_view text) {
  // Split at the last dot, so "s.t.c" gives qualifier "s.t" and column "c"; text without a dot is
  // never unique.
  std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view qualifier = text.substr(0, dot);
  std::string_view column = text.substr(dot + 1);
  // An alias is looked up through its source table; any other qualifier is passed to the catalog
  // as written.
  if (auto source = tables.source_of(TableKey(qualifier))) return catalog.is_unique_column(source->as_str(), column);
  return catalog.is_unique_column(qualifier, column);
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::vector<std::string> quoted;
  quoted.reserve(texts.size());
  // Each element goes through `debug_string`, giving a bracketed, comma-separated list used only
  // in error messages.
  for (const auto& text : texts) quoted.push_back(debug_string(text));
  return "[" + join(quoted, ", ") + "]";
}

std::string debug_optional(const std::optional<std::string>& text) {
  // Written as Some(...) or None for the error text.
  return text ? "Some(" + debug_string(*text) + ")" : "None";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Column texts

std::string source_column_text(const QualifiedColumn& column) {
  // Both parts lower-cased, so `Orders.Amount` becomes "orders.amount"; this text is the common
  // key for `seen` and for the exemption sets of step 8.
  return ascii_lower(column.table) + "." + ascii_lower(column.column);
}

std::vector<std::string> unqualified_column_names(const Expr& expr) {
  std::vector<std::string> names;
  // The callback relies on `for_each_bare_column` handing over only identifier nodes.
  sql::for_each_bare_column(expr, [&](const Expr& e) { names.push_back(e.get_if<sqlkit::Ident>()->value); });
  return names;
}

// ---------------------------------------------------------------------------------------------------------
// Source columns outside aggregates

void UnaggregatedSourceColumnCollector::visit_expr_with_context(const Expr& expr, bool in_aggregate,
                                                                bool in_opaque_call) {
  struct Frame {
    const Expr* expr;
    bool in_aggregate;
    bool in_opaque_call;
  };
  walk_frames(Frame{&expr, in_aggregate, in_opaque_call}, [&](const Frame& f, auto& next) {
    // Passes a child on with the current frame's flags unchanged.
    auto same = [&](const auto& child) { next.push_back(Frame{&*child, f.in_aggregate, f.in_opaque_call}); };
    const Expr& e = *f.expr;
    if (e.is<sqlkit::CompoundIdentifier>()) {
      // References under an aggregate or inside an opaque call are not reported.
      if (f.in_aggregate || f.in_opaque_call) return;
      if (auto column = column_of(e, source_tables)) {
        std::string text = source_column_text(*column);
        // `seen` drops repeats while `columns` keeps first-seen order.
        if (seen.insert(text).second) columns.push_back(std::move(text));
      }
    } else if (const auto* is = e.get_if<sqlkit::IsCheck>()) {
      // Only IS NULL is walked into; columns under other IS checks are not collected.
      if (is->kind == sqlkit::IsKind::Null) same(is->expr);
    } else if (const auto* op = e.get_if<sqlkit::UnaryOp>()) {
      same(op->expr);
    } else if (const auto* nested = e.get_if<sqlkit::Nested>()) {
      same(nested->expr);
    } else if (const auto* in = e.get_if<sqlkit::InList>()) {
      // Only the tested expression is walked; the items of the list are not.
      same(in->expr);
    } else if (const auto* in = e.get_if<sqlkit::InSubquery>()) {
      // The subquery itself is not walked, only the expression tested against it.
      same(in->expr);
    } else if (const auto* between = e.get_if<sqlkit::Between>()) {
      same(between->expr);
      same(between->low);
      same(between->high);
    } else if (const auto* op = e.get_if<sqlkit::BinaryOp>()) {
      same(op->left);
      same(op->right);
    } else if (const auto* cast = e.get_if<sqlkit::Cast>()) {
      same(cast->expr);
    } else if (const auto* c = e.get_if<sqlkit::Case>()) {
      if (c->operand) same(*c->operand);
      for (const auto& when : c->whens) {
        // Each WHEN's condition and result go in pairs, so they are visited in written order.
        next.push_back(Frame{&when.condition, f.in_aggregate, f.in_opaque_call});
        next.push_back(Frame{&when.result, f.in_aggregate, f.in_opaque_call});
      }
      if (c->else_result) same(*c->else_result);
    } else if (const auto* call = e.get_if<sqlkit::Function>()) {
      // A call with no argument list has nothing to visit.
      if (!call->args) return;
      std::string name = sql::function_name(*call);
      bool aggregate = registry.is_aggregate_name(name);
      bool child_aggregate = aggregate || f.in_aggregate;
      // In SUM(t.x) the argument is inside an aggregate; in f(t.x), where f is neither aggregate
      // nor pass-through, it is opaque; a pass-through call's arguments are neither, so they are
      // checked like the call itself.
      bool child_opaque = !aggregate && !is_pass_through_function(name);
      for (const auto& arg : call->args->args) {
        // Arguments whose value holds no expression are skipped.
        if (const auto* value = std::get_if<Expr>(&arg.value)) next.push_back(Frame{value, child_aggregate, child_opaque});
      }
    }
  });
}

std::vector<std::string> unaggregated_source_columns_expr(const ParsedPolicyConstraint& constraint,
                                                          const AggregateRegistry& registry,
                                                          const TableKeySet& source_names) {
  UnaggregatedSourceColumnCollector collector{{}, registry, source_names, {}};
  collector.visit_expr_with_context(constraint.expr, false, false);
  return std::move(collector.columns);
}

std::optional<std::string> qualified_sink_column(const Expr& expr, const TableKeySet& tables) {
  auto column = column_of(expr, tables);
  if (!column) return std::nullopt;
  // Keeps the written case; callers lower-case the result where they compare it.
  return column->table + "." + column->column;
}

void collect_source_sink_equality_pairs(const Expr& expr, const TableKeySet& source_names,
                                        const TableKeySet& sink_side_names, TextSet& out) {
  walk_frames(&expr, [&](const Expr* e, auto& next) {
    // Parentheses are looked through; any node that is neither Nested nor BinaryOp ends the walk
    // on that branch, so an equality under NOT is not found.
    if (const auto* nested = e->get_if<sqlkit::Nested>()) {
      next.push_back(nested->expr.get());
      return;
    }
    const auto* op = e->get_if<sqlkit::BinaryOp>();
    if (!op) return;
    // Both = and <> count; for `orders.id = _output_.id` the source side "orders.id" is recorded,
    // the left side being tried first.
    if (op->op == sqlkit::BinaryOperator::Eq || op->op == sqlkit::BinaryOperator::NotEq) {
      auto left_source = qualified_sink_column(*op->left, source_names);
      auto right_source = qualified_sink_column(*op->right, source_names);
      if (left_source && qualified_sink_column(*op->right, sink_side_names)) {
        // The whole text is lower-cased, so `O.Id` is stored as "o.id", matching
        // `source_column_text`.
        out.insert(ascii_lower(*left_source));
      } else if (right_source && qualified_sink_column(*op->left, sink_side_names)) {
        out.insert(ascii_lower(*right_source));
      }
    }
    // Every binary operator is walked into, so equalities nested under AND or OR are found too.
    next.push_back(op->left.get());
    next.push_back(op->right.get());
  });
}

TextSet source_columns_in_sink_equality_expr(const ParsedPolicyConstraint& constraint,
                                             const TableKeySet& source_names,
                                             const TableKeySet& sink_side_names) {
  TextSet out;
  collect_source_sink_equality_pairs(constraint.expr, source_names, sink_side_names, out);
  return out;
}

void collect_implicit_uniqueness_source_columns(const Expr& expr, const TableKeySet& source_names, TextSet& out) {
  walk_frames(&expr, [&](const Expr* e, auto& next) {
    if (const auto* op = e->get_if<sqlkit::BinaryOp>()) {
      if (is_comparison(op->op)) {
        auto left = column_reference(*op->left);
        auto right = column_reference(*op->right);
        // Exactly one side must be a column reference: `t.a > 5` records t.a, while `t.a = u.b`
        // and `5 > 3` record nothing.
        if (left.has_value() != right.has_value()) {
          const QualifiedColumn& column = left ? *left : *right;
          if (source_names.contains(TableKey(column.table))) out.insert(source_column_text(column));
        }
      }
      next.push_back(op->left.get());
      next.push_back(op->right.get());
    } else if (const auto* is = e->get_if<sqlkit::IsCheck>()) {
      // Only IS NULL is walked into, as in the collector above.
      if (is->kind == sqlkit::IsKind::Null) next.push_back(is->expr.get());
    } else if (const auto* unary = e->get_if<sqlkit::UnaryOp>()) {
      next.push_back(unary->expr.get());
    } else if (const auto* nested = e->get_if<sqlkit::Nested>()) {
      next.push_back(nested->expr.get());
    }
  });
}

TextSet implicit_uniqueness_source_columns_expr(const ParsedPolicyConstraint& constraint,
                                                const TableKeySet& source_names) {
  TextSet out;
  collect_implicit_uniqueness_source_columns(constraint.expr, source_names, out);
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// The validation

std::expected<void, RewriteError> validate_tvr_policy_parsed(const TableCatalog& catalog,
                                                             const AggregateRegistry& registry,
                                                             const PolicyIr& policy,
                                                             const ParsedPolicyConstraint& constraint) {
  auto fail = [&](ErrorKind kind, std::string message, std::optional<std::string> table = std::nullopt,
                  std::optional<std::string> column = std::nullopt) {
    return std::unexpected(
        catalog_error(kind, message, std::move(table), std::move(column), constraint, CATALOG_PHASE));
  };

  // 1. Every column reference is qualified.
  if (auto bare = unqualified_column_names(constraint.expr); !bare.empty()) {
    return std::unexpected(unqualified_columns_error(bare, constraint, CATALOG_PHASE));
  }

  // 2-6. Every table the policy names exists; the column keys of each (the catalog's, or those of a
  // dimension subquery's projection, kept in `projected`).
  absl::flat_hash_map<TableKey, const TextSet*> source_columns;
  for (const auto& source : policy.sources) {
    const auto* columns = catalog.column_keys(source);
    // The first missing source stops the validation; later tables are not checked.
    if (!columns) return fail(ErrorKind::UnknownTable, fmt::format("Source table '{}' does not exist", source), source);
    source_columns[TableKey(source)] = columns;
  }
  const TextSet* sink_columns = nullptr;
  if (policy.sink) {
    sink_columns = catalog.column_keys(*policy.sink);
    if (!sink_columns) {
      return fail(ErrorKind::UnknownTable, fmt::format("Sink table '{}' does not exist", *policy.sink), *policy.sink);
    }
  }
  absl::flat_hash_map<TableKey, const TextSet*> dimension_columns;
  for (const auto& table : policy.dimension_tables) {
    const auto* columns = catalog.column_keys(table);
    if (!columns) return fail(ErrorKind::UnknownTable, fmt::format("Dimension table '{}' does not exist", table), table);
    dimension_columns[TableKey(table)] = columns;
  }
  for (const auto& [alias, table] : policy.dimension_aliases) {
    // An alias backed by a dimension subquery takes its columns from the subquery's projection
    // below, not from the catalog.
    if (policy.dimension_queries.contains(alias)) continue;
    const auto* columns = catalog.column_keys(table);
    if (!columns) return fail(ErrorKind::UnknownTable, fmt::format("Dimension table '{}' does not exist", table), table);
    dimension_columns[TableKey(alias)] = columns;
    // Entered under both the alias and the table key, so step 9 finds the columns by either name.
    dimension_columns[TableKey(table)] = columns;
  }
  // `dimension_columns` stores pointers into these sets; list elements keep their addresses as
  // more are added.
  std::list<TextSet> projected;  // stable addresses; nothing allocated while empty
  for (const auto& [alias, query] : policy.dimension_queries) {
    auto names = sql::collect_query_projection_column_names(query);
    if (!names) {
      return fail(ErrorKind::UnknownColumn,
                  fmt::format("Dimension subquery '{}' has invalid projection for catalog validation: {}", alias,
                              names.error().to_string()),
                  alias);
    }
    // The projection's column names become the subquery alias's column set.
    dimension_columns[TableKey(alias)] = &projected.emplace_back(names->begin(), names->end());
  }

  // 7. The names by which the constraint refers to sources and to the sink side.
  const PolicyTables tables(policy);

  // 8. Without a sink, source columns outside aggregates must be safe to use row by row. A constraint
  // without aggregates is a condition on single rows, which reads every column row by row.
  if (!policy.sources.empty() && !policy.sink && constraint.semiring.aggregate_count > 0) {
    // The three walks work on the same lower-cased source column texts, so the exemptions below
    // compare equal texts.
    std::vector<std::string> unaggregated = unaggregated_source_columns_expr(constraint, registry, tables.source_names);
    TextSet in_sink_equality = source_columns_in_sink_equality_expr(constraint, tables.source_names, tables.sink_side_names);
    TextSet compared = implicit_uniqueness_source_columns_expr(constraint, tables.source_names);
    // A column outside aggregates is allowed when the catalog declares it unique, when it is
    // compared with something that is not a column, or when it is equated with a sink-side column.
    std::erase_if(unaggregated, [&](const std::string& text) {
      return is_declared_unique(catalog, tables, text) || compared.contains(text) || in_sink_equality.contains(text);
    });
    if (!unaggregated.empty()) {
      return fail(ErrorKind::UnaggregatedSourceColumn,
                  "Source columns in Policy constraints must be aggregated: " + join(unaggregated, ", "));
    }
  }

  // 9. Every qualified column exists in the table it names.
  for (const auto& reference : constraint.qualified_columns) {
    TableKey key(reference.table);
    // Normalised before the lookup, because the catalog's and the projection's column sets are
    // compared by key.
    std::string column = normalize_key(reference.column);
    auto unknown_column = [&](std::string message) {
      return fail(ErrorKind::UnknownColumn, std::move(message), reference.table, reference.column);
    };

    if (auto source = tables.source_of(key)) {
      // `at` finds the entry: `source_of` returns only keys of `source_keys`, and each was entered
      // in `source_columns` at step 2.
      if (!source_columns.at(*source)->contains(column)) {
        return unknown_column(fmt::format("Column '{}.{}' referenced in constraint does not exist in source table '{}'",
                                          reference.table, reference.column, source->as_str()));
      }
      continue;
    }
    if (tables.sink_side_names.contains(key)) {
      // Without a sink there is no column set, so any column under a sink-side name such as
      // `_output_` is accepted.
      if (sink_columns && !sink_columns->contains(column)) {
        return unknown_column(fmt::format("Column '{}.{}' referenced in constraint does not exist in sink table '{}'",
                                          reference.table, reference.column, *policy.sink));
      }
      continue;
    }
    auto alias = policy.dimension_aliases.find(key.as_str());
    bool names_dimension_table = std::ranges::any_of(
        policy.dimension_tables, [&](const std::string& table) { return TableKey(table) == key; });
    // A qualifier that is an alias of a catalog dimension table is looked up through its table;
    // the table's own name, a subquery alias and an alias of a subquery are looked up as written.
    bool through_alias = !names_dimension_table && !policy.dimension_queries.contains(key.as_str()) &&
                         alias != policy.dimension_aliases.end() &&
                         !policy.dimension_queries.contains(alias->second);
    auto dimension = dimension_columns.find(through_alias ? TableKey(alias->second) : key);
    if (dimension != dimension_columns.end()) {
      if (!dimension->second->contains(column)) {
        // The message names the alias's table when the qualifier is an alias, and the qualifier
        // itself otherwise.
        const std::string& name = alias != policy.dimension_aliases.end() ? alias->second : reference.table;
        return unknown_column(fmt::format(
            "Column '{}.{}' referenced in constraint does not exist in dimension table '{}'", reference.table,
            reference.column, name));
      }
      continue;
    }
    // A qualifier that matches no source, sink-side name or dimension ends the validation with the
    // lists of sources and sink.
    return unknown_column(fmt::format(
        "Column '{}.{}' referenced in constraint references table '{}', which is not in sources ({}) or sink ('{}')",
        reference.table, reference.column, reference.table, debug_list(policy.sources), debug_optional(policy.sink)));
  }
  return {};
}

std::expected<void, RewriteError> validate_constraint_expression(std::string_view sql) {
  // Always parsed with the DuckDB builtin aggregates, whatever the target dialect; tables and
  // columns are not checked against any catalog.
  auto compiled = parse_policy_constraint_with_registry(sql, AggregateRegistry::builtins(SqlDialect::DuckDb));
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  if (auto bare = unqualified_column_names(compiled->expr); !bare.empty()) {
    // Reported under the syntax phase, so it is told apart from the same failure in the catalog
    // validation.
    return std::unexpected(unqualified_columns_error(bare, *compiled, SYNTAX_PHASE));
  }
  return {};
}

}  // namespace lumaret
