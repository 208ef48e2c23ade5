#include "rewriter/reference_scopes.hpp"

#include <string>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "identifiers.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr_positions.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// The key under which a relation's name or a reference's qualifier is matched: the last name of a dotted
// chain written as one identifier, ASCII case ignored (a database that tells case apart can only bind fewer
// names alike, so more are taken as bound).
std::string name_key(const sqlkit::Ident& ident) {
  if (ident.quote == sqlkit::QuoteStyle::None) return normalized_key_segments(ident.value).back();
  return ascii_lower(ident.value);
}

// What one subquery's FROM clause binds: the names its relations are read by, and its named tables.
struct Scope {
  absl::flat_hash_set<std::string> names;
  std::vector<const sqlkit::ObjectName*> tables;
};

// The names one FROM relation binds for its columns: its alias, else a table's (or table function's) own
// name and an UNNEST's `unnest`. Nested joins are entered by the caller.
void bind_factor(const sqlkit::TableFactor& factor, Scope& scope) {
  auto& names = scope.names;
  std::visit(
      [&](const auto& node) {
        using N = std::decay_t<decltype(node)>;
        if (node.alias) names.insert(name_key(node.alias->name));
        if constexpr (std::is_same_v<N, sqlkit::Table>) {
          if (!node.args) scope.tables.push_back(&node.name);
          if (!node.alias && !node.name.parts.empty()) names.insert(name_key(node.name.parts.back()));
          if (!node.alias && !node.name.printed_as.empty()) names.insert(name_key(node.name.printed_as.back()));
        } else if constexpr (std::is_same_v<N, sqlkit::TableFunction>) {
          if (const auto* call = node.function.template get_if<sqlkit::Function>();
              !node.alias && call && !call->name.parts.empty())
            names.insert(name_key(call->name.parts.back()));
        } else if constexpr (std::is_same_v<N, sqlkit::Unnest>) {
          if (!node.alias) names.insert("unnest");
        }
      },
      static_cast<const sqlkit::TableFactor::variant&>(factor));
}

class OuterReferences {
 public:
  OuterReferences(ReferenceRename rename, const TableHasColumn* fields, bool subqueries_only = false)
      : rename_(rename), fields_(fields), subqueries_only_(subqueries_only) {}

  std::optional<RewriteError> error;

  void expr(sqlkit::Expr& root) {
    walk_exprs_pruned(root, [&](sqlkit::Expr& e) {
      if (error) return false;
      if (auto* compound = e.get_if<sqlkit::CompoundIdentifier>(); compound && compound->parts.size() >= 2) {
        reference(compound->parts);
        return false;
      }
      // The tested value of IN (subquery) and the left side of ANY / ALL stay in this scope: they are children.
      if (sqlkit::Query* subquery = subquery_of(e)) query(*subquery);
      return true;
    });
  }

 private:
  void reference(std::vector<sqlkit::Ident>& parts) {
    if (subqueries_only_ && depth_ == 0) return;
    if (bound(name_key(parts[parts.size() - 2]))) return;  // the subquery's own relation
    auto renamed = rename_(parts);
    if (!renamed) return;
    if (renamed->size() >= 2 && captured(name_key((*renamed)[renamed->size() - 2]))) {
      error = RewriteError::unsupported_statement(fmt::format(
          "a policy constraint's subquery binds {} itself (a relation, or a column the database reads first), so it "
          "cannot read the row of the statement's relation of that name",
          printed_ident((*renamed)[renamed->size() - 2])));
      return;
    }
    parts = std::move(*renamed);
  }

  bool bound(const std::string& key) const {
    for (const Scope& scope : scopes_)
      if (scope.names.contains(key)) return true;
    return false;
  }

  // Whether a reference qualified by `key` would be read inside the subqueries around it.
  bool captured(const std::string& key) const {
    if (bound(key)) return true;
    if (!fields_) return false;
    for (const Scope& scope : scopes_)
      for (const sqlkit::ObjectName* table : scope.tables)
        if ((*fields_)(*table, key)) return true;
    return false;
  }

  void query(sqlkit::Query& query) {
    ++depth_;
    if (query.with)
      for (sqlkit::Cte& cte : query.with->ctes) this->query(*cte.query);
    // ORDER BY and the other clauses of the query read the relations of its body.
    scopes_.emplace_back();
    body_names(*query.body, scopes_.back());
    for_each_query_clause_expr(query, [&](sqlkit::Expr& e) { expr(e); });
    scopes_.pop_back();
    body(*query.body);
    --depth_;
  }

  // Every name the body's SELECT blocks bind (those of all the operands of a set operation).
  void body_names(const sqlkit::SetExpr& body, Scope& names) const {
    if (const auto* select = body.get_if<sqlkit::Select>()) {
      for_each_from_factor(*select, [&](const sqlkit::TableFactor& f) { bind_factor(f, names); });
    } else if (const auto* operation = body.get_if<sqlkit::SetOperation>()) {
      body_names(*operation->left, names);
      body_names(*operation->right, names);
    } else if (const sqlkit::TableWithJoins* source = pivot_statement_source(body)) {
      bind_item(*source, names);
    }
  }

  static void bind_item(const sqlkit::TableWithJoins& item, Scope& names) {
    for_each_nested_factor(item.relation, [&](const sqlkit::TableFactor& f) { bind_factor(f, names); });
    for (const sqlkit::Join& join : item.joins)
      for_each_nested_factor(join.relation, [&](const sqlkit::TableFactor& f) { bind_factor(f, names); });
  }

  void body(sqlkit::SetExpr& body) {
    if (auto* select = body.get_if<sqlkit::Select>()) {
      scopes_.emplace_back();
      body_names(body, scopes_.back());
      for_each_select_expr(*select, [&](sqlkit::Expr& e) { expr(e); });
      // A derived table is taken as seeing its neighbours (as a lateral one does): a name they bind is not
      // renamed inside it either.
      for_each_from_factor(*select, [&](sqlkit::TableFactor& f) { relation(f); });
      scopes_.pop_back();
    } else if (auto* operation = body.get_if<sqlkit::SetOperation>()) {
      this->body(*operation->left);
      this->body(*operation->right);
    } else if (auto* nested = body.get_if<sqlkit::NestedQuery>()) {
      query(*nested->query);
    } else if (auto* values = body.get_if<sqlkit::Values>()) {
      for (auto& row : values->rows)
        for (sqlkit::Expr& e : row) expr(e);
    } else if (sqlkit::TableWithJoins* source = pivot_statement_source(body)) {
      scopes_.emplace_back();
      body_names(body, scopes_.back());
      for_each_pivot_statement_expr(body, [&](sqlkit::Expr& e) { expr(e); });
      for_each_nested_factor(source->relation, [&](sqlkit::TableFactor& f) { relation(f); });
      for (sqlkit::Join& join : source->joins)
        for_each_nested_factor(join.relation, [&](sqlkit::TableFactor& f) { relation(f); });
      scopes_.pop_back();
    }
  }

  void relation(sqlkit::TableFactor& factor) {
    if (auto* derived = factor.get_if<sqlkit::Derived>()) query(*derived->subquery);
    else if (auto* show = factor.get_if<sqlkit::ShowRef>(); show && show->query) query(**show->query);
  }

  ReferenceRename rename_;
  const TableHasColumn* fields_;
  bool subqueries_only_;
  // How many subqueries enclose the walk.
  int depth_ = 0;
  std::vector<Scope> scopes_;
};

}  // namespace

std::optional<RewriteError> rename_outer_references(sqlkit::Expr& expr, ReferenceRename rename,
                                                    const TableHasColumn* fields) {
  OuterReferences walk(rename, fields);
  walk.expr(expr);
  return std::move(walk.error);
}

std::optional<std::vector<sqlkit::Ident>> find_outer_reference_in_subqueries(
    const sqlkit::Expr& expr, absl::FunctionRef<bool(const std::vector<sqlkit::Ident>&)> test) {
  std::optional<std::vector<sqlkit::Ident>> found;
  auto look = [&](const std::vector<sqlkit::Ident>& parts) {
    if (!found && test(parts)) found = parts;
    return std::optional<std::vector<sqlkit::Ident>>();
  };
  sqlkit::Expr copy = expr;
  // Nothing is renamed, so nothing can fail.
  OuterReferences walk(look, nullptr, true);
  walk.expr(copy);
  return found;
}

bool reads_outer_relation(const sqlkit::Expr& expr) {
  bool found = false;
  sqlkit::Expr copy = expr;
  // Nothing is renamed, so nothing can fail.
  static_cast<void>(rename_outer_references(copy, [&](const std::vector<sqlkit::Ident>&) {
    found = true;
    return std::optional<std::vector<sqlkit::Ident>>();
  }));
  return found;
}

}  // namespace lumaret::rewriter
