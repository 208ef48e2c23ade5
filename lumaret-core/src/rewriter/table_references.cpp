#include "rewriter/table_references.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <sqlkit/parser.hpp>
#include <sqlkit/printer.hpp>

#include "parser.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/table_functions.hpp"
#include "rewriter/traversal.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "statement_tables.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

using Done = std::expected<void, RewriteError>;

// The new names of renamed CTEs begin with this; a statement that uses such a name itself is refused.
constexpr std::string_view CTE_PREFIX = "__lumaret_cte_";
// SQL text inside SQL text inside ...: deeper than this is refused.
constexpr int MAX_SQL_TEXT_DEPTH = 4;

std::string_view table_name_part(std::string_view key) {
  std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

bool has_cte_prefix(std::string_view name) {
  return name.size() >= CTE_PREFIX.size() && ascii_iequals(name.substr(0, CTE_PREFIX.size()), CTE_PREFIX);
}

// The policy table that a table name denotes: the policies' spelling of it, and whether some policy reads it
// (a source) rather than only writing it (a sink).
struct Denoted {
  std::optional<TableKey> key;
  const std::string* written = nullptr;
  bool source = false;
};

// The tables that the active policies name, asked by the names of a statement.
class PolicyTables {
 public:
  PolicyTables(const PolicyStore& store, const TableCatalog& catalog, SqlDialect dialect)
      : store_(store), catalog_(catalog), dialect_(dialect) {}

  const PolicyStore& store() const { return store_; }

  // Whether a policy names a table called `name` in some schema, as a source or sink or in a subquery of
  // its constraint: a CTE of that name is renamed, so that the policy's checks read the table.
  bool names_table(std::string_view name) const {
    std::string key = normalize_key(name);
    return !store_.policies_naming_table(key).empty() || store_.constraint_reads_table(key);
  }

  // The policy table that `key` denotes: the same key, or one that the catalog resolves to the same table.
  // A policy table that `key` may denote while the catalog does not settle it, or two spellings of the
  // policies that `key` denotes, refuse the statement.
  std::expected<Denoted, RewriteError> denoted(const TableKey& key) const {
    std::string_view name = table_name_part(key.as_str());
    Denoted found;
    std::optional<std::optional<std::string>> resolved;
    for (std::size_t id : store_.policies_naming_table(name)) {
      const CompiledPolicy* policy = store_.live_policy(id);
      if (!policy) continue;
      auto consider = [&](const TableKey& other, const std::string& written, bool source) -> Done {
        if (table_name_part(other.as_str()) != name) return {};
        if (other != key) {
          if (!resolved) resolved = resolve(key.as_str());
          std::optional<std::string> resolved_other = resolve(other.as_str());
          if (!*resolved || !resolved_other)
            return refuse_statement(fmt::format(
                "table '{}' may be the policy table '{}': a synced catalog whose search path or default schema "
                "resolves both names tells them apart",
                key.as_str(), written));
          if (**resolved != *resolved_other) return {};
        }
        if (found.key && *found.key != other)
          return refuse_statement(fmt::format("table '{}' is named by policies both as '{}' and as '{}'",
                                              key.as_str(), *found.written, written));
        found.key = other;
        found.written = &written;
        found.source = found.source || source;
        return {};
      };
      for (std::size_t i = 0; i < policy->source_keys.size() && i < policy->policy.sources.size(); ++i)
        if (auto done = consider(policy->source_keys[i], policy->policy.sources[i], true); !done)
          return std::unexpected(std::move(done.error()));
      if (policy->sink_key && policy->policy.sink)
        if (auto done = consider(*policy->sink_key, *policy->policy.sink, false); !done)
          return std::unexpected(std::move(done.error()));
    }
    return found;
  }

  // The table's columns as the catalog lists them, when it does.
  const std::vector<std::string>* columns(const TableKey& key) const { return catalog_.columns(key.as_str()); }

  // The rewrite cannot check an aggregate over the groups that PIVOT, UNPIVOT or SUMMARIZE make of a
  // table's rows: every policy reading the table must be a REMOVE policy whose constraint has no aggregate.
  Done check_row_level_remove(const TableKey& key, std::string_view what) const {
    for (std::size_t id : store_.candidate_scope_lookup(TableKeySet{key}, std::nullopt, true).iter()) {
      const CompiledPolicy* policy = store_.live_policy(id);
      if (!policy || std::ranges::find(policy->source_keys, key) == policy->source_keys.end()) continue;
      bool row_level = policy->policy.on_fail.kind() == Resolution::Kind::Remove && policy->compiled &&
                       policy->semiring.aggregate_count == 0;
      if (!row_level)
        return refuse_statement(fmt::format(
            "{} over the policy table {} is supported only for REMOVE policies without aggregates", what,
            key.as_str()));
    }
    return {};
  }

 private:
  std::optional<std::string> resolve(std::string_view key) const {
    if (!catalog_.loaded()) return std::nullopt;
    return catalog_.resolve_table(key, dialect_ == SqlDialect::DuckDb);
  }

  const PolicyStore& store_;
  const TableCatalog& catalog_;
  SqlDialect dialect_;
};

sqlkit::Ident renamed_cte(const std::string& folded) {
  std::string name = std::string(CTE_PREFIX) + folded;
  bool plain = std::ranges::all_of(folded, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
  return sqlkit::Ident{std::move(name), plain ? sqlkit::QuoteStyle::None : sqlkit::QuoteStyle::Double};
}

// (SELECT * FROM t) AS alias, the table under its own column names, or (SELECT c1, c2, ... FROM t) AS alias
// with the columns that the catalog lists; the alias is the table's own (its name's last part) when it had
// none.
sqlkit::TableFactor as_derived_table(sqlkit::Table table, sqlkit::Ident own_name,
                                     const std::vector<std::string>* columns) {
  sqlkit::TableAlias alias = table.alias ? std::move(*table.alias) : sqlkit::TableAlias{std::move(own_name), {}};
  table.alias.reset();
  if (!columns || columns->empty())
    return sql::wrap_table_with_filter(sqlkit::TableFactor{std::move(table)}, std::nullopt, std::move(alias));
  std::vector<sqlkit::SelectItem> items;
  for (const std::string& column : *columns) items.emplace_back(sqlkit::UnnamedExpr{sqlkit::Expr(sql::written_ident(column))});
  std::vector<sqlkit::TableWithJoins> from;
  from.push_back(sqlkit::TableWithJoins{sqlkit::TableFactor{std::move(table)}, {}});
  sqlkit::Derived derived;
  derived.subquery = sql::query_from_select(sql::grouped_select(std::move(items), std::move(from), std::nullopt, {}));
  derived.alias = std::move(alias);
  return derived;
}

// Where a relation is read.
struct Context {
  // Directly by PIVOT, UNPIVOT or SUMMARIZE, outside any SELECT.
  bool unscoped = false;
  // Anywhere below PIVOT, UNPIVOT or SUMMARIZE.
  bool aggregated = false;
};

// One walk over a statement. In an inner walk (SQL text that the function `runner` runs) no reference may be
// a policy table, and nothing is changed but the SQL text it holds in turn.
class ReferenceWalk {
 public:
  ReferenceWalk(const PolicyTables& policies, SqlDialect dialect, int depth = 0, std::string runner = {})
      : policies_(policies), dialect_(dialect), depth_(depth), runner_(std::move(runner)) {}

  std::expected<bool, RewriteError> run(sqlkit::Statement& statement) {
    if (auto* query = statement.get_if<sqlkit::Query>()) this->query(*query, {});
    else if (auto* insert = statement.get_if<sqlkit::Insert>()) this->insert(*insert);
    else if (auto* update = statement.get_if<sqlkit::Update>()) this->update(*update);
    else if (auto* remove = statement.get_if<sqlkit::Delete>()) this->remove(*remove);
    else if (auto* merge = statement.get_if<sqlkit::Merge>()) this->merge(*merge);
    else if (inner()) fail(fmt::format("{}() runs SQL text that is not a query, INSERT, UPDATE, DELETE or MERGE", runner_));
    if (error_) return std::unexpected(std::move(*error_));
    return sql_text_printed_;
  }

 private:
  enum class Visibility : std::uint8_t {
    Visible,
    // Not seen here: the name is looked up further out.
    Hidden,
    // Seen by some databases only: the name is taken for the table.
    Blocked,
  };
  struct Binding {
    std::string name;
    std::optional<sqlkit::Ident> renamed;
    Visibility visibility;
  };

  bool inner() const { return depth_ > 0; }

  void fail(std::string message) {
    if (!error_) error_ = RewriteError::unsupported_statement(std::move(message));
  }
  void fail(RewriteError error) {
    if (!error_) error_ = std::move(error);
  }

  // ---- queries ------------------------------------------------------------------------------------------

  // The CTEs of `with` bound while `body` runs: each CTE's query sees the CTEs before it and, under WITH
  // RECURSIVE, itself as `query` says; the later ones are hidden (or, under WITH RECURSIVE, where some
  // databases see them, taken for tables).
  template <class Body>
  void with_scope(std::optional<sqlkit::With>& with, Context context, Body body) {
    const std::size_t mark = bindings_.size();
    if (with && !inner()) {
      const Visibility later = with->recursive ? Visibility::Blocked : Visibility::Hidden;
      for (sqlkit::Cte& cte : with->ctes) {
        if (has_cte_prefix(cte.alias.name.value)) fail("names beginning with __lumaret_cte_ are reserved");
        Binding binding{dialect_.folded_name(cte.alias.name), std::nullopt, later};
        if (policies_.names_table(binding.name)) {
          binding.renamed = renamed_cte(binding.name);
          cte.alias.name = *binding.renamed;
        }
        bind(std::move(binding));
      }
      for (std::size_t i = 0; i < with->ctes.size(); ++i) {
        std::optional<std::size_t> self;
        if (with->recursive) self = mark + i;
        query(*with->ctes[i].query, {false, context.aggregated}, self);
        bindings_[mark + i].visibility = Visibility::Visible;
      }
    } else if (with) {
      for (sqlkit::Cte& cte : with->ctes) query(*cte.query, {false, context.aggregated});
    }
    body();
    unbind_from(mark);
  }

  void bind(Binding binding) {
    bindings_by_name_[binding.name].push_back(bindings_.size());
    bindings_.push_back(std::move(binding));
  }

  // Drops the bindings from `mark` on, the last ones of their names.
  void unbind_from(std::size_t mark) {
    for (std::size_t i = bindings_.size(); i-- > mark;) {
      auto named = bindings_by_name_.find(bindings_[i].name);
      named->second.pop_back();
      if (named->second.empty()) bindings_by_name_.erase(named);
    }
    bindings_.resize(mark);
  }

  // `self`: for the query of a CTE of a WITH RECURSIVE, that CTE's binding, seen only in the last operand
  // of the query's UNION (the recursive term); its other references read the table.
  void query(sqlkit::Query& q, Context context, std::optional<std::size_t> self = std::nullopt) {
    if (error_) return;
    with_scope(q.with, context, [&] {
      auto* operation = q.body->get_if<sqlkit::SetOperation>();
      if (self && operation && operation->op == sqlkit::SetOperator::Union) {
        set_expr(*operation->left, context);
        bindings_[*self].visibility = Visibility::Visible;
        set_expr(*operation->right, context);
        bindings_[*self].visibility = Visibility::Blocked;
      } else {
        set_expr(*q.body, context);
      }
      for_each_query_clause_expr(q, [&](sqlkit::Expr& e) { expr(e, context); });
    });
  }

  void set_expr(sqlkit::SetExpr& body, Context context) {
    if (error_) return;
    if (auto* select_block = body.get_if<sqlkit::Select>()) {
      select(*select_block, context);
    } else if (auto* operation = body.get_if<sqlkit::SetOperation>()) {
      set_expr(*operation->left, context);
      set_expr(*operation->right, context);
    } else if (auto* nested = body.get_if<sqlkit::NestedQuery>()) {
      query(*nested->query, context);
    } else if (auto* values = body.get_if<sqlkit::Values>()) {
      for (std::vector<sqlkit::Expr>& row : values->rows)
        for (sqlkit::Expr& e : row) expr(e, context);
    } else if (auto* table = body.get_if<sqlkit::TableQuery>()) {
      if (auto key = named_relation(table->name, true, nullptr); key && context.aggregated)
        check(policies_.check_row_level_remove(*key, "PIVOT, UNPIVOT or SUMMARIZE"));
    } else if (sqlkit::TableWithJoins* source = pivot_statement_source(body)) {
      relations(*source, {true, true});
      for_each_pivot_statement_expr(body, [&](sqlkit::Expr& e) { expr(e, context); });
    }
  }

  void select(sqlkit::Select& select_block, Context context) {
    const Context scoped{false, context.aggregated};
    for (sqlkit::TableWithJoins& item : select_block.from) relations(item, scoped);
    for_each_select_expr(select_block, [&](sqlkit::Expr& e) { expr(e, scoped); });
  }

  void relations(sqlkit::TableWithJoins& item, Context context) {
    factor(item.relation, context);
    for (sqlkit::Join& join : item.joins) factor(join.relation, context);
  }

  void factor(sqlkit::TableFactor& relation, Context context) {
    if (error_) return;
    if (auto* table = relation.get_if<sqlkit::Table>()) {
      this->table(relation, *table, context);
    } else if (auto* derived = relation.get_if<sqlkit::Derived>()) {
      query(*derived->subquery, {false, context.aggregated});
    } else if (auto* function = relation.get_if<sqlkit::TableFunction>()) {
      if (auto* call = function->function.get_if<sqlkit::Function>()) function_call(*call, true);
    } else if (auto* nested = relation.get_if<sqlkit::NestedJoin>()) {
      relations(*nested->table, context);
    } else if (auto* pivot = relation.get_if<sqlkit::Pivot>()) {
      factor(*pivot->table, {true, true});
    } else if (auto* unpivot = relation.get_if<sqlkit::Unpivot>()) {
      factor(*unpivot->table, {true, true});
    } else if (auto* show = relation.get_if<sqlkit::ShowRef>(); show && show->kind == sqlkit::ShowKind::Summarize) {
      summarize(*show);
    }
  }

  // A named table in FROM: a CTE, a policy table (put in a derived table where its rows must be filtered
  // before its columns are renamed or it is pivoted), any other table, or a table function.
  void table(sqlkit::TableFactor& relation, sqlkit::Table& table, Context context) {
    if (table.args) {
      function_call(table.name, *table.args, true);
      return;
    }
    sqlkit::Ident own_name = table.name.parts.back();
    auto key = named_relation(table.name, true, &table.alias);
    if (!key || error_) return;
    if (context.aggregated) check(policies_.check_row_level_remove(*key, "PIVOT, UNPIVOT or SUMMARIZE"));
    const bool renames_columns = table.alias && !table.alias->columns.empty();
    if (error_ || inner() || (!context.unscoped && !renames_columns)) return;
    // With the catalog's columns named, the SELECT that aggregates the derived table's rows finds the column
    // an aggregate policy reads under its new name; under SELECT * it would not know it.
    sqlkit::Table moved = std::move(table);
    relation = as_derived_table(std::move(moved), std::move(own_name), policies_.columns(*key));
  }

  // SUMMARIZE t reads the table's rows: a policy table is summarised as SUMMARIZE SELECT * FROM t, whose
  // query the rewrite filters.
  void summarize(sqlkit::ShowRef& show) {
    const Context below{false, true};
    if (show.query && *show.query) {
      query(**show.query, below);
    } else if (show.table) {
      auto key = named_relation(*show.table, true, nullptr);
      if (!key || error_) return;
      check(policies_.check_row_level_remove(*key, "SUMMARIZE"));
      if (error_ || inner()) return;
      show.query = sqlkit::Box<sqlkit::Query>(
          sql::query_from_select(select_star_from(sqlkit::TableQuery{std::move(*show.table)})));
      show.table.reset();
    }
  }

  // A name that the statement reads as a table (`may_be_cte`) or writes: a visible CTE is renamed with it,
  // keeping its name as the alias where `alias` can take one. Otherwise the policy table it denotes, if any
  // policy reads that table, spelled as the policies spell it.
  std::optional<TableKey> named_relation(sqlkit::ObjectName& name, bool may_be_cte,
                                         std::optional<sqlkit::TableAlias>* alias) {
    if (error_ || name.parts.empty()) return std::nullopt;
    if (may_be_cte && name.parts.size() == 1 && !inner()) {
      if (const Binding* binding = bound_cte(name.parts.front())) {
        if (binding->renamed) {
          sqlkit::Ident written = std::move(name.parts.front());
          name.parts.front() = *binding->renamed;
          if (alias && !*alias) *alias = sqlkit::TableAlias{std::move(written), {}};
        }
        return std::nullopt;
      }
    }
    if (has_cte_prefix(name.parts.back().value)) {
      fail("names beginning with __lumaret_cte_ are reserved");
      return std::nullopt;
    }
    TableKey key = statement_table_key(name);
    if (relation_exposes_table_data(dialect_, table_name_part(key.as_str()))) {
      fail(fmt::format("{} holds values of other tables, which policies may govern", key.as_str()));
      return std::nullopt;
    }
    auto denoted = policies_.denoted(key);
    if (!denoted) {
      fail(std::move(denoted.error()));
      return std::nullopt;
    }
    if (!denoted->key) return std::nullopt;
    if (inner()) {
      if (denoted->source) fail(fmt::format("{}() runs SQL text that reads the policy table {}", runner_, key.as_str()));
      return std::nullopt;
    }
    if (*denoted->key != key) {
      // The rewrite reads the policies' name, its last part as the statement wrote it (the name under which
      // the database exposes the table); the statement still names the table as it was written.
      sqlkit::ObjectName read{written_name_parts(*denoted->written)};
      read.parts.back() = name.parts.back();
      read.printed_as = std::move(name.parts);
      name = std::move(read);
    }
    if (!denoted->source) return std::nullopt;
    return denoted->key;
  }

  const Binding* bound_cte(const sqlkit::Ident& ident) const {
    auto named = bindings_by_name_.find(dialect_.folded_name(ident));
    if (named == bindings_by_name_.end()) return nullptr;
    for (auto at = named->second.rbegin(); at != named->second.rend(); ++at) {
      const Binding& binding = bindings_[*at];
      if (binding.visibility == Visibility::Hidden) continue;
      return binding.visibility == Visibility::Visible ? &binding : nullptr;
    }
    return nullptr;
  }

  void check(Done done) {
    if (!done) fail(std::move(done.error()));
  }

  // ---- expressions and functions -------------------------------------------------------------------------

  void expr(sqlkit::Expr& root, Context context) {
    if (error_) return;
    sql::walk_exprs(root, [&](sqlkit::Expr& e) {
      if (error_) return;
      if (sqlkit::Query* subquery = subquery_of(e)) query(*subquery, {false, context.aggregated});
      else if (auto* call = e.get_if<sqlkit::Function>()) function_call(*call, false);
    });
  }

  void function_call(sqlkit::Function& call, bool in_from) {
    static std::vector<sqlkit::FunctionArg> no_arguments;
    function_call(call.name, call.args ? call.args->args : no_arguments, in_from);
  }

  void function_call(const sqlkit::ObjectName& name, std::vector<sqlkit::FunctionArg>& arguments, bool in_from) {
    if (error_ || name.parts.empty()) return;
    const std::string& function = name.parts.back().value;
    FunctionReadKind kind = function_reads(dialect_, function, in_from);
    switch (kind.reads) {
      case FunctionReads::Nothing: return;
      case FunctionReads::AnyTable:
        fail(fmt::format("{}() reads tables that the statement does not name", function));
        return;
      case FunctionReads::SqlText:
        for (std::size_t i = 0; i < arguments.size() && i < 8; ++i) {
          if (!(kind.arguments & (1u << i))) continue;
          auto* value = std::get_if<sqlkit::Expr>(&arguments[i].value);
          const std::string* text = value ? literal_text(*value) : nullptr;
          if (!text) {
            fail(fmt::format("{}() runs SQL text that is not a string literal", function));
            return;
          }
          sql_text(function, *text, *value);
        }
        return;
      case FunctionReads::NamedTables:
        for (std::size_t i = 0; i < arguments.size(); ++i) {
          if (kind.arguments && (i >= 8 || !(kind.arguments & (1u << i)))) continue;
          sqlkit::FunctionArg& argument = arguments[i];
          auto* value = std::get_if<sqlkit::Expr>(&argument.value);
          if (!value) {
            fail(fmt::format("{}() with a * argument may read a policy table", function));
            return;
          }
          named_argument(function, *value, in_from && dialect_ == SqlDialect::DuckDb);
        }
        return;
    }
  }

  // The text of a plain string literal (not hexadecimal, bit or Unicode-escaped), through parentheses.
  static const std::string* literal_text(const sqlkit::Expr& e) {
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return literal_text(*nested->expr);
    const auto* text = e.get_if<sqlkit::StringLit>();
    if (!text) return nullptr;
    switch (text->style) {
      case sqlkit::StringStyle::Single:
      case sqlkit::StringStyle::National:
      case sqlkit::StringStyle::Escape:
      case sqlkit::StringStyle::Dollar: return &text->value;
      default: return nullptr;
    }
  }

  // An argument of a function that reads the tables its arguments name: literals, and names (strings and,
  // where `identifiers_are_names`, identifiers) none of which may be a policy table.
  void named_argument(const std::string& function, const sqlkit::Expr& e, bool identifiers_are_names) {
    if (error_) return;
    if (const std::string* text = literal_text(e)) {
      name_text(function, *text);
    } else if (const auto* ident = e.get_if<sqlkit::Ident>(); ident && identifiers_are_names) {
      read_name(function, sqlkit::ObjectName{{*ident}});
    } else if (const auto* compound = e.get_if<sqlkit::CompoundIdentifier>(); compound && identifiers_are_names) {
      read_name(function, sqlkit::ObjectName{compound->parts});
    } else if (e.is<sqlkit::NumberLit>() || e.is<sqlkit::BoolLit>() || e.is<sqlkit::NullLit>() ||
               e.is<sqlkit::TypedString>()) {
    } else if (const auto* nested = e.get_if<sqlkit::Nested>()) {
      named_argument(function, *nested->expr, identifiers_are_names);
    } else if (const auto* cast = e.get_if<sqlkit::Cast>()) {
      named_argument(function, *cast->expr, identifiers_are_names);
    } else if (const auto* unary = e.get_if<sqlkit::UnaryOp>(); unary && unary->expr->is<sqlkit::NumberLit>()) {
    } else if (const auto* array = e.get_if<sqlkit::Array>()) {
      for (const sqlkit::Expr& element : array->elems) named_argument(function, element, identifiers_are_names);
    } else if (const auto* fields = e.get_if<sqlkit::StructLit>()) {
      for (const sqlkit::DictField& field : fields->fields) named_argument(function, field.value, identifiers_are_names);
    } else {
      fail(fmt::format("{}() reads the table an argument names, and that argument is not a literal", function));
    }
  }

  // A string that a function reads as a table name: as a qualified name, and as one whole name.
  void name_text(const std::string& function, const std::string& text) {
    auto parsed = sqlkit::parse_expr(text, dialect_.sqlkit_dialect());
    if (parsed) {
      if (const auto* ident = parsed->get_if<sqlkit::Ident>()) read_name(function, sqlkit::ObjectName{{*ident}});
      else if (const auto* compound = parsed->get_if<sqlkit::CompoundIdentifier>())
        read_name(function, sqlkit::ObjectName{compound->parts});
    }
    read_name(function, sqlkit::ObjectName{{sqlkit::Ident{std::string(trim_unicode(text)), sqlkit::QuoteStyle::Double}}});
  }

  void read_name(const std::string& function, const sqlkit::ObjectName& name) {
    if (error_ || name.parts.empty()) return;
    TableKey key = statement_table_key(name);
    if (relation_exposes_table_data(dialect_, table_name_part(key.as_str()))) {
      fail(fmt::format("{}() reads {}, which holds values of other tables", function, key.as_str()));
      return;
    }
    auto denoted = policies_.denoted(key);
    if (!denoted) fail(std::move(denoted.error()));
    else if (denoted->source) fail(fmt::format("{}() reads the policy table {}", function, key.as_str()));
  }

  // SQL text that reads no policy table. The argument becomes the text as printed from the statement that
  // was checked, so that the database runs what was read here, whatever a tokenizer might read otherwise.
  void sql_text(const std::string& function, const std::string& text, sqlkit::Expr& argument) {
    if (depth_ + 1 > MAX_SQL_TEXT_DEPTH) {
      fail(fmt::format("{}() runs SQL text nested too deeply", function));
      return;
    }
    auto statement = parse_query_with_dialect(text, dialect_);
    if (!statement) {
      fail(fmt::format("{}() runs SQL text that does not parse as one statement", function));
      return;
    }
    ReferenceWalk inner_walk(policies_, dialect_, depth_ + 1, function);
    if (auto done = inner_walk.run(*statement); !done) fail(std::move(done.error()));
    if (error_) return;
    std::string printed = sqlkit::to_sql(*statement, dialect_.sqlkit_dialect());
    if (printed == text) return;
    argument = sqlkit::string_lit(std::move(printed));
    sql_text_printed_ = true;
  }

  // ---- data-changing statements --------------------------------------------------------------------------

  // The table an INSERT, UPDATE, DELETE or MERGE writes: never a CTE.
  void target(sqlkit::TableFactor& relation) {
    if (auto* table = relation.get_if<sqlkit::Table>(); table && !table->args) named_relation(table->name, false, nullptr);
    else factor(relation, {});
  }

  template <class Items>
  void items(Items& list) {
    for_each_item_expr(list, [&](sqlkit::Expr& e) { expr(e, {}); });
  }
  void assignments(std::vector<sqlkit::Assignment>& list) {
    for (sqlkit::Assignment& assignment : list) expr(assignment.value, {});
  }
  void optional_expr(std::optional<sqlkit::Expr>& e) {
    if (e) expr(*e, {});
  }
  void from_items(std::vector<sqlkit::TableWithJoins>& list) {
    for (sqlkit::TableWithJoins& item : list) {
      relations(item, {});
      for_each_from_item_expr(item, [&](sqlkit::Expr& e) { expr(e, {}); });
    }
  }

  void insert(sqlkit::Insert& insert) {
    with_scope(insert.with, {}, [&] {
      named_relation(insert.table, false, nullptr);
      if (insert.source) query(*insert.source, {});
      if (insert.on_conflict) {
        optional_expr(insert.on_conflict->target_selection);
        if (auto* update = std::get_if<sqlkit::OnConflictDoUpdate>(&insert.on_conflict->action)) {
          assignments(update->assignments);
          optional_expr(update->selection);
        }
      }
      items(insert.returning);
    });
  }

  void update(sqlkit::Update& update) {
    with_scope(update.with, {}, [&] {
      target(update.table.relation);
      for (sqlkit::Join& join : update.table.joins) factor(join.relation, {});
      for_each_from_item_expr(update.table, [&](sqlkit::Expr& e) { expr(e, {}); });
      from_items(update.from);
      assignments(update.assignments);
      optional_expr(update.selection);
      items(update.returning);
    });
  }

  void remove(sqlkit::Delete& remove) {
    with_scope(remove.with, {}, [&] {
      target(remove.table);
      for_each_factor_expr(remove.table, [&](sqlkit::Expr& e) { expr(e, {}); });
      from_items(remove.using_);
      optional_expr(remove.selection);
      items(remove.returning);
    });
  }

  void merge(sqlkit::Merge& merge) {
    with_scope(merge.with, {}, [&] {
      target(merge.target);
      factor(merge.source, {});
      for_each_factor_expr(merge.target, [&](sqlkit::Expr& e) { expr(e, {}); });
      for_each_factor_expr(merge.source, [&](sqlkit::Expr& e) { expr(e, {}); });
      expr(merge.on, {});
      for (sqlkit::MergeClause& clause : merge.clauses) {
        optional_expr(clause.predicate);
        if (auto* set = std::get_if<sqlkit::MergeUpdate>(&clause.action)) assignments(set->assignments);
        else if (auto* values = std::get_if<sqlkit::MergeInsert>(&clause.action))
          for (sqlkit::Expr& value : values->values) expr(value, {});
      }
      items(merge.returning);
    });
  }

  const PolicyTables& policies_;
  SqlDialect dialect_;
  int depth_;
  std::string runner_;
  std::vector<Binding> bindings_;
  // Per name, the positions of its bindings in `bindings_`, ascending: a name is found without a walk over
  // every CTE in reach (a chain of CTEs would cost the square of its length).
  absl::flat_hash_map<std::string, std::vector<std::size_t>> bindings_by_name_;
  std::optional<RewriteError> error_;
  bool sql_text_printed_ = false;
};

}  // namespace

std::expected<bool, RewriteError> resolve_table_references(sqlkit::Statement& statement, const PolicyStore& store,
                                                           const TableCatalog& catalog, SqlDialect dialect) {
  PolicyTables policies(store, catalog, dialect);
  return ReferenceWalk(policies, dialect).run(statement);
}

}  // namespace lumaret::rewriter
