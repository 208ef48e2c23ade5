/*
 * Tests reading a catalog snapshot from JSON and the TableCatalog built from it.
 * read_catalog_snapshot accepts either an object or a positional array, skips unknown keys, and
 * reports a failure with the reader's message followed by a line and column.
 * TableCatalog::from_snapshot keys tables by a normalised name, so lookups match despite
 * differences of case, quoting and spacing. Later suites cover columns and row counts, PostgreSQL
 * quoting of names, replacement by a later record, unique columns, and resolving names through the
 * search path or the default schema.
 */
#include "catalog.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using Names = std::vector<std::string>;

// The streamed message, and with it the call to error(), is only built when the read fails; in
// that case an empty snapshot is returned so the later checks still run.
CatalogSnapshot read_ok(std::string_view text) {
  auto snapshot = read_catalog_snapshot(text);
  EXPECT_TRUE(snapshot.has_value()) << text << ": " << snapshot.error().to_string();
  return snapshot.value_or(CatalogSnapshot{});
}

TableCatalog catalog_of(std::string_view text) { return TableCatalog::from_snapshot(read_ok(text)); }

// Table info may be an object or a positional array such as columns alone, or columns, types and
// row count with null or empty members. An aggregate function may be an array giving just its
// name. Unknown keys are skipped however deeply they nest.
TEST(CatalogSnapshotReader, ReadsEveryFieldInObjectAndArrayForm) {
  CatalogSnapshot full = read_ok(R"({
    "dialect": "postgres", "default_schema": null, "search_path": ["public"],
    "tables": {"Orders": {"columns": ["Id", "Total"], "types": {"Id": "INT"}, "row_count": 12},
               "t": [["a"]], "u": [["x"], {}, null]},
    "unique_columns": [["Orders", "Id"]],
    "aggregate_functions": [{"name": "my_agg", "schema": "s", "aliases": ["ma"], "classification": null,
                             "source": "user_declared"}, ["other"]],
    "something_else": {"ignored": [1, 2, {"deep": null}]}
  })");
  EXPECT_EQ(full.dialect, "postgres");
  EXPECT_EQ(full.default_schema, std::nullopt);
  EXPECT_EQ(full.search_path, Names{"public"});
  ASSERT_EQ(full.tables.size(), 3u);
  EXPECT_EQ(full.tables[0].first, "Orders");
  EXPECT_EQ(full.tables[0].second,
            (CatalogTableInfo{{"Id", "Total"}, {{"Id", "INT"}}, std::optional<std::uint64_t>(12)}));
  EXPECT_EQ(full.tables[1].second, (CatalogTableInfo{{"a"}, {}, std::nullopt}));
  EXPECT_EQ(full.tables[2].second, (CatalogTableInfo{{"x"}, {}, std::nullopt}));
  EXPECT_EQ(full.unique_columns, (std::vector<std::pair<std::string, std::string>>{{"Orders", "Id"}}));
  ASSERT_EQ(full.aggregate_functions.size(), 2u);
  EXPECT_EQ(full.aggregate_functions[0],
            (AggregateFunctionSnapshot{"my_agg", "s", {"ma"}, std::nullopt, "user_declared"}));
  EXPECT_EQ(full.aggregate_functions[1], (AggregateFunctionSnapshot{"other", {}, {}, {}, {}}));

  // An empty object and an empty array both give the default snapshot. The array form gives
  // dialect, default schema, search path and tables by position.
  EXPECT_EQ(read_ok("{}"), CatalogSnapshot{});
  EXPECT_EQ(read_ok(" [] "), CatalogSnapshot{});
  CatalogSnapshot as_array = read_ok(R"(["duckdb", "main", [], {"t": {"columns": []}}])");
  EXPECT_EQ(as_array.dialect, "duckdb");
  EXPECT_EQ(as_array.default_schema, "main");
  ASSERT_EQ(as_array.tables.size(), 1u);
}

// The expected texts use the reader's wording for missing and duplicate fields, wrong types, wrong
// lengths and syntax errors, each ending with the line and column where the reader stopped.
TEST(CatalogSnapshotReader, ReportsTheReadersMessageWithLineAndColumn) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"tables": {"t": {"types": {}}}})", "missing field `columns` at line 1 column 30"},
      {R"({"tables": {}, "tables": {}})", "duplicate field `tables` at line 1 column 23"},
      {R"({"tables": {"t": {"columns": [], "columns": []}}})", "duplicate field `columns` at line 1 column 42"},
      // A name given twice inside a map is refused too, not replaced by its last value.
      {R"({"tables": {"a": {"columns": []}, "a": {"columns": []}}})", "duplicate field `a` at line 1 column 37"},
      {R"({"tables": {"t": {"columns": [], "types": {"x": "INT", "x": "TEXT"}}}})",
       "duplicate field `x` at line 1 column 58"},
      {R"({"tables": {}, "extra": 1, "extra": 2})", "duplicate field `extra` at line 1 column 34"},
      {R"("x")", "invalid type: string \"x\", expected struct CatalogSnapshot at line 1 column 3"},
      {R"(5)", "invalid type: integer `5`, expected struct CatalogSnapshot at line 1 column 1"},
      {R"({"tables": {"t": []}})",
       "invalid length 0, expected struct CatalogTableInfo with 3 elements at line 1 column 19"},
      {R"({"tables": {"t": [[], {}, null, 4]}})",
       "invalid length 4, expected struct CatalogTableInfo with 3 elements at line 1 column 34"},
      {R"({"tables": {"t": 3}})", "invalid type: integer `3`, expected struct CatalogTableInfo at line 1 column 18"},
      {R"({"tables": []})", "invalid type: sequence, expected a map at line 1 column 13"},
      {R"({"tables": {"t": {"columns": [5]}}})", "invalid type: integer `5`, expected a string at line 1 column 31"},
      {R"({"tables": {"t": {"columns": null}}})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"tables": {"t": {"columns": [], "row_count": -1}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"tables": {"t": {"columns": [], "row_count": 1.5}}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
      {R"({"tables": {"t": {"columns": [], "row_count": "9"}}})",
       "invalid type: string \"9\", expected u64 at line 1 column 49"},
      {R"({"tables": {"t": {"columns": [], "types": {"a": 1}}}})",
       "invalid type: integer `1`, expected a string at line 1 column 49"},
      {R"({"search_path": null})", "invalid type: null, expected a sequence at line 1 column 20"},
      {R"({"dialect": true})", "invalid type: boolean `true`, expected a string at line 1 column 16"},
      {R"({"unique_columns": [["t"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 25"},
      {R"({"unique_columns": [["t", "a", "b"]]})", "invalid length 3, expected a tuple of size 2 at line 1 column 35"},
      {R"({"unique_columns": ["t.a"]})",
       "invalid type: string \"t.a\", expected a tuple of size 2 at line 1 column 25"},
      {R"({"unique_columns": [["t", 1]]})", "invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"aggregate_functions": [[]]})",
       "invalid length 0, expected struct AggregateFunctionSnapshot with 5 elements at line 1 column 27"},
      {R"({"aggregate_functions": [{"schema": "s"}]})", "missing field `name` at line 1 column 40"},
      {R"({"aggregate_functions": [{"name": "f", "name": "g"}]})", "duplicate field `name` at line 1 column 45"},
      {R"({"aggregate_functions": [{"name": "f", "aliases": null}]})",
       "invalid type: null, expected a sequence at line 1 column 54"},
      {R"({"aggregate_functions": [{"name": null}]})", "invalid type: null, expected a string at line 1 column 38"},
      {R"({"aggregate_functions": [{"name": "f", "schema": 1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 50"},
      {R"({"aggregate_functions": [["f", null, [], null, null, null]]})",
       "invalid length 6, expected struct AggregateFunctionSnapshot with 5 elements at line 1 column 58"},
      {R"({"aggregate_functions": ["f"]})",
       "invalid type: string \"f\", expected struct AggregateFunctionSnapshot at line 1 column 28"},
      {R"([null, null, [], {}, [], [], 7])",
       "invalid length 7, expected struct CatalogSnapshot with 6 elements at line 1 column 31"},
      {"{\n  \"tables\": {\n    \"t\": {\"columns\": [1]}\n  }\n}",
       "invalid type: integer `1`, expected a string at line 3 column 23"},
      {R"({} x)",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at line 1 "
       "column 4"},
      {R"({"tables": {)",
       "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 "
       "column 12"},
  };
  for (const auto& c : cases) {
    auto snapshot = read_catalog_snapshot(std::string_view(c.json));
    ASSERT_FALSE(snapshot.has_value()) << c.json;
    EXPECT_EQ(snapshot.error().to_string(), c.error) << c.json;
  }
}

// nested(d) puts d - 1 arrays inside the top object, so its deepest array sits at level d.
// MAX_JSON_DEPTH levels are accepted and one more is refused even under a key that would be
// skipped. A million opening brackets fail with the same depth message, not with a syntax error
// about the unclosed input.
TEST(CatalogSnapshotReader, RefusesNestingBeyondTheLimitEvenUnderAnUnknownKey) {
  auto nested = [](int depth) {
    return R"({"extra": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_catalog_snapshot(nested(MAX_JSON_DEPTH)).has_value());
  auto deep = read_catalog_snapshot(nested(MAX_JSON_DEPTH + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "JSON nesting deeper than 64 levels");
  auto very_deep = read_catalog_snapshot(std::string(1'000'000, '['));
  ASSERT_FALSE(very_deep.has_value());
  EXPECT_EQ(very_deep.error().message, "JSON nesting deeper than 64 levels");
}

// A default catalog is not loaded and treats every table as unknown: null columns, no row count,
// no unique columns. A catalog built from even an empty record counts as loaded.
TEST(TableCatalog, StartsEmptyAndNotLoaded) {
  TableCatalog initial;
  EXPECT_FALSE(initial.loaded());
  EXPECT_EQ(initial.columns("t"), nullptr);
  EXPECT_EQ(initial.table_row_count("t"), std::nullopt);
  EXPECT_TRUE(initial.unique_column_names("t").empty());

  TableCatalog empty = catalog_of("{}");
  EXPECT_TRUE(empty.loaded());
  EXPECT_EQ(empty.columns("t"), nullptr);
}

// Lookup keys fold case, drop quotes and trim spaces around parts, so ORDERS and quoted orders
// both find Orders, and sales.items finds the spaced, quoted record. Column lists come back as
// written, with duplicates and quotes included.
TEST(TableCatalog, LooksTablesUpByKeyAndKeepsColumnsAsWritten) {
  TableCatalog catalog = catalog_of(R"({"tables": {
      "Orders": {"columns": ["Id", "Total", "Id"], "row_count": 7},
      " \"Sales\" . Items ": {"columns": ["\"Qty\""]},
      "public.orders": {"columns": ["x"], "row_count": null},
      "empty": {"columns": []}}})");
  ASSERT_NE(catalog.columns("ORDERS"), nullptr);
  EXPECT_EQ(*catalog.columns("ORDERS"), (Names{"Id", "Total", "Id"}));
  EXPECT_EQ(*catalog.columns("\"orders\""), (Names{"Id", "Total", "Id"}));
  EXPECT_EQ(catalog.table_row_count("Orders"), 7u);
  ASSERT_NE(catalog.columns("sales.items"), nullptr);
  EXPECT_EQ(*catalog.columns("sales.items"), Names{"\"Qty\""});
  // A qualified name and a bare one are different tables.
  EXPECT_EQ(*catalog.columns("Public.Orders"), Names{"x"});
  // A null row_count reads as no count.
  EXPECT_EQ(catalog.table_row_count("public.orders"), std::nullopt);
  EXPECT_EQ(catalog.columns("items"), nullptr);
  ASSERT_NE(catalog.columns("empty"), nullptr);
  EXPECT_TRUE(catalog.columns("empty")->empty());
}

// PostgreSQL folds a bare name to lower case: its record's names are written quoted where that would
// change them; other dialects' names stay as written.
TEST(TableCatalog, PostgresNamesAreWrittenAsTheDatabaseReadsThem) {
  TableCatalog pg = catalog_of(R"({"dialect": "postgres", "tables": {
      "Orders": {"columns": ["Id", "amount", "\"Qty\"", "select", "a b", "x\"y"]},
      "public.Items": {"columns": []}, "plain": {"columns": ["c"]}}})");
  // Id gains quotes, lower-case amount stays bare, and the already quoted Qty is kept. A reserved
  // word, a space or a quote forces quotes, with an inner quote doubled.
  EXPECT_EQ(*pg.columns("orders"), (Names{"\"Id\"", "amount", "\"Qty\"", "\"select\"", "\"a b\"", "\"x\"\"y\""}));
  EXPECT_EQ(pg.table_name("ORDERS"), "\"Orders\"");
  EXPECT_EQ(pg.table_name("public.items"), "public.\"Items\"");
  EXPECT_EQ(pg.table_name("plain"), "plain");
  EXPECT_EQ(pg.table_name("nowhere"), std::nullopt);
  TableCatalog duck = catalog_of(R"({"tables": {"Orders": {"columns": ["Id"]}}})");
  EXPECT_EQ(*duck.columns("orders"), Names{"Id"});
  EXPECT_EQ(duck.table_name("orders"), "Orders");
}

// Orders and orders share a key, so the second record wins completely, and the first record's row
// count of 5 is lost.
TEST(TableCatalog, ALaterRecordForTheSameKeyReplacesTheWholeEntry) {
  TableCatalog catalog = catalog_of(R"({"tables": {
      "Orders": {"columns": ["a"], "row_count": 5},
      "orders": {"columns": ["b"]}}})");
  EXPECT_EQ(*catalog.columns("orders"), Names{"b"});
  EXPECT_EQ(catalog.table_row_count("orders"), std::nullopt);
}

// Unique pairs are keyed like tables, and the column name is folded too, so the quoted ID matches
// id in any case. A schema-qualified entry does not answer for the bare name. The columns for t,
// given as b, a and B, come back as a and b once each.
TEST(TableCatalog, UniqueColumnsByNormalisedKeys) {
  TableCatalog catalog = catalog_of(R"({
      "tables": {"t": {"columns": ["a", "b"]}},
      "unique_columns": [["Public.Orders", "\"ID\""], ["t", "b"], ["t", "a"], ["t", "B"], ["ghost", "g"]]})");
  EXPECT_TRUE(catalog.is_unique_column("public.orders", "id"));
  EXPECT_TRUE(catalog.is_unique_column("PUBLIC.ORDERS", "Id"));
  EXPECT_FALSE(catalog.is_unique_column("orders", "id"));
  EXPECT_EQ(catalog.unique_column_names("PUBLIC.ORDERS"), Names{"id"});
  EXPECT_EQ(catalog.unique_column_names("t"), (Names{"a", "b"}));
  // Unique columns of a table the record does not list are kept, but do not make it known.
  EXPECT_TRUE(catalog.is_unique_column("ghost", "g"));
  EXPECT_EQ(catalog.columns("ghost"), nullptr);
  EXPECT_TRUE(catalog.unique_column_names("nothing").empty());
}

}  // namespace
// A bare name is looked for in each search path schema in turn, otherwise under the default
// schema: t gives main.t, and U gives s1.u from the first schema that lists it. A two-part name
// comes back folded when its schema is in the path or is the default, or when the schema may not
// be a database. Three parts, a name in no path schema, an unknown db that may be a database, and
// a record with neither path nor default schema give nothing.
TEST(TableCatalog, ResolvesNamesThroughTheSearchPathOrTheDefaultSchema) {
  struct Case {
    const char* record;
    const char* name;
    bool schema_may_be_database;
    std::optional<std::string> table;
  };
  // The search path is s1 then Main; Main folds to main.
  const char* path = R"({"search_path": ["s1", "Main"], "tables": {"main.t": {"columns": []}, "s1.u": {"columns": []},
                         "main.u": {"columns": []}}})";
  const char* bare = R"({"default_schema": "main", "tables": {"T": {"columns": []}}})";
  // t is listed without a schema, so neither schema of the path finds it.
  const char* bare_two = R"({"search_path": ["a", "b"], "tables": {"t": {"columns": []}}})";
  const Case cases[] = {
      {path, "t", true, "main.t"},
      {path, "U", true, "s1.u"},
      {path, "\"MAIN\".u", true, "main.u"},
      {path, "s1.t", true, "s1.t"},
      {path, "x", true, std::nullopt},                  // in no schema of the path
      {path, "db.t", true, std::nullopt},               // db may be a database
      {path, "db.t", false, "db.t"},
      {path, "memory.main.t", false, std::nullopt},     // three parts
      {bare, "t", true, "main.t"},
      {bare, "main.T", true, "main.t"},
      {bare_two, "t", true, std::nullopt},              // listed without a schema, the path has two
      {R"({"tables": {"t": {"columns": []}}})", "t", true, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(catalog_of(c.record).resolve_table(c.name, c.schema_may_be_database), c.table) << c.record << " " << c.name;
}

}  // namespace lumaret
