// The corpus through the rewriter: what it hands back reads as it was printed.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../../sqlkit/tests/corpus_required.hpp"
#include "../../sqlkit/tools/corpus_reader.hpp"
#include "policy.hpp"
#include "rewriter/rewriter.hpp"
#include "sql/dialect.hpp"
#include "sql/name_text.hpp"
#include "statement_tables.hpp"

namespace lumaret {
namespace {

// Every corpus statement that DuckDB's dialect parses is rewritten under a REMOVE policy on a table it
// reads (or refused); the SQL handed back parses, prints as itself and reads back as the same tree.
TEST(LumaretRewriter, CorpusRewritesPrintAsTheyRead) {
  std::filesystem::path root = QUENMARK_CORPUS_DIR;
  SKIP_OR_FAIL_WITHOUT_CORPUS(root);
  const sqlkit::Dialect dialect = SqlDialect(SqlDialect::DuckDb).sqlkit_dialect();
  std::size_t rewritten = 0;
  for (const sqlkit::corpus::Set& set : sqlkit::corpus::load(root)) {
    if (set.name == "sqlglot-pretty") continue;
    for (const sqlkit::corpus::Case& c : set.cases) {
      auto parsed = sqlkit::parse_sql(c.sql, dialect);
      if (!parsed || parsed->size() != 1) continue;
      TableKeySet tables = statement_table_keys(parsed->front());
      if (tables.empty()) continue;
      std::string table;
      for (const TableKey& key : tables)
        if (table.empty() || key.as_str() < table) table = key.as_str();
      if (!sql::is_plain_identifier(table)) continue;
      LumaretRewriter engine;
      PolicyIr probe;
      probe.sources = {table};
      probe.constraint = table + ".lumaret_probe > 0";
      ASSERT_TRUE(engine.register_policy(std::move(probe)));
      auto out = engine.rewrite(c.sql);
      if (!out) continue;  // refused: fine
      ++rewritten;
      sqlkit::corpus::Check check = sqlkit::corpus::check_printed(*out, dialect);
      EXPECT_EQ(check.outcome, sqlkit::corpus::Outcome::Ok)
          << set.name << " " << c.origin << "\n  " << check.detail << "\n  sql: " << c.sql << "\n  rewritten: " << *out;
    }
  }
  EXPECT_GT(rewritten, 500u);
}

}  // namespace
}  // namespace lumaret
