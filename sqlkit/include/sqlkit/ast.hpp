#pragma once

// The SQL syntax tree. Every node is a plain value: copying is a deep clone and `==` is structural
// equality. Sum types derive from std::variant (so std::visit / std::get_if work on them directly);
// a recursive child is a Box<T>. Nodes are simple aggregates with public fields, meant to be built
// directly:
//
//     Expr e = BinaryOp{Ident{"a"}, BinaryOperator::And, Ident{"b"}};
//
// Operator chains (BinaryOp nested in BinaryOp) may be arbitrarily long: copying, comparing and
// destroying an Expr walks them with an explicit stack instead of recursion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sqlkit/box.hpp"

namespace sqlkit {

// ---------------------------------------------------------------------------------------------------
// Names and types

enum class QuoteStyle : std::uint8_t {
    None,      // plain identifier
    Double,    // "x"
    Backtick,  // `x`
    Bracket,   // [x]
    Single,    // 'x': a string standing for a name (DuckDB FROM 'file.csv', aliases written as strings)
};

struct Ident {
    std::string value;  // without quotes, unescaped
    QuoteStyle quote = QuoteStyle::None;

    bool operator==(const Ident&) const = default;
};

// A possibly qualified name (db.schema.table, schema.function, ...).
struct ObjectName {
    std::vector<Ident> parts;
    // The parts printed in place of `parts` when not empty. Where a caller has settled that `parts` denote
    // the object that the name as written denotes (as a catalog's search path settles a schema), it reads
    // `parts` and keeps the written name here: the statement still names the object as it was written.
    std::vector<Ident> printed_as;

    bool operator==(const ObjectName&) const = default;
};

// A data type, kept as its canonical printed text: words as written, single blanks, arguments in
// parentheses without a blank before them ("DECIMAL(15, 2)", "INTEGER[]", "timestamp with time zone",
// "STRUCT(a INTEGER, b VARCHAR)", "Nullable(String)").
struct DataType {
    std::string text;

    bool operator==(const DataType&) const = default;
};

// ---------------------------------------------------------------------------------------------------
// Forward declarations of the recursive sum types and of the nodes that hold a complete Expr.

struct Expr;
struct Query;
struct SetExpr;
struct TableFactor;
struct TableWithJoins;
struct Statement;
struct OrderByExpr;
struct CaseWhen;
struct FunctionArg;
struct DictField;
struct ReplaceItem;
struct RenameItem;

// ---------------------------------------------------------------------------------------------------
// Operators

enum class UnaryOperator : std::uint8_t {
    Not,         // NOT e
    Minus,       // -e
    Plus,        // +e
    BitNot,      // ~e
    SquareRoot,  // |/e   (PostgreSQL)
    CubeRoot,    // ||/e  (PostgreSQL)
    Abs,         // @e    (PostgreSQL)
    Unpack,      // *e    (DuckDB *COLUMNS(...))
};

enum class BinaryOperator : std::uint8_t {
    // logical
    Or,
    And,
    Xor,
    // comparison
    Eq,     // = and ==
    NotEq,  // <> and != (printed <>)
    Lt,
    LtEq,
    Gt,
    GtEq,
    Spaceship,  // <=>
    // arithmetic
    Plus,
    Minus,
    Multiply,
    Divide,
    Modulo,
    IntDivide,  // //
    Power,      // ^ and ** (printed ^)
    // other operators
    Concat,          // ||
    BitAnd,          // &
    BitOr,           // |
    BitXor,          // #
    ShiftLeft,       // <<
    ShiftRight,      // >>
    Arrow,           // ->
    LongArrow,       // ->>
    HashArrow,       // #>
    HashLongArrow,   // #>>
    HashMinus,       // #-
    AtArrow,         // @>
    ArrowAt,         // <@
    Overlap,         // &&
    AtAt,            // @@
    AtQuestion,      // @?
    Question,        // ?   (jsonb key exists, where ? is no parameter)
    QuestionPipe,    // ?|
    QuestionAnd,     // ?&
    RegexMatch,      // ~
    RegexIMatch,     // ~*
    RegexNotMatch,   // !~
    RegexNotIMatch,  // !~*
    LikeOp,          // ~~
    ILikeOp,         // ~~*
    NotLikeOp,       // !~~
    NotILikeOp,      // !~~*
    StartsWith,      // ^@
    Distance,        // <->
};

// The printed text of an operator ("AND", "<>", "||", ...).
std::string_view operator_sql(BinaryOperator op);
std::string_view operator_sql(UnaryOperator op);

// ---------------------------------------------------------------------------------------------------
// Window specifications (used by function calls and by the WINDOW clause)

enum class FrameUnits : std::uint8_t { Rows, Range, Groups };

enum class FrameBoundKind : std::uint8_t {
    CurrentRow,
    UnboundedPreceding,
    UnboundedFollowing,
    Preceding,  // <offset> PRECEDING
    Following,  // <offset> FOLLOWING
};

struct FrameBound {
    FrameBoundKind kind = FrameBoundKind::CurrentRow;
    std::optional<Box<Expr>> offset;  // for Preceding / Following

    bool operator==(const FrameBound&) const = default;
};

enum class FrameExclude : std::uint8_t { CurrentRow, Group, Ties, NoOthers };

struct WindowFrame {
    FrameUnits units = FrameUnits::Rows;
    FrameBound start;
    std::optional<FrameBound> end;  // BETWEEN start AND end
    std::optional<FrameExclude> exclude;

    bool operator==(const WindowFrame&) const = default;
};

struct WindowSpec {
    std::optional<Ident> window_name;  // OVER (w ORDER BY ...)
    std::vector<Expr> partition_by;
    std::vector<OrderByExpr> order_by;
    std::optional<WindowFrame> frame;

    bool operator==(const WindowSpec&) const = default;
};

// OVER (spec) or OVER name.
struct WindowType : std::variant<WindowSpec, Ident> {
    using variant::variant;
    bool operator==(const WindowType&) const = default;
};

// ---------------------------------------------------------------------------------------------------
// Wildcards (SELECT items and function arguments)

struct WildcardOptions {
    std::vector<ObjectName> exclude;   // * EXCLUDE (a, t.b)
    std::vector<Ident> except;         // * EXCEPT (a, b)
    std::vector<ReplaceItem> replace;  // * REPLACE (e AS a)
    std::vector<RenameItem> rename;    // * RENAME (a AS b)

    bool empty() const { return exclude.empty() && except.empty() && replace.empty() && rename.empty(); }
    bool operator==(const WildcardOptions&) const = default;
};

struct Wildcard {
    WildcardOptions options;
    bool operator==(const Wildcard&) const = default;
};

struct QualifiedWildcard {
    ObjectName qualifier;  // t in t.*
    WildcardOptions options;
    bool operator==(const QualifiedWildcard&) const = default;
};

// ---------------------------------------------------------------------------------------------------
// Expression nodes

struct CompoundIdentifier {
    std::vector<Ident> parts;  // t.c, s.t.c
    bool operator==(const CompoundIdentifier&) const = default;
};

// A number exactly as written ("1", "1.50", "1e3", "0x1F", "1_000"); the engine may also write a
// negative literal such as "-7".
struct NumberLit {
    std::string text;
    bool operator==(const NumberLit&) const = default;
};

enum class StringStyle : std::uint8_t {
    Single,    // 'x'
    National,  // N'x'
    Escape,    // E'x' (backslash escapes)
    Dollar,    // $tag$x$tag$
    Hex,       // X'1F'
    Bit,       // B'0101'
    Unicode,   // U&'x'
};

struct StringLit {
    std::string value;  // the unescaped content (for Hex and Bit: the digits as written)
    StringStyle style = StringStyle::Single;
    std::string tag;  // the tag of a dollar-quoted string ("" for $$)

    bool operator==(const StringLit&) const = default;
};

struct BoolLit {
    bool value = false;
    bool operator==(const BoolLit&) const = default;
};

struct NullLit {
    bool operator==(const NullLit&) const = default;
};

// DATE '2020-01-01', TIMESTAMP '...', INTERVAL is separate.
struct TypedString {
    DataType type;
    std::string value;  // unescaped
    bool operator==(const TypedString&) const = default;
};

// INTERVAL '1' DAY, INTERVAL 3 DAYS, INTERVAL '1 day', INTERVAL '1-2' YEAR TO MONTH.
struct Interval {
    Box<Expr> value;
    std::string unit;  // upper case, single blanks ("DAY", "YEAR TO MONTH"); empty when absent
    bool operator==(const Interval&) const = default;
};

// ?, ?1, $1, $name, :name, @name: the text as written.
struct Parameter {
    std::string text;
    bool operator==(const Parameter&) const = default;
};

struct UnaryOp {
    UnaryOperator op = UnaryOperator::Not;
    Box<Expr> expr;
    bool operator==(const UnaryOp&) const = default;
};

struct BinaryOp {
    Box<Expr> left;
    BinaryOperator op = BinaryOperator::And;
    Box<Expr> right;
    bool operator==(const BinaryOp&) const = default;
};

enum class IsKind : std::uint8_t { Null, True, False, Unknown };

// e IS [NOT] NULL / TRUE / FALSE / UNKNOWN (also the postfix ISNULL / NOTNULL forms).
struct IsCheck {
    Box<Expr> expr;
    IsKind kind = IsKind::Null;
    bool negated = false;
    bool operator==(const IsCheck&) const = default;
};

// a IS [NOT] DISTINCT FROM b
struct IsDistinctFrom {
    Box<Expr> left;
    Box<Expr> right;
    bool negated = false;
    bool operator==(const IsDistinctFrom&) const = default;
};

enum class LikeKind : std::uint8_t { Like, ILike, SimilarTo, Glob, Regexp, RLike, Match };

// e [NOT] LIKE p [ESCAPE x] and its relatives.
struct Like {
    Box<Expr> expr;
    LikeKind kind = LikeKind::Like;
    bool negated = false;
    Box<Expr> pattern;
    std::optional<Box<Expr>> escape;
    bool operator==(const Like&) const = default;
};

struct InList {
    Box<Expr> expr;
    std::vector<Expr> list;
    bool negated = false;
    bool operator==(const InList&) const = default;
};

struct InSubquery {
    Box<Expr> expr;
    Box<Query> subquery;
    bool negated = false;
    bool operator==(const InSubquery&) const = default;
};

struct Between {
    Box<Expr> expr;
    bool negated = false;
    bool symmetric = false;  // BETWEEN SYMMETRIC
    Box<Expr> low;
    Box<Expr> high;
    bool operator==(const Between&) const = default;
};

enum class Quantifier : std::uint8_t { Any, All, Some };

// left op ANY (right) / ALL / SOME; `right` is a Subquery node for a subquery, else the expression in
// the parentheses.
struct AnyAll {
    Box<Expr> left;
    BinaryOperator op = BinaryOperator::Eq;
    Quantifier quantifier = Quantifier::Any;
    Box<Expr> right;
    bool operator==(const AnyAll&) const = default;
};

struct Case {
    std::optional<Box<Expr>> operand;  // CASE x WHEN ... (simple form)
    std::vector<CaseWhen> whens;
    std::optional<Box<Expr>> else_result;
    bool operator==(const Case&) const = default;
};

enum class CastKind : std::uint8_t {
    Cast,         // CAST(e AS t)
    TryCast,      // TRY_CAST(e AS t)
    SafeCast,     // SAFE_CAST(e AS t)
    DoubleColon,  // e::t
};

struct Cast {
    CastKind kind = CastKind::Cast;
    Box<Expr> expr;
    DataType type;
    bool operator==(const Cast&) const = default;
};

// EXTRACT(field FROM e); `field` as written (YEAR, epoch, 'year').
struct Extract {
    std::string field;
    Box<Expr> expr;
    bool operator==(const Extract&) const = default;
};

// SUBSTRING(e FROM a FOR b); the comma form is a plain function call.
struct Substring {
    Box<Expr> expr;
    std::optional<Box<Expr>> from;
    std::optional<Box<Expr>> for_;
    bool operator==(const Substring&) const = default;
};

enum class TrimWhere : std::uint8_t { Both, Leading, Trailing };

// TRIM([BOTH|LEADING|TRAILING] [what] FROM e); trim(e) and trim(e, x) are plain function calls.
struct Trim {
    std::optional<TrimWhere> where;
    std::optional<Box<Expr>> what;
    Box<Expr> expr;
    bool operator==(const Trim&) const = default;
};

// POSITION(needle IN haystack)
struct Position {
    Box<Expr> needle;
    Box<Expr> haystack;
    bool operator==(const Position&) const = default;
};

// OVERLAY(e PLACING what FROM from [FOR for])
struct Overlay {
    Box<Expr> expr;
    Box<Expr> what;
    Box<Expr> from;
    std::optional<Box<Expr>> for_;
    bool operator==(const Overlay&) const = default;
};

struct Collate {
    Box<Expr> expr;
    ObjectName collation;
    bool operator==(const Collate&) const = default;
};

struct AtTimeZone {
    Box<Expr> timestamp;
    Box<Expr> zone;
    bool operator==(const AtTimeZone&) const = default;
};

enum class DuplicateTreatment : std::uint8_t { None, Distinct, All };
enum class NullTreatment : std::uint8_t { IgnoreNulls, RespectNulls };

// The parenthesised argument list of a call.
struct FunctionArgList {
    DuplicateTreatment duplicate = DuplicateTreatment::None;
    std::vector<FunctionArg> args;
    std::vector<OrderByExpr> order_by;           // f(x ORDER BY y)
    std::optional<NullTreatment> null_treatment;  // f(x IGNORE NULLS)
    bool operator==(const FunctionArgList&) const = default;
};

// The call is the largest kind of expression, and every expression node is as large as the largest
// kind: its optional parts are kept behind one pointer each.
struct Function {
    ObjectName name;                               // as written, case kept
    HeapOptional<std::vector<Expr>> parameters;    // ClickHouse parametric call f(p)(x): the (p) list
    HeapOptional<FunctionArgList> args;            // nullopt: no parentheses (CURRENT_DATE)
    OptionalBox<Expr> filter;                      // FILTER (WHERE e)
    std::optional<NullTreatment> null_treatment;   // f(x) IGNORE NULLS
    std::vector<OrderByExpr> within_group;         // WITHIN GROUP (ORDER BY ...)
    OptionalBox<WindowType> over;                  // OVER (...) / OVER name
    bool operator==(const Function&) const = default;
};

struct Exists {
    Box<Query> subquery;
    bool negated = false;
    bool operator==(const Exists&) const = default;
};

// A scalar subquery (SELECT ...).
struct Subquery {
    Box<Query> query;
    bool operator==(const Subquery&) const = default;
};

// [expr FOR var IN list IF condition] (DuckDB list comprehension)
struct ListComprehension {
    Box<Expr> expr;
    Ident var;
    Box<Expr> list;
    std::optional<Box<Expr>> condition;
    bool operator==(const ListComprehension&) const = default;
};

// * [EXCLUDE ...] standing as an expression (DuckDB: ORDER BY *, COLUMNS([x FOR x IN *])). A `*` in a
// SELECT list or a call's arguments is a Wildcard instead.
struct StarExpr {
    Box<WildcardOptions> options;  // boxed: rare, and as large as four lists
    bool operator==(const StarExpr&) const = default;
};

// [a, b] or ARRAY[a, b].
struct Array {
    std::vector<Expr> elems;
    bool keyword = false;  // ARRAY written
    bool operator==(const Array&) const = default;
};

// ARRAY(SELECT ...)
struct ArraySubquery {
    Box<Query> query;
    bool operator==(const ArraySubquery&) const = default;
};

// e[i] (index set, slice false) or e[lower:upper] / e[lower:upper:step] (slice true).
struct Subscript {
    Box<Expr> expr;
    std::optional<Box<Expr>> index;  // the index, or the lower bound of a slice
    bool slice = false;
    std::optional<Box<Expr>> upper;
    std::optional<Box<Expr>> step;
    bool operator==(const Subscript&) const = default;
};

// (e).field, f(x).field: access to a field of a computed value. a.b.c stays a CompoundIdentifier.
struct FieldAccess {
    Box<Expr> expr;
    Ident field;
    bool operator==(const FieldAccess&) const = default;
};

// e.f(args): a call chained onto a computed value ('abc'.upper()); `call` holds a Function.
struct MethodCall {
    Box<Expr> receiver;
    Box<Expr> call;
    bool operator==(const MethodCall&) const = default;
};

// {'a': 1, b: 2} (DuckDB struct literal)
struct StructLit {
    std::vector<DictField> fields;
    bool operator==(const StructLit&) const = default;
};

// MAP {k: v, ...}
struct MapLit {
    std::vector<DictField> entries;
    bool operator==(const MapLit&) const = default;
};

enum class LambdaSyntax : std::uint8_t {
    Arrow,    // x -> body, (x, y) -> body
    Keyword,  // LAMBDA x, y: body
};

struct Lambda {
    std::vector<Ident> params;
    Box<Expr> body;
    LambdaSyntax syntax = LambdaSyntax::Arrow;
    bool operator==(const Lambda&) const = default;
};

// (a, b, ...): a row constructor / tuple of two or more items (or of one with a trailing comma).
struct Tuple {
    std::vector<Expr> items;
    bool operator==(const Tuple&) const = default;
};

// Parentheses written around an expression.
struct Nested {
    Box<Expr> expr;
    bool operator==(const Nested&) const = default;
};

// GROUPING SETS ((a, b), (a), ()), CUBE (a, b), ROLLUP (a, (b, c)): each set is a list of expressions.
struct GroupingSets {
    std::vector<std::vector<Expr>> sets;
    bool operator==(const GroupingSets&) const = default;
};
struct Cube {
    std::vector<std::vector<Expr>> sets;
    bool operator==(const Cube&) const = default;
};
struct Rollup {
    std::vector<std::vector<Expr>> sets;
    bool operator==(const Rollup&) const = default;
};

// DEFAULT in a VALUES row or a SET assignment.
struct DefaultValue {
    bool operator==(const DefaultValue&) const = default;
};

using ExprVariant =
    std::variant<Ident, CompoundIdentifier, NumberLit, StringLit, BoolLit, NullLit, TypedString, Interval,
                 Parameter, UnaryOp, BinaryOp, IsCheck, IsDistinctFrom, Like, InList, InSubquery, Between,
                 AnyAll, Case, Cast, Extract, Substring, Trim, Position, Overlay, Collate, AtTimeZone, Function,
                 Exists, Subquery, Array, ArraySubquery, Subscript, FieldAccess, MethodCall, StructLit, MapLit,
                 Lambda, Tuple, Nested, GroupingSets, Cube, Rollup, DefaultValue, ListComprehension, StarExpr>;

struct Expr : ExprVariant {
    using ExprVariant::ExprVariant;
    using ExprVariant::operator=;

    Expr() = default;
    Expr(const Expr& other);
    Expr(Expr&& other) noexcept = default;
    Expr& operator=(const Expr& other);
    Expr& operator=(Expr&& other) noexcept = default;
    ~Expr();

    bool operator==(const Expr& other) const;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(*this);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(this);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(this);
    }
};

struct OrderByExpr {
    Expr expr;
    std::optional<bool> asc;          // ASC (true) / DESC (false) / not written
    std::optional<bool> nulls_first;  // NULLS FIRST (true) / NULLS LAST (false) / not written
    bool operator==(const OrderByExpr&) const = default;
};

struct CaseWhen {
    Expr condition;
    Expr result;
    bool operator==(const CaseWhen&) const = default;
};

enum class ArgOperator : std::uint8_t {
    None,         // positional argument
    RightArrow,   // name => value
    ColonEquals,  // name := value
    Equals,       // name = value
};

struct FunctionArg {
    std::optional<Ident> name;  // set for named arguments
    ArgOperator op = ArgOperator::None;
    std::variant<Expr, Wildcard, QualifiedWildcard> value;
    bool operator==(const FunctionArg&) const = default;
};

struct DictField {
    Expr key;  // an identifier or a string for struct literals, any expression for maps
    Expr value;
    bool operator==(const DictField&) const = default;
};

struct ReplaceItem {
    Expr expr;
    Ident alias;
    bool operator==(const ReplaceItem&) const = default;
};

struct RenameItem {
    ObjectName from;
    Ident to;
    bool operator==(const RenameItem&) const = default;
};

// ---------------------------------------------------------------------------------------------------
// Raw tokens: a clause or statement kept as its tokens, printed back with canonical spacing.

enum class RawTokenKind : std::uint8_t {
    Keyword,      // a keyword, upper case
    Word,         // an unquoted identifier, as written
    QuotedIdent,  // text with its quotes, as written
    String,       // text with its quotes and prefix, as written
    Number,
    Parameter,
    Punct,  // ( ) [ ] { } , . ; :
    Operator,
};

struct RawToken {
    RawTokenKind kind = RawTokenKind::Word;
    std::string text;
    bool operator==(const RawToken&) const = default;
};

// ---------------------------------------------------------------------------------------------------
// SELECT items, FROM clause

struct UnnamedExpr {
    Expr expr;
    bool operator==(const UnnamedExpr&) const = default;
};

struct ExprWithAlias {
    Expr expr;
    Ident alias;
    bool operator==(const ExprWithAlias&) const = default;
};

struct SelectItem : std::variant<UnnamedExpr, ExprWithAlias, Wildcard, QualifiedWildcard> {
    using variant::variant;
    bool operator==(const SelectItem&) const = default;
};

// AS name [(c1, c2)]
struct TableAlias {
    Ident name;
    std::vector<Ident> columns;
    bool operator==(const TableAlias&) const = default;
};

// TABLESAMPLE ... / SAMPLE ...: the sampling clause of a table, and DuckDB's USING SAMPLE ... of a SELECT,
// kept as its tokens (the leading keywords included).
struct TableSample {
    std::vector<RawToken> tokens;
    bool operator==(const TableSample&) const = default;
};

// A named table, or a table function such as read_csv('f') (args set).
struct Table {
    ObjectName name;
    std::optional<TableAlias> alias;
    std::optional<std::vector<FunctionArg>> args;  // table-function arguments
    bool with_ordinality = false;                  // f(x) WITH ORDINALITY
    bool final = false;                            // ClickHouse FINAL
    std::optional<TableSample> sample;
    bool operator==(const Table&) const = default;
};

// (subquery) [AS alias], optionally LATERAL.
struct Derived {
    bool lateral = false;
    Box<Query> subquery;
    std::optional<TableAlias> alias;
    bool operator==(const Derived&) const = default;
};

// LATERAL f(x) [AS alias]: a function call in FROM that is not a plain table function.
struct TableFunction {
    bool lateral = false;
    Expr function;  // a Function node
    std::optional<TableAlias> alias;
    bool operator==(const TableFunction&) const = default;
};

// UNNEST(e, ...) [WITH ORDINALITY] [AS alias]
struct Unnest {
    std::vector<Expr> exprs;
    bool with_ordinality = false;
    std::optional<TableAlias> alias;
    bool operator==(const Unnest&) const = default;
};

// (a JOIN b ON ...) [AS alias]
struct NestedJoin {
    Box<TableWithJoins> table;
    std::optional<TableAlias> alias;
    bool operator==(const NestedJoin&) const = default;
};

struct AliasedExpr {
    Expr expr;
    std::optional<Ident> alias;
    bool operator==(const AliasedExpr&) const = default;
};

// FOR column IN (v1 [AS a1], ...)
struct PivotFor {
    Expr column;
    std::vector<AliasedExpr> values;
    bool operator==(const PivotFor&) const = default;
};

// t PIVOT (agg [AS a], ... FOR c IN (...) ...) [AS alias]
struct Pivot {
    Box<TableFactor> table;
    std::vector<AliasedExpr> aggregates;
    std::vector<PivotFor> fors;
    std::optional<TableAlias> alias;
    bool operator==(const Pivot&) const = default;
};

// t UNPIVOT [INCLUDE NULLS | EXCLUDE NULLS] (value FOR name IN (c1, c2, ...)) [AS alias]
struct Unpivot {
    Box<TableFactor> table;
    std::optional<bool> include_nulls;
    std::vector<Ident> value;  // one or more value columns (several are written in parentheses)
    Ident name;
    std::vector<AliasedExpr> columns;
    std::optional<TableAlias> alias;
    bool operator==(const Unpivot&) const = default;
};

// (DESCRIBE ...), (SHOW ...) and (SUMMARIZE ...) in FROM (DuckDB). SUMMARIZE reads the rows of a table or
// of a query and is kept as one of the two; DESCRIBE and SHOW read only the catalog and are kept as the
// tokens inside their parentheses.
enum class ShowKind : std::uint8_t { Describe, Show, Summarize };

struct ShowRef {
    ShowKind kind = ShowKind::Describe;
    std::optional<ObjectName> table;  // SUMMARIZE t
    std::optional<Box<Query>> query;  // SUMMARIZE SELECT ...
    std::vector<RawToken> tokens;     // what follows DESCRIBE or SHOW
    std::optional<TableAlias> alias;
    bool operator==(const ShowRef&) const = default;
};

struct TableFactor : std::variant<Table, Derived, TableFunction, Unnest, NestedJoin, Pivot, Unpivot, ShowRef> {
    using variant::variant;
    bool operator==(const TableFactor&) const = default;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(*this);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(this);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(this);
    }
};

enum class JoinKind : std::uint8_t {
    Inner,  // JOIN / INNER JOIN (printed JOIN)
    Left,   // LEFT [OUTER] JOIN
    Right,
    Full,
    Cross,
    Semi,  // SEMI JOIN (DuckDB)
    Anti,
    LeftSemi,
    RightSemi,
    LeftAnti,
    RightAnti,
    Positional,     // POSITIONAL JOIN
    ArrayJoin,      // ClickHouse ARRAY JOIN
    LeftArrayJoin,  // ClickHouse LEFT ARRAY JOIN
    CrossApply,
    OuterApply,
};

enum class JoinStrictness : std::uint8_t {
    None,
    Asof,  // ASOF [LEFT] JOIN
    Any,   // ClickHouse ANY
    All,   // ClickHouse ALL
};

struct JoinNone {
    bool operator==(const JoinNone&) const = default;
};
struct JoinOn {
    Expr expr;
    bool operator==(const JoinOn&) const = default;
};
struct JoinUsing {
    std::vector<Ident> columns;
    bool operator==(const JoinUsing&) const = default;
};
struct JoinNatural {
    bool operator==(const JoinNatural&) const = default;
};

using JoinConstraint = std::variant<JoinNone, JoinOn, JoinUsing, JoinNatural>;

struct Join {
    TableFactor relation;
    JoinKind kind = JoinKind::Inner;
    JoinStrictness strictness = JoinStrictness::None;
    bool global = false;  // ClickHouse GLOBAL
    JoinConstraint constraint;
    HeapOptional<Expr> match_condition;  // ASOF ... MATCH_CONDITION (e)
    bool operator==(const Join&) const = default;
};

struct TableWithJoins {
    TableFactor relation;
    std::vector<Join> joins;
    bool operator==(const TableWithJoins&) const = default;
};

// ---------------------------------------------------------------------------------------------------
// SELECT and queries

struct Distinct {
    std::vector<Expr> on;  // DISTINCT ON (a, b); empty for plain DISTINCT
    bool on_form = false;  // DISTINCT ON written
    bool operator==(const Distinct&) const = default;
};

enum class GroupByModifier : std::uint8_t { Rollup, Cube, Totals };  // WITH ROLLUP / WITH CUBE / WITH TOTALS

struct GroupBy {
    bool all = false;  // GROUP BY ALL
    std::vector<Expr> exprs;
    std::vector<GroupByModifier> modifiers;
    bool empty() const { return !all && exprs.empty() && modifiers.empty(); }
    bool operator==(const GroupBy&) const = default;
};

struct NamedWindow {
    Ident name;
    WindowSpec spec;
    bool operator==(const NamedWindow&) const = default;
};

// Clauses that few statements write are kept behind one pointer each (HeapOptional), keeping the node small.
struct Select {
    std::optional<Distinct> distinct;
    std::vector<SelectItem> projection;
    std::vector<TableWithJoins> from;
    HeapOptional<Expr> prewhere;  // ClickHouse
    std::optional<Expr> selection;  // WHERE
    GroupBy group_by;
    std::optional<Expr> having;
    std::vector<NamedWindow> windows;
    HeapOptional<Expr> qualify;
    std::optional<TableSample> sample;  // DuckDB USING SAMPLE: samples the SELECT's rows, after QUALIFY
    bool operator==(const Select&) const = default;
};

struct Values {
    std::vector<std::vector<Expr>> rows;
    bool operator==(const Values&) const = default;
};

enum class SetOperator : std::uint8_t { Union, Except, Intersect };
enum class SetQuantifier : std::uint8_t { None, All, Distinct, ByName, AllByName, DistinctByName };

struct SetOperation {
    Box<SetExpr> left;
    SetOperator op = SetOperator::Union;
    SetQuantifier quantifier = SetQuantifier::None;
    Box<SetExpr> right;
    bool operator==(const SetOperation&) const = default;
};

// A parenthesised query used as a set-expression body: (SELECT ...) UNION ...
struct NestedQuery {
    Box<Query> query;
    bool operator==(const NestedQuery&) const = default;
};

// TABLE t
struct TableQuery {
    ObjectName name;
    bool operator==(const TableQuery&) const = default;
};

// One ON item of DuckDB's PIVOT statement: the expression whose values become columns, and the values
// when they are listed: ON region IN ('east', 'west' AS w).
struct PivotOn {
    Expr expr;
    std::optional<std::vector<AliasedExpr>> in;
    bool operator==(const PivotOn&) const = default;
};

// DuckDB's PIVOT statement, a query body of its own: PIVOT source [ON ...] [USING ...] [GROUP BY ...]. The
// source is written as a FROM item (a table, a join, a parenthesised query, a table function).
struct PivotStatement {
    TableWithJoins source;
    std::vector<PivotOn> on;
    std::vector<AliasedExpr> using_;
    std::vector<Expr> group_by;
    bool operator==(const PivotStatement&) const = default;
};

// DuckDB's UNPIVOT statement: UNPIVOT source ON columns [INTO NAME name VALUE value, ...].
struct UnpivotStatement {
    TableWithJoins source;
    std::vector<AliasedExpr> on;
    std::optional<Ident> name;
    std::vector<Ident> value;
    bool operator==(const UnpivotStatement&) const = default;
};

struct SetExpr
    : std::variant<Select, SetOperation, NestedQuery, Values, TableQuery, PivotStatement, UnpivotStatement> {
    using variant::variant;
    bool operator==(const SetExpr&) const = default;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(*this);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(this);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(this);
    }
};

struct Cte {
    TableAlias alias;                   // name and optional column list
    std::optional<bool> materialized;   // MATERIALIZED (true) / NOT MATERIALIZED (false)
    Box<Query> query;
    bool operator==(const Cte&) const = default;
};

struct With {
    bool recursive = false;
    std::vector<Cte> ctes;
    bool operator==(const With&) const = default;
};

struct OrderByOptions {
    std::optional<bool> asc;
    std::optional<bool> nulls_first;
    bool operator==(const OrderByOptions&) const = default;
};

struct OrderBy {
    std::vector<OrderByExpr> exprs;
    std::optional<OrderByOptions> all;  // ORDER BY ALL [ASC|DESC] [NULLS ...]; exprs is then empty
    bool operator==(const OrderBy&) const = default;
};

enum class OffsetRows : std::uint8_t { None, Row, Rows };

struct Offset {
    Expr value;
    OffsetRows rows = OffsetRows::None;  // OFFSET n ROW / ROWS
    bool operator==(const Offset&) const = default;
};

// FETCH FIRST|NEXT [n] [PERCENT] ROW|ROWS ONLY|WITH TIES
struct Fetch {
    bool next = false;  // NEXT written instead of FIRST
    std::optional<Expr> quantity;
    bool percent = false;
    bool row = false;  // ROW written instead of ROWS
    bool with_ties = false;
    bool operator==(const Fetch&) const = default;
};

// ClickHouse LIMIT n [OFFSET m] BY e1, e2
struct LimitBy {
    Expr limit;
    std::optional<Expr> offset;
    std::vector<Expr> by;
    bool operator==(const LimitBy&) const = default;
};

enum class LockStrength : std::uint8_t { Update, NoKeyUpdate, Share, KeyShare };
enum class LockWait : std::uint8_t { Wait, Nowait, SkipLocked };

struct LockClause {
    LockStrength strength = LockStrength::Update;
    std::vector<ObjectName> of;
    LockWait wait = LockWait::Wait;
    bool operator==(const LockClause&) const = default;
};

// ClickHouse SETTINGS name = value
struct Setting {
    Ident name;
    Expr value;
    bool operator==(const Setting&) const = default;
};

// Clauses that few statements write are kept behind one pointer each (HeapOptional), keeping the node small.
struct Query {
    std::optional<With> with;
    Box<SetExpr> body;
    std::optional<OrderBy> order_by;
    HeapOptional<LimitBy> limit_by;  // ClickHouse
    std::optional<Expr> limit;
    bool limit_percent = false;  // LIMIT 10%
    HeapOptional<Offset> offset;
    bool limit_comma = false;  // written LIMIT offset, limit
    HeapOptional<Fetch> fetch;
    std::vector<LockClause> locks;
    std::vector<Setting> settings;  // ClickHouse
    std::optional<Ident> format;    // ClickHouse FORMAT name
    bool operator==(const Query&) const = default;
};

// ---------------------------------------------------------------------------------------------------
// Data-changing statements

// SET target = value; `target` holds one column, or several for the tuple form SET (a, b) = ...
struct Assignment {
    std::vector<ObjectName> target;
    bool tuple = false;  // written (a, b) = ...
    Expr value;
    bool operator==(const Assignment&) const = default;
};

struct OnConflictDoNothing {
    bool operator==(const OnConflictDoNothing&) const = default;
};
struct OnConflictDoUpdate {
    std::vector<Assignment> assignments;
    std::optional<Expr> selection;
    bool operator==(const OnConflictDoUpdate&) const = default;
};

// ON CONFLICT [(cols) [WHERE e] | ON CONSTRAINT name] DO NOTHING | DO UPDATE SET ... [WHERE e]
struct OnConflict {
    std::vector<Ident> columns;
    std::optional<Expr> target_selection;
    std::optional<ObjectName> constraint;
    std::variant<OnConflictDoNothing, OnConflictDoUpdate> action;
    bool operator==(const OnConflict&) const = default;
};

enum class InsertOr : std::uint8_t { Replace, Ignore, Abort, Fail, Rollback };
enum class InsertColumnOrder : std::uint8_t { None, ByName, ByPosition };

struct Insert {
    std::optional<With> with;
    bool replace_into = false;      // REPLACE INTO
    std::optional<InsertOr> or_;    // INSERT OR REPLACE / IGNORE / ...
    ObjectName table;
    std::optional<Ident> alias;     // INSERT INTO t AS a
    std::vector<Ident> columns;
    InsertColumnOrder column_order = InsertColumnOrder::None;
    std::optional<Query> source;    // VALUES / SELECT ...; nullopt with DEFAULT VALUES
    bool default_values = false;
    HeapOptional<OnConflict> on_conflict;
    std::vector<SelectItem> returning;
    bool operator==(const Insert&) const = default;
};

struct Update {
    std::optional<With> with;
    std::optional<InsertOr> or_;  // UPDATE OR REPLACE (SQLite)
    TableWithJoins table;         // the target, with its alias (and joins, where written)
    std::vector<Assignment> assignments;
    std::vector<TableWithJoins> from;
    std::optional<Expr> selection;
    std::vector<SelectItem> returning;
    bool operator==(const Update&) const = default;
};

struct Delete {
    std::optional<With> with;
    TableFactor table;  // the target with its alias
    std::vector<TableWithJoins> using_;
    std::optional<Expr> selection;
    std::vector<SelectItem> returning;
    bool operator==(const Delete&) const = default;
};

enum class MergeMatch : std::uint8_t {
    Matched,                 // WHEN MATCHED
    NotMatched,              // WHEN NOT MATCHED
    NotMatchedByTarget,      // WHEN NOT MATCHED BY TARGET
    NotMatchedBySource,      // WHEN NOT MATCHED BY SOURCE
};

struct MergeUpdate {
    std::vector<Assignment> assignments;
    bool star = false;  // UPDATE SET * / UPDATE (DuckDB)
    bool operator==(const MergeUpdate&) const = default;
};
struct MergeDelete {
    bool operator==(const MergeDelete&) const = default;
};
struct MergeInsert {
    std::vector<Ident> columns;
    std::vector<Expr> values;     // VALUES (...)
    bool default_values = false;  // DEFAULT VALUES
    bool star = false;            // INSERT * (DuckDB)
    bool operator==(const MergeInsert&) const = default;
};
struct MergeDoNothing {
    bool operator==(const MergeDoNothing&) const = default;
};

using MergeAction = std::variant<MergeUpdate, MergeDelete, MergeInsert, MergeDoNothing>;

struct MergeClause {
    MergeMatch match = MergeMatch::Matched;
    std::optional<Expr> predicate;  // WHEN ... AND predicate
    MergeAction action;
    bool operator==(const MergeClause&) const = default;
};

struct Merge {
    std::optional<With> with;
    TableFactor target;  // INTO t [AS a]
    TableFactor source;  // USING table or (subquery) [AS a]
    Expr on;
    std::vector<MergeClause> clauses;
    std::vector<SelectItem> returning;
    bool operator==(const Merge&) const = default;
};

// ---------------------------------------------------------------------------------------------------
// Every other statement: its kind, and its tokens printed back with canonical spacing. A contained
// statement (EXPLAIN <stmt>, CREATE TABLE ... AS <query>, CREATE VIEW ... AS <query>, COPY (<query>) TO)
// is kept parsed in `inner`, between `tokens` and `tail`.

enum class StatementKind : std::uint8_t {
    Query,
    Insert,
    Update,
    Delete,
    Merge,
    CreateTable,
    CreateView,
    CreateIndex,
    CreateSchema,
    CreateSequence,
    CreateFunction,  // CREATE FUNCTION / MACRO
    CreateType,
    CreateOther,     // CREATE of any other object
    Drop,
    Alter,
    Copy,
    Explain,
    Set,
    Reset,
    Show,
    Describe,
    Summarize,
    Pragma,
    Attach,
    Detach,
    Use,
    Begin,
    Commit,
    Rollback,
    Savepoint,
    Release,
    Grant,
    Revoke,
    Truncate,
    Vacuum,
    Analyze,
    Call,
    Prepare,
    Execute,
    Deallocate,
    Load,
    Install,
    Export,
    Import,
    Checkpoint,
    Comment,
    Pivot,     // DuckDB statement-level PIVOT / UNPIVOT
    Optimize,  // ClickHouse
    System,    // ClickHouse
    Other,
};

// The kind word: "query", "insert", "update", "delete", "merge", "create_table", "create_view",
// "create_index", "create_schema", "create_sequence", "create_function", "create_type", "create",
// "drop", "alter", "copy", "explain", "set", "reset", "show", "describe", "summarize", "pragma",
// "attach", "detach", "use", "begin", "commit", "rollback", "savepoint", "release", "grant", "revoke",
// "truncate", "vacuum", "analyze", "call", "prepare", "execute", "deallocate", "load", "install",
// "export", "import", "checkpoint", "comment", "pivot", "optimize", "system", "other".
std::string_view kind_word(StatementKind kind);

struct OtherStatement {
    StatementKind kind = StatementKind::Other;
    std::vector<RawToken> tokens;
    std::optional<Box<Statement>> inner;
    bool inner_parens = false;  // the inner statement is written in parentheses
    std::vector<RawToken> tail;
    bool operator==(const OtherStatement&) const = default;
};

struct Statement : std::variant<Query, Insert, Update, Delete, Merge, OtherStatement> {
    using variant::variant;
    bool operator==(const Statement&) const = default;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(*this);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(this);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(this);
    }
};

StatementKind statement_kind(const Statement& statement);

// ---------------------------------------------------------------------------------------------------
// Small constructors for frequent nodes.

inline Ident ident(std::string value) { return Ident{std::move(value), QuoteStyle::None}; }
inline Ident quoted_ident(std::string value) { return Ident{std::move(value), QuoteStyle::Double}; }
inline ObjectName object_name(std::string single_part) { return ObjectName{{ident(std::move(single_part))}}; }
inline Expr number(std::string text) { return NumberLit{std::move(text)}; }
inline Expr string_lit(std::string value) { return StringLit{std::move(value), StringStyle::Single, {}}; }
inline Expr binary(Expr left, BinaryOperator op, Expr right) {
    return BinaryOp{std::move(left), op, std::move(right)};
}

}  // namespace sqlkit
