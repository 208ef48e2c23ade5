#include "rewriter/derived_propagation.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/policy_comparison.hpp"
#include "rewriter/policy_filters.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/scopes.hpp"
#include "sql/builders.hpp"
#include "sql/dialect_lowering.hpp"
#include "sql/expr.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

std::unexpected<RewriteError> misfit() {
  return std::unexpected(RewriteError::invariant_violation("a derived-table propagation does not fit its SELECT"));
}

// The derived tables that the IN and EXISTS join rewrites make.
bool reserved_alias(std::string_view alias) {
  return ascii_iequals(alias, "in_subquery") || ascii_iequals(alias, "exists_subquery");
}

sqlkit::TableFactor* factor_at_slot(sqlkit::Select& select, DerivedTableSlot slot) {
  if (slot.from_index >= select.from.size()) return nullptr;
  sqlkit::TableWithJoins& item = select.from[slot.from_index];
  if (slot.position == 0) return &item.relation;
  if (slot.position > item.joins.size()) return nullptr;
  return &item.joins[slot.position - 1].relation;
}

template <class Visit>
void for_each_slot(const sqlkit::Select& select, Visit visit) {
  for (std::size_t i = 0; i < select.from.size(); ++i) {
    visit(select.from[i].relation, DerivedTableSlot{i, 0});
    for (std::size_t k = 0; k < select.from[i].joins.size(); ++k)
      visit(select.from[i].joins[k].relation, DerivedTableSlot{i, k + 1});
  }
}

// The policy's constraint in the names of the derived SELECT; none when a source is not read exactly once
// there (the argument would not name one table).
std::expected<std::optional<sqlkit::Expr>, RewriteError> constraint_in_derived_names(
    const PolicyStore& store, std::size_t id, const CompiledPolicy& compiled,
    const std::vector<TableOccurrence>& occurrences) {
  AliasByBase aliases;
  for (const TableKey& key : compiled.source_keys) {
    std::vector<const TableOccurrence*> found = occurrences_of(occurrences, key);
    if (found.size() != 1) return std::nullopt;
    if (found.front()->alias) aliases.insert(std::string_view(key.as_str()), *found.front()->alias);
  }
  auto expr = build_single_alias_tvr_filter_expr(compiled.policy, RewriteContext{}, aliases, true,
                                                 ConstraintExprCtx{store, id, nullptr});
  if (!expr) return std::unexpected(std::move(expr.error()));
  return std::optional<sqlkit::Expr>(std::move(*expr));
}

}  // namespace

std::string hidden_policy_column_name(std::size_t policy_id, std::string_view printed_argument) {
  std::string cleaned;
  for (char c : printed_argument) {
    if (std::string_view(". ()*+-/").find(c) != std::string_view::npos) cleaned += '_';
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') cleaned += c;
  }
  return sql::lumaret_filter_temp_column(fmt::format("policy_{}_{}", policy_id, cleaned));
}

bool inner_derived_reaggregation_allowed(const sqlkit::Expr& constraint, const AggregateRegistry& /*registry*/) {
  const AggregateRegistry& builtins = AggregateRegistry::builtins(SqlDialect::DuckDb);
  if (!non_distributive_aggregates(constraint, builtins).empty()) return false;
  const auto* comparison = constraint.get_if<sqlkit::BinaryOp>();
  if (!comparison) return false;
  const auto* call = comparison->left->get_if<sqlkit::Function>();
  if (!call) return false;
  const AggregateFunction* found = builtins.lookup(sql::function_name(*call));
  return found && is_distributive(found->classification);
}

std::expected<std::optional<HiddenProjection>, RewriteError> build_hidden_projection(
    const AggregateRegistry& registry, std::size_t policy_id, const sqlkit::Expr& constraint,
    const sqlkit::Select& derived, const sqlkit::TableAlias& alias, SqlDialect dialect) {
  const auto* binary = constraint.get_if<sqlkit::BinaryOp>();
  if (!binary) return refuse_statement("derived policy propagation requires a comparison constraint");
  const auto* call = binary->left->get_if<sqlkit::Function>();
  if (!call || !registry.is_aggregate_name(sql::function_name(*call)))
    return refuse_statement("derived policy propagation requires an aggregate constraint");
  std::optional<sqlkit::Expr> policy_argument = first_function_expr(*call);
  if (!policy_argument) return refuse_statement("policy aggregate is missing an argument");
  auto argument = sql::lower_policy_expr(std::move(*policy_argument), dialect, registry);
  if (!argument) return std::unexpected(std::move(argument.error()));
  const std::string key = sql::render_expr(*argument);

  const auto& items = derived.projection;
  const auto& renamed = alias.columns;
  // A column alias list renames the derived table's columns by position: with a wildcard, or with more
  // names than items, the position of an item is not known.
  const bool wildcard =
      std::ranges::any_of(items, [dialect](const sqlkit::SelectItem& item) { return is_multi_column_item(item, dialect); });
  if ((wildcard && !renamed.empty()) || renamed.size() > items.size()) return std::nullopt;

  if (!wildcard) {
    auto visible = [&](std::size_t i) { return i < renamed.size() ? &renamed[i] : select_item_name_ident(items[i]); };
    for (std::size_t i = 0; i < items.size(); ++i) {
      const sqlkit::Expr* expr = select_item_expr_if(items[i]);
      const sqlkit::Ident* name = visible(i);
      if (!expr || !name || sql::render_expr(*expr) != key) continue;
      // Reused only when the name reads that one column: no other item goes by it.
      std::size_t same_name = 0;
      for (std::size_t j = 0; j < items.size(); ++j)
        if (const sqlkit::Ident* other = visible(j); other && ascii_iequals(other->value, name->value)) ++same_name;
      if (same_name == 1) return HiddenProjection{std::move(*argument), *name, true};
      break;
    }
  }
  return HiddenProjection{std::move(*argument), alias_ident(hidden_policy_column_name(policy_id, key)), false,
                          wildcard};
}

std::expected<sqlkit::Expr, RewriteError> build_parent_having_predicate(const PolicyStore& store, std::size_t policy_id,
                                                                        std::string_view constraint_text,
                                                                        const sqlkit::Ident& alias,
                                                                        const sqlkit::Ident& column,
                                                                        const sqlkit::Expr& constraint) {
  auto comparison = extract_policy_comparison_for_policy(store, policy_id, constraint_text, nullptr);
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  const auto* binary = constraint.get_if<sqlkit::BinaryOp>();
  if (!binary) return refuse_statement("derived policy propagation requires a comparison constraint");
  const auto* call = binary->left->get_if<sqlkit::Function>();
  if (!call) return refuse_statement("derived policy propagation requires an aggregate constraint");

  // The policy's own call (its name as written, DISTINCT kept) over the one column.
  sqlkit::Function outer = *call;
  sqlkit::FunctionArgList args;
  if (call->args) args.duplicate = call->args->duplicate;
  args.args.push_back(sqlkit::FunctionArg{std::nullopt, sqlkit::ArgOperator::None,
                                          sqlkit::Expr(sqlkit::CompoundIdentifier{{alias, column}})});
  outer.args = std::move(args);

  auto right = sql::parse_projection_expr(comparison->right);
  if (!right) return std::unexpected(std::move(right.error()));
  std::optional<sqlkit::BinaryOperator> op = comparison_operator(comparison->op);
  if (!op) return refuse_statement("partial-push policy constraint uses unsupported comparison operator");
  return sql::binary_comparison(sqlkit::Expr(std::move(outer)), *op, std::move(*right));
}

std::expected<void, RewriteError> collect_derived_propagations_from_factor(
    const PolicyStore& store, const AggregateRegistry& registry, const sqlkit::TableFactor& factor,
    DerivedTableSlot slot, const TableKeySet& outer_tables, bool outer_wildcard, const RewriteContext& context,
    DerivedPolicyPrep& prep) {
  const auto* derived = factor.get_if<sqlkit::Derived>();
  if (!derived || !derived->alias || reserved_alias(derived->alias->name.value) ||
      context.engine_derived_tables.contains(derived->subquery.get()))
    return {};
  const sqlkit::Query& query = *derived->subquery;
  // A limited derived table gets its policies on the rows its limit picks, from the LIMIT wrapper.
  if (query.limit || query.offset || query.fetch) return {};
  const auto* inner = query.body->get_if<sqlkit::Select>();
  if (!inner) return {};

  const TableKeySet inner_tables = TableScope::from_select(*inner).direct_tables;
  const bool inner_aggregates = select_is_aggregation(*inner, registry);
  const std::vector<TableOccurrence> occurrences = select_table_occurrences(*inner);
  for (std::size_t id : store.candidate_scope_lookup(inner_tables, std::nullopt, false).iter()) {
    if (prep.policy_ids.contains(id)) continue;
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled) continue;
    const PolicyIr& policy = compiled->policy;
    if (policy.on_fail.kind() != Resolution::Kind::Remove || !policy.required_sources.empty() || policy.sink ||
        ascii_icontains(policy.constraint, OUTPUT_MARKER))
      continue;
    const auto& keys = compiled->source_keys;
    if (!std::ranges::all_of(keys, [&](const TableKey& k) { return inner_tables.contains(k); })) continue;
    if (std::ranges::any_of(keys, [&](const TableKey& k) { return outer_tables.contains(k); })) continue;

    auto constraint = ConstraintExprCtx{store, id, nullptr}.expr(policy.constraint);
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    if (!non_distributive_aggregates(*constraint, registry).empty()) continue;
    // A row-level constraint needs nothing from the outer SELECT: the derived table's own scope enforces it.
    if (!registry.expr_contains_aggregate(*constraint)) continue;
    if (inner_aggregates) {
      // Its own HAVING enforces a policy that cannot be applied again over its groups.
      if (!inner_derived_reaggregation_allowed(*constraint, registry)) continue;
      return refuse_statement("aggregate policies on tables read through a derived table are not supported yet");
    }
    // DISTINCT would keep one row of several that the policy counts, or more rows once an item is added.
    if (inner->distinct) continue;

    auto in_derived = constraint_in_derived_names(store, id, *compiled, occurrences);
    if (!in_derived) return std::unexpected(std::move(in_derived.error()));
    if (!*in_derived) continue;
    auto hidden = build_hidden_projection(registry, id, **in_derived, *inner, *derived->alias, context.dialect);
    if (!hidden) return std::unexpected(std::move(hidden.error()));
    // An outer wildcard would return an appended item.
    if (!*hidden || (!(*hidden)->reused && outer_wildcard)) continue;
    auto built = build_parent_having_predicate(store, id, policy.constraint, derived->alias->name,
                                               (*hidden)->column, **in_derived);
    if (!built) return std::unexpected(std::move(built.error()));
    auto predicate = sql::lower_policy_expr(std::move(*built), context.dialect, registry);
    if (!predicate) return std::unexpected(std::move(predicate.error()));

    DerivedPolicyPropagation propagation{std::move(*predicate), id, slot, std::nullopt};
    if (!(*hidden)->reused)
      propagation.hidden_item = sqlkit::ExprWithAlias{std::move((*hidden)->argument), std::move((*hidden)->column)};
    propagation.hidden_first = (*hidden)->first;
    prep.policy_ids.insert(id);
    prep.propagations.push_back(std::move(propagation));
  }
  return {};
}

std::expected<std::optional<DerivedPolicyPrep>, RewriteError> plan_derived_policy_propagations(
    const PolicyStore& store, const sqlkit::Select& select, const AggregateRegistry& registry,
    const RewriteContext& context) {
  bool reads_derived = false;
  for_each_slot(select, [&](const sqlkit::TableFactor& factor, DerivedTableSlot) {
    reads_derived = reads_derived || factor.is<sqlkit::Derived>();
  });
  if (!reads_derived || !select_is_aggregation(select, registry)) return std::nullopt;

  const TableKeySet outer_tables = TableScope::from_select(select).direct_tables;
  const bool outer_wildcard = std::ranges::any_of(select.projection, is_wildcard_item);
  DerivedPolicyPrep prep;
  std::expected<void, RewriteError> done;
  for_each_slot(select, [&](const sqlkit::TableFactor& factor, DerivedTableSlot slot) {
    if (done)
      done = collect_derived_propagations_from_factor(store, registry, factor, slot, outer_tables, outer_wildcard,
                                                      context, prep);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (prep.propagations.empty()) return std::nullopt;
  return prep;
}

std::expected<const sqlkit::Select*, RewriteError> inject_hidden_projections_in_factor(
    sqlkit::TableFactor& factor, const DerivedPolicyPropagation& propagation) {
  auto* derived = factor.get_if<sqlkit::Derived>();
  auto* inner = derived ? derived->subquery->body->get_if<sqlkit::Select>() : nullptr;
  if (!inner) return misfit();
  if (propagation.hidden_item && propagation.hidden_first)
    put_in_front(*inner, {*propagation.hidden_item}, inner->projection.size(), &derived->subquery->order_by);
  else if (propagation.hidden_item)
    inner->projection.push_back(*propagation.hidden_item);
  return inner;
}

std::expected<absl::flat_hash_map<const sqlkit::Select*, PolicyIdSet>, RewriteError> apply_derived_hidden_projections(
    sqlkit::Select& select, const DerivedPolicyPrep& prep) {
  absl::flat_hash_map<const sqlkit::Select*, PolicyIdSet> covered;
  for (const DerivedPolicyPropagation& propagation : prep.propagations) {
    sqlkit::TableFactor* factor = factor_at_slot(select, propagation.derived);
    if (!factor) return misfit();
    auto inner = inject_hidden_projections_in_factor(*factor, propagation);
    if (!inner) return std::unexpected(std::move(inner.error()));
    covered[*inner].insert(propagation.policy_id);
  }
  return covered;
}

std::vector<sqlkit::Expr> derived_parent_having(const DerivedPolicyPrep& prep) {
  std::vector<sqlkit::Expr> predicates;
  for (const DerivedPolicyPropagation& propagation : prep.propagations)
    predicates.push_back(propagation.having_predicate);
  return predicates;
}

}  // namespace lumaret::rewriter
