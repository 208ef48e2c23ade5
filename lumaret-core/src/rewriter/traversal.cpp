#include "rewriter/traversal.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/derived_filters.hpp"
#include "rewriter/derived_propagation.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/insert_output.hpp"
#include "rewriter/insert_target.hpp"
#include "rewriter/limit_wrapper.hpp"
#include "rewriter/plan/scope_plan.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/relation_resolution.hpp"
#include "rewriter/row_resolution.hpp"
#include "rewriter/rewriter.hpp"
#include "rewriter/stack_room.hpp"
#include "rewriter/subquery_joins.hpp"
#include "source_sets/analysis.hpp"
#include "source_sets/outer_join_split.hpp"
#include "source_sets/rewrites.hpp"
#include "sql/ast_stats.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// The KILL check of an EXISTS conjunct checked by key, made in the SELECT's own check: a row fails where
// `fails` holds. The conjunct, found again by its subquery, is one the check answers for; one not found (the
// check is then made before it, on any row) is not.
std::optional<PolicyResolutionAction> keyed_exists_action(const PolicyStore& store, const sqlkit::Select& select,
                                                          KeyedExists exists) {
  const CompiledPolicy* compiled = store.live_policy(exists.policy_id);
  if (!compiled) return std::nullopt;
  PolicyResolutionAction action = policy_resolution_action(
      compiled->policy, exists.policy_id,
      sqlkit::IsCheck{sqlkit::Expr(sqlkit::Nested{std::move(exists.fails)}), sqlkit::IsKind::True, true});
  if (const sqlkit::Expr* conjunct = keyed_conjunct(select, exists))
    action.keyed.push_back(KeyedConjunct{*conjunct, std::move(exists.guard)});
  return action;
}


using Done = std::expected<void, RewriteError>;

// Runs `step` on every part handed to the returned visitor until one fails; the first error is kept.
struct FirstError {
  Done result;

  template <class Step>
  auto each(Step step) {
    return [this, step](auto& part) {
      if (result) result = step(part);
    };
  }
};

// Whether a policy's check calls a function (KILL, UDF, RELATION UDF, UI), which may skip the rows a
// condition of the SELECT reading its derived table or CTE rejects: only for such a check are the conditions
// copied in. A REMOVE policy's filter drops its rows wherever it stands.
bool checks_call_functions(const PolicyStore& store) { return store.active_count() > store.remove_count(); }

// Runs `step` with the context for the queries nested in the current one (subqueries, derived tables,
// CTEs). In the LIMIT wrapper's inner pass only the limited SELECT's own scope leaves its policies to the
// wrapper: the queries below it enforce theirs as anywhere else. Nor do they produce the rows an INSERT
// writes or a query returns, or the rows of the CTE whose SELECT is being rewritten.
template <class Step>
Done for_nested_queries(RewriteContext& context, Step step) {
  if (!context.limit_inner_pass && !context.writes_rows && !context.returns_rows && !context.current_cte)
    return step(context);
  RewriteContext nested = context;
  nested.limit_inner_pass = false;
  nested.writes_rows = false;
  nested.returns_rows = false;
  nested.current_cte.reset();
  return step(nested);
}

std::optional<TableKey> sink_key_of(const RewriteContext& context) {
  if (!context.sink_table) return std::nullopt;
  return TableKey(*context.sink_table);
}

// The tables named directly by every SELECT scope of a query body, subqueries and derived tables included.
TableKeySet scope_read_tables(const sqlkit::SetExpr& body) {
  std::vector<SelectAnalysis> scopes;
  collect_set_expr_scopes(body, AggregateRegistry::builtins(SqlDialect::DuckDb), scopes, 0);
  TableKeySet read;
  for (const SelectAnalysis& scope : scopes) read.insert(scope.scope.direct_tables.begin(), scope.scope.direct_tables.end());
  return read;
}

// Analysis, planning and application of one SELECT's own scope, its subqueries already rewritten.
// `left_to_outer`: the policies that the SELECT reading this one as a derived table enforces in its HAVING.
// `carried`: the actions that check its groups over rows its derived tables and CTEs carry.
// `joined`: the policies that its subquery joins check.
Done rewrite_scope(const LumaretRewriter& engine, sqlkit::Select& select, const SelectAnalysis& analysis,
                   RewriteContext& context, PolicyIdSet left_to_outer, std::vector<PolicyResolutionAction> carried,
                   const PolicyIdSet& joined) {
  RewriteStatsCell* stats = context.collect_stats ? &engine.stats() : nullptr;
  RewriteContext scope_context = context;
  scope_context.derived_scope_policy_ids.clear();
  scope_context.derived_policy_ids = std::move(left_to_outer);
  fill_scope_output_mapping(engine, select, analysis.scope.direct_tables, scope_context);

  auto start = std::chrono::steady_clock::now();
  auto plan = plan_select_rewrite(engine.store, engine.catalog, stats, select, analysis, scope_context, joined);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (stats) stats->add_elapsed_planning(StageDuration::since(start));

  engine.statement_summary().record_scope(plan->diagnostics);
  if (stats)
    stats->accumulate_scope_diagnostics(plan->diagnostics.candidate_policies, plan->diagnostics.applicable_policies,
                                        plan->diagnostics.dominated_policies);
  for (PolicyResolutionAction& action : carried) plan->actions.push_back(std::move(action));
  return apply_select_rewrite_plan(select, std::move(*plan), analysis.is_aggregation, scope_context);
}

// Rewrites `step` against a branch engine holding `entries`, with the caller's context, except that the
// policies the branch's scopes take up are recorded apart (their ids are the branch store's) and checked
// against `read`, the tables those scopes read.
template <class Step>
Done on_branch(const LumaretRewriter& parent, std::vector<BranchPolicyEntry> entries, RewriteContext& context,
               const TableKeySet& read, Step step) {
  auto branch = parent.with_branch_view(std::move(entries), parent.catalog, context.dialect);
  if (!branch) return std::unexpected(std::move(branch.error()));
  PolicyIdSet enforced;
  RewriteContext branch_context = context;
  branch_context.enforced_policy_ids = &enforced;
  if (auto done = step(**branch, branch_context); !done) return done;
  return check_policies_taken_up((*branch)->store, read, context.sink_table, enforced);
}

void record_enforced(RewriteContext& context, const PolicyIdSet& ids) {
  if (context.enforced_policy_ids) context.enforced_policy_ids->insert(ids.begin(), ids.end());
}

// The derived tables of a SELECT's subquery joins, made by the engine and not visited again: each
// enforces every policy of its table but those its join checks, as the subquery did.
Done rewrite_joined_subqueries(const LumaretRewriter& engine, const std::vector<JoinedSubquery>& joined,
                               RewriteContext& context) {
  for (const JoinedSubquery& subquery : joined) {
    context.engine_derived_tables.insert(subquery.query);
    record_enforced(context, subquery.policy_ids);
    auto done = for_nested_queries(context, [&](RewriteContext& nested) {
      RewriteContext own = nested;
      own.derived_scope_policy_ids[subquery.query->body->get_if<sqlkit::Select>()] = subquery.policy_ids;
      return rewrite_query_with_context(engine, *subquery.query, own);
    });
    if (!done) return done;
  }
  return {};
}

// A set operation whose operands share the sources of a multi-source policy: each operand is rewritten
// against its own branch engine, holding its part of each split policy, every other candidate of its
// tables whole, and the candidates of the tables its subqueries read.
Done rewrite_split_set_operation(const LumaretRewriter& engine, sqlkit::SetOperation& operation,
                                 RewriteContext& context) {
  auto branches = source_sets::split_set_operation_policies_for_store(engine.store, *operation.left, *operation.right);
  if (!branches) return std::unexpected(std::move(branches.error()));

  TableKeySet from_left = source_sets::set_expr_source_tables(*operation.left);
  TableKeySet from_right = source_sets::set_expr_source_tables(*operation.right);
  TableKeySet from_both = from_left;
  from_both.insert(from_right.begin(), from_right.end());
  PolicyIdSet delegated;
  TableKeySet multi_source_tables;
  for (const auto& [id, policy] : engine.store.candidate_entries_for_scope(from_both, std::nullopt)) {
    delegated.insert(id);
    if (const CompiledPolicy* compiled = engine.store.live_policy(id); compiled && compiled->source_keys.size() >= 2)
      multi_source_tables.insert(compiled->source_keys.begin(), compiled->source_keys.end());
  }

  struct Operand {
    sqlkit::SetExpr& body;
    const TableKeySet& from;
    std::vector<BranchPolicyEntry> entries;
  };
  Operand operands[] = {{*operation.left, from_left, std::move(branches->left)},
                        {*operation.right, from_right, std::move(branches->right)}};
  PolicyIdSet taken_up = delegated;
  for (Operand& operand : operands) {
    TableKeySet read = scope_read_tables(operand.body);
    for (const TableKey& key : read)
      if (!operand.from.contains(key) && multi_source_tables.contains(key))
        return refuse_statement(fmt::format(
            "set operation whose operand reads the policy table {} outside its FROM clause is not supported yet",
            key.as_str()));
    for (std::size_t id : engine.store.candidate_scope_lookup(read, sink_key_of(context), false).iter()) {
      if (delegated.contains(id)) continue;
      auto whole = branch_entry(engine.store, id, engine.store.live_policy(id)->policy, std::nullopt);
      if (!whole) return std::unexpected(std::move(whole.error()));
      operand.entries.push_back(std::move(*whole));
      taken_up.insert(id);
    }
    auto done = on_branch(engine, std::move(operand.entries), context, read,
                          [&](const LumaretRewriter& branch, RewriteContext& branch_context) {
                            return rewrite_set_expr(branch, operand.body, branch_context);
                          });
    if (!done) return done;
  }
  record_enforced(context, taken_up);
  return {};
}

}  // namespace

// Rewrites a query whose CTEs are rewritten: under a limit through the LIMIT wrapper, else its body, with
// the RELATION UDF check of its scope.
Done rewrite_query_and_body(const LumaretRewriter& engine, sqlkit::Query& query, RewriteContext& context);

void fill_scope_output_mapping(const LumaretRewriter& engine, const sqlkit::Select& select, const TableKeySet& tables,
                               RewriteContext& context) {
  // In an INSERT, only the SELECTs that produce the written rows have output columns: the target's.
  if (context.insert_target) {
    context.output_mapping =
        context.writes_rows ? written_rows_mapping(*context.insert_target, select) : OutputColumnMapping{};
    return;
  }
  if (!context.output_mapping.empty()) return;
  // Without a write target the mapping serves only policies that name `_OUTPUT_`: a scope without one
  // needs no copy of its projection.
  bool needed = context.sink_table.has_value();
  if (!needed)
    for (std::size_t id : engine.store.candidate_scope_lookup(tables, sink_key_of(context), true).iter())
      if (const CompiledPolicy* compiled = engine.store.live_policy(id); compiled && compiled->names_output) {
        needed = true;
        break;
      }
  if (needed) context.output_mapping = select_output_column_mapping(select, engine.catalog);
}

sqlkit::Select select_star_from(const sqlkit::TableQuery& table) {
  sqlkit::Select select;
  select.projection.emplace_back(sqlkit::Wildcard{});
  select.from.push_back(sqlkit::TableWithJoins{sqlkit::Table{table.name, {}, {}, false, false, {}}, {}});
  return select;
}

Done rewrite_query_with_context(const LumaretRewriter& engine, sqlkit::Query& query, RewriteContext& context) {
  if (auto room = check_stack_room(); !room) return room;
  if (!context.carried_relation_checks) {
    absl::flat_hash_map<const sqlkit::Select*, std::vector<CarriedCheck>> carried;
    context.carried_relation_checks = &carried;
    auto done = rewrite_query_with_context(engine, query, context);
    context.carried_relation_checks = nullptr;
    if (done && !carried.empty())
      return refuse_statement("relation UDF resolution of rows that a SELECT aggregates through a derived table or "
                              "CTE is not supported here yet");
    return done;
  }
  // A check inside a CTE skips the rows that the body's WHERE rejects on their own values.
  const bool checks = checks_call_functions(engine.store);
  if (checks) copy_filters_into_ctes(query, context);
  // What the CTEs read, as written, stays in reach of the checks of the query's SELECTs.
  const bool reads_kept = checks && query.with && !query.with->ctes.empty();
  if (reads_kept) context.cte_reads.push_back(std::make_shared<const CteReads>(cte_reads_of(*query.with)));
  Done done;
  // The CTEs as written stay in reach of the query's SELECTs while it is rewritten, for aggregate policies.
  if (query.with && !query.with->ctes.empty() && engine.store.aggregating_count() > 0) {
    std::shared_ptr<const CteScope> scope = cte_scope_of(*query.with);
    context.cte_scopes.push_back(scope);
    done = rewrite_query_within_scope(engine, query, context, scope);
    context.cte_scopes.pop_back();
  } else {
    done = rewrite_query_within_scope(engine, query, context, nullptr);
  }
  if (reads_kept) context.cte_reads.pop_back();
  return done;
}

Done rewrite_query_within_scope(const LumaretRewriter& engine, sqlkit::Query& query, RewriteContext& context,
                                const std::shared_ptr<const CteScope>& with_scope) {
  if (query.with) {
    // The CTEs around the rows an INSERT writes are named while rewritten: the one an output plan chose
    // gets its hidden aggregate columns.
    const bool mark = context.insert_output_plan && context.writes_rows;
    // A CTE's query sees only the CTEs written before it (all of them in a WITH RECURSIVE): its own name,
    // or a later CTE's, names a table.
    const std::shared_ptr<const CteScope> whole = query.with->recursive ? nullptr : with_scope;
    auto done = for_nested_queries(context, [&](RewriteContext& nested) -> Done {
      const std::optional<std::string> saved = nested.current_cte;
      Done done;
      for (std::size_t i = 0; i < query.with->ctes.size() && done; ++i) {
        sqlkit::Cte& cte = query.with->ctes[i];
        if (mark) nested.current_cte = cte.alias.name.value;
        if (whole) {
          auto before = std::make_shared<CteScope>(*whole);
          before->visible = i;
          nested.cte_scopes.back() = std::move(before);
        }
        done = rewrite_query_with_context(engine, *cte.query, nested);
      }
      if (whole) nested.cte_scopes.back() = whole;
      nested.current_cte = saved;
      return done;
    });
    if (!done) return done;
  }

  // The windows of the ORDER BY are computed by the body's SELECT, which checks its policies over them.
  OrderedWindows outer = std::exchange(context.ordered, order_by_aggregate_windows(query, *context.registry));
  Done done = rewrite_query_and_body(engine, query, context);
  context.ordered = std::move(outer);
  return done;
}

Done rewrite_query_and_body(const LumaretRewriter& engine, sqlkit::Query& query, RewriteContext& context) {
  auto wrapped = wrap_limited_policy_query(engine, query, context);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  // The wrapper has rewritten its inner query already, its RELATION UDF policy included.
  if (*wrapped) return {};
  // The RELATION UDF policies of the query's scope are planned on its body as written: the rewrite may
  // move the scope's tables behind filtered derived tables.
  std::optional<RelationCheck> relation;
  if (!context.limit_inner_pass) {
    auto planned = plan_query_relation_resolution(engine, query, context);
    if (!planned) return std::unexpected(std::move(planned.error()));
    relation = std::move(*planned);
  }
  const bool wrapped_already = is_row_resolution_wrap(query, *context.names);
  if (auto done = rewrite_query_body(engine, query, context); !done) return done;
  // A KILL or UDF policy may have wrapped the body, which then returns only its output columns.
  if (!wrapped_already)
    if (auto done = remap_query_order_by_after_kill_wrap(query, *context.names, context.dialect); !done) return done;
  if (!relation) return {};
  return apply_query_relation_resolution(engine, query, std::move(*relation), context);
}

Done rewrite_query_body(const LumaretRewriter& engine, sqlkit::Query& query, RewriteContext& context) {
  if (auto done = rewrite_set_expr(engine, *query.body, context); !done) return done;
  return for_nested_queries(context, [&](RewriteContext& nested) {
    FirstError clauses;
    for_each_query_clause_expr(
        query, clauses.each([&](sqlkit::Expr& e) { return rewrite_expr_subqueries(engine, e, nested); }));
    return clauses.result;
  });
}

Done rewrite_set_expr(const LumaretRewriter& engine, sqlkit::SetExpr& body, RewriteContext& context) {
  if (auto room = check_stack_room(); !room) return room;
  if (auto* select = body.get_if<sqlkit::Select>()) return rewrite_select(engine, *select, context);
  if (auto* nested = body.get_if<sqlkit::NestedQuery>()) return rewrite_query_with_context(engine, *nested->query, context);
  if (auto* operation = body.get_if<sqlkit::SetOperation>()) {
    // The operands' items are not the statement's output columns, which the first operand only names.
    if (context.returns_rows) {
      RewriteContext operands = context;
      operands.returns_rows = false;
      return rewrite_set_expr(engine, body, operands);
    }
    // BY NAME, the operands' columns meet by name, not in the positions the written rows are checked in.
    const auto q = operation->quantifier;
    if (context.writes_rows && context.insert_target && !context.insert_target->checks.empty() &&
        (q == sqlkit::SetQuantifier::ByName || q == sqlkit::SetQuantifier::AllByName ||
         q == sqlkit::SetQuantifier::DistinctByName))
      return refuse_statement(fmt::format("a set operation BY NAME in INSERT INTO {} is not supported under the policy {}",
                                          context.insert_target->sink, context.insert_target->checks.front()));
    if (source_sets::set_operation_requires_cross_source_policies_for_store(engine.store, *operation->left,
                                                                            *operation->right))
      return rewrite_split_set_operation(engine, *operation, context);
    if (auto done = rewrite_set_expr(engine, *operation->left, context); !done) return done;
    return rewrite_set_expr(engine, *operation->right, context);
  }
  if (auto* values = body.get_if<sqlkit::Values>()) {
    // Rows an INSERT writes that policies check are read through a SELECT, which the checks go into.
    if (context.writes_rows && context.insert_target && !context.insert_target->checks.empty()) {
      auto select = values_as_select(std::move(*values), *context.insert_target, *context.names);
      if (!select) return std::unexpected(std::move(select.error()));
      body = std::move(*select);
      return rewrite_select(engine, *body.get_if<sqlkit::Select>(), context);
    }
    return for_nested_queries(context, [&](RewriteContext& nested) {
      FirstError rows;
      for (std::vector<sqlkit::Expr>& row : values->rows)
        for (sqlkit::Expr& e : row)
          rows.each([&](sqlkit::Expr& x) { return rewrite_expr_subqueries(engine, x, nested); })(e);
      return rows.result;
    });
  }
  if (auto* table = body.get_if<sqlkit::TableQuery>()) {
    body = select_star_from(*table);
    return rewrite_select(engine, *body.get_if<sqlkit::Select>(), context);
  }
  if (sqlkit::TableWithJoins* source = pivot_statement_source(body)) {
    // What a PIVOT or UNPIVOT statement reads of a policy table, it reads through a derived table (made
    // before the rewrite), which is rewritten as a query of its own.
    FirstError parts;
    auto derived = parts.each([&](sqlkit::TableFactor& f) { return rewrite_derived_table_factor(engine, f, context); });
    for_each_nested_factor(source->relation, derived);
    for (sqlkit::Join& join : source->joins) for_each_nested_factor(join.relation, derived);
    for_each_pivot_statement_expr(body,
                                  parts.each([&](sqlkit::Expr& e) { return rewrite_expr_subqueries(engine, e, context); }));
    return parts.result;
  }
  return {};
}

Done rewrite_select(const LumaretRewriter& engine, sqlkit::Select& select, RewriteContext& context) {
  if (context.collect_stats) engine.stats().add_ast_nodes_visited_rewrite(sql::count_select(select));
  // A check inside a derived table skips the rows that this SELECT's WHERE rejects on their own values.
  if (checks_call_functions(engine.store)) copy_filters_into_derived_tables(select, context);

  // EXISTS and IN subqueries on policy tables become joins; their checks are applied once the SELECT is
  // analysed.
  auto joins = rewrite_subqueries_as_joins(engine, select, context);
  if (!joins) return std::unexpected(std::move(joins.error()));
  if (auto done = rewrite_joined_subqueries(engine, joins->joined, context); !done) return done;
  narrow_joined_rows(joins->joined, *context.registry, engine.catalog);
  if (auto done = check_subqueries_in_place(engine, select, context); !done) return done;
  auto keyed = check_exists_by_keys(engine, select, context);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  for (const KeyedExists& exists : *keyed) {
    context.checked_by_outer_keys[exists.subquery->body->get_if<sqlkit::Select>()].insert(exists.policy_ids.begin(),
                                                                                          exists.policy_ids.end());
    record_enforced(context, exists.policy_ids);
  }

  // This SELECT's own scope may be a derived table whose policies the SELECT reading it enforces.
  PolicyIdSet left_to_outer;
  if (auto own = context.derived_scope_policy_ids.find(&select); own != context.derived_scope_policy_ids.end())
    left_to_outer = own->second;

  // Aggregate policies on the rows its derived tables and CTEs carry, checked in its HAVING: the hidden
  // columns are added before the derived tables are rewritten, which then leave those checks to it. A
  // SELECT above that aggregates this one's rows may have planned them already.
  std::vector<CarriedCheck> carried;
  std::optional<RewriteContext> with_derived;
  if (auto planned = context.derived_planned_checks.find(&select); planned != context.derived_planned_checks.end()) {
    carried = planned->second;
  } else {
    auto prep = plan_derived_policy_propagations(engine.store, select, *context.registry, context);
    if (!prep) return std::unexpected(std::move(prep.error()));
    if (*prep) {
      with_derived = context;
      for (auto& [below, ids] : (*prep)->left_to_outer)
        with_derived->derived_scope_policy_ids[below].insert(ids.begin(), ids.end());
      for (auto& [below, checks] : (*prep)->planned_checks)
        with_derived->derived_planned_checks[below] = std::move(checks);
      with_derived->uncarried_derived_tables.insert((*prep)->uncarried.begin(), (*prep)->uncarried.end());
      record_enforced(context, (*prep)->policy_ids);
      carried = std::move((*prep)->checks);
    }
  }

  // The hidden columns of an INSERT output plan go into its aggregation CTE's SELECT before anything of it
  // is rewritten.
  if (context.insert_output_plan && context.current_cte == context.insert_output_plan->aggregation_cte)
    if (auto done = inject_insert_output_aggregate_columns(select, *context.insert_output_plan, context.dialect,
                                                           *context.registry);
        !done)
      return done;

  auto nested_done = for_nested_queries(with_derived ? *with_derived : context, [&](RewriteContext& nested) {
    FirstError parts;
    const sqlkit::Select* outer_select = std::exchange(nested.enclosing_select, &select);
    for_each_select_expr(select,
                         parts.each([&](sqlkit::Expr& e) { return rewrite_expr_subqueries(engine, e, nested); }));
    for_each_from_factor(select, parts.each([&](sqlkit::TableFactor& factor) {
      return rewrite_derived_table_factor(engine, factor, nested);
    }));
    nested.enclosing_select = outer_select;
    return parts.result;
  });
  if (!nested_done) return nested_done;

  SelectAnalysis analysis = SelectAnalysis::from_select_with_id(select, 0, *context.registry);
  if (!joins->checks.empty()) {
    auto checked = apply_in_semijoin_policy_filters(select, std::move(joins->checks));
    if (!checked) return checked;
  }
  if (context.collect_stats) engine.stats().record_select_scope();

  // Under outer joins, multi-source policies split per source are planned against a branch engine; only
  // the scope's own planning runs there, its subqueries being rewritten already. The branch store numbers
  // its policies anew, so that scope leaves none of them to an outer HAVING or a subquery join.
  const TableKeySet& tables = analysis.scope.direct_tables;
  auto split = source_sets::split_select_policies_for_nullable_joins_for_store(engine.store, select, tables,
                                                                              sink_key_of(context));
  if (!split) return std::unexpected(std::move(split.error()));
  // RELATION UDF checks are made by the relation resolution of the query whose body this SELECT is.
  std::erase_if(carried, [&](CarriedCheck& check) {
    const CompiledPolicy* compiled = engine.store.live_policy(check.policy_id);
    if (!compiled || compiled->policy.on_fail.kind() != Resolution::Kind::RelationUdf) return false;
    (*context.carried_relation_checks)[&select].push_back(std::move(check));
    return true;
  });
  // A UI predicate asks the person about the rows of its own scope; a group check carried up from another
  // scope has no such rows to show.
  for (const CarriedCheck& check : carried)
    if (const CompiledPolicy* compiled = engine.store.live_policy(check.policy_id);
        compiled && compiled->policy.on_fail.kind() == Resolution::Kind::Ui)
      return refuse_statement(fmt::format(
          "a UI policy checked on the groups of a SELECT that reads its table through another query is not "
          "supported yet: {}",
          compiled->policy.constraint));
  // Under a LIMIT the wrapper resolves KILL and UDF policies on the rows the limit picks, reading the
  // tables of the SELECT as written; a group check carried up from a derived table would wrap the SELECT
  // before the wrapper reads it.
  if (context.limit_inner_pass)
    for (const CarriedCheck& check : carried)
      if (const CompiledPolicy* compiled = engine.store.live_policy(check.policy_id);
          compiled && compiled->policy.on_fail.kind() != Resolution::Kind::Remove)
        return refuse_statement(fmt::format(
            "a {} policy checked on the groups of a limited SELECT that also reads its table through another "
            "query is not supported yet: {}",
            compiled->policy.on_fail.kind() == Resolution::Kind::Kill ? "KILL" : "UDF", compiled->policy.constraint));
  std::vector<PolicyResolutionAction> carried_actions = carried_check_actions(engine.store, std::move(carried));
  for (KeyedExists& exists : *keyed)
    if (auto action = keyed_exists_action(engine.store, select, std::move(exists))) carried_actions.push_back(std::move(*action));
  // The policies that the SELECT around checks by the keys of this one's EXISTS.
  PolicyIdSet handled = joins->handled;
  if (auto by_keys = context.checked_by_outer_keys.find(&select); by_keys != context.checked_by_outer_keys.end())
    handled.insert(by_keys->second.begin(), by_keys->second.end());
  Done done;
  if (!*split) {
    done = rewrite_scope(engine, select, analysis, context, std::move(left_to_outer), std::move(carried_actions),
                         handled);
  } else {
    PolicyIdSet delegated;
    for (const auto& [id, policy] : engine.store.candidate_entries_for_scope(tables, sink_key_of(context)))
      delegated.insert(id);
    done = on_branch(engine, std::move(**split), context, tables,
                     [&](const LumaretRewriter& branch, RewriteContext& branch_context) {
                       return rewrite_scope(branch, select, analysis, branch_context, {}, std::move(carried_actions),
                                            {});
                     });
    if (done) record_enforced(context, delegated);
  }
  return done;
}

Done check_subqueries_in_place(const LumaretRewriter& engine, sqlkit::Select& select, RewriteContext& context) {
  auto checked = check_subqueries_per_key(engine, select, context);
  if (!checked) return std::unexpected(std::move(checked.error()));
  for (const CheckedSubquery& subquery : *checked) {
    context.derived_scope_policy_ids[subquery.select].insert(subquery.policy_ids.begin(), subquery.policy_ids.end());
    record_enforced(context, subquery.policy_ids);
  }
  return {};
}

Done check_policies_taken_up(const PolicyStore& store, const TableKeySet& read, const std::optional<std::string>& sink,
                             const PolicyIdSet& enforced) {
  std::optional<TableKey> sink_key;
  if (sink) sink_key = TableKey(*sink);
  for (std::size_t id : store.candidate_scope_lookup(read, sink_key, false).iter()) {
    // A bound that the scopes of a target comparing numbers leave out is taken up by the bound implying it.
    if (enforced.contains(id) || store.number_implier_among(id, enforced)) continue;
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled || (compiled->sink_key && compiled->sink_key != sink_key)) continue;
    const auto& required = compiled->required_source_keys;
    bool sources_read = std::ranges::all_of(compiled->source_keys, [&](const TableKey& key) {
      return read.contains(key) || std::ranges::find(required, key) != required.end();
    });
    if (!sources_read) continue;
    if (compiled->policy.sources.empty())
      return refuse_statement(fmt::format("no SELECT scope of the statement checks the rows written under the policy {}",
                                          compiled->policy.constraint));
    return refuse_statement(fmt::format("no single SELECT scope reads all sources of the policy on {}",
                                        fmt::join(compiled->policy.sources, ", ")));
  }
  return {};
}

Done rewrite_expr_subqueries(const LumaretRewriter& engine, sqlkit::Expr& expr, RewriteContext& context) {
  Done result;
  const bool outer = context.in_subquery_expression;
  const sqlkit::Query* outer_exists = context.exists_query;
  const sqlkit::Query* outer_query = context.expression_query;
  sql::walk_exprs(expr, [&](sqlkit::Expr& e) {
    if (!result) return;
    if (sqlkit::Query* subquery = subquery_of(e)) {
      context.in_subquery_expression = true;
      context.exists_query = e.is<sqlkit::Exists>() ? subquery : nullptr;
      context.expression_query = subquery;
      result = rewrite_query_with_context(engine, *subquery, context);
      context.in_subquery_expression = outer;
      context.exists_query = outer_exists;
      context.expression_query = outer_query;
    }
  });
  return result;
}

Done rewrite_derived_table_factor(const LumaretRewriter& engine, sqlkit::TableFactor& factor, RewriteContext& context) {
  if (auto* show = factor.get_if<sqlkit::ShowRef>(); show && show->query && *show->query)
    return rewrite_query_with_context(engine, **show->query, context);
  auto* derived = factor.get_if<sqlkit::Derived>();
  if (!derived || context.engine_derived_tables.contains(derived->subquery.get())) return {};
  return rewrite_query_with_context(engine, *derived->subquery, context);
}

}  // namespace lumaret::rewriter
