/*
 * Builds per-dialect tables of aggregate names, keyed by normalised name, and decides from them
 * whether a SQL call or expression aggregates. build_builtins inserts a common set first, adds the
 * dialect's list as Opaque only where a name is still absent, caps some names at one argument
 * outside DuckDB, and re-inserts mean and bool_and last. builtins builds one registry per dialect
 * into a static array, and for_dialect returns a copy of it. Catalog and host declarations are
 * layered on with merge_introspected and register_user_aggregate, and with_builtins_of carries
 * those non-built-in entries onto another dialect's built-ins. is_aggregate_call and
 * expr_contains_aggregate combine lookup, the argument cap, the written form of the call and, for
 * ClickHouse, combinator suffixes.
 */
#include "aggregate_registry.hpp"

#include <algorithm>
#include <array>

#include "aggregate_lists.hpp"

#include "ir.hpp"
#include "parser.hpp"
#include "sql/builders.hpp"
#include "sql/expr.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

using AC = AggregateClassification;

}  // namespace

AggregateClassification parse_classification(std::string_view text) {
  std::string t = ascii_lower(trim_unicode(text));
  if (t == "distributive_inline") return AC::DistributiveInline;
  if (t == "decomposable_inline") return AC::DecomposableInline;
  if (t == "scan_transformable") return AC::ScanTransformable;
  if (t == "unknown_custom" || t == "unknown_custom_aggregate") return AC::UnknownCustom;
  return AC::Opaque;
}

bool is_distributive(AggregateClassification c) {
  return c == AC::DistributiveInline || c == AC::DecomposableInline;
}

std::string_view classification_name(AggregateClassification c) {
  switch (c) {
    case AC::DistributiveInline: return "DistributiveInline";
    case AC::DecomposableInline: return "DecomposableInline";
    case AC::ScanTransformable: return "ScanTransformable";
    case AC::Opaque: return "Opaque";
    case AC::UnknownCustom: return "UnknownCustom";
  }
  // Reached only for a value outside the enumerators.
  return "Opaque";
}

std::string_view aggregate_source_name(AggregateSource s) {
  switch (s) {
    case AggregateSource::Builtin: return "Builtin";
    case AggregateSource::Introspected: return "Introspected";
    case AggregateSource::UserDeclared: return "UserDeclared";
  }
  return "Builtin";
}

std::string normalize_name(std::string_view name) {
  // Only quotes at the ends are removed, and a name made only of quotes gives an empty string;
  // "s"."f" keeps its inner quotes as s"."f, which lookup later resolves through the part after
  // its last dot.
  std::size_t begin = name.find_first_not_of('"');
  if (begin == std::string_view::npos) return {};
  std::size_t end = name.find_last_not_of('"');
  return ascii_lower(name.substr(begin, end - begin + 1));
}

bool is_count_like_name(std::string_view n) {
  return n == "count" || n == "count_star" || n == "regr_count" || n == "approx_distinct" ||
         n == "approx_count_distinct";
}

AggregateRegistry AggregateRegistry::for_dialect(SqlDialect dialect) { return builtins(dialect); }

const AggregateRegistry& AggregateRegistry::builtins(SqlDialect dialect) {
  // Immutable once built; the initialisation of a function-local static is thread-safe.
  static const std::array<AggregateRegistry, 7> registries = [] {
    std::array<AggregateRegistry, 7> all;
    // Each value from DuckDb through Generic must be a valid index into the seven slots, since the
    // dialect's value indexes the array both here and on return; the returned reference lives for
    // the rest of the program.
    for (std::uint8_t d = SqlDialect::DuckDb; d <= SqlDialect::Generic; ++d)
      all[d] = build_builtins(static_cast<SqlDialect::Value>(d));
    return all;
  }();
  return registries[static_cast<SqlDialect::Value>(dialect)];
}

AggregateRegistry AggregateRegistry::build_builtins(SqlDialect dialect) {
  AggregateRegistry r;
  r.combinators_ = dialect == SqlDialect::ClickHouse;

  // The common entries go in first, so the dialect lists, which add only absent names, cannot make
  // them Opaque; an alias such as mean for avg gets a full copy of the entry under its own key.
  r.insert_builtin("count", AC::DistributiveInline);
  r.insert_builtin("sum", AC::DistributiveInline);
  r.insert_builtin("min", AC::DistributiveInline);
  r.insert_builtin("max", AC::DistributiveInline);
  r.insert_builtin("bool_and", AC::DistributiveInline);
  r.insert_builtin("bool_or", AC::DistributiveInline);
  r.insert_builtin("every", AC::DistributiveInline);
  r.insert_builtin("avg", AC::DecomposableInline, "mean");
  r.insert_builtin("array_agg", AC::ScanTransformable, "list");
  // Printed as count(CASE WHEN ... THEN 1 END) where the database has no count_if.
  r.insert_builtin("count_if", AC::ScanTransformable, "countif");

  r.load_dialect_list(dialect);
  // at() throws std::out_of_range for a name with no entry, so each listed name must already be
  // present for every dialect but DuckDB, Generic included, which holds only the common entries;
  // the cap stops a call with more arguments from counting as an aggregate.
  if (dialect != SqlDialect::DuckDb)
    for (std::string_view name : aggregate_lists::one_argument_outside_duckdb())
      r.functions_.at(normalize_name(name)).most_arguments = 1;

  // Last, so that these keys hold their own entries whatever the lists above put there.
  r.insert_builtin("mean", AC::DecomposableInline);
  r.insert_builtin("bool_and", AC::DistributiveInline, "every");
  return r;
}

void AggregateRegistry::load_dialect_list(SqlDialect dialect) {
  // The common entries keep their classes: a dialect's list adds the names they do not hold.
  auto opaque = [this](std::span<const std::string_view> names) {
    for (std::string_view name : names)
      if (!functions_.contains(normalize_name(name))) insert_builtin(name, AC::Opaque);
  };
  switch (dialect) {
    case SqlDialect::DuckDb:
      opaque(aggregate_lists::duckdb());
      // Inserted after the list and unconditionally, so list gets its own ScanTransformable entry
      // in place of the copy made as array_agg's alias.
      insert_builtin("list", AC::ScanTransformable);
      return;
    case SqlDialect::Postgres:
    case SqlDialect::Umbra: opaque(aggregate_lists::postgres()); return;
    case SqlDialect::Sqlite: opaque(aggregate_lists::sqlite()); return;
    case SqlDialect::ClickHouse:
      opaque(aggregate_lists::clickhouse());
      opaque(aggregate_lists::clickhouse_policy_names());
      return;
    case SqlDialect::DataFusion: opaque(aggregate_lists::datafusion()); return;
    case SqlDialect::Generic: return;
  }
}

void AggregateRegistry::insert(const std::string& key, AggregateFunction entry) {
  functions_.insert_or_assign(key, std::move(entry));
}

void AggregateRegistry::insert_builtin(std::string_view name, AggregateClassification classification,
                                       std::optional<std::string_view> alias) {
  // Both keys get an entry named after the primary name and listing the alias; the first insert
  // copies the entry so that the second can take the moved original.
  AggregateFunction entry{.name = normalize_name(name),
                          .aliases = {},
                          .schema = std::nullopt,
                          .source = AggregateSource::Builtin,
                          .classification = classification};
  if (alias) entry.aliases.emplace_back(*alias);
  insert(entry.name, entry);
  if (alias) insert(normalize_name(*alias), std::move(entry));
}

const AggregateFunction* AggregateRegistry::lookup(std::string_view name) const {
  std::string key = normalize_name(name);
  // An exact key wins, including a schema-qualified one from merge_introspected; otherwise only
  // the part after the last dot is tried, so pg_catalog.SUM finds sum and a.b.count finds count.
  if (auto it = functions_.find(key); it != functions_.end()) return &it->second;
  std::size_t dot = key.rfind('.');
  if (dot == std::string::npos) return nullptr;
  std::string last = normalize_name(std::string_view(key).substr(dot + 1));
  if (auto it = functions_.find(last); it != functions_.end()) return &it->second;
  return nullptr;
}

bool AggregateRegistry::is_aggregate_name(std::string_view name) const {
  if (lookup(name)) return true;
  return combinators_ && is_combined_aggregate(normalize_name(name));
}

// A known aggregate followed by one or more combinator suffixes (sumIf, uniqMergeState, sumForEachOrNull).
bool AggregateRegistry::is_combined_aggregate(std::string_view key) const {
  for (std::string_view suffix : aggregate_lists::clickhouse_combinators()) {
    // The key is already lower-cased, hence the case-blind match against the mixed-case suffixes;
    // the base must be non-empty, and the recursion peels stacked suffixes, so sumforeachornull
    // loses OrNull, then ForEach, and sum is found.
    if (key.size() <= suffix.size() || !ascii_iequals(key.substr(key.size() - suffix.size()), suffix)) continue;
    std::string_view base = key.substr(0, key.size() - suffix.size());
    if (lookup(base) || is_combined_aggregate(base)) return true;
  }
  return false;
}

bool AggregateRegistry::is_aggregate_call(const sqlkit::Function& call) const {
  if (written_as_aggregate(call)) return true;
  const std::string name = sql::function_name(call);
  // A capped entry decides by argument count alone and never falls back to the name: SQLite's
  // max(a, b) has 2 > 1 arguments and is scalar, and a call without an argument list counts as 0.
  if (const AggregateFunction* entry = lookup(name); entry && entry->most_arguments)
    return (call.args ? call.args->args.size() : 0) <= *entry->most_arguments;
  return is_aggregate_name(name);
}

// A FILTER, an ordering WITHIN GROUP (a median in PostgreSQL's form), ClickHouse's parameters f(p)(x), and
// DISTINCT, ALL or ORDER BY among the arguments belong to aggregates only.
bool written_as_aggregate(const sqlkit::Function& call) {
  // Any one of these is enough; a plain argument list without DISTINCT, ALL or ORDER BY leaves the
  // decision to the name.
  if (call.filter || !call.within_group.empty() || call.parameters) return true;
  return call.args && (call.args->duplicate != sqlkit::DuplicateTreatment::None || !call.args->order_by.empty());
}

bool AggregateRegistry::expr_contains_aggregate(const sqlkit::Expr& e) const {
  bool found = false;
  sql::walk_exprs(e, [&](const sqlkit::Expr& node) {
    const auto* call = node.get_if<sqlkit::Function>();
    // found is overwritten at every node, so the walk has to stop the moment it becomes true,
    // which returning false does.
    found = call && !sql::is_window_call(*call) && is_aggregate_call(*call);
    return !found;
  });
  return found;
}

bool AggregateRegistry::is_scan_transformable(std::string_view name) const {
  std::string n = normalize_name(name);
  if (const AggregateFunction* f = lookup(n); f && f->classification == AC::ScanTransformable) return true;
  auto contains = [&n](std::string_view part) { return n.find(part) != std::string::npos; };
  // After the class check, names match by substring, so any name containing count_if or array_agg
  // counts, and count-like names such as count pass although count's class is DistributiveInline.
  return contains("array_agg") || n == "list" || contains("count_if") || contains("countif") ||
         contains("approx_count_distinct") || contains("approx_distinct") || n == "arbitrary" ||
         n == "any_value" || is_count_like_name(n);
}

AggregateRegistry AggregateRegistry::with_builtins_of(SqlDialect dialect) const {
  // Starting from a copy of the cached built-ins means the combinator setting also comes from the
  // target dialect.
  AggregateRegistry switched = builtins(dialect);
  for (const auto& [key, entry] : functions_)
    if (entry.source != AggregateSource::Builtin) switched.insert(key, entry);
  return switched;
}

void AggregateRegistry::merge_introspected(std::span<const AggregateFunctionSnapshot> snapshots) {
  for (const AggregateFunctionSnapshot& s : snapshots) {
    // With class text the entry replaces any existing one, built-ins included; without it, a
    // built-in name is skipped whole, aliases and schema too, while any other name becomes
    // UnknownCustom. Later snapshots overwrite earlier ones under the same keys.
    std::string key = normalize_name(s.name);
    AggregateClassification classification = AC::UnknownCustom;
    if (s.classification) {
      classification = parse_classification(*s.classification);
    } else if (auto it = functions_.find(key);
               it != functions_.end() && it->second.source == AggregateSource::Builtin) {
      continue;  // a bare re-declaration of a built-in keeps the built-in
    }
    // Only the source text user_declared, after trimming and lower-casing, gives UserDeclared;
    // absent or other text gives Introspected.
    AggregateSource source = s.source && ascii_lower(trim_unicode(*s.source)) == "user_declared"
                                 ? AggregateSource::UserDeclared
                                 : AggregateSource::Introspected;
    AggregateFunction entry{.name = key,
                            .aliases = {},
                            .schema = s.schema,
                            .source = source,
                            .classification = classification};
    for (const std::string& alias : s.aliases) entry.aliases.push_back(normalize_name(alias));

    // For name MyAgg, schema Stats and alias ma the keys are myagg, stats.myagg and ma; the alias
    // entries keep the name myagg but list no aliases, and the alias keys are copied out before
    // entry is moved into the schema key.
    AggregateFunction alias_entry = entry;
    alias_entry.aliases.clear();
    std::vector<std::string> alias_keys = entry.aliases;

    insert(key, entry);
    if (s.schema) insert(normalize_name(*s.schema) + "." + key, std::move(entry));
    for (const std::string& alias_key : alias_keys) insert(alias_key, alias_entry);
  }
}

void AggregateRegistry::register_user_aggregate(std::string_view name, std::optional<std::string> schema,
                                                AggregateClassification classification) {
  // Aliases and most_arguments are cleared under this key, but alias and schema-qualified keys
  // left by earlier declarations keep their old entries; the schema is stored, not used as a key.
  std::string key = normalize_name(name);
  insert(key, AggregateFunction{.name = key,
                                .aliases = {},
                                .schema = std::move(schema),
                                .source = AggregateSource::UserDeclared,
                                .classification = classification});
}

bool is_aggregation_with(const LumaretSelect& select, const AggregateRegistry& registry) {
  // A GROUP BY or a HAVING decides at once, without parsing any text.
  if (!select.group_by.empty() || select.having) return true;
  for (const ProjectionItem& item : select.projection) {
    auto expr = sql::parse_projection_expr(item.expr.sql);
    if (expr && registry.expr_contains_aggregate(*expr)) return true;
  }
  // An aggregate in the ORDER BY makes the SELECT one group too.
  for (const ExprRef& clause : select.order_by) {
    // The clause text is parsed behind a constant select item, and only the resulting query's
    // ORDER BY items are searched.
    auto ordered = parse_select_of("1 " + clause.sql);
    const auto* query = ordered ? ordered->get_if<sqlkit::Query>() : nullptr;
    if (query && query->order_by &&
        std::ranges::any_of(query->order_by->exprs,
                            [&](const sqlkit::OrderByExpr& item) { return registry.expr_contains_aggregate(item.expr); }))
      return true;
  }
  return false;
}

}  // namespace lumaret
