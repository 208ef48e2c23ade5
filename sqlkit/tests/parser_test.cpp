/*
 * Tests the parser and printer together: a golden table gives, per dialect, an input text and the
 * canonical text it must print as, and a table of readings records how each dialect's database
 * reads tricky input, with nullptr for text that must be refused. Further tests pin down the tree
 * shapes that precedence produces, how identifiers, numbers and strings keep their text and
 * escapes, the kind word for each statement, the kind and position of parser and tokenizer errors,
 * and the nesting limit. round_trip, parse_one and expr_of come from the shared test support;
 * parse_sql and to_sql are called directly where a test needs the error or the list of statements.
 */
#include <gtest/gtest.h>

#include "sqlkit/parser.hpp"
#include "sqlkit/printer.hpp"
#include "test_support.hpp"

namespace sqlkit {
namespace {

using namespace std::string_view_literals;
using testing::expr_of;
using testing::parse_one;
using testing::round_trip;

// One golden row: the dialect to parse and print with, the text as written, and the exact
// canonical text expected back. Rows where the two differ show normalizations such as != becoming
// <>, ** becoming ^, ISNULL becoming IS NULL, keywords being uppercased and a trailing comma
// before the semicolon being dropped.
struct Golden {
    Dialect dialect;
    const char* sql;
    const char* printed;
};

// Each text parses, prints in canonical form, and the print reads back as the same tree.
const Golden kGolden[] = {
    {Dialect::duckdb(), "select a,b from t",
     "SELECT a, b FROM t"},
    {Dialect::duckdb(), "SELECT DISTINCT ON (a) a, b FROM t ORDER BY a, b DESC NULLS LAST",
     "SELECT DISTINCT ON (a) a, b FROM t ORDER BY a, b DESC NULLS LAST"},
    {Dialect::duckdb(), "select a as \"X y\", b c, \"d\"\"e\" from s.t as u (p, q)",
     "SELECT a AS \"X y\", b AS c, \"d\"\"e\" FROM s.t AS u(p, q)"},
    {Dialect::duckdb(), "select * from t where a != 1 and b <> 2 and c == 3",
     "SELECT * FROM t WHERE a <> 1 AND b <> 2 AND c = 3"},
    {Dialect::duckdb(), "select a and (b or c), (a and b) or c, a or b and c, not (a and b), not a = b",
     "SELECT a AND (b OR c), (a AND b) OR c, a OR b AND c, NOT (a AND b), NOT a = b"},
    {Dialect::duckdb(), "select x / (sum(a) / count(a)), (a - b) - c, a - (b - c), 2 * (3 + 4), -(a + b), (-1)::int, -1::int",
     "SELECT x / (sum(a) / count(a)), (a - b) - c, a - (b - c), 2 * (3 + 4), -(a + b), (-1)::int, -1::int"},
    {Dialect::duckdb(), "select a || b || 'c', a->'k'->>'v', a @> b, a <@ b, a && b, 7 // 2, 2 ** 3, 5 % 3, a & b | c, a << 2",
     "SELECT a || b || 'c', a -> 'k' ->> 'v', a @> b, a <@ b, a && b, 7 // 2, 2 ^ 3, 5 % 3, a & b | c, a << 2"},
    {Dialect::duckdb(), "select a is null, a is not null, a isnull, a notnull, a is true, a is not false, a is unknown, a is distinct from b, a is not distinct from b",
     "SELECT a IS NULL, a IS NOT NULL, a IS NULL, a IS NOT NULL, a IS TRUE, a IS NOT FALSE, a IS UNKNOWN, a IS DISTINCT FROM b, a IS NOT DISTINCT FROM b"},
    {Dialect::duckdb(), "select a like 'x%' escape '!', a not ilike 'y', a similar to 'z', a not similar to 'w', a glob '*.csv', a regexp 'p'",
     "SELECT a LIKE 'x%' ESCAPE '!', a NOT ILIKE 'y', a SIMILAR TO 'z', a NOT SIMILAR TO 'w', a GLOB '*.csv', a REGEXP 'p'"},
    {Dialect::duckdb(), "select a in (1, 2), a not in (select b from u), a between 1 and 2, a not between symmetric 1 and 2",
     "SELECT a IN (1, 2), a NOT IN (SELECT b FROM u), a BETWEEN 1 AND 2, a NOT BETWEEN SYMMETRIC 1 AND 2"},
    {Dialect::duckdb(), "select a = any (select b from u), a > all (select b from u), a = any ([1, 2]), a <> some (select 1)",
     "SELECT a = ANY (SELECT b FROM u), a > ALL (SELECT b FROM u), a = ANY ([1, 2]), a <> SOME (SELECT 1)"},
    {Dialect::duckdb(), "select case when a then 1 when b then 2 else 3 end, case x when 1 then 'a' end",
     "SELECT CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END, CASE x WHEN 1 THEN 'a' END"},
    {Dialect::duckdb(), "select cast(a as integer), try_cast(b as decimal(15,2)), c::varchar, d::timestamp with time zone, e::int[], f::struct(a int, b varchar)",
     "SELECT CAST(a AS integer), TRY_CAST(b AS decimal(15, 2)), c::varchar, d::timestamp with time zone, e::int[], f::struct(a int, b varchar)"},
    {Dialect::duckdb(), "select extract(year from d), substring(s from 2 for 3), substring(s, 2, 3), trim(both 'x' from s), trim(leading from s), trim(s), position('a' in s), overlay(s placing 'x' from 2 for 1)",
     "SELECT EXTRACT(year FROM d), SUBSTRING(s FROM 2 FOR 3), substring(s, 2, 3), TRIM(BOTH 'x' FROM s), TRIM(LEADING FROM s), trim(s), POSITION('a' IN s), OVERLAY(s PLACING 'x' FROM 2 FOR 1)"},
    {Dialect::duckdb(), "select s collate nocase, ts at time zone 'UTC', date '2020-01-01', timestamp '2020-01-01 00:00:00', interval '1' day, interval 3 days, interval '1 year'",
     "SELECT s COLLATE nocase, ts AT TIME ZONE 'UTC', date '2020-01-01', timestamp '2020-01-01 00:00:00', INTERVAL '1' DAY, INTERVAL 3 DAYS, INTERVAL '1 year'"},
    {Dialect::duckdb(), "select ?, $1, $name, 'it''s', E'a\\nb', $$x$$, $tag$y$tag$, x'FF', n'nat', true, false, null, 1e10, .5, 1_000",
     "SELECT ?, $1, $name, 'it''s', E'a\\nb', $$x$$, $tag$y$tag$, X'FF', N'nat', true, false, NULL, 1e10, .5, 1_000"},
    {Dialect::duckdb(), "select f(), f(*), count(distinct a), count(all a), string_agg(a, ',' order by b desc), first(a ignore nulls), s.f(1), f(a := 1, b => 2)",
     "SELECT f(), f(*), count(DISTINCT a), count(ALL a), string_agg(a, ',' ORDER BY b DESC), first(a IGNORE NULLS), s.f(1), f(a := 1, b => 2)"},
    {Dialect::duckdb(), "select sum(a) filter (where b), rank() over (partition by a order by b), sum(a) over w, avg(a) over (w rows between 1 preceding and 1 following exclude current row), percentile_cont(0.5) within group (order by a)",
     "SELECT sum(a) FILTER (WHERE b), rank() OVER (PARTITION BY a ORDER BY b), sum(a) OVER w, avg(a) OVER (w ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE CURRENT ROW), percentile_cont(0.5) WITHIN GROUP (ORDER BY a)"},
    {Dialect::duckdb(), "select exists (select 1), not exists (select 1), (select max(a) from t), array(select 1), [1, 2, 3], array[1, 2], [], a[1], a[1:2], a[:2], a[1:], {'a': 1}, map {'k': 'v'}, (1, 2), (1,)",
     "SELECT EXISTS (SELECT 1), NOT EXISTS (SELECT 1), (SELECT max(a) FROM t), ARRAY(SELECT 1), [1, 2, 3], ARRAY[1, 2], [], a[1], a[1:2], a[:2], a[1:], {'a': 1}, MAP {'k': 'v'}, (1, 2), (1,)"},
    {Dialect::duckdb(), "select list_transform(l, lambda x: x + 1), list_transform(l, x -> x + 1), [x for x in l if x > 1], (x).field, f(x).g, 'abc'.upper()",
     "SELECT list_transform(l, LAMBDA x: x + 1), list_transform(l, x -> x + 1), [x FOR x IN l IF x > 1], (x).field, f(x).g, 'abc'.upper()"},
    {Dialect::duckdb(), "select a, count(*) from t group by all order by all",
     "SELECT a, count(*) FROM t GROUP BY ALL ORDER BY ALL"},
    {Dialect::duckdb(), "select a, b, count(*) from t group by grouping sets ((a, b), (a), ()), rollup (a, b), cube (a, (a, b))",
     "SELECT a, b, count(*) FROM t GROUP BY GROUPING SETS ((a, b), a, ()), ROLLUP (a, b), CUBE (a, (a, b))"},
    {Dialect::duckdb(), "select a from t group by a having count(*) > 1 window w as (partition by a) qualify rank() over w = 1",
     "SELECT a FROM t GROUP BY a HAVING count(*) > 1 WINDOW w AS (PARTITION BY a) QUALIFY rank() OVER w = 1"},
    {Dialect::duckdb(), "select * from a join b on a.x = b.x left join c using (x) right outer join d on true full join e on true cross join f natural join g",
     "SELECT * FROM a JOIN b ON a.x = b.x LEFT JOIN c USING (x) RIGHT JOIN d ON true FULL JOIN e ON true CROSS JOIN f NATURAL JOIN g"},
    {Dialect::duckdb(), "select * from a asof join b on a.t >= b.t, a positional join b, a semi join b on a.x = b.x, a anti join b on a.x = b.x, a asof left join b on a.t >= b.t",
     "SELECT * FROM a ASOF JOIN b ON a.t >= b.t, a POSITIONAL JOIN b, a SEMI JOIN b ON a.x = b.x, a ANTI JOIN b ON a.x = b.x, a ASOF LEFT JOIN b ON a.t >= b.t"},
    {Dialect::duckdb(), "select * from (a join b on a.x = b.x) as j, lateral (select 1) as l, unnest([1, 2]) as u(x), read_csv('f.csv') as r, 'data.parquet'",
     "SELECT * FROM (a JOIN b ON a.x = b.x) AS j, LATERAL (SELECT 1) AS l, UNNEST([1, 2]) AS u(x), read_csv('f.csv') AS r, 'data.parquet'"},
    {Dialect::duckdb(), "select * from (select 1) s, (values (1, 2), (3, 4)) v(a, b), generate_series(1, 3) with ordinality",
     "SELECT * FROM (SELECT 1) AS s, (VALUES (1, 2), (3, 4)) AS v(a, b), generate_series(1, 3) WITH ORDINALITY"},
    {Dialect::duckdb(), "from t",
     "SELECT * FROM t"},
    {Dialect::duckdb(), "from t select a where b",
     "SELECT a FROM t WHERE b"},
    {Dialect::duckdb(), "select * exclude (a, b) replace (c + 1 as c) from t",
     "SELECT * EXCLUDE (a, b) REPLACE (c + 1 AS c) FROM t"},
    {Dialect::duckdb(), "select t.* exclude a, * rename (a as b) from t",
     "SELECT t.* EXCLUDE (a), * RENAME (a AS b) FROM t"},
    {Dialect::duckdb(), "select 1 union select 2 union all select 3 except select 4 intersect select 5",
     "SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 EXCEPT SELECT 4 INTERSECT SELECT 5"},
    {Dialect::duckdb(), "(select 1) union (select 2) order by 1 limit 1",
     "(SELECT 1) UNION (SELECT 2) ORDER BY 1 LIMIT 1"},
    {Dialect::duckdb(), "select * from t union all by name select * from u",
     "SELECT * FROM t UNION ALL BY NAME SELECT * FROM u"},
    {Dialect::duckdb(), "with x as (select 1), y(a) as not materialized (select 2) select * from x, y",
     "WITH x AS (SELECT 1), y(a) AS NOT MATERIALIZED (SELECT 2) SELECT * FROM x, y"},
    {Dialect::duckdb(), "with recursive r(n) as (select 1 union all select n + 1 from r where n < 3) select n from r",
     "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r"},
    {Dialect::duckdb(), "select * from t order by a asc nulls first, b limit 10 offset 20",
     "SELECT * FROM t ORDER BY a ASC NULLS FIRST, b LIMIT 10 OFFSET 20"},
    {Dialect::duckdb(), "select * from t limit 10%",
     "SELECT * FROM t LIMIT 10%"},
    {Dialect::duckdb(), "select * from t offset 5 rows fetch first 3 rows only",
     "SELECT * FROM t OFFSET 5 ROWS FETCH FIRST 3 ROWS ONLY"},
    {Dialect::duckdb(), "select * from t fetch next 1 row with ties",
     "SELECT * FROM t FETCH NEXT 1 ROW WITH TIES"},
    {Dialect::duckdb(), "select * from t for update of t nowait",
     "SELECT * FROM t FOR UPDATE OF t NOWAIT"},
    {Dialect::duckdb(), "values (1, 'a'), (2, 'b')",
     "VALUES (1, 'a'), (2, 'b')"},
    {Dialect::duckdb(), "table t",
     "TABLE t"},
    {Dialect::duckdb(), "select 1 as a, ;",
     "SELECT 1 AS a"},
    {Dialect::duckdb(), "select * from t tablesample 10%",
     "SELECT * FROM t TABLESAMPLE 10 %"},
    {Dialect::duckdb(), "select * from t using sample 10% (bernoulli)",
     "SELECT * FROM t USING SAMPLE 10 % (bernoulli)"},
    // USING SAMPLE belongs to the SELECT and follows its last filter.
    {Dialect::duckdb(), "select a from t where a > 1 group by a having true qualify true using sample 5 limit 1",
     "SELECT a FROM t WHERE a > 1 GROUP BY a HAVING true QUALIFY true USING SAMPLE 5 LIMIT 1"},
    {Dialect::duckdb(), "select * from t pivot (sum(v) for k in ('a' as x, 'b')) as p",
     "SELECT * FROM t PIVOT (sum(v) FOR k IN ('a' AS x, 'b')) AS p"},
    {Dialect::duckdb(), "select * from t unpivot include nulls (v for k in (a, b)) as u",
     "SELECT * FROM t UNPIVOT INCLUDE NULLS (v FOR k IN (a, b)) AS u"},
    // DuckDB's PIVOT and UNPIVOT statements are query bodies: a statement, a parenthesised query in FROM, a
    // CTE, an operand of UNION; PIVOT_WIDER and PIVOT_LONGER print as PIVOT and UNPIVOT.
    {Dialect::duckdb(), "pivot t on k using sum(v)",
     "PIVOT t ON k USING sum(v)"},
    {Dialect::duckdb(), "pivot_wider t as s on k in ('a' as x, 'b'), j || 'y' using sum(v) as s, count(*) group by g, h order by g limit 2",
     "PIVOT t AS s ON k IN ('a' AS x, 'b'), j || 'y' USING sum(v) AS s, count(*) GROUP BY g, h ORDER BY g LIMIT 2"},
    {Dialect::duckdb(), "select * from (pivot (select * from t) on k) as p, (pivot t using max(v) group by k)",
     "SELECT * FROM (PIVOT (SELECT * FROM t) ON k) AS p, (PIVOT t USING max(v) GROUP BY k)"},
    {Dialect::duckdb(), "with p as (pivot a join b using (i) on k using sum(v)) pivot p on k union all pivot_longer t on a, (b, c) as bc",
     "WITH p AS (PIVOT a JOIN b USING (i) ON k USING sum(v)) PIVOT p ON k UNION ALL UNPIVOT t ON a, (b, c) AS bc"},
    {Dialect::duckdb(), "select * from (unpivot t on columns(* exclude (k)) into name n value v1, v2) as u where u.n in (pivot t on k)",
     "SELECT * FROM (UNPIVOT t ON columns(* EXCLUDE (k)) INTO NAME n VALUE v1, v2) AS u WHERE u.n IN (PIVOT t ON k)"},
    // (DESCRIBE ...), (SHOW ...) and (SUMMARIZE ...) in FROM.
    {Dialect::duckdb(), "select * from (summarize t) as s, (summarize s.t), (summarize select a from t), (summarize table t)",
     "SELECT * FROM (SUMMARIZE t) AS s, (SUMMARIZE s.t), (SUMMARIZE SELECT a FROM t), (SUMMARIZE TABLE t)"},
    {Dialect::duckdb(), "select * from (describe t), (describe select f(x) from (select 1)), (show all tables) as s(a)",
     "SELECT * FROM (DESCRIBE t), (DESCRIBE SELECT f(x) FROM (SELECT 1)), (SHOW ALL tables) AS s(a)"},
    {Dialect::duckdb(), "select coalesce(*columns(*)) from t",
     "SELECT coalesce(*columns(*)) FROM t"},
    {Dialect::duckdb(), "insert into t values (1, 2)",
     "INSERT INTO t VALUES (1, 2)"},
    {Dialect::duckdb(), "insert or replace into t (a, b) select * from u",
     "INSERT OR REPLACE INTO t (a, b) SELECT * FROM u"},
    {Dialect::duckdb(), "insert into t by name select 1 as a",
     "INSERT INTO t BY NAME SELECT 1 AS a"},
    {Dialect::duckdb(), "insert into t default values",
     "INSERT INTO t DEFAULT VALUES"},
    {Dialect::duckdb(), "insert into t as x (a) values (1) on conflict do nothing returning a, b as c",
     "INSERT INTO t AS x (a) VALUES (1) ON CONFLICT DO NOTHING RETURNING a, b AS c"},
    {Dialect::duckdb(), "insert into t values (1) on conflict on constraint t_pk do update set a = excluded.a",
     "INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT t_pk DO UPDATE SET a = excluded.a"},
    {Dialect::duckdb(), "with s as (select 1) insert into t select * from s",
     "WITH s AS (SELECT 1) INSERT INTO t SELECT * FROM s"},
    {Dialect::duckdb(), "update t set a = 1",
     "UPDATE t SET a = 1"},
    {Dialect::duckdb(), "update t as x set a = x.a + 1, b = default where x.id in (select id from u)",
     "UPDATE t AS x SET a = x.a + 1, b = DEFAULT WHERE x.id IN (SELECT id FROM u)"},
    {Dialect::duckdb(), "update t set (a, b) = (1, 2) from u, v where t.id = u.id returning *",
     "UPDATE t SET (a, b) = (1, 2) FROM u, v WHERE t.id = u.id RETURNING *"},
    {Dialect::duckdb(), "delete from t",
     "DELETE FROM t"},
    {Dialect::duckdb(), "delete from s.t as x using u where x.id = u.id returning x.*",
     "DELETE FROM s.t AS x USING u WHERE x.id = u.id RETURNING x.*"},
    {Dialect::duckdb(), "merge into t using s on t.id = s.id when matched then update set a = s.a when not matched then insert values (s.id, s.a)",
     "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = s.a WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.a)"},
    {Dialect::duckdb(), "merge into t as tgt using (select * from s) as src on tgt.id = src.id when matched and src.del then delete when not matched by source then delete when not matched by target then insert (id) values (src.id) when matched then do nothing",
     "MERGE INTO t AS tgt USING (SELECT * FROM s) AS src ON tgt.id = src.id WHEN MATCHED AND src.del THEN DELETE WHEN NOT MATCHED BY SOURCE THEN DELETE WHEN NOT MATCHED BY TARGET THEN INSERT (id) VALUES (src.id) WHEN MATCHED THEN DO NOTHING"},
    {Dialect::duckdb(), "create table t (a integer primary key, b varchar(10) not null default 'x', check (a > 0))",
     "CREATE TABLE t(a integer PRIMARY KEY, b varchar(10) NOT NULL DEFAULT 'x', CHECK (a > 0))"},
    {Dialect::duckdb(), "create or replace temp table t as select * from u",
     "CREATE OR REPLACE TEMP TABLE t AS SELECT * FROM u"},
    {Dialect::duckdb(), "create view \"v w\"(\"a b\") as select 1",
     "CREATE VIEW \"v w\"(\"a b\") AS SELECT 1"},
    {Dialect::duckdb(), "create index i on t (a, b)",
     "CREATE INDEX i ON t(a, b)"},
    {Dialect::duckdb(), "create schema s",
     "CREATE SCHEMA s"},
    {Dialect::duckdb(), "drop table if exists s.t cascade",
     "DROP TABLE IF EXISTS s.t CASCADE"},
    {Dialect::duckdb(), "alter table t add column c integer default 4",
     "ALTER TABLE t ADD COLUMN c integer DEFAULT 4"},
    {Dialect::duckdb(), "copy t to 'out.csv' (header, delimiter ',')",
     "COPY t TO 'out.csv' (header, delimiter ',')"},
    {Dialect::duckdb(), "copy (select * from t) to 'out.parquet' (format parquet)",
     "COPY (SELECT * FROM t) TO 'out.parquet' (FORMAT parquet)"},
    {Dialect::duckdb(), "explain select 1",
     "EXPLAIN SELECT 1"},
    {Dialect::duckdb(), "explain analyze select * from t",
     "EXPLAIN ANALYZE SELECT * FROM t"},
    {Dialect::duckdb(), "set threads to 4",
     "SET threads TO 4"},
    {Dialect::duckdb(), "pragma table_info('t')",
     "PRAGMA table_info('t')"},
    {Dialect::duckdb(), "attach 'file.db' as f (read_only)",
     "ATTACH 'file.db' AS f(read_only)"},
    {Dialect::duckdb(), "begin transaction",
     "BEGIN TRANSACTION"},
    {Dialect::duckdb(), "commit",
     "COMMIT"},
    {Dialect::duckdb(), "describe t",
     "DESCRIBE t"},
    {Dialect::duckdb(), "describe select 1",
     "DESCRIBE SELECT 1"},
    {Dialect::duckdb(), "describe (2 .x)",
     "DESCRIBE (2 .x)"},
    {Dialect::duckdb(), "summarize t",
     "SUMMARIZE t"},
    {Dialect::duckdb(), "show tables",
     "SHOW tables"},
    {Dialect::duckdb(), "call dsdgen(sf = 0.01)",
     "CALL dsdgen(sf = 0.01)"},
    {Dialect::duckdb(), "grant select on t to u",
     "GRANT SELECT ON t TO u"},
    {Dialect::duckdb(), "vacuum",
     "VACUUM"},
    {Dialect::duckdb(), "checkpoint",
     "CHECKPOINT"},
    {Dialect::postgres(), "select a::text, e'x\\'y', $1 from t where b ~ 'x' and c ~* 'y' and d !~ 'z' and j #>> '{a}' = '1' and j ? 'k'",
     "SELECT a::text, E'x''y', $1 FROM t WHERE b ~ 'x' AND c ~* 'y' AND d !~ 'z' AND j #>> '{a}' = '1' AND j ? 'k'"},
    {Dialect::postgres(), "select * from t for no key update skip locked",
     "SELECT * FROM t FOR NO KEY UPDATE SKIP LOCKED"},
    {Dialect::postgres(), "select * from only_t tablesample system (10) repeatable (1)",
     "SELECT * FROM only_t TABLESAMPLE SYSTEM (10) repeatable(1)"},
    {Dialect::postgres(), "update t set a = 1 where current_user = 'x'",
     "UPDATE t SET a = 1 WHERE current_user = 'x'"},
    {Dialect::sqlite(), "select `a`, [b], \"c\" from t where x glob '*' and y regexp 'z' and a || b * c",
     "SELECT `a`, [b], \"c\" FROM t WHERE x GLOB '*' AND y REGEXP 'z' AND a || b * c"},
    {Dialect::sqlite(), "select * from t limit 2, 10",
     "SELECT * FROM t LIMIT 2, 10"},
    {Dialect::sqlite(), "insert or ignore into t values (1)",
     "INSERT OR IGNORE INTO t VALUES (1)"},
    {Dialect::sqlite(), "replace into t values (1)",
     "REPLACE INTO t VALUES (1)"},
    {Dialect::sqlite(), "select :name, @var, ?1 from t",
     "SELECT :name, @var, ?1 FROM t"},
    {Dialect::clickhouse(), "select `a`, 'it\\'s \\\\ back', count() from t final prewhere a > 1 where b < 2 group by a with totals",
     "SELECT `a`, 'it''s \\\\ back', count() FROM t FINAL PREWHERE a > 1 WHERE b < 2 GROUP BY a WITH TOTALS"},
    {Dialect::clickhouse(), "select a from t array join arr as x left array join arr2 as y",
     "SELECT a FROM t ARRAY JOIN arr AS x LEFT ARRAY JOIN arr2 AS y"},
    {Dialect::clickhouse(), "select a from t global any left join u using (id) all inner join v on t.x = v.x",
     "SELECT a FROM t GLOBAL ANY LEFT JOIN u USING (id) ALL JOIN v ON t.x = v.x"},
    {Dialect::clickhouse(), "select topK(10)(a), quantiles(0.5, 0.9)(b) from t limit 2 by a limit 10 settings max_threads = 4 format JSON",
     "SELECT topK(10)(a), quantiles(0.5, 0.9)(b) FROM t LIMIT 2 BY a LIMIT 10 SETTINGS max_threads = 4 FORMAT JSON"},
    {Dialect::clickhouse(), "select t.1, tup.2 from t sample 0.1",
     "SELECT t.1, tup.2 FROM t sample 0.1"},
    {Dialect::clickhouse(), "select * from t as x final",
     "SELECT * FROM t AS x FINAL"},
    {Dialect::generic(), "select `a`, x xor y from t",
     "SELECT `a`, x XOR y FROM t"},
    {Dialect::generic(), "select cast(a as array<int>), cast(b as map<string, int>) from t",
     "SELECT CAST(a AS array<int>), CAST(b AS map<string, int>) FROM t"},
    {Dialect::generic(), "select * from t limit 5, 10",
     "SELECT * FROM t LIMIT 5, 10"},
};

// Runs every golden row through round_trip and compares the string it returns with the expected
// print, so parsing and printing must both match character for character.
TEST(Parser, GoldenPrintedForms) {
    for (const Golden& g : kGolden) {
        // SCOPED_TRACE attaches the input text to any failure inside the loop, which is the only
        // way to tell which of the many rows failed.
        SCOPED_TRACE(g.sql);
        EXPECT_EQ(round_trip(g.sql, g.dialect), g.printed);
    }
}

TEST(Parser, SeveralStatementsAndEmptyOnes) {
    // Empty statements between semicolons are dropped rather than rejected: ";; SELECT 1; ; SELECT
    // 2;" yields exactly two statements, with SELECT 2 at index 1.
    auto parsed = parse_sql(";; SELECT 1; ; SELECT 2;", Dialect::duckdb());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ(to_sql((*parsed)[1]), "SELECT 2");
    // Text holding only a comment and a semicolon is a success with an empty list, not an error.
    auto empty = parse_sql("  -- nothing\n ; ", Dialect::duckdb());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(Parser, OperatorPrecedenceShapesTheTree) {
    // a OR b AND c: AND binds tighter.
    Expr e = expr_of("a OR b AND c");
    // get_if yields null when the top node is not a BinaryOp, and the ASSERT_NE catches that
    // before the pointer is used.
    const auto* top = e.get_if<BinaryOp>();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->op, BinaryOperator::Or);
    // The right operand being a BinaryOp shows that b AND c was grouped first and hung under the
    // OR.
    EXPECT_TRUE(top->right->is<BinaryOp>());
    // Left-deep chains: (a - b) - c.
    Expr chain = expr_of("a - b - c");
    // A left operand that is itself a BinaryOp means a - b - c groups as (a - b) - c.
    EXPECT_TRUE(chain.get_if<BinaryOp>()->left->is<BinaryOp>());
    // NOT takes a whole comparison, not just its left side.
    Expr negation = expr_of("NOT a = b");
    ASSERT_TRUE(negation.is<UnaryOp>());
    EXPECT_TRUE(negation.get_if<UnaryOp>()->expr->is<BinaryOp>());
    // :: binds tighter than unary minus; written parentheses stay as Nested.
    EXPECT_TRUE(expr_of("-1::int").is<UnaryOp>());
    // Here the top node is the Cast, and its operand is a Nested node rather than a bare UnaryOp,
    // so the written parentheses are part of the tree.
    EXPECT_TRUE(expr_of("(-1)::int").get_if<Cast>()->expr->is<Nested>());
    // || binds tighter than * only in SQLite.
    EXPECT_EQ(expr_of("a || b * c").get_if<BinaryOp>()->op, BinaryOperator::Concat);
    EXPECT_EQ(expr_of("a || b * c", Dialect::sqlite()).get_if<BinaryOp>()->op, BinaryOperator::Multiply);
    // BETWEEN bounds stop at AND.
    Expr between = expr_of("x BETWEEN 1 AND 2 AND y");
    // The top node is the second AND, so BETWEEN took only 1 AND 2 as its bounds and y is joined
    // to the whole BETWEEN.
    EXPECT_EQ(between.get_if<BinaryOp>()->op, BinaryOperator::And);
}

TEST(Parser, IdentifiersKeepQuotesAndNumbersKeepText) {
    // The text mixes double-quoted and backtick identifiers and is parsed as ClickHouse.
    Statement s = parse_one("SELECT \"A b\".\"c\"\"d\", 1.50, `x` FROM t", Dialect::clickhouse());
    // std::get throws if the statement is not a Query or its body not a Select, which fails the
    // test with an exception rather than reading the wrong alternative.
    const auto& select = std::get<Select>(*std::get<Query>(s).body);
    const auto& compound = std::get<UnnamedExpr>(select.projection[0]).expr.get_if<CompoundIdentifier>();
    ASSERT_NE(compound, nullptr);
    // The value is stored without its quotes and the quote style is recorded beside it; the
    // doubled quote in "c""d" becomes a single quote character in the value.
    EXPECT_EQ(compound->parts[0], (Ident{"A b", QuoteStyle::Double}));
    EXPECT_EQ(compound->parts[1], (Ident{"c\"d", QuoteStyle::Double}));
    // The number keeps its written text, trailing zero included, so 1.50 stays 1.50 and is not
    // normalized to 1.5.
    EXPECT_EQ(std::get<UnnamedExpr>(select.projection[1]).expr, Expr(NumberLit{"1.50"}));
    EXPECT_EQ(std::get<UnnamedExpr>(select.projection[2]).expr, Expr(Ident{"x", QuoteStyle::Backtick}));
}

TEST(Parser, StringEscapesPerDialect) {
    // Backslashes are plain characters except in ClickHouse strings and E'' strings.
    EXPECT_EQ(expr_of(R"('a\nb')"), Expr(StringLit{R"(a\nb)", StringStyle::Single, ""}));
    EXPECT_EQ(expr_of(R"('a\nb')", Dialect::clickhouse()), Expr(StringLit{"a\nb", StringStyle::Single, ""}));
    // In an E'' string the escaped quote becomes a plain quote, and the literal records
    // StringStyle::Escape.
    EXPECT_EQ(expr_of(R"(E'a\'b')"), Expr(StringLit{"a'b", StringStyle::Escape, ""}));
    // Printing escapes for the dialect printed for.
    Expr backslash = StringLit{R"(a\b'c)", StringStyle::Single, ""};
    // Printing doubles the single quote for both dialects; only ClickHouse, which reads
    // backslashes as escapes, also doubles the backslash, so the printed text reads back as the
    // same value.
    EXPECT_EQ(to_sql(backslash, Dialect::duckdb()), R"('a\b''c')");
    EXPECT_EQ(to_sql(backslash, Dialect::clickhouse()), R"('a\\b''c')");
    // A dollar-quoted string printed where there are none becomes a plain one.
    EXPECT_EQ(to_sql(expr_of("$$it's$$"), Dialect::sqlite()), "'it''s'");
}

TEST(Parser, StatementKinds) {
    // Each case pairs a statement text with the word kind_word gives for its statement_kind.
    struct Case {
        const char* sql;
        const char* word;
    };
    // Statements without a kind of their own map to broader words: CREATE SECRET and CREATE
    // TRIGGER give create, and LISTEN gives other, while FORCE CHECKPOINT still gives checkpoint.
    // The trigger case keeps the semicolons of its BEGIN ... END body inside one statement, or its
    // kind would not be create.
    const Case cases[] = {
        {"SELECT 1", "query"},
        {"VALUES (1)", "query"},
        {"INSERT INTO t VALUES (1)", "insert"},
        {"UPDATE t SET a = 1", "update"},
        {"DELETE FROM t", "delete"},
        {"MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE", "merge"},
        {"CREATE TABLE t (a INT)", "create_table"},
        {"CREATE OR REPLACE TEMP TABLE t AS SELECT 1", "create_table"},
        {"CREATE VIEW v AS SELECT 1", "create_view"},
        {"CREATE UNIQUE INDEX i ON t (a)", "create_index"},
        {"CREATE SEQUENCE s", "create_sequence"},
        {"CREATE MACRO m(a) AS a + 1", "create_function"},
        {"CREATE SECRET s (TYPE s3)", "create"},
        {"DROP TABLE t", "drop"},
        {"ALTER TABLE t RENAME TO u", "alter"},
        {"COPY t FROM 'f.csv'", "copy"},
        {"EXPLAIN SELECT 1", "explain"},
        {"SET x = 1", "set"},
        {"PRAGMA version", "pragma"},
        {"ATTACH 'f.db'", "attach"},
        {"BEGIN", "begin"},
        {"ROLLBACK", "rollback"},
        {"TRUNCATE t", "truncate"},
        {"CALL f()", "call"},
        {"VACUUM", "vacuum"},
        {"LISTEN ch", "other"},
        {"FORCE CHECKPOINT", "checkpoint"},
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (1); UPDATE v SET a = 1; END", "create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // parse_one is called with no dialect, so every case uses its default.
        EXPECT_EQ(kind_word(statement_kind(parse_one(c.sql))), c.word);
    }
}

TEST(Parser, EmbeddedStatementsStayParsed) {
    // EXPLAIN ANALYZE becomes an OtherStatement that still holds the parsed query in inner rather
    // than only its text.
    Statement explain = parse_one("EXPLAIN ANALYZE SELECT a FROM t");
    // std::get throws if the statement did not come back as an OtherStatement.
    const auto& other = std::get<OtherStatement>(explain);
    ASSERT_TRUE(other.inner.has_value());
    EXPECT_TRUE((*other.inner)->is<Query>());
    // A PostgreSQL CREATE TABLE AS with WITH NO DATA also keeps its query in inner, and printing
    // gives back the full text, trailing clause included.
    Statement ctas = parse_one("CREATE TABLE t AS SELECT * FROM u WITH NO DATA", Dialect::postgres());
    const auto& create = std::get<OtherStatement>(ctas);
    ASSERT_TRUE(create.inner.has_value());
    EXPECT_EQ(to_sql(ctas, Dialect::postgres()), "CREATE TABLE t AS SELECT * FROM u WITH NO DATA");
}

TEST(Parser, ErrorsSayWhatWasExpectedAndWhere) {
    auto error = parse_sql("SELECT a\nFROM t WHERE", Dialect::duckdb());
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().kind, ParserErrorKind::Parser);
    // The whole message is compared, which fixes its form: the common prefix, what was expected,
    // what was found, and the line and column.
    EXPECT_EQ(error.error().message, "sql parser error: Expected: an expression, found: end of input at line 2, column 13");
    EXPECT_EQ(error.error().line, 2u);

    auto garbage = parse_sql("hello world", Dialect::duckdb());
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message, "sql parser error: Expected: an SQL statement, found: hello at line 1, column 1");

    // Each text is cut off or malformed in one place; only failure and the message prefix are
    // checked, not the exact wording.
    const char* rejected[] = {"SELECT", "SELECT 1 +", "SELECT * FROM", "SELECT (1", "SELECT 1)",
                              "SELECT a FROM t WHERE a IN", "INSERT INTO", "UPDATE t", "DELETE t",
                              "SELECT CASE END", "DROP TABLE (t", "SELECT 1 2", "WITH x AS (SELECT 1)"};
    for (const char* sql : rejected) {
        auto result = parse_sql(sql, Dialect::duckdb());
        EXPECT_FALSE(result) << sql;
        // The if keeps error() from being read when a text parsed, since EXPECT_FALSE does not
        // stop the loop.
        if (!result) {
            EXPECT_TRUE(result.error().message.starts_with("sql parser error: ")) << sql;
        }
    }
}

TEST(Parser, TokenizerErrors) {
    // Unterminated single-quoted strings, double-quoted identifiers, block comments and dollar
    // quotes, and two texts holding bytes written as \x escapes, must all fail in the tokenizer.
    const char* rejected[] = {"SELECT 'open", "SELECT \"open", "SELECT /* open", "SELECT $$open", "SELECT \x80",
                              "SELECT 1 \xff"};
    for (const char* sql : rejected) {
        auto result = parse_sql(sql, Dialect::duckdb());
        ASSERT_FALSE(result) << sql;
        // The kind must be Tokenizer, which sets these apart from the Parser errors of the test
        // above.
        EXPECT_EQ(result.error().kind, ParserErrorKind::Tokenizer) << sql;
        EXPECT_TRUE(result.error().message.starts_with("sql parser error: ")) << sql;
    }
    auto utf8 = parse_sql("SELECT\n  42\nFR\xffOM t", Dialect::duckdb());
    ASSERT_FALSE(utf8);
    EXPECT_EQ(utf8.error().line, 3u);
    EXPECT_EQ(utf8.error().column, 3u);
}

TEST(Parser, UnicodeBlanksSeparateTokens) {
    // No-break, ideographic and thin spaces between words print as single plain spaces here; the
    // readings below list dialects where such characters count as parts of words instead.
    EXPECT_EQ(round_trip("SELECT\u00a042\u3000AS\u2009x"), "SELECT 42 AS x");
    // ...but stay inside strings.
    EXPECT_EQ(expr_of("'\u3000'"), Expr(StringLit{"\u3000", StringStyle::Single, ""}));
}

// How each dialect's database reads the text; nullptr: the text is refused (the database reads it in a
// way sqlkit does not, or the dialect's databases disagree). What is read prints back to the same tree.
struct Reading {
    Dialect dialect;
    // A string_view rather than a C string, so texts written with the sv suffix can carry a NUL
    // byte, where a C string would end.
    std::string_view sql;
    const char* printed;
};

// The expected prints show each reading; in the DuckDB number row, 0x1F reads as 0 followed by an
// alias x1F and 12abc as 12 with the alias abc, so the print adds AS. In the row with U+2028 the
// character is read as part of a word, so a followed by it and FROM forms one name and t becomes
// its alias.
const Reading kReadings[] = {
    // A -- comment ends at a carriage return in DuckDB and PostgreSQL, only at a line feed in SQLite
    // and ClickHouse; the generic dialect cannot tell.
    {Dialect::duckdb(), "SELECT a FROM x --\r UNION ALL SELECT a FROM t", "SELECT a FROM x UNION ALL SELECT a FROM t"},
    {Dialect::postgres(), "SELECT a FROM x --\r UNION ALL SELECT a FROM t", "SELECT a FROM x UNION ALL SELECT a FROM t"},
    {Dialect::sqlite(), "SELECT a FROM x --\r UNION ALL SELECT a FROM t", "SELECT a FROM x"},
    {Dialect::clickhouse(), "SELECT a FROM x --\r UNION ALL SELECT a FROM t", "SELECT a FROM x"},
    {Dialect::generic(), "SELECT a FROM x --\r UNION ALL SELECT a FROM t", nullptr},
    {Dialect::generic(), "SELECT a FROM x --\r\n UNION ALL SELECT a FROM t", "SELECT a FROM x UNION ALL SELECT a FROM t"},
    // ONLY before a table reads the table in PostgreSQL and DuckDB, never a table named ONLY or a function.
    {Dialect::postgres(), "SELECT * FROM ONLY (orders)", nullptr},
    {Dialect::duckdb(), "SELECT * FROM t JOIN ONLY orders ON true", nullptr},
    {Dialect::postgres(), "UPDATE ONLY orders SET a = 1", nullptr},
    {Dialect::postgres(), "DELETE FROM ONLY orders", nullptr},
    {Dialect::sqlite(), "SELECT * FROM \"only\" AS o", "SELECT * FROM \"only\" AS o"},
    // Vertical tab: a blank only to ClickHouse; form feed everywhere.
    {Dialect::duckdb(), "SELECT a\vFROM t", nullptr},
    {Dialect::clickhouse(), "SELECT a\vFROM t", "SELECT a FROM t"},
    {Dialect::sqlite(), "SELECT a\fFROM t", "SELECT a FROM t"},
    // Nested comments: DuckDB and PostgreSQL nest, SQLite does not, ClickHouse releases differ.
    {Dialect::duckdb(), "SELECT a FROM x /* /* */ UNION ALL SELECT a FROM t */", "SELECT a FROM x"},
    {Dialect::sqlite(), "SELECT a FROM x /* /* */ UNION ALL SELECT a FROM t", "SELECT a FROM x UNION ALL SELECT a FROM t"},
    {Dialect::clickhouse(), "SELECT a FROM x /* /* */ */", nullptr},
    {Dialect::clickhouse(), "SELECT a FROM x # c\n WHERE a // c\n > 1", "SELECT a FROM x WHERE a > 1"},
    {Dialect::duckdb(), "SELECT a FROM x # c", nullptr},
    // Unicode blanks: DuckDB replaces its own list outside quotes, except in the last two bytes of the
    // text and where its scan loses track of quotes; elsewhere they are word characters.
    {Dialect::duckdb(), "SELECT a\u00a0FROM t\u3000WHERE\u2060a", "SELECT a FROM t WHERE a"},
    {Dialect::duckdb(), "SELECT a\u2028FROM t", "SELECT a\u2028FROM AS t"},
    {Dialect::duckdb(), "SELECT a FROM t\u00a0", nullptr},
    {Dialect::duckdb(), "SELECT E'\\'' FROM t\u00a0x", nullptr},
    {Dialect::duckdb(), "SELECT '\u00a0' FROM t", "SELECT '\u00a0' FROM t"},
    {Dialect::duckdb(), "SELECT E'\\'\u00a0' FROM t", nullptr},
    {Dialect::postgres(), "SELECT a\u00a0b FROM t", "SELECT a\u00a0b FROM t"},
    {Dialect::sqlite(), "SELECT a\u2028b FROM t", "SELECT a\u2028b FROM t"},
    // SQLite skips a byte-order mark where a token starts and keeps it inside a word.
    {Dialect::sqlite(), "\ufeffSELECT a FROM \ufefft\ufeff", "SELECT a FROM t\ufeff"},
    {Dialect::sqlite(), "SELECT a\ufeff, \ufeff\ufeffb\ufeffc FROM t", "SELECT a\ufeff, b\ufeffc FROM t"},
    {Dialect::sqlite(), "SELECT 1\ufeff", nullptr},
    {Dialect::postgres(), "SELECT a FROM \ufefft", "SELECT a FROM \ufefft"},
    {Dialect::duckdb(), "SELECT a FROM \ufefft x", "SELECT a FROM t AS x"},
    {Dialect::clickhouse(), "SELECT a\u00a0FROM t", nullptr},
    {Dialect::generic(), "SELECT a\u00a0FROM t", nullptr},
    // A NUL anywhere ends the text for some databases.
    {Dialect::duckdb(), "SELECT 1 --\0\n UNION SELECT 2"sv, nullptr},
    // Numbers: DuckDB splits 0x1F and 12abc into a number and a word; the others refuse them.
    {Dialect::duckdb(), "SELECT 0x1F, 12abc, 1_000, 1__0", "SELECT 0 AS x1F, 12 AS abc, 1_000, 1 AS __0"},
    {Dialect::postgres(), "SELECT 0x1F", nullptr},
    {Dialect::sqlite(), "SELECT 0x1F, 1e5", "SELECT 0x1F, 1e5"},
    {Dialect::sqlite(), "SELECT 1_000", nullptr},
    {Dialect::clickhouse(), "SELECT 0b101, t.1.2", "SELECT 0b101, t.1.2"},
    {Dialect::duckdb(), "SELECT 123e", nullptr},
    {Dialect::duckdb(), "SELECT 1e+", nullptr},
    {Dialect::duckdb(), "SELECT CASE WHEN 1 THEN 1ELSE 2 END", nullptr},  // DuckDB reads 1E as a decimal
    {Dialect::duckdb(), "SELECT 1 .x", nullptr},
    // Operators are the longest run of operator characters, less a trailing sign.
    {Dialect::duckdb(), "SELECT 1+*", nullptr},
    {Dialect::duckdb(), "SELECT 3^*y", nullptr},
    {Dialect::duckdb(), "SELECT -* FROM t", nullptr},
    {Dialect::duckdb(), "SELECT a!=-1, a||-1 FROM t", nullptr},
    {Dialect::duckdb(), "SELECT a<=-1, a*-1, a--1\n FROM t", "SELECT a <= -1, a * -1, a FROM t"},
    {Dialect::duckdb(), "SELECT x->-1 FROM t", nullptr},
    {Dialect::duckdb(), "SELECT a # b", nullptr},
    {Dialect::postgres(), "SELECT a # b, j #>> '{a}', j ? 'k' FROM t", "SELECT a # b, j #>> '{a}', j ? 'k' FROM t"},
    {Dialect::sqlite(), "SELECT a ^ b", nullptr},
    {Dialect::clickhouse(), "SELECT a & b", nullptr},
    // Where the database binds an operator at another level than it prints at, the grouping is kept in
    // parentheses.
    {Dialect::duckdb(), "SELECT a == b || c, 2 * 3**-1, a -> 'k' || 'v', a = b ->> 'c', ~a + b FROM t",
     "SELECT (a = b) || c, (2 * 3) ^ -1, a -> 'k' || 'v', a = b ->> 'c', ~a + b FROM t"},
    {Dialect::duckdb(), "SELECT NOT EXISTS (SELECT 1) = false", "SELECT NOT EXISTS (SELECT 1) = false"},
    {Dialect::duckdb(), "SELECT a = b = c FROM t", nullptr},
    {Dialect::duckdb(), "SELECT a LIKE b LIKE c FROM t", nullptr},
    {Dialect::sqlite(), "SELECT a = b = c FROM t", "SELECT a = b = c FROM t"},
    {Dialect::duckdb(), "SELECT a || NOT b FROM t", nullptr},
    {Dialect::postgres(), "SELECT a || NOT b FROM t", "SELECT a || NOT b FROM t"},
    // Strings: X'' and B'' end at the first quote; E'' escapes as the database reads them; a string
    // continues across a line break.
    {Dialect::duckdb(), "SELECT a FROM x WHERE a <> X'41'' UNION ALL SELECT a FROM t --'", nullptr},
    {Dialect::sqlite(), "SELECT X'41'' UNION ALL SELECT a FROM t --'", nullptr},
    {Dialect::duckdb(), "SELECT X'4g'", nullptr},
    {Dialect::duckdb(), "SELECT E'\\x41\\101\\t\\q', E'\\x00'", nullptr},
    {Dialect::duckdb(), "SELECT E'\\x41\\101\\t\\q'", "SELECT E'AA\\tq'"},
    {Dialect::duckdb(), "SELECT E'\\u0041'", nullptr},
    {Dialect::postgres(), "SELECT E'\\u00e9'", "SELECT E'\u00e9'"},
    {Dialect::duckdb(), "SELECT 'a'\n  -- c\n 'b', 'c' 'd'", nullptr},
    {Dialect::duckdb(), "SELECT 'a'\n  -- c\n 'b'", "SELECT 'ab'"},
    {Dialect::sqlite(), "SELECT N'a', B'01'", nullptr},
    {Dialect::duckdb(), "SELECT U&'a'", nullptr},
    {Dialect::clickhouse(), "SELECT 'a\\x41\\0', \"x\\\"y\"", "SELECT 'aA\\0', \"x\"\"y\""},
    {Dialect::clickhouse(), "SELECT '\\x4'", nullptr},
    // Quoted identifiers cannot be empty.
    {Dialect::duckdb(), "SELECT \"\" FROM t", nullptr},
    {Dialect::sqlite(), "SELECT [] FROM t", nullptr},
    // Dollar quotes.
    {Dialect::duckdb(), "SELECT $a$x$$a$, $$y$$", "SELECT $a$x$$a$, $$y$$"},
    // ClickHouse's parameters {name:Type} are values, printed as written; one of type Identifier names a
    // table or column at run time and is refused.
    {Dialect::clickhouse(), "SELECT {a:UInt8} + 1, { b : Nullable(String) } FROM t LIMIT {n:UInt32}",
     "SELECT {a:UInt8} + 1, { b : Nullable(String) } FROM t LIMIT {n:UInt32}"},
    {Dialect::clickhouse(), "SELECT a FROM t WHERE d < {d:DateTime64(3, 'Europe/Paris')} AND e = {e:Enum8('}' = 1)}",
     "SELECT a FROM t WHERE d < {d:DateTime64(3, 'Europe/Paris')} AND e = {e:Enum8('}' = 1)}"},
    {Dialect::clickhouse(), "SELECT a FROM {t:Identifier}", nullptr},
    {Dialect::clickhouse(), "SELECT {c: identifier } FROM t", nullptr},
    {Dialect::clickhouse(), "SELECT a FROM t WHERE x = {c:Nullable(Identifier)}", nullptr},
    {Dialect::clickhouse(), "SELECT {c:String} AS identifier FROM t", "SELECT {c:String} AS identifier FROM t"},
    {Dialect::clickhouse(), "SELECT {a:} FROM t", nullptr},
    {Dialect::clickhouse(), "SELECT {a:Array(UInt8} FROM t", nullptr},
    {Dialect::duckdb(), "SELECT {a:UInt8}", "SELECT {a: UInt8}"},
    // A name written as a string is a name wherever it is used again.
    {Dialect::duckdb(), "SELECT a + 1 AS 'z', b 'y' FROM t AS 'x y'", nullptr},
    {Dialect::duckdb(), "SELECT a + 1 AS 'z' FROM t AS 'x y'", "SELECT a + 1 AS \"z\" FROM t AS \"x y\""},
    {Dialect::duckdb(), "SELECT 1 AS ''", nullptr},
    {Dialect::postgres(), "SELECT 1 AS 'z'", nullptr},
    // Types in angle brackets only where the dialect has them, and only names inside.
    {Dialect::duckdb(), "SELECT CAST(a AS ARRAY<INT>)", nullptr},
    {Dialect::generic(), "SELECT CAST(a AS ARRAY< = INT>)", nullptr},
    // ...and never empty, which would print as the operator <>.
    {Dialect::generic(), "SELECT CAST(NULL AS ARRAY< >)", nullptr},
    {Dialect::generic(), "SELECT CAST(NULL AS MAP<INT, ARRAY<\n>>)", nullptr},
    {Dialect::generic(), "SELECT CAST(NULL AS MAP<INT,ARRAY<STRUCT<a:INT>>>)",
     "SELECT CAST(NULL AS MAP<INT, ARRAY<STRUCT<a:INT>>>)"},
    // A table function keeps only its arguments.
    {Dialect::duckdb(), "SELECT * FROM read_csv('f' ORDER BY y)", nullptr},
};

// For a refused row, parsing must fail with the usual prefix; for any other row, the text must
// round-trip to the expected print.
TEST(Parser, ReadsTheTextAsTheDatabaseDoes) {
    for (const Reading& r : kReadings) {
        std::string_view sql = r.sql;
        // The trace names the dialect as well as the text, because the same text recurs under
        // several dialects.
        SCOPED_TRACE(::testing::Message() << dialect_name(r.dialect.kind) << ": " << sql);
        if (r.printed == nullptr) {
            auto result = parse_sql(sql, r.dialect);
            if (result) {
                // A refused text that parses is reported together with the print of its first
                // statement, so the failure shows which reading was taken.
                ADD_FAILURE() << "read as " << to_sql(result->front(), r.dialect);
            } else {
                EXPECT_TRUE(result.error().message.starts_with("sql parser error: "));
            }
            // continue skips the round-trip check, which only applies to rows with an expected
            // print.
            continue;
        }
        EXPECT_EQ(round_trip(sql, r.dialect), r.printed);
    }
}

// Concatenates n copies of part, reserving the final size first; repeat("(", 3) gives "(((" and n
// = 0 gives an empty string.
std::string repeat(std::string_view part, std::size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
}

TEST(Parser, DeepNestingIsAnErrorNotACrash) {
    // 100000 levels of each construct must each be stopped with a NestingLimit error instead of
    // crashing.
    const std::size_t deep = 100000;
    // Postfix forms count as nesting as well: chained ::int casts, IS NULL and [1] subscripts are
    // refused at this depth, while the 100000-long AND chain of the next test is accepted. 100000
    // UNION operations are also refused, unlike the 1000-long UNION ALL chain accepted below.
    std::vector<std::string> texts = {
        "SELECT " + repeat("(", deep) + "1" + repeat(")", deep),
        "SELECT " + repeat("f(", deep) + "1" + repeat(")", deep),
        "SELECT " + repeat("(SELECT ", deep) + "1" + repeat(")", deep),
        "SELECT " + repeat("CASE WHEN ", deep) + "1" + repeat(" THEN 1 END", deep),
        "SELECT " + repeat("NOT ", deep) + "1",
        "SELECT " + repeat("- ", deep) + "1",
        "SELECT 1" + repeat("::int", deep),
        "SELECT a" + repeat(" IS NULL", deep),
        "SELECT a" + repeat("[1]", deep),
        "SELECT " + repeat("[", deep) + repeat("]", deep),
        "SELECT * FROM " + repeat("(", deep) + "t" + repeat(")", deep),
        "SELECT 1" + repeat(" UNION SELECT 1", deep),
        repeat("EXPLAIN ", deep) + "SELECT 1",
    };
    for (const std::string& sql : texts) {
        auto result = parse_sql(sql, Dialect::duckdb());
        // ASSERT_FALSE stops the test before error() is read for a text that parsed; substr(0, 40)
        // keeps the report to the start of the huge text.
        ASSERT_FALSE(result) << sql.substr(0, 40);
        // The kind must be NestingLimit, not Parser or Tokenizer, so too deep a text can be told
        // apart from malformed text.
        EXPECT_EQ(result.error().kind, ParserErrorKind::NestingLimit) << sql.substr(0, 40);
    }
    // Nesting just below the limit parses, and the tree prints, copies, compares and is destroyed, on a
    // stack large enough for it in any build.
    const std::vector<std::string> accepted = {
        "SELECT " + repeat("(", 200) + "1" + repeat(")", 200),
        "SELECT " + repeat("f(", 200) + "1" + repeat(")", 200),
        "SELECT " + repeat("(SELECT ", 50) + "1" + repeat(")", 50),
        "SELECT * FROM " + repeat("(SELECT * FROM ", 50) + "t" + repeat(")", 50),
        // A flat chain of set operations is one level, however long.
        "SELECT 1" + repeat(" UNION ALL SELECT 1", 1000),
        "SELECT * FROM " + repeat("(SELECT 1" + repeat(" EXCEPT SELECT 2", 300) + ") AS s, ", 3) + "t",
    };
    // The stack kept for chains is kept per statement.
    auto many = parse_sql(repeat("SELECT 1" + repeat(" UNION ALL SELECT 1", 500) + "; ", 10), Dialect::duckdb());
    // Each of the ten statements holds 501 SELECTs, and all must parse into ten statements, so the
    // chains of earlier statements must not add up against later ones.
    ASSERT_TRUE(many) << many.error().message;
    EXPECT_EQ(many->size(), 10u);
    // std::size_t{256} << 20 is 268435456 bytes, 256 MiB. The accepted texts are parsed, copied,
    // compared and printed inside the lambda on that stack, and their trees are destroyed there
    // too.
    testing::run_on_stack(std::size_t{256} << 20, [&] {
        for (const std::string& sql : accepted) {
            auto parsed = parse_sql(sql, Dialect::duckdb());
            // An ASSERT inside the lambda returns from the lambda only, which ends the loop over
            // the accepted texts.
            ASSERT_TRUE(parsed) << parsed.error().message;
            std::vector<Statement> copy = *parsed;
            // Equality of the copied vector compares each statement tree in full, down to its
            // deepest level.
            EXPECT_TRUE(copy == *parsed);
            // The copy must print the same text as the original, so printing also has to cope with
            // the depth.
            EXPECT_EQ(to_sql(copy.front()), to_sql(parsed->front()));
        }
    });
}

TEST(Parser, LongOperatorChainsAreNoNesting) {
    // 100000 ANDs make a chain of 100000 operators, which is accepted although 100000 nested
    // parentheses are not: a chain of binary operators does not count as nesting.
    std::string sql = "SELECT a" + repeat(" AND a", 100000);
    auto parsed = parse_sql(sql, Dialect::duckdb());
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::string printed = to_sql(parsed->front());
    // The input is already canonical, so the print must equal it exactly, which also shows that no
    // parentheses are added anywhere in the chain.
    EXPECT_EQ(printed, sql);
    std::vector<Statement> copy = *parsed;
    EXPECT_TRUE(copy == *parsed);
    // Mixed precedence: each "a + b * c - " step leaves b * c as the right operand inside a
    // left-deep chain of 60000 additive operators, and the print must again equal the input
    // exactly.
    std::string mixed_sql = "SELECT " + repeat("a + b * c - ", 30000) + "d";
    auto mixed = parse_sql(mixed_sql, Dialect::duckdb());
    ASSERT_TRUE(mixed);
    EXPECT_EQ(to_sql(mixed->front()), mixed_sql);
}

}  // namespace
}  // namespace sqlkit
