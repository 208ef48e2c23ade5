#include "rewrite_strategy.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "full_push.hpp"
#include "partial_push.hpp"
#include "parser.hpp"
#include "policy_store/compile.hpp"
#include "rewriter/clickhouse_reading.hpp"
#include "rewriter/rewriter.hpp"
#include "sql/parameters.hpp"
#include "text.hpp"
#include "sql/render.hpp"
#include "rewriter/table_references.hpp"

namespace lumaret {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view kind_word(RewriteStatementKind kind) {
  switch (kind) {
    case RewriteStatementKind::Query: return "query";
    case RewriteStatementKind::Insert: return "insert";
    case RewriteStatementKind::Update: return "update";
    case RewriteStatementKind::Merge: return "merge";
    case RewriteStatementKind::Delete: return "delete";
    case RewriteStatementKind::Other: break;
  }
  return "other";
}

// The refusal of a statement that no engine rewrites once a policy is active.
RewriteError unsupported_statement_form(const sqlkit::Statement& statement) {
  std::string_view word = "other";
  switch (sqlkit::statement_kind(statement)) {
    case sqlkit::StatementKind::CreateTable: word = "create_table"; break;
    case sqlkit::StatementKind::Explain: word = "explain"; break;
    case sqlkit::StatementKind::Copy: word = "copy"; break;
    case sqlkit::StatementKind::Drop: word = "drop"; break;
    default: break;
  }
  return RewriteError::unsupported_statement(
      fmt::format("unsupported statement form with registered policies: {}", word));
}

}  // namespace

std::string_view rewrite_strategy_name(RewriteStrategy strategy) {
  switch (strategy) {
    case RewriteStrategy::FullPush: return "FullPush";
    case RewriteStrategy::PartialPush: return "PartialPush";
    case RewriteStrategy::RootFilter: return "RootFilter";
    case RewriteStrategy::ProjectionPropagation: return "ProjectionPropagation";
    case RewriteStrategy::SinkMappedRewrite: return "SinkMappedRewrite";
    case RewriteStrategy::AggregateInline: return "AggregateInline";
    case RewriteStrategy::StableOutputFallback: return "StableOutputFallback";
  }
  return "FullPush";
}

RewriteStatementKind rewrite_statement_kind(const sqlkit::Statement& statement) {
  if (statement.is<sqlkit::Query>()) return RewriteStatementKind::Query;
  if (statement.is<sqlkit::Insert>()) return RewriteStatementKind::Insert;
  if (statement.is<sqlkit::Update>()) return RewriteStatementKind::Update;
  if (statement.is<sqlkit::Merge>()) return RewriteStatementKind::Merge;
  if (statement.is<sqlkit::Delete>()) return RewriteStatementKind::Delete;
  return RewriteStatementKind::Other;
}

TableKeySet candidate_lookup_tables(const StatementAnalysis& analysis) {
  TableKeySet tables = analysis.table_keys;
  for (const SelectAnalysis& select : analysis.selects)
    tables.insert(select.scope.tables.begin(), select.scope.tables.end());
  return tables;
}

SemiringAnalysis candidate_semiring(const PolicyStore& store, const TableKeySet& tables,
                                    const std::optional<TableKey>& sink, std::size_t& candidate_count) {
  return merge_semiring(store.candidate_scope_lookup(tables, sink, false).iter(), candidate_count, store);
}

RewriteError strategy_unavailable_error(RewriteStatementKind kind) {
  return RewriteError::unsupported(
      ErrorKind::RewriteStrategyUnavailable,
      fmt::format("no rewrite strategy can enforce the candidate policies of this {} statement", kind_word(kind)));
}

RewriteRequest RewriteRequest::analyze_with_stats(std::string_view sql, sqlkit::Statement& statement,
                                                  const RewriteOptions& options, const LumaretRewriter& engine,
                                                  const AggregateRegistry& registry, RewriteStatsCell* stats) {
  RewriteRequest request;
  request.options = options;
  request.sql = sql;
  request.statement = &statement;
  request.dialect = options.dialect.value_or(engine.dialect);

  auto start = Clock::now();
  request.analysis = StatementAnalysis::from_statement_with_registry(statement, registry, stats);
  if (mark_aggregating_by_order(statement, request.analysis))
    request.analysis = StatementAnalysis::from_statement_with_registry(statement, registry, stats);
  request.statement_kind = rewrite_statement_kind(statement);
  if (const auto* query = statement.get_if<sqlkit::Query>()) {
    if (const auto* select = query->body->get_if<sqlkit::Select>()) {
      request.select_aggregation =
          select_is_aggregation(*select, registry) ? SelectAggregation::Aggregating : SelectAggregation::Plain;
      request.has_limit = query->limit || query->offset || query->fetch;
    }
  }
  if (stats) {
    stats->add_elapsed_analysis(StageDuration::since(start));
    stats->set_query_nodes(request.analysis.selects.size());
  }

  start = Clock::now();
  request.lookup_tables = candidate_lookup_tables(request.analysis);
  request.aggregate_summary = candidate_semiring(engine.store, request.lookup_tables, request.analysis.sink_key,
                                                request.candidate_count);
  if (stats) stats->add_elapsed_candidate_lookup(StageDuration::since(start));
  return request;
}

namespace {

// With no policy active the statement comes back as written, but for its anonymous parameters, numbered as
// every other path numbers them. A text without a "?" holds none and is not parsed; one that does not parse,
// mixes parameter forms, or is of a dialect without numbered parameters comes back as written: with no
// policy there is nothing to enforce in it.
std::string with_numbered_parameters(std::string_view sql, SqlDialect dialect) {
  if (sql.find('?') == std::string_view::npos) return std::string(sql);
  auto statement = parse_query_with_dialect(sql, dialect);
  if (!statement) return std::string(sql);
  auto anonymous = [](const sqlkit::Parameter* p) { return p->text == "?"; };
  if (std::ranges::none_of(sqlkit::parameters(*statement), anonymous)) return std::string(sql);
  if (!sql::number_anonymous_parameters(*statement, dialect)) return std::string(sql);
  auto printed = sql::render_statement(*statement, dialect);
  return printed ? std::move(*printed) : std::string(sql);
}

// Every unquoted name of the statement lower-cased, as a database that folds unquoted names reads it.
void fold_unquoted_names(sqlkit::Statement& statement) {
  for (sqlkit::Ident* ident : sqlkit::identifier_nodes(statement))
    if (ident->quote == sqlkit::QuoteStyle::None) ident->value = ascii_lower(ident->value);
}

}  // namespace

std::expected<std::string, RewriteError> RewritePipeline::rewrite(const LumaretRewriter& engine, std::string_view sql,
                                                                  const RewriteOptions& options) const {
  const PolicyStore& store = engine.store;
  if (store.active_count() == 0) return with_numbered_parameters(sql, options.dialect.value_or(engine.dialect));

  RewriteStatsCell* stats = options.collect_stats ? &engine.stats() : nullptr;
  if (stats) stats->reset(store.active_count());
  engine.statement_summary().reset();

  // A dialect other than the engine's brings its own built-in aggregates, as a catalog of it would.
  std::optional<AggregateRegistry> switched;
  RewriteOptions call = options;
  const SqlDialect dialect = engine.dialect_for(options);
  if (dialect != engine.dialect) {
    switched = engine.registry.with_builtins_of(dialect);
    call.registry = &*switched;
  }

  auto start = Clock::now();
  auto statement = parse_query_with_dialect(sql, dialect);
  if (!statement) return std::unexpected(RewriteError(std::move(statement.error())));
  if (stats) stats->add_elapsed_parse(StageDuration::since(start));
  // Where the database folds unquoted names, every name is held as the name it denotes from here on: what
  // the rewrite writes quotes each name whose letters are not all lower case (`alias_ident`).
  if (dialect.name_case() == SqlDialect::NameCase::FoldsUnquoted) fold_unquoted_names(*statement);
  // Every table name made to say what the database reads, before anything looks for policy tables.
  if (auto resolved = rewriter::resolve_table_references(*statement, store, engine.catalog, dialect); !resolved)
    return std::unexpected(std::move(resolved.error()));

  RewriteRequest request =
      RewriteRequest::analyze_with_stats(sql, *statement, call, engine, engine.registry_for(call), stats);

  if (store.ui_count() > 0 && call.use_partial_push) return std::unexpected(ui_with_partial_push_error(engine));

  const bool other = request.statement_kind == RewriteStatementKind::Other;
  // Once a policy is active, what comes back is the statement as the engine read it, printed, never the
  // text handed in: where the database would read that text otherwise than the engine's parser, the
  // difference could hide a policy table.
  // Anonymous parameters come back numbered on this path too, as the rewrite numbers them; a statement that
  // mixes them with numbered ones, or a dialect without numbered ones, keeps them as written.
  // `checked`: a policy reads the statement, so that it is printed with the reading its checks rely on
  // (`render_read_statement`); a statement no policy reads keeps the reading its connection gives it.
  auto as_read = [&](bool checked) -> std::expected<std::string, RewriteError> {
    (void)sql::number_anonymous_parameters(*statement, request.dialect);
    if (!checked) return sql::render_statement(*statement, request.dialect);
    return rewriter::render_read_statement(*statement, request.dialect);
  };
  if (request.candidate_count == 0) {
    if (other) return std::unexpected(unsupported_statement_form(*statement));
    if (store.ui_count() == 0 && store.udf_count() == 0 && store.relation_udf_count() == 0) return as_read(false);
  }

  start = Clock::now();
  for (const auto& strategy : engines_) {
    if (!strategy->matches(engine, request)) continue;
    auto text = strategy->rewrite(engine, request);
    if (!text) return std::unexpected(std::move(text.error()));
    if (*text) {
      if (stats) stats->add_elapsed_rewrite(StageDuration::since(start));
      return std::move(**text);
    }
  }
  if (stats) stats->add_elapsed_rewrite(StageDuration::since(start));
  if (other) return std::unexpected(unsupported_statement_form(*statement));
  // Candidates that no engine enforced must not pass through unenforced.
  if (request.candidate_count > 0) return std::unexpected(strategy_unavailable_error(request.statement_kind));
  return as_read(false);
}

const RewritePipeline& DefaultPipeline::get() const {
  static const RewritePipeline pipeline = [] {
    std::vector<std::unique_ptr<const RewriteEngine>> engines;
    engines.push_back(std::make_unique<FullPushEngine>());
    engines.push_back(std::make_unique<PartialPushEngine>());
    return RewritePipeline(std::move(engines));
  }();
  return pipeline;
}

}  // namespace lumaret
