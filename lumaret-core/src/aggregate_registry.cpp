#include "aggregate_registry.hpp"

#include <array>

#include "ir.hpp"
#include "sql/builders.hpp"
#include "sql/expr.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

using AC = AggregateClassification;

// Suffixes that ClickHouse lets follow an aggregate's name; at most one is stripped, the first that fits.
constexpr std::string_view COMBINATOR_SUFFIXES[] = {"if",  "ornull",   "ornan",       "distinct", "foreach",
                                                    "map", "resample", "simplestate", "state",    "merge"};

// Each dialect's own aggregates, all Opaque; PostgreSQL and Umbra share one list. median, quantile_cont and
// quantile_disc are the names a policy written in DuckDB's SQL gives PostgreSQL's ordered-set aggregates.
constexpr std::string_view POSTGRES_AGGREGATES[] = {
    "array_agg", "bit_and", "bit_or", "bit_xor", "corr", "covar_pop", "covar_samp", "json_agg", "json_agg_strict",
    "json_object_agg", "json_object_agg_strict", "json_object_agg_unique", "json_object_agg_unique_strict",
    "jsonb_agg", "jsonb_agg_strict", "jsonb_object_agg", "jsonb_object_agg_strict", "jsonb_object_agg_unique",
    "jsonb_object_agg_unique_strict", "range_agg", "range_intersect_agg", "regr_count", "regr_avgx", "regr_avgy",
    "regr_intercept", "regr_r2", "regr_slope", "regr_sxx", "regr_sxy", "regr_syy", "stddev", "stddev_pop",
    "stddev_samp", "string_agg", "var_pop", "var_samp", "variance", "xmlagg", "any_value", "mode",
    "percentile_cont", "percentile_disc", "median", "quantile_cont", "quantile_disc"};

// Every aggregate function of DuckDB's own catalog (`duckdb_functions()`, function_type 'aggregate'), and
// those of the extensions it loads by itself.
constexpr std::string_view DUCKDB_AGGREGATES[] = {
    "any_value", "approx_count_distinct", "approx_quantile", "approx_top_k", "arbitrary", "arg_max",
    "arg_max_null", "arg_min", "arg_min_null", "argmax", "argmin", "bit_and", "bit_or", "bit_xor",
    "bitstring_agg", "corr", "count_star", "covar_pop", "covar_samp", "entropy", "favg", "first", "fsum",
    "group_concat", "histogram", "histogram_exact", "kahan_sum", "kurtosis", "kurtosis_pop", "last", "listagg",
    "mad", "max_by", "median", "min_by", "mode", "product", "quantile", "quantile_cont", "quantile_disc",
    "regr_avgx", "regr_avgy", "regr_count", "regr_intercept", "regr_r2", "regr_slope", "regr_sxx", "regr_sxy",
    "regr_syy", "reservoir_quantile", "sem", "skewness", "stddev", "stddev_pop", "stddev_samp", "string_agg",
    "sum_no_overflow", "sumkahan", "var_pop", "var_samp", "variance", "json_group_array", "json_group_object",
    "json_group_structure"};

// SQLite's aggregates, with those of its JSON functions and of its percentile extension.
constexpr std::string_view SQLITE_AGGREGATES[] = {
    "total", "group_concat", "string_agg", "json_group_array", "json_group_object", "jsonb_group_array",
    "jsonb_group_object", "median", "percentile", "percentile_cont", "percentile_disc"};

constexpr std::string_view CLICKHOUSE_AGGREGATES[] = {
    "any", "anylast", "argmax", "argmin", "avgweighted", "corr", "covarpop", "covarsamp", "grouparray",
    "groupbitmap", "groupconcat", "median", "quantile", "quantileexact", "quantiletdigest", "sumkahan",
    "uniq", "uniqexact", "uniqcombined", "uniqtheta", "varpop", "varsamp", "first_value", "last_value"};

constexpr std::string_view DATAFUSION_AGGREGATES[] = {
    "median", "first_value", "last_value", "var_pop", "var_samp", "stddev_pop", "stddev_samp",
    "quantile_cont", "bit_and", "bit_or", "bit_xor", "grouping"};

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
    for (std::uint8_t d = SqlDialect::DuckDb; d <= SqlDialect::Generic; ++d)
      all[d] = build_builtins(static_cast<SqlDialect::Value>(d));
    return all;
  }();
  return registries[static_cast<SqlDialect::Value>(dialect)];
}

AggregateRegistry AggregateRegistry::build_builtins(SqlDialect dialect) {
  AggregateRegistry r;
  r.combinators_ = dialect == SqlDialect::ClickHouse;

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

  // Last, so that these keys hold their own entries whatever the lists above put there.
  r.insert_builtin("mean", AC::DecomposableInline);
  r.insert_builtin("bool_and", AC::DistributiveInline, "every");
  return r;
}

void AggregateRegistry::load_dialect_list(SqlDialect dialect) {
  auto opaque = [this](std::span<const std::string_view> names) {
    for (std::string_view name : names) insert_builtin(name, AC::Opaque);
  };
  switch (dialect) {
    case SqlDialect::DuckDb:
      opaque(DUCKDB_AGGREGATES);
      insert_builtin("list", AC::ScanTransformable);
      return;
    case SqlDialect::Postgres:
    case SqlDialect::Umbra: load_postgres(); return;
    case SqlDialect::Sqlite: opaque(SQLITE_AGGREGATES); return;
    case SqlDialect::ClickHouse: opaque(CLICKHOUSE_AGGREGATES); return;
    case SqlDialect::DataFusion: opaque(DATAFUSION_AGGREGATES); return;
    case SqlDialect::Generic: return;
  }
}

void AggregateRegistry::load_postgres() {
  for (std::string_view name : POSTGRES_AGGREGATES) insert_builtin(name, AC::Opaque);
}

void AggregateRegistry::insert(const std::string& key, AggregateFunction entry) {
  functions_.insert_or_assign(key, std::move(entry));
}

void AggregateRegistry::insert_builtin(std::string_view name, AggregateClassification classification,
                                       std::optional<std::string_view> alias) {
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
  if (auto it = functions_.find(key); it != functions_.end()) return &it->second;
  std::size_t dot = key.rfind('.');
  if (dot == std::string::npos) return nullptr;
  std::string last = normalize_name(std::string_view(key).substr(dot + 1));
  if (auto it = functions_.find(last); it != functions_.end()) return &it->second;
  return nullptr;
}

bool AggregateRegistry::is_aggregate_name(std::string_view name) const {
  if (lookup(name)) return true;
  if (!combinators_) return false;
  std::string key = normalize_name(name);
  for (std::string_view suffix : COMBINATOR_SUFFIXES) {
    if (key.size() > suffix.size() && std::string_view(key).ends_with(suffix))
      return lookup(std::string_view(key).substr(0, key.size() - suffix.size())) != nullptr;
  }
  return false;
}

bool AggregateRegistry::is_aggregate_call(const sqlkit::Function& call) const {
  return is_aggregate_name(sql::function_name(call)) || written_as_aggregate(call);
}

// A FILTER, an ordering WITHIN GROUP (a median in PostgreSQL's form), ClickHouse's parameters f(p)(x), and
// DISTINCT, ALL or ORDER BY among the arguments belong to aggregates only.
bool written_as_aggregate(const sqlkit::Function& call) {
  if (call.filter || !call.within_group.empty() || call.parameters) return true;
  return call.args && (call.args->duplicate != sqlkit::DuplicateTreatment::None || !call.args->order_by.empty());
}

bool AggregateRegistry::expr_contains_aggregate(const sqlkit::Expr& e) const {
  bool found = false;
  sql::walk_exprs(e, [&](const sqlkit::Expr& node) {
    const auto* call = node.get_if<sqlkit::Function>();
    found = call && !sql::is_window_call(*call) && is_aggregate_call(*call);
    return !found;
  });
  return found;
}

bool AggregateRegistry::is_scan_transformable(std::string_view name) const {
  std::string n = normalize_name(name);
  if (const AggregateFunction* f = lookup(n); f && f->classification == AC::ScanTransformable) return true;
  auto contains = [&n](std::string_view part) { return n.find(part) != std::string::npos; };
  return contains("array_agg") || n == "list" || contains("count_if") || contains("countif") ||
         contains("approx_count_distinct") || contains("approx_distinct") || n == "arbitrary" ||
         n == "any_value" || is_count_like_name(n);
}

AggregateRegistry AggregateRegistry::with_builtins_of(SqlDialect dialect) const {
  AggregateRegistry switched = builtins(dialect);
  for (const auto& [key, entry] : functions_)
    if (entry.source != AggregateSource::Builtin) switched.insert(key, entry);
  return switched;
}

void AggregateRegistry::merge_introspected(std::span<const AggregateFunctionSnapshot> snapshots) {
  for (const AggregateFunctionSnapshot& s : snapshots) {
    std::string key = normalize_name(s.name);
    AggregateClassification classification = AC::UnknownCustom;
    if (s.classification) {
      classification = parse_classification(*s.classification);
    } else if (auto it = functions_.find(key);
               it != functions_.end() && it->second.source == AggregateSource::Builtin) {
      continue;  // a bare re-declaration of a built-in keeps the built-in
    }
    AggregateSource source = s.source && ascii_lower(trim_unicode(*s.source)) == "user_declared"
                                 ? AggregateSource::UserDeclared
                                 : AggregateSource::Introspected;
    AggregateFunction entry{.name = key,
                            .aliases = {},
                            .schema = s.schema,
                            .source = source,
                            .classification = classification};
    for (const std::string& alias : s.aliases) entry.aliases.push_back(normalize_name(alias));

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
  std::string key = normalize_name(name);
  insert(key, AggregateFunction{.name = key,
                                .aliases = {},
                                .schema = std::move(schema),
                                .source = AggregateSource::UserDeclared,
                                .classification = classification});
}

bool is_aggregation_with(const LumaretSelect& select, const AggregateRegistry& registry) {
  if (!select.group_by.empty()) return true;
  for (const ProjectionItem& item : select.projection) {
    auto expr = sql::parse_projection_expr(item.expr.sql);
    if (expr && registry.expr_contains_aggregate(*expr)) return true;
  }
  return false;
}

}  // namespace lumaret
