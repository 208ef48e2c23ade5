/*
 * Cuts constraints into conjuncts and tells which policy sources each concerns, through one
 * walker, `collect_sources`, in a strict or a lenient mode. The strict mode backs
 * `referenced_policy_sources`, which fails on anything unplaceable. The lenient mode backs the
 * collected key list kept at registration. `compile_source_local_conjuncts` combines the cutting
 * and the strict lookup to group conjuncts per source ahead of time.
 */
#include "source_sets/split.hpp"

#include <algorithm>
#include <variant>

#include <absl/container/flat_hash_map.h>

#include "rewriter/expr.hpp"
#include "sql/expr_walk.hpp"
#include "sql/expr.hpp"

namespace lumaret::source_sets {

namespace {

using sqlkit::Expr;

bool is_subquery(const Expr& e) {
  return e.is<sqlkit::Exists>() || e.is<sqlkit::Subquery>() || e.is<sqlkit::InSubquery>() ||
         e.is<sqlkit::ArraySubquery>();
}

// Adds to `out` the source that `qualifier` names; false when it names no table of the policy.
bool add_named_source(const TableKey& qualifier, const PolicyTableNames& names, TableKeySet& out) {
  // A qualifier resolves to a source, an alias standing for one, or a dimension; only the source
  // role adds a key.
  auto table = names.resolve(qualifier);
  if (!table) return false;
  if (table->role == PolicyTableRole::Source) out.insert(std::move(table->table));
  return true;
}

// Collects the sources that `expr` names into `out`. With `strict`, stops and answers false at the first
// column the policy's names cannot place or at a subquery; otherwise passes over them.
bool collect_sources(const Expr& expr, const PolicyTableNames& names, TableKeySet& out, bool strict) {
  return sql::walk_exprs(expr, [&](const Expr& e) {
    // In strict mode a subquery stops the walk with false; in lenient mode the walk goes on.
    if (is_subquery(e)) return !strict;
    if (const auto* column = e.get_if<sqlkit::CompoundIdentifier>()) {
      auto qualifier = column_qualifier_key(*column);
      // Bare columns always pass; a resolved qualifier adds its source; an unresolved one passes
      // only when lenient. With strict, `z.x` for an unknown `z` yields false.
      return !qualifier || add_named_source(*qualifier, names, out) || !strict;
    }
    // t.* as an argument, as in count(t.*), names t.
    if (const auto* call = e.get_if<sqlkit::Function>(); call != nullptr && call->args) {
      for (const sqlkit::FunctionArg& arg : call->args->args) {
        const auto* star = std::get_if<sqlkit::QualifiedWildcard>(&arg.value);
        // A lenient walk ignores an unresolved `t.*`; a strict one stops.
        if (star != nullptr &&
            !add_named_source(TableKey::from_table(TableName::from_object_name(star->qualifier)), names, out) && strict)
          return false;
      }
    }
    return true;
  });
}

}  // namespace

// Uses an explicit stack instead of recursion.
std::vector<Expr> split_conjuncts(Expr expr) {
  std::vector<Expr> conjuncts;
  std::vector<Expr> pending;
  pending.push_back(std::move(expr));
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    if (auto* op = e.get_if<sqlkit::BinaryOp>(); op != nullptr && op->op == sqlkit::BinaryOperator::And) {
      Expr left = std::move(*op->left);
      Expr right = std::move(*op->right);
      // Right is pushed before left so that left is popped first, which keeps the order left to
      // right. For (a AND b) AND c, the nested part is unwrapped, then a, b and c come out in
      // turn.
      pending.push_back(std::move(right));
      pending.push_back(std::move(left));
    } else if (auto* nested = e.get_if<sqlkit::Nested>()) {
      Expr inner = std::move(*nested->expr);
      pending.push_back(std::move(inner));
    } else {
      // Anything other than AND or parentheses, including OR, is one conjunct, so the result has
      // at least one element.
      conjuncts.push_back(std::move(e));
    }
  }
  return conjuncts;
}

std::expected<Expr, std::string> parse_constraint_expr(std::string_view text) {
  // The constraint is parsed with the projection-expression grammar.
  auto parsed = sql::parse_projection_expr(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

void collect_referenced_policy_sources(const Expr& expr, const PolicyTableNames& names, TableKeySet& out) {
  collect_sources(expr, names, out, false);
}

std::optional<TableKeySet> referenced_policy_sources(const Expr& expr, const PolicyTableNames& names) {
  TableKeySet sources;
  if (!collect_sources(expr, names, sources, true)) return std::nullopt;
  return sources;
}

// Sorted after collecting from the hash set so the stored key list has a fixed order for a given
// constraint.
TableKeyList compile_constraint_referenced_source_keys(const Expr& constraint, const PolicyTableNames& names) {
  TableKeySet referenced;
  collect_referenced_policy_sources(constraint, names, referenced);
  TableKeyList keys(referenced.begin(), referenced.end());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<SourceLocalConjuncts> compile_source_local_conjuncts(const Expr& constraint,
                                                                   const PolicyTableNames& names) {
  // A single-source policy has nothing to cut between sources.
  if (names.source_keys().size() < 2) return std::nullopt;
  absl::flat_hash_map<TableKey, std::vector<Expr>> by_source;
  // `constraint` is a const reference, so `split_conjuncts` works on a copy.
  for (Expr& conjunct : split_conjuncts(constraint)) {
    auto referenced = referenced_policy_sources(conjunct, names);
    // Any conjunct naming no source, several, or something unplaceable leaves the policy with no
    // local parts at all.
    if (!referenced || referenced->size() != 1) return std::nullopt;
    by_source[*referenced->begin()].push_back(std::move(conjunct));
  }
  SourceLocalConjuncts local;
  for (const TableKey& source : names.source_keys()) {
    // A source listed twice is served at its first position.
    auto conjuncts = by_source.extract(source);
    if (conjuncts.empty()) continue;
    local.emplace_back(source, rewriter::join_conjuncts(std::move(conjuncts.mapped())));
  }
  // None when no listed source received a part.
  if (local.empty()) return std::nullopt;
  return local;
}

}  // namespace lumaret::source_sets
