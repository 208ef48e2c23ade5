/*
 * Plans and applies checks of aggregate policy constraints on the rows an INSERT ... SELECT
 * writes, for the case where the aggregation happens in a CTE rather than in the body.
 * plan_insert_output_policy chooses, for each enforced policy, the aggregating CTE that the body
 * reads. It rewrites the policy's count(DISTINCT ...) = 1 conjuncts and arbitrary(...) calls to
 * read that CTE's source columns, and records them as hidden columns named by the NameAllocator.
 * inject_insert_output_aggregate_columns then adds those columns to the CTE's SELECT.
 * build_insert_body_policy_filter makes the constraint read them by alias through
 * replace_aggregate_expr_recursive. Every planned policy must share one CTE, the body must read
 * that CTE once, and the body may not project a wildcard.
 */
#include "rewriter/insert_output.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/policy_filters.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/scopes.hpp"
#include "source_sets/analysis.hpp"
#include "statement_tables.hpp"
#include "sql/builders.hpp"
#include "sql/dialect_lowering.hpp"
#include "sql/expr.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// Stem of the hidden column's name; the allocator decides the name actually used.
constexpr std::string_view COUNT_DISTINCT_ONE = "count_distinct_one";


// The CTE of that name (ASCII case-insensitive), the first one when several share it.
const sqlkit::Cte* cte_named(const sqlkit::With& with, std::string_view name) {
  // The loop returns on the first match, so a later CTE with the same name is never found.
  for (const sqlkit::Cte& cte : with.ctes)
    if (ascii_iequals(cte.alias.name.value, name)) return &cte;
  return nullptr;
}

const sqlkit::Select* cte_select(const sqlkit::With& with, std::string_view name) {
  const sqlkit::Cte* cte = cte_named(with, name);
  // A CTE whose body is not a plain SELECT, such as a set operation, is treated as absent.
  return cte ? cte->query->body->get_if<sqlkit::Select>() : nullptr;
}

// Declared ahead because factor collection and CTE collection call each other.
void collect_cte_transitive_source_tables(const sqlkit::With& with, std::string_view name,
                                          absl::flat_hash_set<std::string>& visited, TableKeySet& result);

void collect_factor_transitive_source_tables(const sqlkit::With& with, const sqlkit::TableFactor& factor,
                                             absl::flat_hash_set<std::string>& visited, TableKeySet& result) {
  if (const auto* table = factor.get_if<sqlkit::Table>()) {
    TableKey key = TableKey::from_table(TableName::from_object_name(table->name));
    // A table that names a SELECT CTE is followed into it. Any other table, including a CTE whose
    // body is not a SELECT, is added as a source key.
    if (cte_select(with, key.as_str())) collect_cte_transitive_source_tables(with, key.as_str(), visited, result);
    else result.insert(std::move(key));
  } else if (const auto* derived = factor.get_if<sqlkit::Derived>()) {
    // A derived table is followed only when its body is a SELECT. Other factor kinds, such as
    // table functions and nested joins, add nothing.
    if (const auto* select = derived->subquery->body->get_if<sqlkit::Select>())
      for (const sqlkit::TableWithJoins& item : select->from) {
        collect_factor_transitive_source_tables(with, item.relation, visited, result);
        for (const sqlkit::Join& join : item.joins)
          collect_factor_transitive_source_tables(with, join.relation, visited, result);
      }
  }
}

void collect_cte_transitive_source_tables(const sqlkit::With& with, std::string_view name,
                                          absl::flat_hash_set<std::string>& visited, TableKeySet& result) {
  // The visited set expands each CTE once and stops cycles. For example, if a reads b and c and
  // both read d, d is expanded only once.
  if (!visited.insert(std::string(name)).second) return;
  const sqlkit::Select* select = cte_select(with, name);
  if (!select) {
    // A name that is not a SELECT CTE is itself a source.
    result.insert(TableKey(name));
    return;
  }
  for (const TableKey& key : TableScope::from_select(*select).direct_tables) {
    if (cte_select(with, key.as_str())) collect_cte_transitive_source_tables(with, key.as_str(), visited, result);
    else result.insert(key);
  }
  // The FROM factors are walked as well, so that tables reached through derived tables in this CTE
  // are also collected.
  for (const sqlkit::TableWithJoins& item : select->from) {
    collect_factor_transitive_source_tables(with, item.relation, visited, result);
    for (const sqlkit::Join& join : item.joins) collect_factor_transitive_source_tables(with, join.relation, visited, result);
  }
}

// count(DISTINCT ...) = 1, as a whole, its own hidden column.
std::optional<AggregateProjection> count_distinct_one_projection(const sqlkit::Expr& e) {
  const auto* comparison = e.get_if<sqlkit::BinaryOp>();
  if (!comparison || comparison->op != sqlkit::BinaryOperator::Eq) return std::nullopt;
  const auto* call = comparison->left->get_if<sqlkit::Function>();
  const auto* one = comparison->right->get_if<sqlkit::NumberLit>();
  // For example, count(DISTINCT x) = 1 matches. The forms 1 = count(DISTINCT x), count(x) = 1 and
  // count(DISTINCT x) = 01 do not, because the literal's text is compared exactly.
  if (!call || !one || one->text != "1" || !ascii_iequals(sql::function_name(*call), "count") || !call->args ||
      call->args->duplicate != sqlkit::DuplicateTreatment::Distinct)
    return std::nullopt;
  // The whole comparison becomes one boolean hidden column, not just the count.
  return AggregateProjection{e, sql::lumaret_internal_name("__lumaret", COUNT_DISTINCT_ONE)};
}

// The column a hidden arbitrary(...) column is named after: its argument's (last) name, else "value".
std::string arbitrary_argument_name(const sqlkit::Function& call) {
  std::optional<sqlkit::Expr> argument = first_function_expr(call);
  // For example, arbitrary(o.region) gives region, and so the alias stem arbitrary_region.
  // arbitrary(1) gives value.
  if (argument) {
    if (const auto* ident = argument->get_if<sqlkit::Ident>()) return ident->value;
    if (const auto* compound = argument->get_if<sqlkit::CompoundIdentifier>(); compound && !compound->parts.empty())
      return compound->parts.back().value;
  }
  return "value";
}

// Each arbitrary(...) aggregate call of the conjunct; other aggregate calls are not entered, scalar calls are.
void collect_arbitrary_projections(const sqlkit::Expr& conjunct, const AggregateRegistry& registry,
                                   std::vector<AggregateProjection>& out, std::vector<sqlkit::Expr>& seen) {
  // Non-call nodes and scalar calls are descended into. Every aggregate call is pruned, and only
  // arbitrary calls are recorded.
  walk_exprs_pruned(conjunct, [&](const sqlkit::Expr& e) {
    const auto* call = e.get_if<sqlkit::Function>();
    if (!call) return true;
    const std::string name = sql::function_name(*call);
    if (!registry.is_aggregate_name(name)) return true;
    // `seen` is shared with the count-distinct conjuncts, so an equal expression written twice
    // gets one hidden column.
    if (ascii_iequals(name, "arbitrary") && std::ranges::find(seen, e) == seen.end()) {
      seen.push_back(e);
      out.push_back({e, sql::lumaret_internal_name(
                            "__lumaret", fmt::format("arbitrary_{}", arbitrary_argument_name(*call)))});
    }
    return false;
  });
}

// Whether the policy's constraint names the rows written: `_OUTPUT_`, or for a policy with a sink the
// sink's name followed by an output column's name (s.c or "s"."c") in its printed text.
bool names_written_output(const sqlkit::Expr& constraint, const PolicyIr& policy, const OutputColumnMapping& output) {
  if (expr_contains_output_marker(constraint)) return true;
  if (!policy.sink || output.columns.empty()) return false;
  // The comparison is made on lowercased printed text. For example, sink Out and column total
  // match out.total or "out"."total" in the constraint.
  const std::string printed = ascii_lower(sql::render_expr(constraint));
  const std::string sink = ascii_lower(*policy.sink);
  for (const auto& [column, expr] : output.columns)
    if (printed.find(fmt::format("{}.{}", sink, column)) != std::string::npos ||
        printed.find(fmt::format("\"{}\".\"{}\"", sink, column)) != std::string::npos)
      return true;
  return false;
}

// The first CTE that the body reads directly, that is a SELECT that aggregates, and that reads every source
// of the policy, CTEs followed.
std::optional<std::string> aggregation_cte_for(const sqlkit::With& with, const TableKeySet& body_tables,
                                               const PolicyIr& policy, const AggregateRegistry& registry) {
  for (const sqlkit::Cte& cte : with.ctes) {
    const std::string& name = cte.alias.name.value;
    const auto* select = cte.query->body->get_if<sqlkit::Select>();
    // Only CTEs that the body names directly are candidates.
    if (!body_tables.contains(TableKey(name)) || !select || !select_is_aggregation(*select, registry)) continue;
    const TableKeySet sources = cte_transitive_source_tables(with, name);
    // A CTE that reads only some of the policy's sources is skipped; the first CTE, in WITH order,
    // that reads all of them wins.
    if (std::ranges::all_of(policy.sources, [&](const std::string& s) { return sources.contains(TableKey(s)); }))
      return name;
  }
  return std::nullopt;
}

// Gives the projection (computed as `computed` in the aggregation CTE) a hidden column in the plan: a second
// aggregate of the same expression shares it; another one gets a name of its own from `names`, so that no check
// reads another aggregate's column.
void add_hidden_column(InsertOutputPolicyPlan& plan, AggregateProjection projection, sqlkit::Expr computed,
                       NameAllocator& names) {
  // Equality is tested on the expression as the constraint writes it, so a second policy with the
  // same aggregate reuses the first one's column.
  if (std::ranges::any_of(plan.aggregate_aliases, [&](const auto& entry) { return entry.first == projection.expr; }))
    return;
  sqlkit::Expr written = projection.expr;
  projection.expr = std::move(computed);
  // The allocator's answer, not the requested stem, is stored in both the alias map and the hidden
  // column, so the two always agree.
  std::string name = names.unused(projection.alias);
  plan.aggregate_aliases.emplace_back(std::move(written), name);
  projection.alias = std::move(name);
  plan.hidden_columns.push_back(std::move(projection));
}

// CTEs read through CTEs deeper than this are not followed.
constexpr int MAX_CTE_DEPTH = 64;

// The parts that qualify a column of a named relation in its SELECT: its alias, else its name.
std::vector<sqlkit::Ident> visible_name(const sqlkit::Table& table) {
  // An alias is a single identifier. Without one, every part of the name qualifies the column.
  if (table.alias) return {table.alias->name};
  return table.name.parts;
}

bool names_relation(const sqlkit::Table& table, const std::vector<sqlkit::Ident>& qualifier) {
  auto same = [](const std::vector<sqlkit::Ident>& a, const std::vector<sqlkit::Ident>& b) {
    // Parts are compared one by one, ignoring ASCII case, and the counts must match. For example,
    // [S, ORDERS] names s.orders only when that table has no alias.
    return a.size() == b.size() && std::ranges::equal(a, b, [](const sqlkit::Ident& x, const sqlkit::Ident& y) {
             return ascii_iequals(x.value, y.value);
           });
  };
  return same(visible_name(table), qualifier);
}

// A column reference split into its qualifier parts (empty for a bare name) and its name.
std::optional<std::pair<std::vector<sqlkit::Ident>, std::string>> column_parts(const sqlkit::Expr& e) {
  if (const auto* ident = e.get_if<sqlkit::Ident>()) return std::pair{std::vector<sqlkit::Ident>{}, ident->value};
  const auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
  // For example, x gives ([], x) and a.b.c gives ([a, b], c). A compound with fewer than two parts
  // gives nothing.
  if (!compound || compound->parts.size() < 2) return std::nullopt;
  std::vector<sqlkit::Ident> qualifier(compound->parts.begin(), compound->parts.end() - 1);
  return std::pair{std::move(qualifier), compound->parts.back().value};
}

// Declared ahead because it and passes_on_source_column call each other, one CTE level deeper on
// each round.
const sqlkit::Table* relation_reaching(const sqlkit::With& with, const sqlkit::Select& select,
                                       const std::vector<sqlkit::Ident>& qualifier, std::string_view column,
                                       const TableKeySet& sources, int depth);

// Whether `column` of the named relation is a column of one of `sources`, passed on unchanged by every CTE
// in between: an item of that name that is a plain column reference, or a wildcard.
bool passes_on_source_column(const sqlkit::With& with, const sqlkit::Table& table, std::string_view column,
                             const TableKeySet& sources, int depth) {
  // Table functions and chains deeper than MAX_CTE_DEPTH are not followed and count as not passing
  // the column on.
  if (table.args || depth > MAX_CTE_DEPTH) return false;
  // Only a single-part name can be a CTE; s.t is always looked up as a table.
  const sqlkit::Cte* cte = table.name.parts.size() == 1 ? cte_named(with, table.name.parts.front().value) : nullptr;
  if (!cte) return sources.contains(statement_table_key(table.name));
  const auto* select = cte->query->body->get_if<sqlkit::Select>();
  // A CTE with a column list renames its columns, so output names cannot be matched.
  if (!select || !cte->alias.columns.empty()) return false;
  const sqlkit::SelectItem* named = nullptr;
  const sqlkit::SelectItem* wildcard = nullptr;
  for (const sqlkit::SelectItem& item : select->projection) {
    if (is_wildcard_item(item)) {
      // Two wildcards, or two items with the requested name, make the source ambiguous, and the
      // column is not passed on.
      if (wildcard) return false;
      wildcard = &item;
    } else if (auto name = select_item_output_name(item); name && ascii_iequals(*name, column)) {
      if (named) return false;
      named = &item;
    }
  }
  if (named) {
    // A named item must be a bare column reference. The column it reads is then traced one level
    // further, under its own qualifier and name.
    auto reference = column_parts(select_item_expr(*named));
    return reference && relation_reaching(with, *select, reference->first, reference->second, sources, depth + 1);
  }
  if (!wildcard) return false;
  std::vector<sqlkit::Ident> qualifier;
  // A wildcard passes the column on under the same name. A qualified wildcard limits the search to
  // the relation it names.
  if (const auto* qualified = std::get_if<sqlkit::QualifiedWildcard>(wildcard)) qualifier = qualified->qualifier.parts;
  return relation_reaching(with, *select, qualifier, column, sources, depth + 1);
}

// The one named relation of the SELECT through which `column` (qualified by `qualifier`, when not empty)
// arrives as a column of one of `sources`; null when none does, when several may, or when the SELECT reads
// a relation whose columns are not followed (a derived table, a parenthesised join, a table function).
const sqlkit::Table* relation_reaching(const sqlkit::With& with, const sqlkit::Select& select,
                                       const std::vector<sqlkit::Ident>& qualifier, std::string_view column,
                                       const TableKeySet& sources, int depth) {
  const sqlkit::Table* found = nullptr;
  bool unknown = false;
  auto visit = [&](const sqlkit::TableFactor& factor) {
    const auto* table = factor.get_if<sqlkit::Table>();
    // Any relation that is not a named table makes the answer unknown, even when it does not hold
    // the column.
    if (!table) {
      unknown = true;
      return;
    }
    // An empty qualifier lets every named relation be a candidate.
    if (!qualifier.empty() && !names_relation(*table, qualifier)) return;
    if (!passes_on_source_column(with, *table, column, sources, depth)) return;
    // A second candidate makes the answer ambiguous. For example, FROM a JOIN b where both pass on
    // x gives null.
    if (found) unknown = true;
    found = table;
  };
  for (const sqlkit::TableWithJoins& item : select.from) {
    visit(item.relation);
    for (const sqlkit::Join& join : item.joins) visit(join.relation);
  }
  return unknown ? nullptr : found;
}

// The hidden aggregate of a policy as the aggregation CTE computes it: each column it reads qualified by
// the relation of `select` through which that column of the policy's source arrives unchanged. None when
// a column does not arrive so: the check would read values the query made up.
std::optional<sqlkit::Expr> aggregate_over_source_columns(const sqlkit::With& with, const sqlkit::Select& select,
                                                          sqlkit::Expr aggregate, const PolicyIr& policy) {
  // Policy source aliases are replaced by the source names first; if that fails, nothing is
  // computed.
  auto named = replace_source_alias_qualifiers(std::move(aggregate), policy.source_aliases);
  if (!named) return std::nullopt;
  aggregate = std::move(*named);
  const TableKeySet all_sources = source_sets::policy_source_keys(policy.sources);
  bool traced = true;
  walk_exprs_pruned(aggregate, [&](sqlkit::Expr& e) {
    // Once one column fails, the remaining nodes are skipped.
    if (!traced) return false;
    auto reference = column_parts(e);
    if (!reference) return true;
    TableKeySet sources = all_sources;
    if (!reference->first.empty()) {
      sqlkit::ObjectName qualifier{reference->first};
      TableKey key = statement_table_key(qualifier);
      // A qualified reference must name a policy source, and only that source is searched. An
      // unqualified one may come from any source.
      traced = all_sources.contains(key);
      sources = TableKeySet{key};
    }
    const sqlkit::Table* relation =
        traced ? relation_reaching(with, select, {}, reference->second, sources, 0) : nullptr;
    if (!relation) {
      traced = false;
      return false;
    }
    std::vector<sqlkit::Ident> parts = visible_name(*relation);
    const auto* bare = e.get_if<sqlkit::Ident>();
    parts.push_back(bare ? *bare : e.get_if<sqlkit::CompoundIdentifier>()->parts.back());
    // For example, arbitrary(orders.region) over a CTE reading FROM orders o becomes
    // arbitrary(o.region).
    e = sqlkit::Expr(sqlkit::CompoundIdentifier{std::move(parts)});
    return false;
  });
  if (!traced) return std::nullopt;
  return aggregate;
}

}  // namespace

bool InsertOutputPolicyPlan::covers(std::size_t id, std::string_view constraint) const {
  // A policy counts as covered only when its id was planned with the same constraint text; a
  // changed constraint is not covered.
  auto found = policy_ids.find(id);
  return found != policy_ids.end() && found->second == constraint;
}

TableKeySet cte_transitive_source_tables(const sqlkit::With& with, std::string_view name) {
  // A fresh visited set per call, so separate lookups do not hide CTEs from each other.
  absl::flat_hash_set<std::string> visited;
  TableKeySet result;
  collect_cte_transitive_source_tables(with, name, visited, result);
  return result;
}

bool has_upstream_source_scan_from(const sqlkit::With& with, std::string_view name,
                                   const std::vector<std::string>& sources, const AggregateRegistry& registry,
                                   absl::flat_hash_set<std::string>& visited) {
  // A CTE already visited answers false, which stops cycles; its first visit already reports any
  // match.
  if (!visited.insert(std::string(name)).second) return false;
  const sqlkit::Select* select = cte_select(with, name);
  if (!select) return false;
  const TableKeySet direct = TableScope::from_select(*select).direct_tables;
  // A non-aggregating CTE that directly reads a source is the row-level scan being looked for.
  // Because the starting CTE aggregates, its own direct reads do not count.
  if (!select_is_aggregation(*select, registry) &&
      std::ranges::any_of(sources, [&](const std::string& s) { return direct.contains(TableKey(s)); }))
    return true;
  // Base tables among the direct tables are not SELECT CTEs, so the recursion answers false for
  // them. For example, agg reading raw, which reads orders, finds raw.
  return std::ranges::any_of(direct, [&](const TableKey& key) {
    return has_upstream_source_scan_from(with, key.as_str(), sources, registry, visited);
  });
}

std::expected<std::vector<AggregateProjection>, RewriteError> collect_aggregate_projections(
    const PolicyStore& store, std::size_t policy_id, std::string_view constraint, const AggregateRegistry& registry) {
  auto expr = store.constraint_expr(policy_id, constraint, nullptr);
  if (!expr) return std::unexpected(std::move(expr.error()));
  std::vector<AggregateProjection> projections;
  std::vector<sqlkit::Expr> seen;
  // Each conjunct becomes either one count(DISTINCT ...) = 1 column as a whole or, otherwise, the
  // arbitrary calls found inside it.
  for (const sqlkit::Expr& conjunct : flatten_and(*expr)) {
    if (auto projection = count_distinct_one_projection(conjunct)) {
      // A conjunct written twice gets one projection.
      if (std::ranges::find(seen, projection->expr) != seen.end()) continue;
      seen.push_back(projection->expr);
      projections.push_back(std::move(*projection));
    } else {
      collect_arbitrary_projections(conjunct, registry, projections, seen);
    }
  }
  return projections;
}

std::expected<std::optional<InsertOutputPolicyPlan>, RewriteError> plan_insert_output_policy(
    const PolicyStore& store, const sqlkit::Query& source, const OutputColumnMapping& output,
    const AggregateRegistry& registry, NameAllocator& names) {
  const auto* body = source.body->get_if<sqlkit::Select>();
  // Nothing is planned when there is no WITH, the body is not a plain SELECT, or the body itself
  // aggregates.
  if (!source.with || !body || select_is_aggregation(*body, registry)) return std::nullopt;
  const sqlkit::With& with = *source.with;
  const TableKeySet body_tables = TableScope::from_select(*body).direct_tables;

  InsertOutputPolicyPlan plan;
  for (std::size_t id : store.ids()) {
    const CompiledPolicy* compiled = store.live_policy(id);
    // Policies that are not live or not enforced are skipped.
    if (!compiled || !store.is_enforced(id)) continue;
    const PolicyIr& policy = compiled->policy;
    const Resolution::Kind kind = policy.on_fail.kind();
    // Only Kill, Udf and RelationUdf resolutions on policies with sources are planned here.
    if ((kind != Resolution::Kind::Kill && kind != Resolution::Kind::Udf && kind != Resolution::Kind::RelationUdf) ||
        policy.sources.empty())
      continue;
    auto constraint = store.constraint_expr(id, policy.constraint, nullptr);
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    // A constraint without non-distributive aggregates is skipped.
    if (non_distributive_aggregates(*constraint, registry).empty()) continue;
    if (!names_written_output(*constraint, policy, output)) continue;
    // Without an aggregating CTE in the body that reads every source, this plan does not take the
    // policy.
    std::optional<std::string> cte = aggregation_cte_for(with, body_tables, policy, registry);
    if (!cte) continue;
    absl::flat_hash_set<std::string> visited;
    // The CTE must have a row-level scan of a source upstream; otherwise the policy is skipped.
    if (!has_upstream_source_scan_from(with, *cte, policy.sources, registry, visited)) continue;
    auto projections = collect_aggregate_projections(store, id, policy.constraint, registry);
    if (!projections) return std::unexpected(std::move(projections.error()));
    // A policy with no count-distinct or arbitrary projection is skipped.
    if (projections->empty()) continue;
    // The hidden columns of every planned policy go into one CTE: an earlier policy's aggregates would be
    // computed over another CTE's rows.
    if (!plan.policy_ids.empty() && *cte != plan.aggregation_cte)
      return refuse_statement(fmt::format(
          "policies that check the rows INSERT writes through different aggregating CTEs ({}, {}) are not "
          "supported",
          plan.aggregation_cte, *cte));

    const sqlkit::Select& aggregation = *cte_select(with, *cte);
    for (AggregateProjection& projection : *projections) {
      // A projection that cannot be traced to unchanged source columns refuses the whole statement
      // rather than skipping the policy.
      auto computed = aggregate_over_source_columns(with, aggregation, projection.expr, policy);
      if (!computed)
        return refuse_statement(fmt::format(
            "the policy {} aggregates {}, whose columns {} does not read unchanged from {}", policy.constraint,
            sql::render_expr(projection.expr), *cte, fmt::join(policy.sources, ", ")));
      add_hidden_column(plan, std::move(projection), std::move(*computed), names);
    }
    plan.policy_ids.emplace(id, policy.constraint);
    // These are reassigned for each planned policy, but the check above keeps the CTE the same, so
    // the values do not change.
    plan.source_tables = cte_transitive_source_tables(with, *cte);
    plan.aggregation_cte = std::move(*cte);
  }
  // No planned policy gives nothing, and the caller leaves the INSERT as it is.
  if (plan.policy_ids.empty()) return std::nullopt;
  // Each reading of the CTE brings its own hidden columns: a check could not tell whose groups it reads.
  const TableKey aggregation_key(plan.aggregation_cte);
  // For example, FROM agg a1 JOIN agg a2 counts two occurrences and is refused.
  if (std::ranges::count_if(select_table_occurrences(*body),
                            [&](const TableOccurrence& o) { return o.key == aggregation_key; }) > 1)
    return refuse_statement(fmt::format(
        "the SELECT of an INSERT that reads {} more than once cannot have the groups of {} checked",
        plan.aggregation_cte, plan.aggregation_cte));
  // The body names its columns: a wildcard would write the hidden columns too.
  if (std::ranges::any_of(body->projection, is_wildcard_item))
    return refuse_statement(fmt::format("a `*` item in the SELECT of an INSERT would write the hidden columns of {}",
                                        plan.aggregation_cte));
  // The plan goes back to the caller only after both body checks pass.
  return plan;
}

std::expected<void, RewriteError> inject_insert_output_aggregate_columns(sqlkit::Select& select,
                                                                         const InsertOutputPolicyPlan& plan,
                                                                         SqlDialect dialect,
                                                                         const AggregateRegistry& registry) {
  for (const AggregateProjection& projection : plan.hidden_columns) {
    // Each hidden expression is lowered for the dialect before it is compared or added.
    auto lowered = sql::lower_policy_expr(projection.expr, dialect, registry);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    const AggregateProjection hidden{std::move(*lowered), projection.alias};
    bool present = false;
    for (const sqlkit::SelectItem& item : select.projection) {
      auto name = select_item_output_name(item);
      // Output names are compared exactly, including case.
      if (!name || *name != hidden.alias) continue;
      // An existing column with this name and an equal expression is reused; a different
      // expression refuses the statement.
      if (!sql::expr_keys_equal(select_item_expr(item), hidden.expr))
        return refuse_statement(fmt::format("{} already has a column {}, which the policy check would read",
                                            plan.aggregation_cte, hidden.alias));
      present = true;
      break;
    }
    // Otherwise the column is appended, aliased with its hidden name.
    if (!present) select.projection.emplace_back(sqlkit::ExprWithAlias{hidden.expr, alias_ident(hidden.alias)});
  }
  return {};
}

sqlkit::Expr replace_aggregate_expr_recursive(sqlkit::Expr expr, const InsertOutputPolicyPlan& plan) {
  // An empty plan leaves the expression unchanged.
  if (plan.aggregate_aliases.empty()) return expr;
  // A matching subtree is replaced and not entered again. For example, count(DISTINCT x) = 1 AND
  // arbitrary(r) = 'EU' becomes h1 AND h2 = 'EU'.
  walk_exprs_pruned(expr, [&](sqlkit::Expr& e) {
    auto found = std::ranges::find_if(plan.aggregate_aliases, [&](const auto& entry) { return entry.first == e; });
    if (found == plan.aggregate_aliases.end()) return true;
    e = sqlkit::Expr(alias_ident(found->second));
    return false;
  });
  return expr;
}

std::expected<sqlkit::Expr, RewriteError> build_insert_body_policy_filter(const PolicyStore& store,
                                                                          std::size_t policy_id,
                                                                          const PolicyIr& policy, bool forced_false,
                                                                          const RewriteContext& context,
                                                                          const AliasByBase& aliases,
                                                                          const InsertOutputPolicyPlan& plan) {
  // A forced-false policy gives the literal false, which filters out every row.
  if (forced_false) return sqlkit::Expr(sqlkit::BoolLit{false});
  auto expr = store.constraint_expr(policy_id, policy.constraint, nullptr);
  // A failure to build the constraint is returned as it is.
  if (!expr) return expr;
  // The aggregates go first, as the plan printed them: the passes below may rename what they read.
  sqlkit::Expr named = replace_aggregate_expr_recursive(std::move(*expr), plan);
  // The outputs are gathered from the renamed expression, before the policy names are resolved.
  const std::vector<sqlkit::Expr> outputs =
      reads_statement_values(named, policy, context) ? statement_outputs(context) : std::vector<sqlkit::Expr>{};
  auto resolved = resolve_policy_names(std::move(named), policy, context);
  if (!resolved) return resolved;
  // Qualifiers are rewritten in place on the resolved expression; an error stops the build.
  if (auto error = rewrite_column_qualifiers(*resolved, aliases, context)) return std::unexpected(std::move(*error));
  // Lowering comes last, so it sees the final names and the statement's outputs.
  return sql::lower_policy_expr(std::move(*resolved), context.dialect, *context.registry, nullptr, nullptr, outputs);
}

}  // namespace lumaret::rewriter
