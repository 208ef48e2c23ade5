#include "partial_push.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "full_push.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/answer_rows.hpp"
#include "rewriter/clickhouse_reading.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/dimension_reads.hpp"
#include "rewriter/dispatch.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/kept_groups.hpp"
#include "rewriter/limit_wrapper.hpp"
#include "rewriter/plan/actions.hpp"
#include "rewriter/plan/applicability.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/projection_helpers.hpp"
#include "rewriter/rewriter.hpp"
#include "rewriter/row_resolution.hpp"
#include "rewriter/scopes.hpp"
#include "sql/builders.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

using rewriter::PolicyIdSet;

constexpr std::string_view WHAT = "partial-push rewrite";

// One policy whose group check the evaluation query makes: its id and the check, as a SELECT that groups
// the query's rows checks it in HAVING.
struct GroupCheck {
  std::size_t policy_id = 0;
  sqlkit::Expr check;
};

// The tables of the EXISTS and IN subqueries (not negated, their body a plain SELECT) among the conjuncts
// of the SELECT's WHERE.
TableKeySet subquery_tables(const sqlkit::Select& select) {
  TableKeySet tables;
  if (!select.selection) return tables;
  for (const sqlkit::Expr& conjunct : rewriter::flatten_and(*select.selection)) {
    const sqlkit::Query* subquery = nullptr;
    if (const auto* exists = conjunct.get_if<sqlkit::Exists>(); exists && !exists->negated)
      subquery = exists->subquery.get();
    else if (const auto* in = conjunct.get_if<sqlkit::InSubquery>(); in && !in->negated)
      subquery = in->subquery.get();
    if (!subquery) continue;
    if (const auto* body = subquery->body->get_if<sqlkit::Select>()) {
      TableKeySet direct = TableScope::from_select(*body).direct_tables;
      tables.insert(direct.begin(), direct.end());
    }
  }
  return tables;
}

// The REMOVE policies on the SELECT's tables whose check of its groups the evaluation query makes: every
// one whose constraint aggregates, planned as the SELECT's own scope would plan it (the row part of its
// condition stays with the SELECT's scope). A policy with a sink, required sources or `_OUTPUT_`, and one
// whose condition has no group part, is left to the SELECT's scope.
std::expected<std::vector<GroupCheck>, RewriteError> group_checks_apart(const LumaretRewriter& engine,
                                                                       const sqlkit::Select& select,
                                                                       const RewriteOptions& options) {
  const AggregateRegistry& registry = engine.registry_for(options);
  const PolicyStore& store = engine.store;
  const TableKeySet tables = TableScope::from_select(select).direct_tables;
  PolicyIdSet candidates;
  for (std::size_t id : store.candidate_scope_lookup(tables, std::nullopt, true).iter()) candidates.insert(id);

  rewriter::RewriteContext context;
  context.registry = &registry;
  context.dialect = engine.dialect_for(options);
  // The constraints' columns are printed as the catalog spells them, as in the SELECT's own scope.
  context.catalog = &engine.catalog;
  std::vector<GroupCheck> checks;
  const std::vector<rewriter::TableOccurrence> occurrences = rewriter::select_table_occurrences(select);
  for (std::size_t id : store.candidate_scope_lookup(tables, std::nullopt, false).iter()) {
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled) continue;
    const PolicyIr& policy = compiled->policy;
    if (policy.on_fail.kind() != Resolution::Kind::Remove || policy.sink || !policy.required_sources.empty() ||
        compiled->names_output ||
        !rewriter::policy_constraint_aggregates(*compiled, registry))
      continue;
    // A table that a SEMI or ANTI join only tests is checked where it is read, by the SELECT's own scope.
    if (std::ranges::any_of(occurrences, [&](const rewriter::TableOccurrence& o) {
          return std::ranges::count(compiled->source_keys, o.key) > 0 && rewriter::tested_only(select, o.path);
        }))
      continue;
    PolicyIdSet others = candidates;
    others.erase(id);
    auto planned = rewriter::plan_policy_filter_actions(store, engine.catalog, nullptr, select, tables, std::nullopt,
                                                        context, true, {}, others);
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (planned->first.size() != 1) continue;
    auto parts = rewriter::split_grouped_filter(planned->first.front().filter, registry);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (parts->groups) checks.push_back(GroupCheck{id, std::move(*parts->groups)});
  }
  return checks;
}

// The query rewritten in place by the full push, with the partial push's LIMIT wrapper name and the
// group checks of `apart` left to the caller.
std::expected<void, RewriteError> rewrite_in_place(const LumaretRewriter& engine, const RewriteRequest& request,
                                                   const sqlkit::Select* select, const std::vector<GroupCheck>& apart) {
  PartialPushScope scope{select, {}, PARTIAL_CTE_NAME};
  for (const GroupCheck& check : apart) scope.group_checks_apart.insert(check.policy_id);
  return rewrite_statement_full_push(engine, *request.statement, request.options, &request.analysis, &scope);
}

// The statement as it stands, printed.
std::expected<std::string, RewriteError> printed(const RewriteRequest& request) {
  return rewriter::render_read_statement(*request.statement, request.dialect);
}

}  // namespace

RewriteError ui_with_partial_push_error(const LumaretRewriter& engine) {
  std::string named;
  for (const PolicyIr& policy : engine.policies()) {
    if (policy.on_fail.kind() != Resolution::Kind::Ui) continue;
    named = policy_named(policy);
    break;
  }
  return RewriteError::unsupported_statement(
      fmt::format("UI resolution is not supported with partial-push rewrites yet: {}", named));
}

bool PartialPushEngine::matches(const LumaretRewriter& engine, const RewriteRequest& request) const {
  return engine.store.active_count() > 0 && request.statement_kind != RewriteStatementKind::Other &&
         (request.options.use_partial_push || !request.aggregate_summary.is_semiring);
}

std::expected<std::optional<std::string>, RewriteError> PartialPushEngine::rewrite(const LumaretRewriter& engine,
                                                                                   const RewriteRequest& request) const {
  if (request.aggregate_summary.is_semiring && !request.options.use_partial_push) return std::nullopt;
  if (engine.store.ui_count() > 0) return std::unexpected(ui_with_partial_push_error(engine));
  auto* query = request.statement->get_if<sqlkit::Query>();
  const auto* select = query ? query->body->get_if<sqlkit::Select>() : nullptr;
  // A statement whose policies are read only by nested queries (derived tables, CTEs, subqueries) or that
  // is no plain query has no SELECT to split: its scopes each check their own groups exactly, which the
  // full push does, and its aggregates are never merged across groups there.
  if (!select || !has_applicable_enforcement_policies(engine, *select)) return FullPushEngine{}.rewrite(engine, request);

  const bool aggregating = request.select_aggregation == SelectAggregation::Aggregating;
  std::expected<std::string, RewriteError> text;
  if (request.has_limit) {
    auto wrapped = rewriter::try_render_limited_policy_wrapper(engine, *request.statement, request.options,
                                                               PARTIAL_CTE_NAME, &request.analysis);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    if (*wrapped) return std::move(*wrapped);
    // No policy applies to the SELECT's own tables: those of its subqueries are enforced where they are
    // read (an EXISTS or IN checked per key in the SELECT's WHERE, before the limit picks), as without the
    // limit, which then picks among the rows they keep.
    if (auto done = rewrite_in_place(engine, request, nullptr, {}); !done) return std::unexpected(std::move(done.error()));
    return printed(request);
  } else {
    text = aggregating ? partial_push_aggregation(engine, request) : partial_push_scan(engine, request);
  }
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

bool has_applicable_enforcement_policies(const LumaretRewriter& engine, const sqlkit::Select& select) {
  return rewriter::scope_has_enforcement_policies(engine.store, TableScope::from_select(select).direct_tables,
                                                  subquery_tables(select));
}

std::expected<std::string, RewriteError> partial_push_scan(const LumaretRewriter& engine,
                                                           const RewriteRequest& request) {
  auto* query = request.statement->get_if<sqlkit::Query>();
  if (!query) return refuse_statement("partial-push scan rewrite requires a SELECT query");
  if (!query->body->is<sqlkit::Select>())
    return refuse_statement("partial-push scan rewrite requires a SELECT body");
  if (auto done = rewrite_in_place(engine, request, nullptr, {}); !done) return std::unexpected(std::move(done.error()));
  return printed(request);
}

std::expected<std::string, RewriteError> partial_push_aggregation(const LumaretRewriter& engine,
                                                                  const RewriteRequest& request) {
  auto* query = request.statement->get_if<sqlkit::Query>();
  if (!query) return refuse_statement("partial-push requires a SELECT query");
  auto* select = query->body->get_if<sqlkit::Select>();
  if (!select) return refuse_statement("partial-push requires a SELECT body");

  auto apart = group_checks_apart(engine, *select, request.options);
  if (!apart) return std::unexpected(std::move(apart.error()));
  // Nothing to check per group: every policy is enforced where the query reads its rows. Windows over the
  // groups (and a QUALIFY or ORDER BY that reads them) would read, inside base_query, the groups that
  // policy_eval removes, and DISTINCT ON would pick, in base_query, one group per value among groups that
  // policy_eval then removes (and without the order that says which): the SELECT's own scope checks its
  // groups before its windows read them, or DISTINCT ON picks among them, instead.
  if (apart->empty() || rewriter::select_has_window_calls(*select) || select->qualify ||
      rewriter::order_by_has_window_call(*query) || (select->distinct && select->distinct->on_form)) {
    if (auto done = rewrite_in_place(engine, request, nullptr, {}); !done)
      return std::unexpected(std::move(done.error()));
    return printed(request);
  }

  // The evaluation query reads the groups of the SELECT as the rest of the rewrite leaves it: the SELECT
  // itself must stay the query's body, which a KILL, UDF or RELATION UDF resolution would wrap.
  for (std::size_t id : engine.store.candidate_scope_lookup(request.lookup_tables, std::nullopt, true).iter())
    if (const CompiledPolicy* compiled = engine.store.live_policy(id);
        compiled && compiled->policy.on_fail.kind() != Resolution::Kind::Remove)
      return refuse_statement(fmt::format(
          "{} of a SELECT that groups does not support {} policies beside the groups it checks apart yet", WHAT,
          compiled->policy.on_fail.as_label()));
  if (query->limit_by) return refuse_statement(fmt::format("{} does not support LIMIT BY", WHAT));
  if (auto named = rewriter::name_group_by_all(*select, engine.registry_for(request.options)); !named)
    return std::unexpected(std::move(named.error()));
  // A position in GROUP BY names an item as the user wrote the items.
  if (std::ranges::any_of(select->group_by.exprs, [](const sqlkit::Expr& key) {
        return rewriter::positional_group_key(key).has_value();
      }) &&
      std::ranges::any_of(select->projection, [](const sqlkit::SelectItem& item) {
        return !rewriter::select_item_expr_if(item);
      }))
    return refuse_statement(fmt::format("{} does not support GROUP BY positions beside a wildcard", WHAT));
  if (!query->locks.empty()) return refuse_statement(fmt::format("{} does not support locking clauses", WHAT));

  if (auto done = rewrite_in_place(engine, request, select, *apart); !done)
    return std::unexpected(std::move(done.error()));
  select = query->body->get_if<sqlkit::Select>();
  if (!select) return refuse_statement(fmt::format("{} found the SELECT wrapped by another rewrite", WHAT));

  // The split's names are none of the rewritten statement's or the policies': no CTE, table or column of
  // the query is shadowed by them, and none of its references reads one.
  rewriter::NameAllocator names(*request.statement, &engine.store, &engine.catalog);
  const std::string base = names.unused("base_query");
  const sqlkit::Ident pass = rewriter::alias_ident(names.unused("policy_eval"));

  rewriter::expand_wildcards(*select, engine.catalog);
  rewriter::ensure_projection_aliases(*select, query->order_by);
  auto columns = rewriter::wrap_output_columns(*select, WHAT, request.dialect, names);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // The order holds on the result: the split reads it from base_query, computing in it what the query
  // orders by and does not return.
  auto order = rewriter::order_by_for_wrap(query->order_by, *select, *columns, base, "__lumaret_order", names, WHAT);
  if (!order) return std::unexpected(std::move(order.error()));

  // The checks are computed per group beside the query's own columns, over the rows of the same group (and
  // grouping set), and read after the query's HAVING: one pass over the rows.
  std::vector<sqlkit::Expr> checks;
  for (GroupCheck& check : *apart) checks.push_back(std::move(check.check));
  select->projection.emplace_back(sqlkit::ExprWithAlias{*sql::and_exprs(std::move(checks)), pass});
  rewriter::read_only_kept_groups(*select, rewriter::conjunct_count(select->having), engine.registry_for(request.options),
                                  engine.catalog);

  std::vector<sqlkit::TableWithJoins> from;
  from.push_back(sqlkit::TableWithJoins{sql::table_factor(base), {}});
  sqlkit::Select kept = sql::grouped_select(rewriter::restored_columns(base, *columns, request.dialect), std::move(from),
                                            rewriter::wrapper_column(base, pass), {});
  std::vector<sqlkit::Cte> ctes;
  // The query's own CTEs come first, where base_query reads them.
  if (query->with) ctes = std::move(query->with->ctes);
  ctes.push_back(sql::cte(base, sql::query_from_select(std::move(*select))));
  sqlkit::Query split = sql::with_ctes(std::move(ctes), sqlkit::SetExpr(std::move(kept)));
  if (query->with) split.with->recursive = query->with->recursive;
  split.order_by = std::move(*order);
  split.settings = std::move(query->settings);
  split.format = std::move(query->format);
  *request.statement = sql::statement_from_query(std::move(split));
  // The group checks of the evaluation query read the policies' dimensions as the rest of the statement.
  if (engine.store.dimension_count() > 0)
    if (auto done = rewriter::resolve_dimension_reads(*request.statement, request.dialect, names, engine.catalog,
                                                       engine.registry_for(request.options)); !done)
      return std::unexpected(std::move(done.error()));
  return printed(request);
}

}  // namespace lumaret
