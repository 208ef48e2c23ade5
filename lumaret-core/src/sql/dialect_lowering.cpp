#include "sql/dialect_lowering.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "aggregate_registry.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret::sql {

namespace {

using sqlkit::BinaryOp;
using sqlkit::BinaryOperator;
using sqlkit::Expr;
using sqlkit::Function;

// What the lowering knows of a target. PostgreSQL and SQLite have their own rules; the other dialects get
// the constructs whose form is the same in standard SQL and refuse the rest.
enum class Target : std::uint8_t { Postgres, Sqlite, ClickHouse, Standard };

Target target_of(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::Postgres: return Target::Postgres;
    case SqlDialect::Sqlite: return Target::Sqlite;
    case SqlDialect::ClickHouse: return Target::ClickHouse;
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

// The target's name of a DuckDB type that means the same there, or none.
std::optional<std::string> target_type(std::string_view duckdb_type, Target target) {
  auto type = split_type(duckdb_type);
  if (!type) return std::nullopt;
  const std::string& b = type->base;
  const bool decimal = any_of_names(b, {"DECIMAL", "NUMERIC", "DEC"});
  const bool text = any_of_names(b, {"VARCHAR", "TEXT", "STRING", "CHAR", "BPCHAR", "CHARACTER VARYING"});
  // DuckDB ignores the length of a text type; only decimals carry arguments.
  if (!type->args.empty() && !decimal && !text) return std::nullopt;
  const bool integer = any_of_names(b, {"TINYINT", "INT1", "SMALLINT", "INT2", "SHORT", "INTEGER", "INT", "INT4",
                                        "SIGNED", "BIGINT", "INT8", "LONG"});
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
    case Target::Sqlite:
    case Target::ClickHouse:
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

class Lowering {
 public:
  Lowering(SqlDialect dialect, const AggregateRegistry& planned)
      : dialect_(dialect), target_(target_of(dialect)), planned_(planned) {}

  std::optional<RewriteError> error;

  // Children first: a node is lowered once its operands are, and the forms a rule writes are not lowered
  // again (they are the target's already).
  void expr(Expr& root) {
    struct Frame {
      Expr* expr;
      bool expanded;
    };
    std::vector<Frame> pending{{&root, false}};
    while (!pending.empty() && !error) {
      Frame frame = pending.back();
      if (!frame.expanded) {
        pending.back().expanded = true;
        for_each_child_expr(*frame.expr, [&pending](Expr& child) { pending.push_back({&child, false}); });
        continue;
      }
      pending.pop_back();
      node(*frame.expr);
    }
  }

 private:
  SqlDialect dialect_;
  Target target_;
  const AggregateRegistry& planned_;

  bool sqlite() const { return target_ == Target::Sqlite; }
  bool postgres() const { return target_ == Target::Postgres; }

  void refuse(std::string_view construct) {
    if (!error)
      error = RewriteError::unsupported(
          ErrorKind::UnsupportedBackendCapability,
          fmt::format("{} in a policy constraint has no {} form", construct, dialect_.name()));
  }

  void node(Expr& e) {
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
  void lower(Expr&, sqlkit::Case&) {}
  void lower(Expr&, sqlkit::InList&) {}

  void lower(Expr&, sqlkit::NumberLit& number) {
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
    if (sqlite()) {
      // SQLite keeps dates as ISO text; date() writes that text (and gives NULL for a malformed one).
      if (type && type->base == "DATE" && type->args.empty()) {
        e = function_call("date", {string_literal(std::move(typed.value))});
        return;
      }
      refuse(fmt::format("the literal {} '...'", typed.type.text));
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
    if (!postgres()) {
      refuse("INTERVAL");
      return;
    }
    // PostgreSQL takes the quantity as a string and the unit in the singular.
    if (auto* number = interval.value->get_if<sqlkit::NumberLit>()) {
      interval.value = Expr(string_literal(number->text));
    } else if (!interval.value->is<sqlkit::StringLit>()) {
      refuse("INTERVAL of a computed quantity");
      return;
    }
    for (std::string_view unit : {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"})
      if (interval.unit.size() == unit.size() + 1 && interval.unit.starts_with(unit) && interval.unit.back() == 'S')
        interval.unit = std::string(unit);
  }

  void lower(Expr&, sqlkit::Parameter&) { refuse("a parameter"); }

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
      case BinaryOperator::And:
      case BinaryOperator::Eq:
      case BinaryOperator::NotEq:
      case BinaryOperator::Lt:
      case BinaryOperator::LtEq:
      case BinaryOperator::Gt:
      case BinaryOperator::GtEq:
      case BinaryOperator::Plus:
      case BinaryOperator::Minus:
      case BinaryOperator::Multiply: return;
      case BinaryOperator::Divide:
        // DuckDB divides in floating point; ClickHouse does too, the others divide integers.
        if (target_ != Target::ClickHouse)
          op.left = Expr(sqlkit::Cast{sqlkit::CastKind::Cast, std::move(op.left), {std::string(double_type(target_))}});
        return;
      case BinaryOperator::IntDivide:
        // DuckDB's `//` truncates integers and divides other numbers as `/` does in PostgreSQL and SQLite.
        if (postgres() || sqlite()) {
          op.op = BinaryOperator::Divide;
          return;
        }
        break;
      case BinaryOperator::Modulo:
        if (postgres()) return;
        // SQLite's `%` takes the integer part of each operand; mod() keeps the fraction as DuckDB does.
        if (sqlite()) {
          e = function_call("mod", {std::move(*op.left), std::move(*op.right)});
          return;
        }
        break;
      case BinaryOperator::Power:
        if (postgres()) return;
        if (sqlite()) {
          e = function_call("pow", {std::move(*op.left), std::move(*op.right)});
          return;
        }
        break;
      // SQLite's `||` binds tighter than `*`: the printer writes the parentheses that SQLite needs.
      case BinaryOperator::Concat:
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

  void lower(Expr&, sqlkit::IsCheck& is) {
    if (is.kind == sqlkit::IsKind::Null) return;
    if (is.kind == sqlkit::IsKind::Unknown && sqlite()) {
      is.kind = sqlkit::IsKind::Null;
      return;
    }
    if (postgres() || sqlite()) return;
    refuse("IS TRUE, IS FALSE or IS UNKNOWN");
  }

  void lower(Expr&, sqlkit::IsDistinctFrom&) {
    if (!postgres() && !sqlite()) refuse("IS DISTINCT FROM");
  }

  void lower(Expr&, sqlkit::Like& like);

  void lower(Expr&, sqlkit::InSubquery& in) { query(*in.subquery); }
  void lower(Expr&, sqlkit::Exists& exists) { query(*exists.subquery); }
  void lower(Expr&, sqlkit::Subquery& subquery) { query(*subquery.query); }

  void lower(Expr&, sqlkit::Between& between) {
    if (between.symmetric && !postgres()) refuse("BETWEEN SYMMETRIC");
  }

  void lower(Expr&, sqlkit::AnyAll& any) {
    auto* subquery = any.right->get_if<sqlkit::Subquery>();
    if (!postgres() || !subquery) {
      refuse("ANY or ALL");
      return;
    }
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
    // The standard form: `::` is PostgreSQL's and DuckDB's alone, and reads another type there.
    e = Expr(sqlkit::Cast{sqlkit::CastKind::Cast, std::move(cast.expr), {std::move(*name)}});
  }

  void lower(Expr& e, sqlkit::Extract& extract) {
    auto lowered = extract_form(ascii_lower(extract.field), std::move(*extract.expr));
    if (lowered) e = std::move(*lowered);
  }

  // PostgreSQL writes the special form as DuckDB does, SQLite as a call; false when the form is kept or refused.
  bool spelled_as_call(std::string_view construct) {
    if (postgres()) return false;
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
  void ordered_set_form(Function& call, const std::string& name, const std::vector<Expr*>& args);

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
  if (postgres()) {
    // PostgreSQL escapes with a backslash unless told otherwise; DuckDB has no escape character by default.
    if (!like.escape && (!pattern || pattern->value.find('\\') != std::string::npos))
      like.escape = Expr(string_literal(""));
    return;
  }
  if (!sqlite()) {
    refuse(case_blind ? "ILIKE" : "LIKE");
    return;
  }
  // SQLite's LIKE ignores the case of ASCII letters, as DuckDB's ILIKE does; its GLOB keeps case as DuckDB's
  // LIKE does. A pattern that is not a string, or a case-blind one beyond ASCII, has no SQLite form.
  if (!pattern || (like.escape && (!escape || escape->value.size() != 1))) {
    refuse(case_blind ? "ILIKE with a computed pattern" : "LIKE with a computed pattern");
    return;
  }
  if (case_blind) {
    if (std::ranges::any_of(pattern->value, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) ||
        (escape && static_cast<unsigned char>(escape->value[0]) >= 0x80))
      refuse("ILIKE with a pattern beyond ASCII");
    like.kind = LikeKind::Like;
    return;
  }
  std::string glob;
  const char escape_char = escape ? escape->value[0] : '\0';
  for (std::size_t i = 0; i < pattern->value.size(); ++i) {
    char c = pattern->value[i];
    if (escape && c == escape_char) {
      if (++i == pattern->value.size()) {
        refuse("LIKE with a pattern that ends in its escape character");
        return;
      }
      c = pattern->value[i];
    } else if (c == '%') {
      glob += '*';
      continue;
    } else if (c == '_') {
      glob += '?';
      continue;
    }
    if (c == '*' || c == '?' || c == '[') {
      glob += '[';
      glob += c;
      glob += ']';
    } else {
      glob += c;
    }
  }
  like.kind = LikeKind::Glob;
  like.pattern = Expr(string_literal(std::move(glob)));
  like.escape.reset();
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
  if (postgres() && any_of_names(name, {"median", "quantile_cont", "quantile_disc", "mode"})) {
    ordered_set_form(call, name, args);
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
  if (known) return;
  if (scalar_refused(name, target_)) refuse(fmt::format("the function {}", name));
}

// PostgreSQL's ordered-set aggregates: median(x) is percentile_cont(0.5) WITHIN GROUP (ORDER BY x),
// quantile_cont(x, f) / quantile_disc(x, f) are percentile_cont(f) / percentile_disc(f) of the same order and
// mode(x) is mode() WITHIN GROUP (ORDER BY x). Both databases interpolate alike and leave NULLs out. A fraction
// that is not one number between 0 and 1 (DuckDB's lists of fractions), DISTINCT, an ordered argument list,
// more arguments or a window have no such form.
void Lowering::ordered_set_form(Function& call, const std::string& name, const std::vector<Expr*>& args) {
  const std::size_t arity = name == "median" || name == "mode" ? 1 : 2;
  if (call.over || args.size() != arity || call.args->args.size() != arity ||
      call.args->duplicate == sqlkit::DuplicateTreatment::Distinct || !call.args->order_by.empty()) {
    refuse(fmt::format("this call of {}", name));
    return;
  }
  std::vector<Expr> parameters;
  if (name == "median") parameters.push_back(Expr(sqlkit::NumberLit{"0.5"}));
  if (arity == 2) {
    const auto* fraction = args[1]->get_if<sqlkit::NumberLit>();
    double value = -1;
    if (fraction) {
      const std::string& text = fraction->text;
      std::from_chars(text.data(), text.data() + text.size(), value);
    }
    if (!fraction || !(value >= 0 && value <= 1)) {
      refuse(fmt::format("{} of a fraction that is not one number between 0 and 1", name));
      return;
    }
    parameters.push_back(*args[1]);
  }
  Expr ordered = std::move(*args[0]);
  call.name.parts[0].value = name == "mode" ? "mode" : name == "quantile_disc" ? "percentile_disc" : "percentile_cont";
  call.args->args.clear();
  for (Expr& parameter : parameters) call.args->args.push_back(sqlkit::FunctionArg{.name = std::nullopt, .op = sqlkit::ArgOperator::None, .value = std::move(parameter)});
  call.within_group.push_back(sqlkit::OrderByExpr{std::move(ordered), std::nullopt, std::nullopt});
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

}  // namespace

std::expected<Expr, RewriteError> lower_policy_expr(Expr expr, SqlDialect target, const AggregateRegistry& planned) {
  if (target == SqlDialect::DuckDb) return expr;
  Lowering lowering(target, planned);
  lowering.expr(expr);
  if (lowering.error) return std::unexpected(std::move(*lowering.error));
  return expr;
}

std::expected<Expr, RewriteError> policy_form_of_statement_expr(const Expr& expr, SqlDialect target,
                                                                const AggregateRegistry& planned) {
  if (target == SqlDialect::DuckDb) return expr;
  // In PostgreSQL and SQLite `/` is DuckDB's `//`: it truncates integers and divides other numbers.
  Expr raised = expr;
  if (target == SqlDialect::Postgres || target == SqlDialect::Sqlite)
    walk_exprs(raised, [](Expr& e) {
      if (auto* op = e.get_if<BinaryOp>(); op && op->op == BinaryOperator::Divide) op->op = BinaryOperator::IntDivide;
    });
  auto lowered = lower_policy_expr(raised, target, planned);
  if (!lowered) return lowered;
  if (!(*lowered == expr))
    return std::unexpected(RewriteError::unsupported(
        ErrorKind::UnsupportedBackendCapability,
        fmt::format("the expression {} of the statement cannot be checked by a policy in {}",
                    sqlkit::to_sql(expr, target.sqlkit_dialect()), target.name())));
  return raised;
}

}  // namespace lumaret::sql
