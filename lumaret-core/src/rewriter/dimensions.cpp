#include "rewriter/dimensions.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "parser.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/constraint_preprocess.hpp"
#include "rewriter/dimension_reads.hpp"
#include "rewriter/expr_positions.hpp"
#include "sql/builders.hpp"
#include "sql/expr.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

using sqlkit::Expr;

const sqlkit::Ident& column_ident(const Expr& column) { return column.get_if<sqlkit::CompoundIdentifier>()->parts.back(); }

// ---------------------------------------------------------------------------------------------------------
// Reads

// One equality that links a dimension column to what it is looked up by: a source column, or a column of
// another dimension.
struct Link {
  sqlkit::Ident column;
  std::variant<Expr, std::pair<TableKey, sqlkit::Ident>> other;
};

// Why the dimensions cannot be read.
using Refusal = std::unexpected<std::string>;

class DimensionReader {
 public:
  DimensionReader(const PolicyIr& policy, const PolicyTableNames& names) : policy_(policy), names_(names) {}

  std::expected<Expr, std::string> read(Expr constraint) {
    std::vector<TableKey> referenced;
    bool subquery = false;
    walk_exprs_pruned(std::as_const(constraint), [&](const Expr& e) {
      subquery = subquery || subquery_of(e) != nullptr;
      if (auto dimension = names_.dimension_of(e)) {
        if (std::ranges::find(referenced, *dimension) == referenced.end()) referenced.push_back(*dimension);
        return false;
      }
      return true;
    });
    if (referenced.empty()) return constraint;
    if (subquery)
      return Refusal(fmt::format("a policy with dimensions cannot have a subquery in its constraint: {}",
                                 policy_.constraint));

    collect_links(constraint);
    order_reads(std::move(referenced));
    // A link says how the dimension joins each row: d.k = max(s.k) joins on s.k, row by row.
    for_each_top_level_equality(constraint, [&](Expr& left, Expr& right) {
      for (auto [side, other] : {std::pair{&left, &right}, std::pair{&right, &left}})
        if (names_.dimension_of(*side) && !names_.source_of(*other))
          if (auto source = source_join_equivalence_expr(*other, names_)) *other = std::move(*source);
    });

    std::optional<std::string> error;
    walk_exprs_pruned(constraint, [&](Expr& e) {
      if (error) return false;
      auto dimension = names_.dimension_of(e);
      if (!dimension) return true;
      auto value = read_of(*dimension, column_ident(e));
      if (!value) error = std::move(value.error());
      else e = std::move(*value);
      return false;
    });
    if (error) return std::unexpected(std::move(*error));

    // A dimension linked to nothing must hold one row: without it, the constraint fails.
    for (const TableKey& dimension : order_)
      if (keys_[dimension].empty()) {
        auto lookup = lookup_of(dimension, std::nullopt);
        if (!lookup) return std::unexpected(std::move(lookup.error()));
        constraint = sql::and_expr(std::move(constraint),
                                   sqlkit::binary(dimension_read(std::move(*lookup), {}), sqlkit::BinaryOperator::Eq,
                                                  sql::int_literal(1)));
      }
    return constraint;
  }

 private:
  void collect_links(const Expr& constraint) {
    for_each_top_level_equality(constraint, [&](const Expr& left, const Expr& right) {
      for (auto [side, other] : {std::pair{&left, &right}, std::pair{&right, &left}}) {
        auto dimension = names_.dimension_of(*side);
        if (!dimension) continue;
        if (auto source = source_join_equivalence_expr(*other, names_)) {
          links_[*dimension].push_back(Link{column_ident(*side), std::move(*source)});
        } else if (auto linked = names_.dimension_of(*other); linked && *linked != *dimension) {
          links_[*dimension].push_back(Link{column_ident(*side), std::pair{*linked, column_ident(*other)}});
        }
      }
    });
  }

  // The dimensions in the order they can be read, each keyed by its links to the sources and to the
  // dimensions read before it: a dimension linked only to another is read in a later pass. When no
  // dimension left can be read so, the first one linked to nothing (else, in a ring of links, the first one)
  // is read as a table of one row, and the passes go on.
  void order_reads(std::vector<TableKey> pending) {
    while (!pending.empty()) {
      bool progress = false;
      std::vector<TableKey> next;
      for (TableKey& dimension : pending) {
        std::vector<Link> usable;
        for (const Link& link : links_[dimension]) {
          const auto* other = std::get_if<std::pair<TableKey, sqlkit::Ident>>(&link.other);
          if (!other || keys_.contains(other->first)) usable.push_back(link);
        }
        if (usable.empty()) {
          next.push_back(std::move(dimension));
          continue;
        }
        keys_[dimension] = std::move(usable);
        order_.push_back(std::move(dimension));
        progress = true;
      }
      pending = std::move(next);
      if (progress || pending.empty()) continue;
      auto single = std::ranges::find_if(pending, [&](const TableKey& d) { return links_[d].empty(); });
      if (single == pending.end()) single = pending.begin();
      keys_[*single] = {};
      order_.push_back(std::move(*single));
      pending.erase(single);
    }
  }

  // The read of one column of a dimension.
  std::expected<Expr, std::string> read_of(const TableKey& dimension, const sqlkit::Ident& column) {
    auto lookup = lookup_of(dimension, column);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    std::vector<Expr> keys;
    for (const Link& link : keys_[dimension]) {
      if (const auto* source = std::get_if<Expr>(&link.other)) {
        keys.push_back(*source);
        continue;
      }
      const auto& [other, other_column] = std::get<std::pair<TableKey, sqlkit::Ident>>(link.other);
      auto key = read_of(other, other_column);
      if (!key) return key;
      keys.push_back(std::move(*key));
    }
    return dimension_read(std::move(*lookup), std::move(keys));
  }

  std::expected<sqlkit::Query, std::string> lookup_of(const TableKey& dimension,
                                                       std::optional<sqlkit::Ident> column) {
    auto relation = relation_of(dimension);
    if (!relation) return std::unexpected(std::move(relation.error()));
    std::vector<sqlkit::Ident> key_columns;
    for (const Link& link : keys_[dimension]) key_columns.push_back(link.column);
    return dimension_lookup(std::move(*relation), std::move(column), key_columns);
  }

  // What a dimension key names: a dimension subquery by its alias, a dimension table by an alias the policy
  // gives it, or a dimension table by its name.
  std::expected<sqlkit::TableFactor, std::string> relation_of(const TableKey& dimension) const {
    for (const auto& [alias, text] : policy_.dimension_queries)
      if (TableKey(alias) == dimension) return parse_dimension_query(text);
    for (const auto& [alias, table] : policy_.dimension_aliases)
      if (TableKey(alias) == dimension && is_dimension_table(table)) return sql::table_factor(table);
    for (const std::string& table : policy_.dimension_tables)
      if (TableKey(table) == dimension) return sql::table_factor(table);
    return Refusal(fmt::format("policy dimension {} names no dimension of the policy", dimension.as_str()));
  }

  bool is_dimension_table(const std::string& table) const {
    return std::ranges::any_of(policy_.dimension_tables, [&](const std::string& t) { return ascii_iequals(t, table); });
  }

  // A dimension subquery: one query, parsed as DuckDB's SQL, that only reads.
  static std::expected<sqlkit::TableFactor, std::string> parse_dimension_query(const std::string& text) {
    auto statement = parse_query(text);
    if (!statement) return Refusal(fmt::format("dimension subquery: {}", statement.error().to_string()));
    auto* query = statement->get_if<sqlkit::Query>();
    if (!query) return Refusal("dimension subquery must be a query");
    sqlkit::Query read = std::move(*query);
    // The parentheses of "(SELECT ...)" are the derived table's own.
    while (!read.with && !read.order_by && !read.limit_by && !read.limit && !read.offset && !read.fetch &&
           read.locks.empty() && read.settings.empty() && !read.format && read.body->is<sqlkit::NestedQuery>()) {
      sqlkit::Query inner = std::move(*read.body->get_if<sqlkit::NestedQuery>()->query);
      read = std::move(inner);
    }
    if (!locks_nothing(read)) return Refusal(fmt::format("dimension subquery must only read: {}", text));
    return sqlkit::TableFactor(sqlkit::Derived{false, std::move(read), std::nullopt});
  }

  // No FOR UPDATE (or other locking clause) anywhere in the query.
  static bool locks_nothing(const sqlkit::Query& query) {
    if (!query.locks.empty()) return false;
    if (query.with)
      for (const sqlkit::Cte& cte : query.with->ctes)
        if (!locks_nothing(*cte.query)) return false;
    const auto* nested = query.body->get_if<sqlkit::NestedQuery>();
    return !nested || locks_nothing(*nested->query);
  }

  const PolicyIr& policy_;
  const PolicyTableNames& names_;
  absl::flat_hash_map<TableKey, std::vector<Link>> links_;
  // Per dimension that is read, the links it is looked up by, in the order of `order_`.
  absl::flat_hash_map<TableKey, std::vector<Link>> keys_;
  std::vector<TableKey> order_;
};

// ---------------------------------------------------------------------------------------------------------
// Joins and their warnings

std::string not_unique_warning(std::string_view name) {
  return fmt::format(
      "Dimension '{}' join uses constraint equality but the dimension key column is not marked unique in the "
      "catalog; rows may duplicate if the relationship is not one-to-one",
      name);
}

std::string joined_warning(std::string_view name) {
  return fmt::format(
      "Dimension '{}' is joined for policy evaluation; query output multiplicity may increase if dimension "
      "cardinality or key relationships change",
      name);
}

std::string not_joined_warning(std::string_view name) {
  return fmt::format(
      "Dimension '{}' was not joined: no equality link to the query or another dimension in the policy constraint "
      "and catalog row count is not 1",
      name);
}

// How one dimension is joined: not at all (it cannot be joined yet), or with its warnings.
struct JoinStep {
  bool joined = false;
  std::vector<std::string> warnings;
};

// `side` is a column (two or more parts) of the dimension `name` that the catalog declares unique. The
// qualifier is taken through the policy's aliases of its dimensions.
bool dimension_side_is_unique_key(const Expr& side, std::string_view name, const PolicyNameMap& dimension_aliases,
                                  const TableCatalog& catalog) {
  const auto* column = side.get_if<sqlkit::CompoundIdentifier>();
  if (!column || column->parts.size() < 2) return false;
  std::string table = column->parts[0].value;
  if (auto alias = dimension_aliases.find(table); alias != dimension_aliases.end()) table = alias->second;
  return ascii_iequals(table, name) && catalog.is_unique_column(table, column->parts[1].value);
}

JoinStep plan_dimension_join(std::string_view name, std::optional<std::string_view> lookup_name,
                             const std::optional<Expr>& predicate, const TableCatalog& catalog,
                             const PolicyNameMap& dimension_aliases) {
  JoinStep step;
  if (predicate) {
    const auto* equality = predicate->get_if<sqlkit::BinaryOp>();
    const bool unique = equality && equality->op == sqlkit::BinaryOperator::Eq &&
                        (dimension_side_is_unique_key(*equality->left, name, dimension_aliases, catalog) ||
                         dimension_side_is_unique_key(*equality->right, name, dimension_aliases, catalog));
    if (!unique) step.warnings.push_back(not_unique_warning(name));
    step.warnings.push_back(joined_warning(name));
    step.joined = true;
    return step;
  }
  std::optional<std::uint64_t> rows = catalog.table_row_count(lookup_name.value_or(name));
  if (rows != 1u) rows = catalog.table_row_count(name);
  if (rows == 1u) {
    step.warnings.push_back(joined_warning(name));
    step.joined = true;
  }
  return step;
}

Expr reverse_equality(const Expr& expr) {
  const auto* equality = expr.get_if<sqlkit::BinaryOp>();
  if (!equality || equality->op != sqlkit::BinaryOperator::Eq) return expr;
  return sqlkit::binary(*equality->right, sqlkit::BinaryOperator::Eq, *equality->left);
}

// The predicate that joins the dimension `key`: its link to the sources, else the first equality with a
// dimension joined already (written with `key`'s side first).
std::optional<Expr> join_predicate(const DimensionJoinPlan& plan, const TableKey& key,
                                   const absl::flat_hash_set<TableKey>& reachable) {
  if (auto join = plan.joins.find(key); join != plan.joins.end()) return join->second;
  for (const DimensionJoinEdge& edge : plan.edges) {
    if (edge.left == key && reachable.contains(edge.right)) return edge.condition;
    if (edge.right == key && reachable.contains(edge.left)) return reverse_equality(edge.condition);
  }
  return std::nullopt;
}

std::expected<Expr, RewriteError> parsed_constraint(std::string_view constraint) {
  return sql::parse_projection_expr(preprocess_policy_constraint(constraint));
}

// A column reference (two or more parts) whose qualifier is one of `keys`, anywhere in `expr` but in its
// subqueries.
bool expr_references_dimension_keys(const Expr& expr, const absl::flat_hash_set<TableKey>& keys) {
  bool found = false;
  walk_exprs_pruned(expr, [&](const Expr& e) {
    if (found) return false;
    const auto* column = e.get_if<sqlkit::CompoundIdentifier>();
    if (!column) return true;
    auto qualifier = column_qualifier_key(*column);
    found = qualifier && keys.contains(*qualifier);
    return false;
  });
  return found;
}

}  // namespace

Expr read_policy_dimensions(Expr constraint, const PolicyIr& policy, const PolicyTableNames& names) {
  if (!names.has_dimensions()) return constraint;
  auto read = DimensionReader(policy, names).read(std::move(constraint));
  if (read) return std::move(*read);
  return failed_dimension_read(std::move(read.error()));
}

std::expected<std::vector<std::string>, RewriteError> inject_policy_dimensions(const PolicyIr& policy,
                                                                               const TableCatalog& catalog,
                                                                               std::vector<std::string>& warnings,
                                                                               const DimensionJoinPlan* plan) {
  std::vector<std::string> skipped;
  if (policy.dimension_tables.empty() && policy.dimension_queries.empty()) return skipped;

  std::optional<DimensionJoinPlan> analysed;
  if (!plan) {
    auto expr = parsed_constraint(policy.constraint);
    if (!expr) return refuse_statement(fmt::format("dimension join analysis: {}", expr.error().to_string()));
    analysed = compile_dimension_join_plan(*expr, PolicyTableNames::for_policy(policy)).value_or(DimensionJoinPlan{});
    plan = &*analysed;
  }

  // The dimensions are joined under the policy's own names: the query's tables are never theirs.
  absl::flat_hash_set<TableKey> reachable;
  for (const std::string& source : policy.sources) reachable.insert(TableKey(source));

  struct Pending {
    std::string name;
    std::optional<std::string> alias;
    TableKey key() const { return TableKey(alias.value_or(name)); }
  };
  std::vector<Pending> pending;
  for (const std::string& table : policy.dimension_tables) {
    Pending dimension{table, std::nullopt};
    for (const auto& [alias, target] : policy.dimension_aliases)
      if (ascii_iequals(target, table)) {
        dimension.alias = alias;
        break;
      }
    pending.push_back(std::move(dimension));
  }

  auto join = [&](const Pending& dimension, const std::optional<Expr>& predicate) {
    JoinStep step = plan_dimension_join(dimension.name, dimension.alias, predicate, catalog, policy.dimension_aliases);
    if (!step.joined) return false;
    for (std::string& warning : step.warnings) warnings.push_back(std::move(warning));
    reachable.insert(dimension.key());
    return true;
  };
  bool progress = true;
  while (!pending.empty() && progress) {
    progress = false;
    std::vector<Pending> next;
    for (Pending& dimension : pending) {
      if (join(dimension, join_predicate(*plan, dimension.key(), reachable))) progress = true;
      else next.push_back(std::move(dimension));
    }
    pending = std::move(next);
  }
  for (const Pending& dimension : pending) {
    if (join(dimension, std::nullopt)) continue;
    warnings.push_back(not_joined_warning(dimension.name));
    skipped.push_back(dimension.name);
  }

  for (const auto& [alias, query] : policy.dimension_queries) {
    const TableKey key(alias);
    if (reachable.contains(key)) continue;
    // A subquery is always joined: by a cross join when nothing links it.
    JoinStep step = plan_dimension_join(alias, alias, join_predicate(*plan, key, reachable), catalog,
                                        policy.dimension_aliases);
    if (!step.joined) step.warnings.push_back(joined_warning(alias));
    for (std::string& warning : step.warnings) warnings.push_back(std::move(warning));
    reachable.insert(key);
  }
  return skipped;
}

std::expected<bool, RewriteError> policy_dimensions_left_unjoined(const CompiledPolicy& policy,
                                                                 const TableCatalog& catalog,
                                                                 std::vector<std::string>& warnings) {
  const PolicyIr& ir = policy.policy;
  if (ir.dimension_tables.empty() && ir.dimension_queries.empty()) return false;
  const DimensionJoinPlan* plan = policy.dimension_plan ? &*policy.dimension_plan : nullptr;
  auto skipped = inject_policy_dimensions(ir, catalog, warnings, plan);
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  return constraint_references_skipped_dimensions(ir.constraint, *skipped, ir.dimension_aliases);
}

bool constraint_references_skipped_dimensions(std::string_view constraint, const std::vector<std::string>& skipped,
                                              const PolicyNameMap& dimension_aliases) {
  if (skipped.empty()) return false;
  absl::flat_hash_set<TableKey> keys;
  for (const std::string& name : skipped) keys.insert(TableKey(name));
  for (const auto& [alias, table] : dimension_aliases)
    if (std::ranges::any_of(skipped, [&](const std::string& name) { return ascii_iequals(name, table); }))
      keys.insert(TableKey(alias));
  auto expr = parsed_constraint(constraint);
  if (!expr) return true;
  return expr_references_dimension_keys(*expr, keys);
}

}  // namespace lumaret::rewriter
