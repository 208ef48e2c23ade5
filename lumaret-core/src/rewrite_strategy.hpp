// The rewrite pipeline: one SQL text in, rewritten SQL text out. It decides whether there is anything to do,
// parses and analyses the statement once into a `RewriteRequest`, refuses what it cannot serve, and offers
// the request to its strategy engines in order; the first engine that produces text wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "policy_store/policy_store.hpp"
#include "query_analysis.hpp"
#include "rewrite_stats.hpp"
#include "semiring.hpp"
#include "rewriter/types.hpp"
#include "sql/dialect.hpp"

namespace lumaret {

class LumaretRewriter;

// The strategies that the planner ranks; the two engines stand for the first two.
enum class RewriteStrategy : std::uint8_t {
  FullPush,
  PartialPush,
  RootFilter,
  ProjectionPropagation,
  SinkMappedRewrite,
  AggregateInline,
  StableOutputFallback,
};

// The variant name: "FullPush", "PartialPush", ...
std::string_view rewrite_strategy_name(RewriteStrategy strategy);

enum class SelectAggregation : std::uint8_t {
  Plain,           // a query whose body is a SELECT that does not aggregate
  Aggregating,     // a query whose body is an aggregating SELECT
  NotPlainSelect,  // any other statement or query body
};

enum class RewriteStatementKind : std::uint8_t { Query, Insert, Update, Merge, Delete, Other };

RewriteStatementKind rewrite_statement_kind(const sqlkit::Statement& statement);

// The one analysis of a rewrite call that the engines read. It borrows the text and the statement, which
// the pipeline owns for the duration of the call.
struct RewriteRequest {
  // Merged aggregate semantics of the active candidate policies.
  SemiringAnalysis aggregate_summary;
  StatementAnalysis analysis;
  RewriteOptions options;
  std::string_view sql;
  // The parsed statement. An engine that rewrites it may change it in place: the pipeline tries no engine
  // after one that produced text or failed, and an engine that declines leaves it as it was.
  sqlkit::Statement* statement = nullptr;
  // Distinct active candidate policies for the statement.
  std::size_t candidate_count = 0;
  SelectAggregation select_aggregation = SelectAggregation::NotPlainSelect;
  // The query has LIMIT, OFFSET or FETCH; false unless the body is a plain SELECT.
  bool has_limit = false;
  RewriteStatementKind statement_kind = RewriteStatementKind::Other;
  // The dialect the statement was parsed with, which it is printed with too.
  SqlDialect dialect = SqlDialect::DuckDb;
  // The tables of the candidate lookup: the statement's tables and those of every SELECT scope.
  TableKeySet lookup_tables;

  static RewriteRequest analyze_with_stats(std::string_view sql, sqlkit::Statement& statement,
                                           const RewriteOptions& options, const LumaretRewriter& engine, const AggregateRegistry& registry,
                                           RewriteStatsCell* stats);
};

// The tables whose policies are candidates for a statement: its table keys and every scope's tables.
TableKeySet candidate_lookup_tables(const StatementAnalysis& analysis);
// The merged aggregate summary of the active candidates of a scope lookup by subset over `tables` and
// `sink`, each counted into `candidate_count`.
SemiringAnalysis candidate_semiring(const PolicyStore& store, const TableKeySet& tables,
                                    const std::optional<TableKey>& sink, std::size_t& candidate_count);

// The refusal of a statement of a known kind on which policies are candidates but no engine can enforce
// them: `Unsupported` of kind "rewrite_strategy_unavailable", naming the statement form.
RewriteError strategy_unavailable_error(RewriteStatementKind kind);

// A strategy engine.
class RewriteEngine {
 public:
  virtual ~RewriteEngine() = default;
  virtual RewriteStrategy kind() const = 0;
  virtual std::uint32_t priority() const = 0;
  virtual bool matches(const LumaretRewriter& engine, const RewriteRequest& request) const = 0;
  // The rewritten text, none when the engine declines after all, or an error.
  virtual std::expected<std::optional<std::string>, RewriteError> rewrite(const LumaretRewriter& engine,
                                                                          const RewriteRequest& request) const = 0;
};

class RewritePipeline {
 public:
  explicit RewritePipeline(std::vector<std::unique_ptr<const RewriteEngine>> engines)
      : engines_(std::move(engines)) {}

  std::expected<std::string, RewriteError> rewrite(const LumaretRewriter& engine, std::string_view sql,
                                                   const RewriteOptions& options) const;

 private:
  std::vector<std::unique_ptr<const RewriteEngine>> engines_;
};

// The pipeline of the engine object: the full push, then the partial push. Created on first use.
struct DefaultPipeline {
  const RewritePipeline& get() const;
  const RewritePipeline& operator*() const { return get(); }
  const RewritePipeline* operator->() const { return &get(); }
};
inline constexpr DefaultPipeline DEFAULT_PIPELINE{};

}  // namespace lumaret
