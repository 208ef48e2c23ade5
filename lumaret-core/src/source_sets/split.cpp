#include "source_sets/split.hpp"

#include <algorithm>
#include <variant>

#include <absl/container/flat_hash_map.h>

#include "rewriter/expr.hpp"
#include "sql/expr.hpp"

namespace lumaret::source_sets {

namespace {

using sqlkit::Expr;

// Puts on the work list the children that the source walk enters. Operator chains can be very long, so
// the walk keeps its own stack instead of recursing.
struct SourceWalkChildren {
  std::vector<const Expr*>& pending;

  void push(const Expr& e) { pending.push_back(&e); }

  void operator()(const sqlkit::IsCheck& e) {
    if (e.kind != sqlkit::IsKind::Unknown) push(*e.expr);
  }
  void operator()(const sqlkit::UnaryOp& e) { push(*e.expr); }
  void operator()(const sqlkit::Nested& e) { push(*e.expr); }
  void operator()(const sqlkit::InList& e) {
    push(*e.expr);
    for (const Expr& item : e.list) push(item);
  }
  void operator()(const sqlkit::Between& e) {
    push(*e.expr);
    push(*e.low);
    push(*e.high);
  }
  void operator()(const sqlkit::BinaryOp& e) {
    push(*e.left);
    push(*e.right);
  }
  void operator()(const sqlkit::Function& e) {
    if (!e.args) return;
    for (const sqlkit::FunctionArg& arg : e.args->args)
      if (const auto* value = std::get_if<Expr>(&arg.value)) push(*value);
  }
  void operator()(const sqlkit::Case& e) {
    if (e.operand) push(**e.operand);
    for (const sqlkit::CaseWhen& when : e.whens) {
      push(when.condition);
      push(when.result);
    }
    if (e.else_result) push(**e.else_result);
  }
  template <class Other>
  void operator()(const Other&) {}
};

}  // namespace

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
      pending.push_back(std::move(right));
      pending.push_back(std::move(left));
    } else if (auto* nested = e.get_if<sqlkit::Nested>()) {
      Expr inner = std::move(*nested->expr);
      pending.push_back(std::move(inner));
    } else {
      conjuncts.push_back(std::move(e));
    }
  }
  return conjuncts;
}

std::expected<Expr, std::string> parse_constraint_expr(std::string_view text) {
  auto parsed = sql::parse_projection_expr(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

void collect_referenced_policy_sources(const Expr& expr, const PolicyTableNames& names,
                                       absl::flat_hash_set<TableKey>& out) {
  std::vector<const Expr*> pending{&expr};
  SourceWalkChildren children{pending};
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    if (e->is<sqlkit::CompoundIdentifier>()) {
      if (auto source = names.source_of(*e)) out.insert(std::move(*source));
      continue;
    }
    std::visit(children, static_cast<const sqlkit::ExprVariant&>(*e));
  }
}

TableKeyList compile_constraint_referenced_source_keys(const Expr& constraint, const PolicyTableNames& names) {
  absl::flat_hash_set<TableKey> referenced;
  collect_referenced_policy_sources(constraint, names, referenced);
  TableKeyList keys(referenced.begin(), referenced.end());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<SourceLocalConjuncts> compile_source_local_conjuncts(const Expr& constraint,
                                                                   const PolicyTableNames& names) {
  if (names.source_keys().size() < 2) return std::nullopt;
  absl::flat_hash_map<TableKey, std::vector<Expr>> by_source;
  for (Expr& conjunct : split_conjuncts(constraint)) {
    absl::flat_hash_set<TableKey> referenced;
    collect_referenced_policy_sources(conjunct, names, referenced);
    if (referenced.size() != 1) return std::nullopt;
    by_source[*referenced.begin()].push_back(std::move(conjunct));
  }
  SourceLocalConjuncts local;
  for (const TableKey& source : names.source_keys()) {
    // A source listed twice is served at its first position.
    auto conjuncts = by_source.extract(source);
    if (conjuncts.empty()) continue;
    local.emplace_back(source, rewriter::join_conjuncts(std::move(conjuncts.mapped())));
  }
  if (local.empty()) return std::nullopt;
  return local;
}

}  // namespace lumaret::source_sets
