#include "sql/dialect_lowering.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>
#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "aggregate_registry.hpp"
#include "sql/builders.hpp"
#include "sql/decimal_literals.hpp"
#include "sql/expr_walk.hpp"
#include "sql/parameters.hpp"
#include "sql/row_comparison.hpp"
#include "text.hpp"

namespace lumaret::sql {

namespace {

using sqlkit::BinaryOp;
using sqlkit::BinaryOperator;
using sqlkit::Expr;
using sqlkit::Function;

// What the lowering knows of a target. PostgreSQL, SQLite, ClickHouse and DataFusion have their own rules
// (each checked on the engine); the other dialects get the constructs whose form is the same in standard SQL
// and refuse the rest.
enum class Target : std::uint8_t { Postgres, Sqlite, ClickHouse, DataFusion, Standard };

Target target_of(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::Postgres: return Target::Postgres;
    case SqlDialect::Sqlite: return Target::Sqlite;
    case SqlDialect::ClickHouse: return Target::ClickHouse;
    case SqlDialect::DataFusion: return Target::DataFusion;
    default: return Target::Standard;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Type names

struct TypeName {
  std::string base;  // upper case, single blanks
  std::string args;  // "(15, 2)" or empty
};

std::optional<TypeName> split_type(std::string_view text) {
  std::string upper;
  for (char c : text) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper.find_first_of("[]<>") != std::string::npos) return std::nullopt;
  std::size_t open = upper.find('(');
  TypeName type{upper.substr(0, open), open == std::string::npos ? "" : upper.substr(open)};
  while (!type.base.empty() && type.base.back() == ' ') type.base.pop_back();
  return type;
}

bool any_of_names(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

bool is_integer_type(std::string_view base) {
  return any_of_names(base, {"TINYINT", "INT1", "SMALLINT", "INT2", "SHORT", "INTEGER", "INT", "INT4", "SIGNED",
                             "BIGINT", "INT8", "LONG"});
}

// The target's name of a DuckDB type that means the same there, or none.
std::optional<std::string> target_type(std::string_view duckdb_type, Target target) {
  auto type = split_type(duckdb_type);
  if (!type) return std::nullopt;
  const std::string& b = type->base;
  const bool decimal = any_of_names(b, {"DECIMAL", "NUMERIC", "DEC"});
  const bool text = any_of_names(b, {"VARCHAR", "TEXT", "STRING", "CHAR", "BPCHAR", "CHARACTER VARYING"});
  // DuckDB ignores the length of a text type; only decimals carry arguments.
  if (!type->args.empty() && !decimal && !text) return std::nullopt;
  const bool integer = is_integer_type(b);
  const bool real = any_of_names(b, {"REAL", "FLOAT4", "FLOAT"});
  const bool dbl = any_of_names(b, {"DOUBLE", "FLOAT8", "DOUBLE PRECISION"});
  if (target == Target::Sqlite) {
    // SQLite casts by type affinity: a cast to an integer truncates where DuckDB rounds, and decimals, dates
    // and booleans have no storage class of their own.
    if (real || dbl) return "REAL";
    if (text) return "TEXT";
    if (any_of_names(b, {"BLOB", "BYTEA", "BINARY", "VARBINARY"})) return "BLOB";
    return std::nullopt;
  }
  if (target == Target::ClickHouse || target == Target::DataFusion) {
    // Casts to text write numbers in the engine's own format, a date's range differs in ClickHouse: only
    // numbers. ClickHouse refuses to cast a NULL to a type that is not Nullable.
    const bool ch = target == Target::ClickHouse;
    std::optional<std::string> name;
    if (dbl) name = ch ? "Float64" : "DOUBLE";
    else if (any_of_names(b, {"TINYINT", "INT1"})) name = ch ? "Int8" : "TINYINT";
    else if (any_of_names(b, {"SMALLINT", "INT2", "SHORT"})) name = ch ? "Int16" : "SMALLINT";
    else if (any_of_names(b, {"INTEGER", "INT", "INT4", "SIGNED"})) name = ch ? "Int32" : "INTEGER";
    else if (any_of_names(b, {"BIGINT", "INT8", "LONG"})) name = ch ? "Int64" : "BIGINT";
    if (name && ch) return "Nullable(" + *name + ")";
    return name;
  }
  if (target != Target::Postgres) {
    if (dbl) return "DOUBLE PRECISION";
    return std::nullopt;
  }
  if (any_of_names(b, {"BOOLEAN", "BOOL", "LOGICAL"})) return "BOOLEAN";
  if (any_of_names(b, {"TINYINT", "INT1", "SMALLINT", "INT2", "SHORT"})) return "SMALLINT";
  if (any_of_names(b, {"INTEGER", "INT", "INT4", "SIGNED"})) return "INTEGER";
  if (any_of_names(b, {"BIGINT", "INT8", "LONG"})) return "BIGINT";
  if (any_of_names(b, {"HUGEINT", "INT128"})) return "NUMERIC(39, 0)";
  if (integer) return std::nullopt;
  if (real) return "REAL";
  if (dbl) return "DOUBLE PRECISION";
  if (decimal) return "NUMERIC" + (type->args.empty() ? std::string("(18, 3)") : type->args);
  if (text) return "TEXT";
  if (b == "DATE") return "DATE";
  if (any_of_names(b, {"TIMESTAMP", "DATETIME", "TIMESTAMP WITHOUT TIME ZONE"})) return "TIMESTAMP";
  if (any_of_names(b, {"TIMESTAMPTZ", "TIMESTAMP WITH TIME ZONE"})) return "TIMESTAMPTZ";
  if (b == "TIME") return "TIME";
  if (b == "INTERVAL") return "INTERVAL";
  if (b == "UUID") return "UUID";
  if (any_of_names(b, {"BLOB", "BYTEA", "BINARY", "VARBINARY"})) return "BYTEA";
  return std::nullopt;
}

// The type of DuckDB's `/`, which divides in floating point whatever its operands.
std::string_view double_type(Target target) { return target == Target::Sqlite ? "REAL" : "DOUBLE PRECISION"; }

// ---------------------------------------------------------------------------------------------------------
// Aggregates and functions

// Aggregates of DuckDB that the target has with the same meaning (after the renamings of `lower_call`).
bool target_has_aggregate(std::string_view name, Target target) {
  if (any_of_names(name, {"count", "count_star", "sum", "min", "max", "avg"})) return true;
  switch (target) {
    case Target::Postgres:
      return any_of_names(name, {"bool_and", "bool_or", "every", "stddev", "stddev_samp", "stddev_pop", "variance",
                                 "var_samp", "var_pop", "corr", "covar_pop", "covar_samp", "bit_and", "bit_or",
                                 "string_agg", "median", "quantile_cont", "quantile_disc", "mode"});
    case Target::ClickHouse:
    case Target::DataFusion:
      // DataFusion's median is exact and interpolates as DuckDB's does; ClickHouse's samples, and its exact
      // quantile replaces it (`ordered_set_form`).
      return any_of_names(name, {"bool_and", "bool_or", "stddev_pop", "stddev_samp", "var_pop", "var_samp", "median"}) ||
             (target == Target::ClickHouse && name == "quantile_cont");
    case Target::Sqlite:
    case Target::Standard: return false;
  }
  return false;
}

// Scalar functions of DuckDB that the target lacks or reads with other arguments or another meaning.
bool scalar_refused(std::string_view name, Target target) {
  if (any_of_names(name, {"strftime", "strptime", "date_diff", "datediff", "date_sub", "epoch", "epoch_ms",
                          "list_value", "list_contains", "array_contains", "list_extract", "array_extract",
                          "regexp_matches", "regexp_full_match", "regexp_extract", "regexp_replace", "struct_pack",
                          "struct_extract", "map", "hash", "unnest", "len", "strlen"}))
    return true;
  // DuckDB maps the case of every Unicode letter its own way (ß becomes ẞ); SQLite, ClickHouse and a
  // PostgreSQL database in the C locale map ASCII letters only, DataFusion writes ß as SS.
  if (any_of_names(name, {"upper", "lower", "ucase", "lcase"})) return true;
  // ClickHouse counts and cuts text in bytes.
  if (target == Target::ClickHouse)
    return any_of_names(name, {"length", "char_length", "character_length", "substr", "substring", "left", "right",
                               "lpad", "rpad", "reverse", "strpos", "instr", "position", "contains"});
  if (target == Target::Sqlite)
    return any_of_names(name, {"greatest", "least", "concat", "concat_ws", "date_part", "datepart", "date_trunc",
                               "datetrunc", "left", "right", "lpad", "rpad", "starts_with", "split_part", "strpos",
                               "position", "md5", "make_date", "to_timestamp", "age", "now", "current_timestamp"});
  return false;
}

Expr case_when_then(Expr condition, Expr result, std::optional<Expr> otherwise) {
  sqlkit::Case c;
  c.whens.push_back(sqlkit::CaseWhen{std::move(condition), std::move(result)});
  if (otherwise) c.else_result = std::move(*otherwise);
  return c;
}

// How far a lowered expression may outgrow its input: this many nodes per input node, and a few more.
constexpr std::uint64_t GROWTH_PER_NODE = 64;
constexpr std::uint64_t GROWTH_SLACK = 4096;

// The nodes of `e`, counted up to `cap` (and no further).
std::uint64_t subtree_size(const Expr& e, std::uint64_t cap) {
  std::uint64_t n = 0;
  std::vector<const Expr*> pending{&e};
  while (!pending.empty() && n < cap) {
    const Expr* next = pending.back();
    pending.pop_back();
    ++n;
    for_each_child_expr(*next, [&pending](const Expr& child) { pending.push_back(&child); });
  }
  return n;
}

// A node's kind and its children's places and kinds: a rule that rewrites the node or puts new operands
// under it changes it.
struct Shape {
  std::size_t kind;
  absl::InlinedVector<std::pair<const Expr*, std::size_t>, 4> children;
  bool operator==(const Shape&) const = default;
};

Shape shape_of(Expr& e) {
  Shape shape{e.index(), {}};
  for_each_child_expr(e, [&shape](Expr& child) { shape.children.emplace_back(&child, child.index()); });
  return shape;
}

class Lowering {
 public:
  Lowering(SqlDialect dialect, const AggregateRegistry& planned, const DateColumnTest* date_columns,
           const ColumnTypes* column_types)
      : dialect_(dialect), target_(target_of(dialect)), planned_(planned), date_columns_(date_columns),
        column_types_(column_types) {}

  // The statement's own expressions: written in the target's SQL, they keep its meaning there (its collation,
  // its row values, its reading of numbers).
  void keep_statement_meaning(std::span<const Expr> statement_exprs) { statement_exprs_ = statement_exprs; }

  std::optional<RewriteError> error;

  // Children first: a node is lowered once its operands are, and the forms a rule writes are not lowered
  // again (they are the target's already).
  //
  // A rule may copy its operands (a guarded division reads its divisor twice, a run-time type test its
  // value), so operands nested in such rules grow the tree exponentially. The size of each lowered node is
  // kept until its parent is lowered; where a rule rewrote a node, it is counted again, and past a budget
  // linear in the input the constraint is refused rather than printed.
  void expr(Expr& root) {
    struct Frame {
      Expr* expr;
      bool expanded;
    };
    const std::uint64_t budget = GROWTH_PER_NODE * subtree_size(root, UINT64_MAX) + GROWTH_SLACK;
    mark_statement_nodes(root);
    std::uint64_t counted = 0;
    absl::flat_hash_map<const Expr*, std::uint64_t> sizes;
    std::vector<Frame> pending{{&root, false}};
    while (!pending.empty() && !error) {
      Frame frame = pending.back();
      if (!frame.expanded) {
        pending.back().expanded = true;
        for_each_child_expr(*frame.expr, [&pending](Expr& child) { pending.push_back({&child, false}); });
        continue;
      }
      pending.pop_back();
      std::uint64_t size = 1;
      const Shape before = shape_of(*frame.expr);
      for_each_child_expr(*frame.expr, [&](Expr& child) {
        auto found = sizes.find(&child);
        size += found == sizes.end() ? 1 : found->second;
        if (found != sizes.end()) sizes.erase(found);
      });
      node(*frame.expr);
      if (!(shape_of(*frame.expr) == before)) {
        size = subtree_size(*frame.expr, budget - std::min(counted, budget) + 1);
        counted += size;
      }
      if (size > budget || counted > budget) {
        refuse("an expression whose lowered form grows past its size (operands nested in divisions, remainders "
               "or run-time type tests)");
        break;
      }
      sizes[frame.expr] = size;
    }
    if (sqlite() && root.is<sqlkit::Interval>()) refuse("INTERVAL other than in a date plus or minus days");
    // A row value is written out by the comparison it is an operand of (`comparison`); anywhere else it is
    // refused.
    if (any_node(root, [this](const Expr& node) { return node.is<sqlkit::Tuple>() && !statement_nodes_.contains(&node); }))
      refuse("a row value other than compared with a row value");
  }

 private:
  SqlDialect dialect_;
  Target target_;
  const AggregateRegistry& planned_;
  const DateColumnTest* date_columns_;
  const ColumnTypes* column_types_;
  std::span<const Expr> statement_exprs_;
  // The nodes of the statement's own expressions, and whether the node lowered now is one.
  absl::flat_hash_set<const Expr*> statement_nodes_;
  bool in_statement_ = false;

  // Every node of a subtree that is one of the statement's expressions. Rules rewrite only the node they
  // lower (whose address stays) and its children, so the addresses hold until each node is lowered.
  void mark_statement_nodes(const Expr& root) {
    if (statement_exprs_.empty()) return;
    std::vector<std::pair<const Expr*, bool>> pending{{&root, false}};
    while (!pending.empty()) {
      auto [next, inside] = pending.back();
      pending.pop_back();
      inside = inside || std::ranges::find(statement_exprs_, *next) != statement_exprs_.end();
      if (inside) statement_nodes_.insert(next);
      for_each_child_expr(*next, [&pending, inside](const Expr& child) { pending.emplace_back(&child, inside); });
    }
  }

  bool sqlite() const { return target_ == Target::Sqlite; }
  bool postgres() const { return target_ == Target::Postgres; }

  void refuse(std::string_view construct) {
    if (!error)
      error = RewriteError::unsupported(
          ErrorKind::UnsupportedBackendCapability,
          fmt::format("{} in a policy constraint has no {} form", construct, dialect_.name()));
  }

  void node(Expr& e) {
    in_statement_ = statement_nodes_.contains(&e);
    if (sqlite()) {
      // An INTERVAL is written only by the date sum or difference it is an operand of.
      const auto* op = e.get_if<BinaryOp>();
      const bool date_sum = op && (op->op == BinaryOperator::Plus || op->op == BinaryOperator::Minus);
      bool interval = false;
      if (!date_sum) for_each_child_expr(e, [&interval](Expr& child) { interval |= child.is<sqlkit::Interval>(); });
      if (interval) refuse("INTERVAL other than in a date plus or minus days");
    }
    std::visit([&](auto& n) { lower(e, n); }, static_cast<sqlkit::ExprVariant&>(e));
  }

  // Names, NULL, booleans, parentheses, row values and CASE are written alike everywhere.
  void lower(Expr&, sqlkit::Ident& ident) {
    if (ident.quote == sqlkit::QuoteStyle::Single) refuse("a name written as a string");
  }
  void lower(Expr&, sqlkit::CompoundIdentifier& name) {
    for (const sqlkit::Ident& part : name.parts)
      if (part.quote == sqlkit::QuoteStyle::Single) refuse("a name written as a string");
  }
  void lower(Expr&, sqlkit::BoolLit&) {}
  void lower(Expr&, sqlkit::NullLit&) {}
  void lower(Expr&, sqlkit::Nested&) {}
  void lower(Expr&, sqlkit::Tuple&) {}

  void lower(Expr& e, sqlkit::NumberLit& number) {
    // Digit separators and hexadecimal integers are DuckDB's: written out as plain decimal digits.
    std::string text;
    for (char c : number.text)
      if (c != '_') text += c;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      std::uint64_t value = 0;
      auto [end, failure] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
      if (failure != std::errc() || end != text.data() + text.size() ||
          value > static_cast<std::uint64_t>(INT64_MAX)) {
        refuse(fmt::format("the number {}", number.text));
        return;
      }
      text = std::to_string(value);
    }
    const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
      return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    });
    if (!plain) refuse(fmt::format("the number {}", number.text));
    number.text = std::move(text);
    read_as_duckdb_reads(e);
  }

  // A number literal (`e`) read as DuckDB reads it. DuckDB reads a number of 38 digits with a decimal
  // point, or a HUGEINT, exactly; SQLite, ClickHouse and DataFusion read it as the nearest double, which
  // data compared with it tells apart from the number only past 15 significant digits (and 64-bit integers
  // they read exactly). PostgreSQL reads every number exactly, where DuckDB reads a longer one as a double.
  void read_as_duckdb_reads(Expr& e) {
    if (in_statement_) return;
    const std::string text = e.get_if<sqlkit::NumberLit>()->text;
    const LiteralReading reading = duckdb_reading(text);
    if (postgres()) {
      if (reading == LiteralReading::Double && text.find_first_of("eE") == std::string::npos)
        e = Expr(sqlkit::Cast{sqlkit::CastKind::Cast, std::move(e), {"DOUBLE PRECISION"}});
      return;
    }
    if (target_ != Target::Sqlite && target_ != Target::ClickHouse && target_ != Target::DataFusion) return;
    // Integers of 64 bits are read exactly (ClickHouse's unsigned ones too).
    auto reads_as = [&text](auto integer) {
      auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), integer);
      return failure == std::errc() && end == text.data() + text.size();
    };
    const bool exact_integer = reading == LiteralReading::ExactInteger &&
                               (reads_as(std::int64_t{}) || (target_ == Target::ClickHouse && reads_as(std::uint64_t{})));
    if (reading != LiteralReading::Double && !exact_integer && !double_keeps_its_order(text))
      refuse(fmt::format("the number {}, which it reads as a double,", text));
  }

  // DuckDB adds, subtracts and multiplies decimal literals exactly; the databases that read them as doubles
  // get the exact result written out. A literal is a number, signed or not, in parentheses or not.
  bool folded_decimal_arithmetic(Expr& e, const BinaryOp& op) {
    if (in_statement_) return false;
    if (target_ != Target::Sqlite && target_ != Target::ClickHouse && target_ != Target::DataFusion) return false;
    auto a = exact_literal(*op.left);
    auto b = exact_literal(*op.right);
    if (!a || !b || (a->scale == 0 && b->scale == 0)) return false;
    auto result = decimal_arithmetic(*a, op.op, *b);
    if (!result) {
      refuse("arithmetic of decimal numbers past 38 digits");
      return true;
    }
    e = decimal_literal(*result);
    Expr& literal = e.is<sqlkit::UnaryOp>() ? *e.get_if<sqlkit::UnaryOp>()->expr : e;
    read_as_duckdb_reads(literal);
    return true;
  }

  // DuckDB adds a decimal literal to an integer or a decimal exactly (3 * 1.1 is 3.3), and to a double in
  // floating point; SQLite, ClickHouse and DataFusion read the literal as a double. Where the literal is no
  // double (1.1, unlike 0.5) the two differ, unless the other operand is known to be a float.
  void decimal_with_a_value(const BinaryOp& op) {
    if (in_statement_ || (target_ != Target::Sqlite && target_ != Target::ClickHouse && target_ != Target::DataFusion))
      return;
    for (auto [literal, other] : {std::pair{&*op.left, &*op.right}, std::pair{&*op.right, &*op.left}}) {
      const Expr* number = literal;
      while (const auto* nested = number->get_if<sqlkit::Nested>()) number = &*nested->expr;
      if (const auto* unary = number->get_if<sqlkit::UnaryOp>(); unary && unary->op != sqlkit::UnaryOperator::Not)
        number = &*unary->expr;
      const auto* written = number->get_if<sqlkit::NumberLit>();
      if (!written || duckdb_reading(written->text) != LiteralReading::ExactDecimal || exactly_a_double(written->text) ||
          exact_literal(*other))
        continue;
      auto type = column_type(*other);
      const std::string upper = type ? ascii_upper(*type) : "";
      const Expr* value = other;
      while (const auto* nested = value->get_if<sqlkit::Nested>()) value = &*nested->expr;
      const auto* double_literal = value->get_if<sqlkit::NumberLit>();
      const bool floating = upper.find("DOUBLE") != std::string::npos || upper.find("FLOAT") != std::string::npos ||
                            upper.find("REAL") != std::string::npos ||
                            (double_literal && duckdb_reading(double_literal->text) == LiteralReading::Double);
      if (!floating) {
        refuse(fmt::format("arithmetic of the decimal {} with a value that may be no float", written->text));
        return;
      }
    }
  }

  // The number of a literal that DuckDB reads exactly, signed or not, in parentheses or not.
  static std::optional<DecimalNumber> exact_literal(const Expr& e) {
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return exact_literal(*nested->expr);
    if (const auto* unary = e.get_if<sqlkit::UnaryOp>();
        unary && (unary->op == sqlkit::UnaryOperator::Minus || unary->op == sqlkit::UnaryOperator::Plus)) {
      auto inner = exact_literal(*unary->expr);
      if (inner && unary->op == sqlkit::UnaryOperator::Minus && !inner->digits.empty()) inner->negative = !inner->negative;
      return inner;
    }
    const auto* number = e.get_if<sqlkit::NumberLit>();
    if (!number || duckdb_reading(number->text) == LiteralReading::Double) return std::nullopt;
    return read_decimal(number->text);
  }

  void lower(Expr&, sqlkit::StringLit& s) {
    switch (s.style) {
      case sqlkit::StringStyle::Single: return;
      // The printer writes these as plain strings where the target has no such form.
      case sqlkit::StringStyle::Escape:
      case sqlkit::StringStyle::Dollar:
        if (target_ != Target::Postgres) s.style = sqlkit::StringStyle::Single;
        return;
      case sqlkit::StringStyle::National:
        if (!postgres()) s.style = sqlkit::StringStyle::Single;
        return;
      case sqlkit::StringStyle::Unicode:
        if (!postgres()) refuse("a Unicode escape string");
        return;
      case sqlkit::StringStyle::Hex:
      case sqlkit::StringStyle::Bit: refuse("a hexadecimal or bit string"); return;
    }
  }

  void lower(Expr& e, sqlkit::TypedString& typed) {
    auto type = split_type(typed.type.text);
    const bool date = type && type->base == "DATE" && type->args.empty();
    if (sqlite()) {
      // SQLite keeps dates as ISO text; date() writes that text (and gives NULL for a malformed one).
      if (date) {
        e = function_call("date", {string_literal(std::move(typed.value))});
        return;
      }
      refuse(fmt::format("the literal {} '...'", typed.type.text));
      return;
    }
    if (target_ == Target::ClickHouse || target_ == Target::DataFusion) {
      // ClickHouse's DATE holds the years 1970 to 2148 only.
      const bool in_range = target_ == Target::DataFusion ||
                            (typed.value.size() == 10 && typed.value >= "1970-01-01" && typed.value < "2149-01-01");
      if (!date || !in_range) {
        refuse(fmt::format("the literal {} '{}'", typed.type.text, typed.value));
        return;
      }
      typed.type.text = "DATE";
      return;
    }
    if (!postgres()) {
      refuse(fmt::format("the literal {} '...'", typed.type.text));
      return;
    }
    auto name = target_type(typed.type.text, target_);
    if (!name) {
      refuse(fmt::format("the literal {} '...'", typed.type.text));
      return;
    }
    typed.type.text = *name;
  }

  void lower(Expr&, sqlkit::Interval& interval) {
    // SQLite has no interval: a date plus or minus days is written by the sum around it (and refused
    // anywhere else, see `node`).
    if (sqlite()) return;
    if (target_ == Target::ClickHouse || target_ == Target::DataFusion) {
      if (!whole_number(*interval.value)) {
        refuse("INTERVAL of a quantity that is not a whole number");
        return;
      }
      interval.unit = singular_unit(interval.unit);
      if (!any_of_names(interval.unit, {"YEAR", "MONTH", "WEEK", "DAY", "HOUR", "MINUTE", "SECOND"}))
        refuse(fmt::format("INTERVAL {}", interval.unit));
      return;
    }
    if (!postgres()) {
      refuse("INTERVAL");
      return;
    }
    // PostgreSQL takes the quantity as a string and the unit in the singular; weeks only inside the string.
    interval.unit = singular_unit(interval.unit);
    const auto* number = interval.value->get_if<sqlkit::NumberLit>();
    if (number && interval.unit == "WEEK") {
      interval.value = Expr(string_literal(number->text + " weeks"));
      interval.unit.clear();
    } else if (number) {
      interval.value = Expr(string_literal(number->text));
    } else if (!interval.value->is<sqlkit::StringLit>()) {
      refuse("INTERVAL of a computed quantity");
    }
  }

  // A number literal written with digits only.
  static bool whole_number(const Expr& e) {
    const auto* number = e.get_if<sqlkit::NumberLit>();
    return number && !number->text.empty() &&
           std::ranges::all_of(number->text, [](char c) { return c >= '0' && c <= '9'; });
  }

  static std::string singular_unit(const std::string& unit) {
    for (std::string_view one : {"YEAR", "MONTH", "WEEK", "DAY", "HOUR", "MINUTE", "SECOND"})
      if (unit.size() == one.size() + 1 && unit.starts_with(one) && unit.back() == 'S') return std::string(one);
    return unit;
  }

  // A parameter comes from the statement (an output or assigned value copied into the check: a constraint
  // holds none); bound by number or name, it reads the same value wherever it stands.
  void lower(Expr&, sqlkit::Parameter& parameter) {
    if (!is_numbered_or_named(parameter)) refuse("an anonymous parameter");
  }

  void lower(Expr&, sqlkit::UnaryOp& op) {
    switch (op.op) {
      case sqlkit::UnaryOperator::Not:
      case sqlkit::UnaryOperator::Minus:
      case sqlkit::UnaryOperator::Plus: return;
      case sqlkit::UnaryOperator::BitNot:
        if (postgres() || sqlite()) return;
        break;
      default: break;
    }
    refuse(fmt::format("the operator {}", sqlkit::operator_sql(op.op)));
  }

  void lower(Expr& e, BinaryOp& op) {
    switch (op.op) {
      case BinaryOperator::Or:
      case BinaryOperator::And: return;
      case BinaryOperator::Eq:
      case BinaryOperator::NotEq:
      case BinaryOperator::Lt:
      case BinaryOperator::LtEq:
      case BinaryOperator::Gt:
      case BinaryOperator::GtEq: comparison(e, op); return;
      case BinaryOperator::Multiply:
        if (!folded_decimal_arithmetic(e, op)) decimal_with_a_value(op);
        return;
      case BinaryOperator::Plus:
      case BinaryOperator::Minus:
        if (folded_decimal_arithmetic(e, op)) return;
        decimal_with_a_value(op);
        if (sqlite()) sqlite_date_arithmetic(e, op);
        else if (op.op == BinaryOperator::Minus) difference(e, op);
        return;
      case BinaryOperator::Divide: e = float_division(std::move(*op.left), std::move(*op.right)); return;
      case BinaryOperator::IntDivide:
        // DuckDB's `//` truncates integers and divides other numbers as `/` does in PostgreSQL, SQLite and
        // DataFusion; by zero it gives NULL. ClickHouse's `/` always divides in floating point.
        if (target_ == Target::ClickHouse || target_ == Target::Standard) break;
        // PostgreSQL's round of an integer is a NUMERIC (where DuckDB's stays an integer), which `/` divides
        // exactly.
        // DuckDB divides decimals as doubles, PostgreSQL exactly: a literal with a fraction is a decimal.
        if (postgres() && (calls_round(*op.left) || calls_round(*op.right) || has_decimal_literal(*op.left) ||
                           has_decimal_literal(*op.right))) {
          refuse("`//` of a rounded number or of a number written with a fraction");
          return;
        }
        if (!sqlite() && !nonzero_number(*op.right)) op.right = null_if_zero(std::move(*op.right));
        op.op = BinaryOperator::Divide;
        return;
      case BinaryOperator::Modulo:
        if (target_ == Target::Standard) break;
        // A double's remainder by zero is NaN in DuckDB, which only some targets have.
        if (op.right->is<sqlkit::NumberLit>() && !nonzero_number(*op.right)) {
          refuse("a remainder by zero");
          return;
        }
        // ClickHouse and DataFusion compute a constant divisor before the rows are read, and with it the
        // remainder by zero, past the check that stops the query on a float's NaN.
        if ((target_ == Target::ClickHouse || target_ == Target::DataFusion) && !op.right->is<sqlkit::NumberLit>() &&
            !reads_a_column(*op.right)) {
          refuse("a remainder by a computed constant");
          return;
        }

        e = remainder(std::move(*op.left), std::move(*op.right));
        return;
      case BinaryOperator::Power:
        if (postgres()) return;
        if (sqlite()) {
          e = function_call("pow", {std::move(*op.left), std::move(*op.right)});
          return;
        }
        break;
      // SQLite's `||` binds tighter than `*`: the printer writes the parentheses that SQLite needs.
      case BinaryOperator::Concat:
        if (postgres() || sqlite() || target_ == Target::ClickHouse || target_ == Target::DataFusion) return;
        break;
      case BinaryOperator::BitAnd:
      case BinaryOperator::BitOr:
      case BinaryOperator::ShiftLeft:
      case BinaryOperator::ShiftRight:
        if (postgres() || sqlite()) return;
        break;
      default: break;
    }
    refuse(fmt::format("the operator {}", sqlkit::operator_sql(op.op)));
  }

  // ---------------------------------------------------------------------------------------------------
  // Comparisons as DuckDB makes them: text in byte order, row values field by field.

  std::optional<std::string> column_type(const Expr& e) const {
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return column_type(*nested->expr);
    if (!column_types_ || !e.is<sqlkit::CompoundIdentifier>()) return std::nullopt;
    return (*column_types_)(e);
  }

  static bool is_text_type(std::string_view type) {
    const std::string upper = ascii_upper(type);
    return std::ranges::any_of(std::initializer_list<std::string_view>{"CHAR", "TEXT", "STRING", "CLOB"},
                               [&upper](std::string_view word) { return upper.find(word) != std::string::npos; });
  }

  // Whether `e` may hold text: anything but a literal of another kind, an operator that gives a number or a
  // truth value, a cast to another type, and a column the catalog types otherwise.
  bool may_be_text(const Expr& e) const {
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return may_be_text(*nested->expr);
    if (const auto* op = e.get_if<BinaryOp>()) return op->op == BinaryOperator::Concat;
    if (const auto* cast = e.get_if<sqlkit::Cast>()) return is_text_type(cast->type.text);
    if (e.is<sqlkit::NumberLit>() || e.is<sqlkit::BoolLit>() || e.is<sqlkit::NullLit>() || e.is<sqlkit::UnaryOp>() ||
        e.is<sqlkit::IsCheck>() || e.is<sqlkit::IsDistinctFrom>() || e.is<sqlkit::Like>() || e.is<sqlkit::InList>() ||
        e.is<sqlkit::InSubquery>() || e.is<sqlkit::Between>() || e.is<sqlkit::Exists>() || e.is<sqlkit::TypedString>())
      return false;
    if (auto type = column_type(e)) return is_text_type(*type);
    return true;
  }

  // PostgreSQL: text whose order the collation of the database or a column decides, and that takes COLLATE:
  // a string literal (which COLLATE leaves a literal of unknown type: compared with a number or a date it
  // still reads as one) or a column the catalog types as text. Other expressions of text are compared by
  // their own collation.
  bool collatable_text(const Expr& e) const {
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return collatable_text(*nested->expr);
    if (e.is<sqlkit::StringLit>()) return true;
    auto type = column_type(e);
    return type && is_text_type(*type);
  }

  Expr in_byte_order(Expr e) const {
    sqlkit::Ident collation = sqlite() ? sqlkit::Ident{"BINARY", sqlkit::QuoteStyle::None}
                                       : sqlkit::Ident{"C", sqlkit::QuoteStyle::Double};
    return sqlkit::Collate{std::move(e), sqlkit::ObjectName{{std::move(collation)}}};
  }

  // The operands of a comparison made to compare text in DuckDB's byte order, in place: SQLite compares by
  // the collation of a column (NOCASE, RTRIM), PostgreSQL by that of a column or the database (a linguistic
  // one puts 'B' after 'a'); an explicit COLLATE decides over both. ClickHouse and DataFusion compare bytes.
  // PostgreSQL's LIKE matches bytes under every collation that allows it.
  void as_compared(Expr& left, Expr& right) const {
    if (in_statement_ || !may_be_text(left) || !may_be_text(right)) return;
    if (sqlite()) {
      // SQLite's ISO dates order alike under every collation.
      if (is_sqlite_date(left) || is_sqlite_date(right)) return;
      if (!left.is<sqlkit::Collate>()) left = in_byte_order(std::move(left));
      return;
    }
    if (!postgres()) return;
    for (Expr* side : {&left, &right})
      if (!side->is<sqlkit::Collate>() && collatable_text(*side)) *side = in_byte_order(std::move(*side));
    // The least or greatest value of a column the catalog does not type, compared with a literal that reads
    // as text only: the column holds text (DuckDB would refuse to read the literal as another type), and
    // the aggregate takes it in byte order.
    for (auto [side, other] : {std::pair{&left, &right}, std::pair{&right, &left}})
      if (reads_as_text_only(*other))
        if (Expr* folded = min_max_argument(*side); folded && !folded->is<sqlkit::Collate>() && !column_type(*folded))
          *folded = in_byte_order(std::move(*folded));
  }

  // The argument of min(x) or max(x), in parentheses or not.
  static Expr* min_max_argument(Expr& e) {
    if (auto* nested = e.get_if<sqlkit::Nested>()) return min_max_argument(*nested->expr);
    auto* call = e.get_if<Function>();
    if (!call || call->name.parts.size() != 1 || !any_of_names(ascii_lower(call->name.parts[0].value), {"min", "max"}) ||
        !call->args || call->args->args.size() != 1 || call->over)
      return nullptr;
    return std::get_if<Expr>(&call->args->args[0].value);
  }

  // A string literal (COLLATE "C" already or not) that no type but text reads: not a number, date, time,
  // interval, uuid or truth value, which all begin with a digit, a sign, a blank or a point, or are words of
  // their own.
  static bool reads_as_text_only(const Expr& e) {
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return reads_as_text_only(*nested->expr);
    if (const auto* collate = e.get_if<sqlkit::Collate>()) return reads_as_text_only(*collate->expr);
    const auto* text = e.get_if<sqlkit::StringLit>();
    if (!text) return false;
    const std::string& v = text->value;
    if (!v.empty() && (std::string_view("0123456789+-. \t\n").find(v[0]) != std::string_view::npos)) return false;
    const bool hex_uuid = v.size() == 36 && std::ranges::all_of(v, [](char c) {
      return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    return !hex_uuid && !any_of_names(ascii_lower(v), {"t", "f", "true", "false", "y", "n", "yes", "no", "on", "off",
                                                       "infinity", "inf", "nan", "epoch", "now", "today",
                                                       "tomorrow", "yesterday", "allballs"});
  }

  // The same for an operand compared with the rows of a subquery (IN, ANY, ALL) or folded by an aggregate
  // (min, max, count(DISTINCT)).
  void as_compared(Expr& operand) const {
    if (in_statement_) return;
    if ((sqlite() && may_be_text(operand)) || (postgres() && collatable_text(operand)))
      if (!operand.is<sqlkit::Collate>()) operand = in_byte_order(std::move(operand));
  }

  void comparison(Expr& e, BinaryOp& op) {
    if (row_value(*op.left) || row_value(*op.right)) {
      if (auto rows = row_values(*op.left, op.op, *op.right)) e = std::move(*rows);
      return;
    }
    as_compared(*op.left, *op.right);
    if (postgres() && op.op != BinaryOperator::Eq && op.op != BinaryOperator::NotEq) ordered_by_type(e, op);
  }

  // PostgreSQL: an order of two operands that may be text of a collation the engine does not know (neither a
  // literal nor a column the catalog types) is asked of the database: text in byte order, any other type as
  // it is. Both branches read for every type (each casts to text), and only the one taken is computed.
  void ordered_by_type(Expr& e, BinaryOp& op) {
    if (in_statement_) return;
    for (const Expr* side : {&*op.left, &*op.right})
      if (!may_be_text(*side) || side->is<sqlkit::Collate>() || collatable_text(*side) || column_type(*side) ||
          side->is<sqlkit::Subquery>())
        return;
    auto as_text = [this](const Expr& value) {
      return in_byte_order(sqlkit::Cast{sqlkit::CastKind::Cast, Expr(value), {"TEXT"}});
    };
    Expr type_name = sqlkit::Cast{sqlkit::CastKind::Cast, function_call("pg_typeof", {Expr(*op.left)}), {"TEXT"}};
    std::vector<Expr> text_types;
    for (std::string_view name : {"text", "character varying", "character", "name", "citext"})
      text_types.push_back(string_literal(std::string(name)));
    Expr is_text = sqlkit::InList{std::move(type_name), std::move(text_types), false};
    Expr bytes = BinaryOp{as_text(*op.left), op.op, as_text(*op.right)};
    e = case_when(std::move(is_text), std::move(bytes), std::move(e));
  }

  // `left op right` of two row values written out field by field, or none after a refusal.
  std::optional<Expr> row_values(const Expr& left, BinaryOperator op, const Expr& right) {
    if (in_statement_) return std::nullopt;
    const sqlkit::Tuple* l = row_value(left);
    const sqlkit::Tuple* r = row_value(right);
    if (target_ == Target::Standard || !l || !r || !comparable_rows(*l, *r)) {
      refuse("a comparison of row values other than of two rows of as many plain values");
      return std::nullopt;
    }
    return row_comparison(*l, op, *r, [this](Expr& a, Expr& b) { as_compared(a, b); });
  }

  static Expr negated_if(bool negated, Expr e) {
    if (!negated) return e;
    return sqlkit::UnaryOp{sqlkit::UnaryOperator::Not, sqlkit::Nested{std::move(e)}};
  }

  static Expr is_zero(Expr value) { return BinaryOp{std::move(value), BinaryOperator::Eq, int_literal(0)}; }

  // A number written other than zero.
  static bool nonzero_number(const Expr& e) {
    const auto* number = e.get_if<sqlkit::NumberLit>();
    return number && !std::ranges::all_of(number->text, [](char c) { return c == '0' || c == '.'; });
  }

  // NULL for a zero, else the value: NULLIF(value, 0), where DataFusion's NULLIF keeps -0.0 (its `=` does not).
  Expr null_if_zero(Expr value) {
    if (target_ != Target::DataFusion) return function_call("NULLIF", {std::move(value), int_literal(0)});
    Expr zero = BinaryOp{Expr(value), BinaryOperator::Eq, int_literal(0)};
    return case_when(std::move(zero), sqlkit::NullLit{}, std::move(value));
  }

  Expr as_double(Expr value) {
    if (target_ == Target::ClickHouse) return function_call("toFloat64", {std::move(value)});
    return Expr(sqlkit::Cast{sqlkit::CastKind::Cast, std::move(value), {std::string(double_type(target_))}});
  }

  // DuckDB's `a / b`: both operands as doubles, divided by IEEE rules: a non-zero value over zero is an
  // infinity of its sign, zero over zero is NaN. PostgreSQL raises on a zero divisor and SQLite gives NULL;
  // SQLite has no NaN, and ClickHouse and DataFusion order NaN otherwise than DuckDB (which puts it above
  // every number and equal to itself): there zero over zero stops the query with an error.
  Expr float_division(Expr a, Expr b) {
    // By a number written other than zero, a double divided by it.
    if (nonzero_number(b)) return BinaryOp{as_double(std::move(a)), BinaryOperator::Divide, std::move(b)};
    Expr quotient = BinaryOp{as_double(Expr(a)), BinaryOperator::Divide, as_double(Expr(b))};
    switch (target_) {
      case Target::Postgres: {
        // The infinity takes the sign of the zero too: 1 / -0.0 is minus infinity.
        auto infinity = [](std::string text) {
          return Expr(sqlkit::Cast{sqlkit::CastKind::Cast, string_literal(std::move(text)), {"DOUBLE PRECISION"}});
        };
        Expr signed_infinity = case_when(negative_zero(b), infinity("-Infinity"), infinity("Infinity"));
        return case_when(is_zero(Expr(b)), BinaryOp{as_double(std::move(a)), BinaryOperator::Multiply,
                                                     std::move(signed_infinity)},
                         std::move(quotient));
      }
      case Target::Sqlite: {
        // On the sign of a (each operand copied as few times as may be: a chain of divisions copies them
        // again at each step).
        Expr overflow = sqlite_stop(Expr(b));
        Expr positive = case_when(negative_zero(b), sqlkit::NumberLit{"-9e999"}, sqlkit::NumberLit{"9e999"});
        Expr negative = case_when(negative_zero(b), sqlkit::NumberLit{"9e999"}, sqlkit::NumberLit{"-9e999"});
        sqlkit::Case over_zero;
        over_zero.operand = Expr(function_call("sign", {std::move(a)}));
        over_zero.whens.push_back({int_literal(1), std::move(positive)});
        over_zero.whens.push_back({int_literal(-1), std::move(negative)});
        over_zero.whens.push_back({int_literal(0), std::move(overflow)});
        return case_when(is_zero(std::move(b)), std::move(over_zero), std::move(quotient));
      }
      case Target::ClickHouse:
      case Target::DataFusion: {
        Expr both_zero = BinaryOp{is_zero(std::move(a)), BinaryOperator::And, is_zero(std::move(b))};
        return BinaryOp{std::move(quotient), BinaryOperator::Multiply, stop_factor(std::move(both_zero))};
      }
      case Target::Standard: break;
    }
    return quotient;
  }

  // DuckDB's `a % b`: NULL by a zero divisor, except a double's, which gives NaN; the fraction of a double
  // is kept. PostgreSQL has no remainder of doubles. SQLite's `%` takes the integer part of each operand,
  // its mod() keeps the fraction but gives a double; where DuckDB's NaN has no equal (see `float_division`)
  // the query stops.
  Expr remainder(Expr a, Expr b) {
    const bool by_number = nonzero_number(b);
    if (postgres() || (by_number && !sqlite()))
      return BinaryOp{std::move(a), BinaryOperator::Modulo, by_number ? std::move(b) : null_if_zero(std::move(b))};
    if (sqlite()) {
      auto typed = [](const Expr& value, std::string_view type) {
        return Expr(BinaryOp{function_call("typeof", {Expr(value)}), BinaryOperator::Eq, string_literal(std::string(type))});
      };
      sqlkit::Case by_type;
      by_type.whens.push_back({BinaryOp{typed(a, "integer"), BinaryOperator::And, typed(b, "integer")},
                               BinaryOp{Expr(a), BinaryOperator::Modulo, Expr(b)}});
      if (!by_number) by_type.whens.push_back({is_zero(Expr(b)), sqlite_stop(Expr(b))});
      by_type.else_result = function_call("mod", {std::move(a), std::move(b)});
      return by_type;
    }
    // ClickHouse and DataFusion: NULL for a zero divisor, and the query stops when an operand is a float.
    Expr nan = BinaryOp{is_zero(Expr(b)), BinaryOperator::And,
                        sqlkit::Nested{BinaryOp{is_float(a), BinaryOperator::Or, is_float(b)}}};
    Expr rest = BinaryOp{std::move(a), BinaryOperator::Modulo, null_if_zero(std::move(b))};
    return BinaryOp{std::move(rest), BinaryOperator::Multiply, stop_factor(std::move(nan))};
  }

  // Whether some node of `e` (itself included) satisfies `test`.
  static bool any_node(const Expr& e, absl::FunctionRef<bool(const Expr&)> test) {
    bool found = false;
    walk_exprs(e, [&](const Expr& node) {
      found = test(node);
      return !found;
    });
    return found;
  }

  static bool calls_round(const Expr& e) {
    return any_node(e, [](const Expr& node) {
      const auto* call = node.get_if<Function>();
      return call && call->name.parts.size() == 1 && ascii_lower(call->name.parts[0].value) == "round";
    });
  }

  // A number written with a fraction and no exponent: a DECIMAL in DuckDB.
  static bool has_decimal_literal(const Expr& e) {
    return any_node(e, [](const Expr& node) {
      const auto* number = node.get_if<sqlkit::NumberLit>();
      return number && number->text.find('.') != std::string::npos &&
             number->text.find_first_of("eE") == std::string::npos;
    });
  }

  static bool reads_a_column(const Expr& e) {
    return any_node(e, [](const Expr& node) {
      return node.is<sqlkit::Ident>() || node.is<sqlkit::CompoundIdentifier>() || node.is<sqlkit::Subquery>();
    });
  }

  // Whether `zero`, a zero, is the double -0.0: SQLite's atan2(-0.0, -1) is -pi; PostgreSQL's text of it begins
  // with the minus sign.
  Expr negative_zero(const Expr& zero) {
    if (sqlite())
      return BinaryOp{function_call("atan2", {Expr(zero), int_literal(-1)}), BinaryOperator::Lt, int_literal(0)};
    Expr text = sqlkit::Cast{sqlkit::CastKind::Cast, as_double(Expr(zero)), {"TEXT"}};
    return sqlkit::Like{.expr = std::move(text), .kind = sqlkit::LikeKind::Like, .negated = false,
                        .pattern = string_literal("-%"), .escape = std::nullopt};
  }

  // ClickHouse and DataFusion: 1, or an integer division by zero (an error in both) where `condition` holds.
  // Every row computes it (ClickHouse evaluates CASE branches eagerly), so it divides by 1 elsewhere.
  Expr stop_factor(Expr condition) {
    Expr divisor = case_when(std::move(condition), int_literal(0), int_literal(1));
    if (target_ == Target::ClickHouse) return function_call("intDiv", {int_literal(1), std::move(divisor)});
    return sqlkit::Nested{BinaryOp{int_literal(1), BinaryOperator::Divide, std::move(divisor)}};
  }

  // SQLite keeps a date as ISO text: `date - date` would subtract the years and `date + 3` add 3 to them.
  // A date minus a date is the number of days between them, a date plus or minus a number of days (or an
  // INTERVAL of days or weeks) the date that many days away. An operand that is a date here (a DATE literal,
  // a date() call) is known; one that may hold a date (a column, a call or CASE that may give text) is asked
  // at run time: in DuckDB only a date or a timestamp, which SQLite keeps as text too, is added to or taken
  // from, a text is none of DuckDB's numbers. Any other sum or difference with an INTERVAL has no SQLite form
  // (months and years end elsewhere than in DuckDB).
  void sqlite_date_arithmetic(Expr& e, BinaryOp& op) {
    const bool minus = op.op == BinaryOperator::Minus;
    if (op.left->is<sqlkit::Interval>()) {
      refuse("INTERVAL arithmetic other than a date plus or minus days");
      return;
    }
    Kind left = operand_kind(*op.left), right = operand_kind(*op.right);
    if (const auto* interval = op.right->get_if<sqlkit::Interval>()) {
      if (left == Kind::Number) {
        refuse("INTERVAL arithmetic other than a date plus or minus days");
        return;
      }
      auto days = interval_days(*interval);
      if (!days) return;
      *op.right = std::move(*days);
      left = Kind::Date;
      right = Kind::Number;
    }
    auto julianday = [](Expr value) { return function_call("julianday", {std::move(value)}); };
    auto is_text = [](const Expr& value) {
      return Expr(BinaryOp{function_call("typeof", {Expr(value)}), BinaryOperator::Eq, string_literal("text")});
    };
    // date ± days, and the days between two dates.
    auto shifted = [&](const Expr& date, const Expr& days) {
      return function_call("date", {BinaryOp{julianday(Expr(date)), op.op, Expr(days)}});
    };
    auto between = [&](const Expr& later, const Expr& earlier) {
      return Expr(sqlkit::Cast{sqlkit::CastKind::Cast,
                               BinaryOp{julianday(Expr(later)), BinaryOperator::Minus, julianday(Expr(earlier))},
                               {"INTEGER"}});
    };
    const Expr& l = *op.left;
    const Expr& r = *op.right;
    if (!minus) {
      if (left == Kind::Date && right == Kind::Date) {
        refuse("the sum of two dates");
        return;
      }
      if (left == Kind::Date) e = shifted(l, r);
      else if (right == Kind::Date) e = function_call("date", {BinaryOp{Expr(l), op.op, julianday(Expr(r))}});
      else if (left == Kind::Maybe || right == Kind::Maybe) {
        sqlkit::Case by_type;
        if (left == Kind::Maybe) by_type.whens.push_back({is_text(l), shifted(l, r)});
        if (right == Kind::Maybe)
          by_type.whens.push_back({is_text(r), function_call("date", {BinaryOp{Expr(l), op.op, julianday(Expr(r))}})});
        by_type.else_result = Expr(BinaryOp{Expr(l), op.op, Expr(r)});
        e = std::move(by_type);
      }
      return;
    }
    if (left == Kind::Number) return;  // a number minus a date is no DuckDB value
    if (left == Kind::Date || right == Kind::Date) {
      if (right == Kind::Date) e = between(l, r);
      else if (right == Kind::Number) e = shifted(l, r);
      else e = case_when(is_text(r), between(l, r), shifted(l, r));
      return;
    }
    // The left operand may hold a date.
    Expr as_date = right == Kind::Number ? shifted(l, r) : case_when(is_text(r), between(l, r), shifted(l, r));
    e = case_when(is_text(l), std::move(as_date), BinaryOp{Expr(l), op.op, Expr(r)});
  }

  // DuckDB's `a - b` of two dates is the number of days between them. ClickHouse subtracts no Date32 (the type
  // of a date read from Parquet) and no date of the other type from one: where `b` is known to be a date (a
  // DATE literal), or both operands are (a DATE literal or a column the catalog types as a date), the days are
  // its dateDiff; operands of unknown types stay `a - b`, which ClickHouse computes for numbers and Date
  // columns and rejects otherwise. DataFusion computes `a - b` of two dates, but
  // turns a comparison around it into one it then rejects (a number against a duration): a difference whose
  // operands may both be dates is kept whole by coalesce(a - b, NULL), the same value.
  void difference(Expr& e, BinaryOp& op) {
    auto known_date = [this](const Expr& operand) {
      return is_date_literal(operand) || (date_columns_ && (*date_columns_)(operand));
    };
    if (target_ == Target::ClickHouse &&
        (is_date_literal(*op.right) || (known_date(*op.left) && known_date(*op.right)))) {
      Expr later = std::move(*op.left);
      Expr earlier = std::move(*op.right);
      e = function_call("dateDiff", {string_literal("day"), std::move(earlier), std::move(later)});
      return;
    }
    if (target_ == Target::DataFusion && !is_number_literal(*op.left) && !is_number_literal(*op.right)) {
      Expr whole = std::move(e);
      e = function_call("coalesce", {std::move(whole), sqlkit::NullLit{}});
    }
  }

  static bool is_date_literal(const Expr& e) {
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return is_date_literal(*nested->expr);
    const auto* typed = e.get_if<sqlkit::TypedString>();
    return typed && ascii_upper(typed->type.text) == "DATE";
  }

  // A number literal, signed or not, in parentheses or not.
  static bool is_number_literal(const Expr& e) {
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return is_number_literal(*nested->expr);
    if (const auto* unary = e.get_if<sqlkit::UnaryOp>();
        unary && (unary->op == sqlkit::UnaryOperator::Minus || unary->op == sqlkit::UnaryOperator::Plus))
      return is_number_literal(*unary->expr);
    return e.is<sqlkit::NumberLit>();
  }

  // What an operand of a sum or difference is in SQLite: a date, a number, or a value that may be a date. The
  // rewrite qualifies every column of a constraint; a bare name is a statement's own expression, which a policy
  // reads as SQLite computes it.
  enum class Kind : std::uint8_t { Date, Number, Maybe };
  static Kind operand_kind(const Expr& e) {
    if (is_sqlite_date(e)) return Kind::Date;
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return operand_kind(*nested->expr);
    if (e.is<sqlkit::CompoundIdentifier>() || e.is<sqlkit::Case>() || e.is<sqlkit::Subquery>()) return Kind::Maybe;
    if (const auto* call = e.get_if<Function>())
      return call->name.parts.size() == 1 &&
                     any_of_names(ascii_lower(call->name.parts.back().value),
                                  {"coalesce", "ifnull", "nullif", "min", "max", "first", "last", "any_value", "iif"})
                 ? Kind::Maybe
                 : Kind::Number;
    return Kind::Number;
  }

  // The number of days of an INTERVAL of whole days or weeks, or none after a refusal.
  std::optional<Expr> interval_days(const sqlkit::Interval& interval) {
    const auto* number = interval.value->get_if<sqlkit::NumberLit>();
    const std::string unit = singular_unit(interval.unit);
    const bool day = unit == "DAY";
    const bool week = unit == "WEEK";
    if (!whole_number(*interval.value) || !(day || week)) {
      refuse(fmt::format("INTERVAL {} on SQLite", interval.unit));
      return std::nullopt;
    }
    if (day) return Expr(*number);
    return Expr(BinaryOp{Expr(*number), BinaryOperator::Multiply, int_literal(7)});
  }

  // A date in SQLite's form: a date() call of one argument, possibly in parentheses.
  static bool is_sqlite_date(const Expr& e) {
    if (const auto* nested = e.get_if<sqlkit::Nested>()) return is_sqlite_date(*nested->expr);
    const auto* call = e.get_if<Function>();
    return call && call->name.parts.size() == 1 && ascii_lower(call->name.parts[0].value) == "date" && call->args &&
           call->args->args.size() == 1 && !call->over && !call->filter;
  }

  void lower(Expr&, sqlkit::IsCheck& is) {
    if (is.kind == sqlkit::IsKind::Null) return;
    if (is.kind == sqlkit::IsKind::Unknown && sqlite()) {
      is.kind = sqlkit::IsKind::Null;
      return;
    }
    if (postgres() || sqlite()) return;
    refuse("IS TRUE, IS FALSE or IS UNKNOWN");
  }

  void lower(Expr& e, sqlkit::IsDistinctFrom& distinct) {
    if (target_ == Target::Standard) {
      refuse("IS DISTINCT FROM");
      return;
    }
    if (row_value(*distinct.left) || row_value(*distinct.right)) {
      auto rows = row_values(*distinct.left, distinct.negated ? BinaryOperator::Eq : BinaryOperator::NotEq,
                             *distinct.right);
      if (rows) e = std::move(*rows);
      return;
    }
    as_compared(*distinct.left, *distinct.right);
  }

  void lower(Expr&, sqlkit::Like& like);

  void lower(Expr&, sqlkit::InSubquery& in) {
    if (row_value(*in.expr)) refuse("a row value IN a subquery");
    as_compared(*in.expr);
    query(*in.subquery);
  }

  void lower(Expr& e, sqlkit::InList& in) {
    const bool rows = row_value(*in.expr) || std::ranges::any_of(in.list, [](const Expr& item) { return row_value(item) != nullptr; });
    if (!rows) {
      for (Expr& item : in.list) as_compared(*in.expr, item);
      return;
    }
    // Row equality is never NULL: the list holds the row or it does not.
    std::optional<Expr> any;
    for (const Expr& item : in.list) {
      auto equal = row_values(*in.expr, BinaryOperator::Eq, item);
      if (!equal) return;
      any = any ? Expr(BinaryOp{std::move(*any), BinaryOperator::Or, std::move(*equal)}) : std::move(*equal);
    }
    if (any) e = negated_if(in.negated, std::move(*any));
  }

  void lower(Expr& e, sqlkit::Case& c) {
    (void)e;
    if (!c.operand) return;
    for (sqlkit::CaseWhen& when : c.whens) as_compared(**c.operand, when.condition);
  }
  void lower(Expr&, sqlkit::Exists& exists) { query(*exists.subquery); }
  void lower(Expr&, sqlkit::Subquery& subquery) { query(*subquery.query); }

  void lower(Expr&, sqlkit::Between& between) {
    if (between.symmetric && !postgres()) refuse("BETWEEN SYMMETRIC");
    // DuckDB has no BETWEEN of row values.
    if (row_value(*between.expr) || row_value(*between.low) || row_value(*between.high)) {
      refuse("BETWEEN of row values");
      return;
    }
    as_compared(*between.expr, *between.low);
    as_compared(*between.expr, *between.high);
    // PostgreSQL takes a COLLATE in a bound of BETWEEN only in parentheses.
    for (Expr* bound : {&*between.low, &*between.high})
      if (postgres() && bound->is<sqlkit::Collate>()) *bound = sqlkit::Nested{std::move(*bound)};
  }

  void lower(Expr&, sqlkit::AnyAll& any) {
    auto* subquery = any.right->get_if<sqlkit::Subquery>();
    if (!postgres() || !subquery) {
      refuse("ANY or ALL");
      return;
    }
    as_compared(*any.left);
    query(*subquery->query);
  }

  void lower(Expr& e, sqlkit::Cast& cast) {
    if (cast.kind != sqlkit::CastKind::Cast && cast.kind != sqlkit::CastKind::DoubleColon) {
      refuse(cast.kind == sqlkit::CastKind::TryCast ? "TRY_CAST" : "SAFE_CAST");
      return;
    }
    auto name = target_type(cast.type.text, target_);
    if (!name) {
      refuse(fmt::format("a cast to {}", cast.type.text));
      return;
    }
    // ClickHouse and DataFusion truncate a number cast to an integer, where DuckDB rounds.
    Expr value = std::move(*cast.expr);
    auto type = split_type(cast.type.text);
    if ((target_ == Target::ClickHouse || target_ == Target::DataFusion) && type && is_integer_type(type->base)) {
      // A literal with a fraction is a DECIMAL in DuckDB, which rounds its halves away from zero, and a float
      // in both engines: what it makes is rounded otherwise, or by DuckDB's rule for doubles.
      if (has_decimal_literal(value)) {
        refuse(fmt::format("a cast to {} of a number written with a fraction", cast.type.text));
        return;
      }
      value = rounded_for_integer_cast(std::move(value));
    }
    // The standard form: `::` is PostgreSQL's and DuckDB's alone, and reads another type there.
    e = Expr(sqlkit::Cast{sqlkit::CastKind::Cast, std::move(value), {std::move(*name)}});
  }

  // x rounded to a whole number, halves away from zero, as DuckDB's round(x): DataFusion's round does so;
  // ClickHouse's and PostgreSQL's round halves of a float to even, so the fraction (exact: x - trunc(x))
  // decides there.
  Expr rounded_half_away(Expr value) {
    if (target_ != Target::ClickHouse && !postgres()) return function_call("round", {std::move(value)});
    Expr whole = function_call("trunc", {Expr(value)});
    Expr fraction = function_call("abs", {BinaryOp{Expr(value), BinaryOperator::Minus, Expr(whole)}});
    Expr step = case_when(BinaryOp{std::move(fraction), BinaryOperator::GtEq, sqlkit::NumberLit{"0.5"}},
                          function_call("sign", {std::move(value)}), int_literal(0));
    return BinaryOp{std::move(whole), BinaryOperator::Plus, std::move(step)};
  }

  // Whether the engine (ClickHouse or DataFusion) reads `value` as a float, asked of it at run time.
  Expr is_float(const Expr& value) const {
    const bool ch = target_ == Target::ClickHouse;
    return of_type(value, ch ? "%Float%" : "Float%");
  }

  // Whether the engine's name of the type it reads `value` with (ClickHouse's toTypeName, DataFusion's
  // arrow_typeof) matches the LIKE pattern, asked of it at run time.
  Expr of_type(const Expr& value, std::string_view pattern) const {
    const bool ch = target_ == Target::ClickHouse;
    return sqlkit::Like{.expr = function_call(ch ? "toTypeName" : "arrow_typeof", {Expr(value)}),
                        .kind = sqlkit::LikeKind::Like, .negated = false,
                        .pattern = string_literal(std::string(pattern)), .escape = std::nullopt};
  }

  // x rounded as DuckDB rounds it when casting to an integer: a float's halves to even, a decimal's away from
  // zero. The type is the one the engine reads x with, asked of the engine where the query runs.
  Expr rounded_for_integer_cast(Expr value) {
    if (target_ == Target::ClickHouse) {
      Expr to_even = function_call("roundBankers", {Expr(value)});
      Expr float_typed = is_float(value);
      return case_when(std::move(float_typed), std::move(to_even), rounded_half_away(std::move(value)));
    }
    // A float half way between two integers: twice the rounded half, which is even.
    Expr fraction = function_call("abs", {BinaryOp{Expr(value), BinaryOperator::Minus,
                                                   function_call("trunc", {Expr(value)})}});
    Expr halfway = BinaryOp{is_float(value), BinaryOperator::And,
                            BinaryOp{std::move(fraction), BinaryOperator::Eq, sqlkit::NumberLit{"0.5"}}};
    Expr even = BinaryOp{int_literal(2), BinaryOperator::Multiply,
                         function_call("round", {BinaryOp{Expr(value), BinaryOperator::Divide, int_literal(2)}})};
    return case_when(std::move(halfway), std::move(even), rounded_half_away(std::move(value)));
  }

  void lower(Expr& e, sqlkit::Extract& extract) {
    auto lowered = extract_form(ascii_lower(extract.field), std::move(*extract.expr));
    if (lowered) e = std::move(*lowered);
  }

  // PostgreSQL and DataFusion write the special form as DuckDB does, SQLite as a call (ClickHouse would cut
  // bytes); false when the form is kept or refused.
  bool spelled_as_call(std::string_view construct) {
    if (postgres() || target_ == Target::DataFusion) return false;
    if (!sqlite()) refuse(construct);
    return sqlite();
  }

  void lower(Expr& e, sqlkit::Substring& substring) {
    if (!spelled_as_call("SUBSTRING")) return;
    std::vector<Expr> args{std::move(*substring.expr)};
    args.push_back(substring.from ? std::move(**substring.from) : int_literal(1));
    if (substring.for_) args.push_back(std::move(**substring.for_));
    e = function_call("substr", std::move(args));
  }

  void lower(Expr& e, sqlkit::Trim& trim) {
    if (!spelled_as_call("TRIM")) return;
    std::string_view name = !trim.where || *trim.where == sqlkit::TrimWhere::Both ? "trim"
                            : *trim.where == sqlkit::TrimWhere::Leading       ? "ltrim"
                                                                               : "rtrim";
    std::vector<Expr> args{std::move(*trim.expr)};
    if (trim.what) args.push_back(std::move(**trim.what));
    e = function_call(name, std::move(args));
  }

  void lower(Expr& e, sqlkit::Position& position) {
    if (!spelled_as_call("POSITION")) return;
    e = function_call("instr", {std::move(*position.haystack), std::move(*position.needle)});
  }

  void lower(Expr& e, Function& call);
  void ordered_set_form(Expr& e, Function& call, const std::string& name, const std::vector<Expr*>& args);
  Expr clickhouse_median(Expr ordered, Expr level) const;

  // DuckDB-only forms.
  void lower(Expr&, sqlkit::Overlay&) { refuse("OVERLAY"); }
  void lower(Expr&, sqlkit::Collate&) { refuse("COLLATE"); }
  void lower(Expr&, sqlkit::AtTimeZone&) { refuse("AT TIME ZONE"); }
  void lower(Expr&, sqlkit::Array&) { refuse("a list value"); }
  void lower(Expr&, sqlkit::ArraySubquery&) { refuse("ARRAY (subquery)"); }
  void lower(Expr&, sqlkit::Subscript&) { refuse("a subscript"); }
  void lower(Expr&, sqlkit::FieldAccess&) { refuse("a field access"); }
  void lower(Expr&, sqlkit::MethodCall&) { refuse("a method call"); }
  void lower(Expr&, sqlkit::StructLit&) { refuse("a struct value"); }
  void lower(Expr&, sqlkit::MapLit&) { refuse("a MAP value"); }
  void lower(Expr&, sqlkit::Lambda&) { refuse("a lambda"); }
  void lower(Expr&, sqlkit::ListComprehension&) { refuse("a list comprehension"); }
  void lower(Expr&, sqlkit::StarExpr&) { refuse("*"); }
  void lower(Expr&, sqlkit::GroupingSets&) { refuse("GROUPING SETS"); }
  void lower(Expr&, sqlkit::Cube&) { refuse("CUBE"); }
  void lower(Expr&, sqlkit::Rollup&) { refuse("ROLLUP"); }
  void lower(Expr&, sqlkit::DefaultValue&) { refuse("DEFAULT"); }

  // EXTRACT(field FROM value) in the target's form, or none after a refusal.
  std::optional<Expr> extract_form(const std::string& field, Expr value) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> SQLITE_FIELDS = {{
        {"year", "%Y"}, {"month", "%m"}, {"day", "%d"}, {"hour", "%H"}, {"minute", "%M"}, {"doy", "%j"},
        {"dow", "%w"},
    }};
    if (postgres()) {
      // DuckDB's second is a whole number; PostgreSQL's keeps the fraction.
      if (!any_of_names(field, {"year", "quarter", "month", "week", "day", "dow", "doy", "hour", "minute", "epoch"})) {
        refuse(fmt::format("EXTRACT({})", field));
        return std::nullopt;
      }
      // PostgreSQL's EXTRACT gives a NUMERIC (which `/` divides exactly), DuckDB's a BIGINT (a DOUBLE for epoch).
      return Expr(sqlkit::Cast{sqlkit::CastKind::Cast, sqlkit::Extract{field, std::move(value)},
                               {field == "epoch" ? "DOUBLE PRECISION" : "BIGINT"}});
    }
    if (target_ == Target::ClickHouse || target_ == Target::DataFusion) {
      if (any_of_names(field, {"year", "month", "day", "hour", "minute"}))
        return Expr(sqlkit::Extract{field, std::move(value)});
    }
    if (sqlite()) {
      for (const auto& [name, format] : SQLITE_FIELDS)
        if (name == field)
          return Expr(sqlkit::Cast{sqlkit::CastKind::Cast,
                                   function_call("strftime", {string_literal(std::string(format)), std::move(value)}),
                                   {"INTEGER"}});
    }
    refuse(fmt::format("EXTRACT({})", field));
    return std::nullopt;
  }

  void query(sqlkit::Query& q);
  void select(sqlkit::Select& s);
  void from_item(sqlkit::TableWithJoins& item);
  void factor(sqlkit::TableFactor& factor);
};

// A DuckDB LIKE pattern read into its characters, each a wildcard (% or _) or matched as itself; none when the
// pattern ends in its escape character.
std::optional<std::vector<std::pair<char, bool>>> like_pattern_parts(std::string_view pattern,
                                                                     std::optional<char> escape) {
  std::vector<std::pair<char, bool>> parts;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (escape && pattern[i] == *escape) {
      if (++i == pattern.size()) return std::nullopt;
      parts.emplace_back(pattern[i], false);
    } else {
      parts.emplace_back(pattern[i], pattern[i] == '%' || pattern[i] == '_');
    }
  }
  return parts;
}

void Lowering::lower(Expr&, sqlkit::Like& like) {
  using sqlkit::LikeKind;
  const bool case_blind = like.kind == LikeKind::ILike;
  if (like.kind == LikeKind::Glob) {
    if (!sqlite()) refuse("GLOB");
    return;
  }
  if (like.kind != LikeKind::Like && !case_blind) {
    refuse(like.kind == LikeKind::SimilarTo ? "SIMILAR TO" : "a regular-expression match");
    return;
  }
  const auto* pattern = like.pattern->get_if<sqlkit::StringLit>();
  const sqlkit::StringLit* escape = like.escape ? (*like.escape)->get_if<sqlkit::StringLit>() : nullptr;
  // DuckDB folds the case of every Unicode letter; PostgreSQL in the C locale and SQLite fold ASCII letters
  // only, ClickHouse and DataFusion each their own way: a case-blind pattern beyond ASCII has no other form.
  auto beyond_ascii = [](const sqlkit::StringLit* text) {
    return text && std::ranges::any_of(text->value, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  if (case_blind && (!pattern || beyond_ascii(pattern) || beyond_ascii(escape)) && target_ != Target::Standard) {
    refuse(pattern ? "ILIKE with a pattern beyond ASCII" : "ILIKE with a computed pattern");
    return;
  }
  if (postgres()) {
    // PostgreSQL escapes with a backslash unless told otherwise; DuckDB has no escape character by default.
    if (!like.escape && (!pattern || pattern->value.find('\\') != std::string::npos))
      like.escape = Expr(string_literal(""));
    return;
  }
  if (!sqlite() && target_ != Target::ClickHouse && target_ != Target::DataFusion) {
    refuse(case_blind ? "ILIKE" : "LIKE");
    return;
  }
  // A pattern that is not a string has no form but PostgreSQL's.
  if (!pattern || (like.escape && (!escape || escape->value.size() != 1))) {
    refuse(case_blind ? "ILIKE with a computed pattern" : "LIKE with a computed pattern");
    return;
  }
  if (!sqlite() || !case_blind) {
    // ClickHouse and DataFusion escape with a backslash and take no other escape character; SQLite's GLOB,
    // which keeps case as DuckDB's LIKE does, matches a character of its own by a class of one.
    auto parts = like_pattern_parts(pattern->value, escape ? std::optional<char>(escape->value[0]) : std::nullopt);
    if (!parts) {
      refuse("LIKE with a pattern that ends in its escape character");
      return;
    }
    std::string written;
    for (const auto& [c, wildcard] : *parts) {
      if (sqlite() && wildcard) {
        written += c == '%' ? '*' : '?';
      } else if (sqlite() && (c == '*' || c == '?' || c == '[')) {
        written += '[';
        written += c;
        written += ']';
      } else {
        if (!sqlite() && !wildcard && (c == '%' || c == '_' || c == '\\')) written += '\\';
        written += c;
      }
    }
    if (sqlite()) like.kind = LikeKind::Glob;
    like.pattern = Expr(string_literal(std::move(written)));
    like.escape.reset();
    return;
  }
  // SQLite's LIKE ignores the case of ASCII letters, as DuckDB's ILIKE does.
  like.kind = LikeKind::Like;
}

void Lowering::lower(Expr& e, Function& call) {
  const auto& parts = call.name.parts;
  // A qualified or quoted name is the host's own function, which the database provides.
  if (parts.size() != 1 || parts[0].quote != sqlkit::QuoteStyle::None) return;
  const std::string name = ascii_lower(parts[0].value);
  if (call.parameters || call.null_treatment || !call.within_group.empty() ||
      (call.args && call.args->null_treatment)) {
    refuse(fmt::format("the call form of {}", name));
    return;
  }
  if (call.args) {
    for (const sqlkit::FunctionArg& arg : call.args->args)
      if (arg.name) {
        refuse(fmt::format("a named argument of {}", name));
        return;
      }
    if (!call.args->order_by.empty() && !postgres()) {
      refuse(fmt::format("ORDER BY inside {}", name));
      return;
    }
  }
  if (call.over && !std::holds_alternative<sqlkit::WindowSpec>(static_cast<const sqlkit::WindowType::variant&>(**call.over))) {
    refuse("a named window");
    return;
  }
  const AggregateFunction* known = AggregateRegistry::builtins(SqlDialect::DuckDb).lookup(name);
  if (known && known->source == AggregateSource::Builtin) {
    if (!planned_.is_aggregate_name(name)) {
      refuse(fmt::format("the aggregate {}, which the {} aggregates do not include,", name, dialect_.name()));
      return;
    }
    if (!planned_.is_aggregate_call(call)) {
      // DuckDB's max(x, n) lists the n greatest values; SQLite's max(a, b) is the greater of two.
      refuse(fmt::format("the aggregate {} of {} arguments", name, call.args ? call.args->args.size() : 0));
      return;
    }
    if (!target_has_aggregate(name, target_) && !any_of_names(name, {"mean", "count_if", "countif"}) &&
        !(sqlite() && any_of_names(name, {"bool_or", "bool_and", "every", "logical_or", "logical_and"}))) {
      refuse(fmt::format("the aggregate {}", name));
      return;
    }
  }
  std::vector<Expr*> args;
  if (call.args)
    for (sqlkit::FunctionArg& arg : call.args->args)
      if (auto* value = std::get_if<Expr>(&arg.value)) args.push_back(value);
  // The least and greatest text, and distinct texts, in DuckDB's byte order.
  const bool distinct = call.args && call.args->duplicate == sqlkit::DuplicateTreatment::Distinct;
  if ((any_of_names(name, {"min", "max"}) || (name == "count" && distinct)) && args.size() == 1)
    as_compared(*args[0]);

  if (name == "mean") {
    call.name.parts[0].value = "avg";
    return;
  }
  if ((name == "count_if" || name == "countif") && args.size() == 1) {
    // count(CASE WHEN c THEN 1 END): a NULL condition is not counted, as in count_if.
    *args[0] = case_when_then(std::move(*args[0]), int_literal(1), std::nullopt);
    call.name.parts[0].value = "count";
    return;
  }
  if (sqlite() && any_of_names(name, {"bool_or", "bool_and", "every", "logical_or", "logical_and"}) &&
      args.size() == 1) {
    // max / min over 1 for true and 0 for false: NULL over no row or only NULLs, as the boolean aggregates.
    Expr flag = case_when_then(std::move(*args[0]), int_literal(1), std::nullopt);
    auto& when = std::get<sqlkit::Case>(flag);
    when.whens.push_back(sqlkit::CaseWhen{sqlkit::UnaryOp{sqlkit::UnaryOperator::Not, Expr(when.whens[0].condition)},
                                          int_literal(0)});
    *args[0] = std::move(flag);
    call.name.parts[0].value = any_of_names(name, {"bool_or", "logical_or"}) ? "max" : "min";
    e = BinaryOp{std::move(e), BinaryOperator::Eq, int_literal(1)};
    return;
  }
  if ((postgres() || target_ == Target::ClickHouse) &&
      any_of_names(name, {"median", "quantile_cont", "quantile_disc", "mode"})) {
    ordered_set_form(e, call, name, args);
    return;
  }
  if (any_of_names(name, {"year", "month", "day", "hour", "minute"}) && args.size() == 1 && !call.over) {
    if (auto lowered = extract_form(name, std::move(*args[0]))) e = std::move(*lowered);
    return;
  }
  if (name == "contains" && args.size() == 2 && (postgres() || sqlite())) {
    Expr found = function_call(postgres() ? "strpos" : "instr", {std::move(*args[0]), std::move(*args[1])});
    e = BinaryOp{std::move(found), BinaryOperator::Gt, int_literal(0)};
    return;
  }
  if (name == "round" && !call.over && (args.size() == 1 || args.size() == 2)) {
    // DuckDB rounds halves away from zero. PostgreSQL's round of a double, and ClickHouse's of a float, round
    // them to even; PostgreSQL's round of a NUMERIC rounds them away.
    if (postgres() && args.size() == 1) {
      // Exact for doubles and NUMERICs alike, and of the operand's type, as DuckDB's.
      e = rounded_half_away(std::move(*args[0]));
    } else if (postgres()) {
      *args[0] = sqlkit::Cast{sqlkit::CastKind::Cast, std::move(*args[0]), {"NUMERIC"}};
    } else if (sqlite() && (args.size() == 1 || args[1]->is<sqlkit::NumberLit>())) {
      // SQLite's round gives a double where DuckDB's round of an integer to whole digits stays the integer (and
      // `//` then truncates).
      Expr value = *args[0];
      Expr integer = BinaryOp{function_call("typeof", {Expr(value)}), BinaryOperator::Eq, string_literal("integer")};
      e = case_when(std::move(integer), std::move(value), std::move(e));
    } else if (target_ == Target::ClickHouse) {
      if (args.size() == 2) refuse("round to a number of digits");
      else e = rounded_half_away(std::move(*args[0]));
    }
    return;
  }
  if (known) return;
  if (scalar_refused(name, target_)) refuse(fmt::format("the function {}", name));
}

// PostgreSQL's ordered-set aggregates (ClickHouse's exact quantile, below): median(x) is percentile_cont(0.5) WITHIN GROUP (ORDER BY x),
// quantile_cont(x, f) / quantile_disc(x, f) are percentile_cont(f) / percentile_disc(f) of the same order and
// mode(x) is mode() WITHIN GROUP (ORDER BY x). Both databases interpolate alike and leave NULLs out. A fraction
// that is not one number between 0 and 1 (DuckDB's lists of fractions), DISTINCT, an ordered argument list,
// more arguments or a window have no such form.
void Lowering::ordered_set_form(Expr& e, Function& call, const std::string& name, const std::vector<Expr*>& args) {
  const std::size_t arity = name == "median" || name == "mode" ? 1 : 2;
  if (call.over || args.size() != arity || call.args->args.size() != arity ||
      call.args->duplicate == sqlkit::DuplicateTreatment::Distinct || !call.args->order_by.empty()) {
    refuse(fmt::format("this call of {}", name));
    return;
  }
  std::vector<Expr> parameters;
  double level = 0.5;
  if (name == "median") parameters.push_back(Expr(sqlkit::NumberLit{"0.5"}));
  if (arity == 2) {
    const auto* fraction = args[1]->get_if<sqlkit::NumberLit>();
    level = -1;
    if (fraction) {
      const std::string& text = fraction->text;
      std::from_chars(text.data(), text.data() + text.size(), level);
    }
    if (!fraction || !(level >= 0 && level <= 1)) {
      refuse(fmt::format("{} of a fraction that is not one number between 0 and 1", name));
      return;
    }
    parameters.push_back(*args[1]);
  }
  Expr ordered = std::move(*args[0]);
  if (target_ == Target::ClickHouse) {
    if (call.filter || !any_of_names(name, {"median", "quantile_cont"})) {
      refuse(fmt::format("this call of {}", name));
      return;
    }
    if (level == 0.5) {
      e = clickhouse_median(std::move(ordered), std::move(parameters.front()));
      return;
    }
    // ClickHouse's exact quantile that interpolates as quantile_cont: quantileExactInclusive(f)(x). Its
    // quantile samples the rows. It takes no Decimal: over toFloat64(x) it gives DuckDB's double for integers
    // and floats; DuckDB's quantile of a DECIMAL is a DECIMAL cut to its scale, which no float form gives for
    // certain, so over a Decimal the query stops, saying why.
    Expr decimal = of_type(ordered, "%Decimal%");
    Expr stop = function_call(
        "throwIf", {std::move(decimal),
                    string_literal(fmt::format("a policy's {} of a Decimal value at a fraction other than 0.5 has "
                                               "no exact ClickHouse form",
                                               name))});
    call.name.parts[0].value = "quantileExactInclusive";
    call.parameters = std::move(parameters);
    call.args->args.clear();
    call.args->args.push_back(sqlkit::FunctionArg{
        .name = std::nullopt,
        .op = sqlkit::ArgOperator::None,
        .value = BinaryOp{as_double(std::move(ordered)), BinaryOperator::Multiply,
                          sqlkit::Nested{BinaryOp{int_literal(1), BinaryOperator::Plus, std::move(stop)}}}});
    return;
  }
  call.name.parts[0].value = name == "mode" ? "mode" : name == "quantile_disc" ? "percentile_disc" : "percentile_cont";
  call.args->args.clear();
  for (Expr& parameter : parameters) call.args->args.push_back(sqlkit::FunctionArg{.name = std::nullopt, .op = sqlkit::ArgOperator::None, .value = std::move(parameter)});
  call.within_group.push_back(sqlkit::OrderByExpr{std::move(ordered), std::nullopt, std::nullopt});
}

// DuckDB's median: the middle value, or of the two middle values the lower plus half their distance, which
// for a DECIMAL is cut to its scale (towards the lower value) and for other numbers is a double. ClickHouse's
// exact lower and upper medians of `x / 1` give the two values: ClickHouse divides integers in Float64 (so
// their distance does not wrap) and a Decimal keeping its scale; `/ 2` of a Decimal distance (never negative)
// cuts to its scale as DuckDB does. OrNull: the median of no value is NULL, as DuckDB's (not ClickHouse's 0).
Expr Lowering::clickhouse_median(Expr ordered, Expr level) const {
  const Expr value = BinaryOp{std::move(ordered), BinaryOperator::Divide, int_literal(1)};
  auto middle = [&](std::string_view which) {
    Expr built = function_call(std::string(which), {Expr(value)});
    std::get<Function>(built).parameters = std::vector<Expr>{level};
    return built;
  };
  Expr distance = BinaryOp{middle("quantileExactHighOrNull"), BinaryOperator::Minus, middle("quantileExactLowOrNull")};
  Expr half = BinaryOp{sqlkit::Nested{std::move(distance)}, BinaryOperator::Divide, int_literal(2)};
  return sqlkit::Nested{BinaryOp{middle("quantileExactLowOrNull"), BinaryOperator::Plus, std::move(half)}};
}

void Lowering::query(sqlkit::Query& q) {
  if (q.with || q.order_by || q.limit_by || q.limit || q.offset || q.fetch || !q.locks.empty() ||
      !q.settings.empty() || q.format) {
    refuse("a subquery with WITH, ORDER BY or a limit");
    return;
  }
  auto* body = q.body->get_if<sqlkit::Select>();
  if (!body) {
    refuse("a subquery that is not a plain SELECT");
    return;
  }
  select(*body);
}

void Lowering::select(sqlkit::Select& s) {
  if ((s.distinct && s.distinct->on_form) || s.prewhere || s.qualify || !s.windows.empty() || s.group_by.all ||
      !s.group_by.modifiers.empty()) {
    refuse("a subquery with DISTINCT ON, QUALIFY, WINDOW or GROUP BY ALL");
    return;
  }
  for (sqlkit::SelectItem& item : s.projection) {
    if (auto* unnamed = std::get_if<sqlkit::UnnamedExpr>(&item)) expr(unnamed->expr);
    else if (auto* named = std::get_if<sqlkit::ExprWithAlias>(&item)) expr(named->expr);
    else if (auto* star = std::get_if<sqlkit::Wildcard>(&item); !star || !star->options.empty())
      refuse("a qualified or modified * in a subquery");
  }
  for (sqlkit::TableWithJoins& item : s.from) from_item(item);
  if (s.selection) expr(*s.selection);
  for (Expr& key : s.group_by.exprs) expr(key);
  if (s.having) expr(*s.having);
}

void Lowering::from_item(sqlkit::TableWithJoins& item) {
  factor(item.relation);
  for (sqlkit::Join& join : item.joins) {
    using sqlkit::JoinKind;
    if ((join.kind != JoinKind::Inner && join.kind != JoinKind::Left && join.kind != JoinKind::Right &&
         join.kind != JoinKind::Full && join.kind != JoinKind::Cross) ||
        join.strictness != sqlkit::JoinStrictness::None || join.global || join.match_condition) {
      refuse("a join of this kind in a subquery");
      return;
    }
    factor(join.relation);
    if (auto* on = std::get_if<sqlkit::JoinOn>(&join.constraint)) expr(on->expr);
  }
}

void Lowering::factor(sqlkit::TableFactor& factor) {
  if (auto* table = factor.get_if<sqlkit::Table>()) {
    if (table->args || table->sample || table->final || table->with_ordinality)
      refuse("a table function or sample in a subquery");
    return;
  }
  if (auto* derived = factor.get_if<sqlkit::Derived>()) {
    query(*derived->subquery);
    return;
  }
  if (auto* nested = factor.get_if<sqlkit::NestedJoin>()) {
    from_item(*nested->table);
    return;
  }
  refuse("a FROM item of this kind in a subquery");
}

// The x of a zero guard: NULLIF(x, 0), or DataFusion's CASE WHEN x = 0 THEN NULL ELSE x END; else none.
Expr* guarded_value(Expr& e) {
  const auto is_zero_literal = [](const Expr* zero) {
    return zero && zero->is<sqlkit::NumberLit>() && zero->get_if<sqlkit::NumberLit>()->text == "0";
  };
  if (auto* call = e.get_if<Function>(); call && call->name.parts.size() == 1 &&
                                         ascii_lower(call->name.parts[0].value) == "nullif" && call->args &&
                                         call->args->args.size() == 2) {
    auto* value = std::get_if<Expr>(&call->args->args[0].value);
    return is_zero_literal(std::get_if<Expr>(&call->args->args[1].value)) ? value : nullptr;
  }
  auto* guard = e.get_if<sqlkit::Case>();
  if (!guard || guard->operand || guard->whens.size() != 1 || !guard->else_result ||
      !guard->whens[0].result.is<sqlkit::NullLit>())
    return nullptr;
  const auto* test = guard->whens[0].condition.get_if<BinaryOp>();
  const bool same = test && test->op == BinaryOperator::Eq && is_zero_literal(&*test->right) &&
                    *test->left == **guard->else_result;
  return same ? &**guard->else_result : nullptr;
}

// The arguments of a call of `name` (ASCII case ignored, one name part) with `count` positional arguments.
std::vector<Expr*> call_arguments(Expr& e, std::string_view name, std::size_t count) {
  std::vector<Expr*> out;
  auto* call = e.get_if<Function>();
  if (!call || call->name.parts.size() != 1 || !ascii_iequals(call->name.parts[0].value, name) || !call->args ||
      call->args->args.size() != count)
    return out;
  for (sqlkit::FunctionArg& arg : call->args->args) {
    auto* value = std::get_if<Expr>(&arg.value);
    if (!value || arg.name) return {};
    out.push_back(value);
  }
  return out;
}

// The statement's own form of a node that the lowering writes with the same value wherever the statement's
// form runs; none for any other node. A zero guard stands for the value it guards (where the statement's
// division raises on a zero, the guard gives NULL); DataFusion's coalesce(a - b, NULL) for the difference it
// keeps whole; ClickHouse's dateDiff('day', b, a) for a - b (ClickHouse subtracts from a date only a date).
std::optional<Expr> statement_form(Expr& e) {
  if (Expr* value = guarded_value(e)) return std::move(*value);
  if (auto whole = call_arguments(e, "coalesce", 2); !whole.empty() && whole[1]->is<sqlkit::NullLit>())
    return std::move(*whole[0]);
  if (auto days = call_arguments(e, "dateDiff", 3); !days.empty()) {
    const auto* unit = days[0]->get_if<sqlkit::StringLit>();
    if (unit && unit->value == "day") return Expr(BinaryOp{std::move(*days[2]), BinaryOperator::Minus, std::move(*days[1])});
  }
  return std::nullopt;
}

// `expr` with each node of `statement_form` in the statement's form.
Expr in_statement_forms(Expr expr) {
  walk_exprs(expr, [](Expr& e) {
    if (auto form = statement_form(e)) e = std::move(*form);
  });
  return expr;
}

}  // namespace

std::expected<Expr, RewriteError> lower_policy_expr(Expr expr, SqlDialect target, const AggregateRegistry& planned,
                                                    const DateColumnTest* date_columns,
                                                    const ColumnTypes* column_types,
                                                    std::span<const Expr> statement_exprs) {
  if (target == SqlDialect::DuckDb) return expr;
  Lowering lowering(target, planned, date_columns, column_types);
  lowering.keep_statement_meaning(statement_exprs);
  lowering.expr(expr);
  if (lowering.error) return std::unexpected(std::move(*lowering.error));
  return expr;
}

bool is_date_type(std::string_view type) {
  std::string text = ascii_upper(type);
  // Peels Nullable(...) and LowCardinality(...), the wrappers ClickHouse writes around a type.
  for (bool peeled = true; peeled;) {
    peeled = false;
    for (std::string_view wrapper : {"NULLABLE(", "LOWCARDINALITY("})
      if (text.starts_with(wrapper) && text.ends_with(")")) {
        text = text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
        peeled = true;
      }
  }
  return text == "DATE" || text == "DATE32";
}

std::expected<Expr, RewriteError> policy_form_of_statement_expr(const Expr& expr, SqlDialect target,
                                                                const AggregateRegistry& planned) {
  if (target == SqlDialect::DuckDb) return expr;
  // In PostgreSQL, SQLite and DataFusion `/` is DuckDB's `//`: it truncates integers and divides other numbers.
  Expr raised = expr;
  if (target == SqlDialect::Postgres || target == SqlDialect::Sqlite || target == SqlDialect::DataFusion)
    walk_exprs(raised, [](Expr& e) {
      if (auto* op = e.get_if<BinaryOp>(); op && op->op == BinaryOperator::Divide) op->op = BinaryOperator::IntDivide;
    });
  auto lowered = lower_policy_expr(raised, target, planned, nullptr, nullptr, std::span<const Expr>(&raised, 1));
  if (!lowered) return lowered;
  // The two read the same values wherever the statement runs (`statement_form`).
  if (!(in_statement_forms(*lowered) == in_statement_forms(expr)))
    return std::unexpected(RewriteError::unsupported(
        ErrorKind::UnsupportedBackendCapability,
        fmt::format("the expression {} of the statement cannot be checked by a policy in {}",
                    sqlkit::to_sql(expr, target.sqlkit_dialect()), target.name())));
  return raised;
}

}  // namespace lumaret::sql
