// The aggregate functions the engine knows, per SQL dialect: built-in lists, aggregates declared in the
// catalog record and aggregates the host declares by name. The one place that tells aggregate calls from
// scalar calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <sqlkit/ast.hpp>

#include "catalog.hpp"  // AggregateFunctionSnapshot, the catalog record's aggregate entry
#include "sql/dialect.hpp"

namespace lumaret {

struct LumaretSelect;

// How an aggregate may be enforced.
enum class AggregateClassification : std::uint8_t {
  DistributiveInline,  // evaluated per group and combined
  DecomposableInline,  // distributive after decomposition (average as sum over count)
  ScanTransformable,   // has a row-level form
  Opaque,              // neither; also any unrecognised class text
  UnknownCustom,       // declared without a class
};

// Trimmed and ASCII lower-cased: "distributive_inline", "decomposable_inline", "scan_transformable",
// "unknown_custom" / "unknown_custom_aggregate"; every other text gives `Opaque`. Never fails.
AggregateClassification parse_classification(std::string_view text);
// True for `DistributiveInline` and `DecomposableInline`.
bool is_distributive(AggregateClassification c);
// The variant name ("DistributiveInline", ...), for messages and debugging.
std::string_view classification_name(AggregateClassification c);

enum class AggregateSource : std::uint8_t { Builtin, Introspected, UserDeclared };

std::string_view aggregate_source_name(AggregateSource s);

struct AggregateFunction {
  std::string name;  // normalised
  std::vector<std::string> aliases;
  std::optional<std::string> schema;  // as written
  AggregateSource source = AggregateSource::Builtin;
  AggregateClassification classification = AggregateClassification::Opaque;
  // The most arguments a call of the aggregate takes; a call with more is no aggregate (SQLite's max(a, b) is
  // the greater of two values). None where every call of the name aggregates.
  std::optional<std::size_t> most_arguments;

  bool operator==(const AggregateFunction&) const = default;
};

// Every leading and trailing double quote removed, then ASCII letters lower-cased.
std::string normalize_name(std::string_view name);

// Exactly "count", "count_star", "regr_count", "approx_distinct" and "approx_count_distinct".
bool is_count_like_name(std::string_view normalized_name);

// A value type: copied whole wherever a rewrite needs its own. Nothing here fails.
class AggregateRegistry {
 public:
  using FunctionMap = absl::flat_hash_map<std::string, AggregateFunction>;

  // An empty registry without combinators; `for_dialect` gives the usual starting point.
  AggregateRegistry() = default;

  // The built-in aggregates of a dialect; ClickHouse names may also carry combinator suffixes.
  static AggregateRegistry for_dialect(SqlDialect dialect);
  // The same registry, built once per dialect and never changed: for the many places that only read the
  // built-ins and must not pay for building them on every call.
  static const AggregateRegistry& builtins(SqlDialect dialect);

  // The entry under the normalised name, else under the normalised part after its last ".".
  const AggregateFunction* lookup(std::string_view name) const;
  // Known to `lookup`, or (with combinators) known once its combinator suffixes are removed.
  bool is_aggregate_name(std::string_view name) const;
  // `is_aggregate_name` of the call's name part values joined with "." (`sql::function_name`), unless its
  // arguments make it the dialect's scalar function of that name; or a call written as only an aggregate can
  // be (`written_as_aggregate`), whatever its name.
  bool is_aggregate_call(const sqlkit::Function& call) const;
  // Whether an aggregate call occurs anywhere in the expression, short of subqueries. A call with OVER is
  // a window call, not an aggregate call, though an aggregate inside its arguments or window counts.
  bool expr_contains_aggregate(const sqlkit::Expr& e) const;
  // Whether the aggregate has a row-level form, by class or by its name.
  bool is_scan_transformable(std::string_view name) const;

  // The built-ins of `dialect` with every entry declared here (by the catalog or the host) in place of
  // theirs: what this registry would hold under a catalog of that dialect.
  AggregateRegistry with_builtins_of(SqlDialect dialect) const;

  // Adds the catalog's declared aggregates, in order, in place.
  void merge_introspected(std::span<const AggregateFunctionSnapshot> snapshots);
  // The host's declaration: replaces whatever the normalised name held; no alias or schema-qualified key.
  void register_user_aggregate(std::string_view name, std::optional<std::string> schema,
                               AggregateClassification classification);

  const FunctionMap& functions() const { return functions_; }
  bool combinators() const { return combinators_; }

 private:
  void insert(const std::string& key, AggregateFunction entry);
  void insert_builtin(std::string_view name, AggregateClassification classification,
                      std::optional<std::string_view> alias = std::nullopt);
  static AggregateRegistry build_builtins(SqlDialect dialect);
  void load_dialect_list(SqlDialect dialect);
  bool is_combined_aggregate(std::string_view key) const;

  FunctionMap functions_;
  bool combinators_ = false;
};

// A call with FILTER, WITHIN GROUP, or DISTINCT, ALL or ORDER BY in its argument list: the databases take
// these only on aggregates, so the call aggregates whether or not its name is known.
bool written_as_aggregate(const sqlkit::Function& call);

// Whether a lowered SELECT aggregates: a non-empty GROUP BY list, a HAVING, or a projection item or ORDER BY
// whose text, parsed again, holds an aggregate call (texts that do not parse are skipped; window calls do not
// count).
bool is_aggregation_with(const LumaretSelect& select, const AggregateRegistry& registry);

}  // namespace lumaret
