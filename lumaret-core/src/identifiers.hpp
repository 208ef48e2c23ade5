// Name normalisation, table and column keys, names as written, and the base-table alias map.
//
// Two spellings of a name (quoted or not, any ASCII case, blanks around the dots) denote the same table or
// column exactly when `normalize_key` gives the same text for both.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "intern.hpp"

namespace sqlkit {
struct Ident;
struct ObjectName;
struct Expr;
}  // namespace sqlkit

namespace lumaret {

// One name segment: trimmed of Unicode white space, one pair of surrounding quotes ("x", `x` or [x]) removed
// (with doubled inner quotes made single), ASCII letters lower-cased.
std::string normalize_ident_segment(std::string_view segment);
// One name segment trimmed of Unicode white space, one pair of surrounding quotes removed as above (case
// kept), and whether it had them.
std::pair<std::string, bool> unquoted_ident_segment(std::string_view segment);
// The identifiers of a name as written (split at every "."): each segment's text without its quotes, in
// double quotes where it had quotes of any kind or is no plain unreserved identifier, else bare.
std::vector<sqlkit::Ident> written_name_parts(std::string_view name);
// The name split at every ".", each piece normalised.
std::vector<std::string> normalized_key_segments(std::string_view name);
// The normalised pieces joined again with ".". Never fails.
std::string normalize_key(std::string_view name);

// ---------------------------------------------------------------------------------------------------------
// Texts as written

// An owned text with a type of its own, displayed unchanged.
template <class Tag>
class OwnedText {
 public:
  OwnedText() = default;
  explicit OwnedText(std::string text) : text_(std::move(text)) {}
  explicit OwnedText(std::string_view text) : text_(text) {}
  explicit OwnedText(const char* text) : text_(text) {}

  const std::string& as_str() const { return text_; }
  const std::string& to_string() const { return text_; }
  auto operator<=>(const OwnedText&) const = default;

 private:
  std::string text_;
};

using SqlIdent = OwnedText<struct SqlIdentTag>;
using PolicyId = OwnedText<struct PolicyIdTag>;

// A name that wraps one identifier text.
template <class Tag>
class IdentName {
 public:
  IdentName() = default;
  explicit IdentName(SqlIdent ident) : ident_(std::move(ident)) {}
  explicit IdentName(std::string_view text) : ident_(text) {}
  explicit IdentName(const char* text) : ident_(text) {}

  const SqlIdent& ident() const { return ident_; }
  const std::string& as_str() const { return ident_.as_str(); }
  const std::string& to_string() const { return ident_.as_str(); }
  auto operator<=>(const IdentName&) const = default;

 private:
  SqlIdent ident_;
};

using ColumnName = IdentName<struct ColumnNameTag>;
using Alias = IdentName<struct AliasTag>;
using SourceName = IdentName<struct SourceNameTag>;
using SinkName = IdentName<struct SinkNameTag>;

// A table name as written: its identifier parts, each with its quotes, joined with ".".
class TableName {
 public:
  TableName() = default;
  explicit TableName(std::string text) : text_(std::move(text)) {}
  explicit TableName(std::string_view text) : text_(text) {}
  explicit TableName(const char* text) : text_(text) {}

  // Each identifier printed with its quotes as written, joined with ".".
  static TableName from_object_name(const sqlkit::ObjectName& name);

  const std::string& as_str() const { return text_; }
  const std::string& to_string() const { return text_; }
  // True when this name and `name` normalise to the same key.
  bool matches_name(std::string_view name) const;
  auto operator<=>(const TableName&) const = default;

 private:
  std::string text_;
};

// A column reference as written: the qualifier parts joined with "." (trimmed) and the last part, quotes kept.
struct QualifiedColumn {
  std::string table;
  std::string column;

  // None for fewer than two parts.
  static std::optional<QualifiedColumn> from_compound_identifier(std::span<const sqlkit::Ident> parts);
  auto operator<=>(const QualifiedColumn&) const = default;
};

// An identifier as printed: its text when it is not quoted, else its text in its quotes.
std::string printed_ident(const sqlkit::Ident& ident);

// The printed text of a plain identifier, or of the last part of a compound identifier; none otherwise.
std::optional<std::string> column_name_from_expr(const sqlkit::Expr& expr);

// ---------------------------------------------------------------------------------------------------------
// Keys

// A shared immutable normalised name. Copies share one allocation; equality, hashing and ordering follow
// the bytes of the text.
template <class Derived>
class NormalizedKey {
 public:
  // The key of `name` after `normalize_key`.
  explicit NormalizedKey(std::string_view name)
      : text_(std::make_shared<const std::string>(normalize_key(name))) {}

  // A text that is already its own key (`normalize_key` would leave it as it is), taken without a second
  // pass over it.
  struct Normalized {
    std::string text;
  };
  explicit NormalizedKey(Normalized key) : text_(std::make_shared<const std::string>(std::move(key.text))) {}

  const std::string& as_str() const { return *text_; }
  const std::string& to_string() const { return *text_; }
  bool empty() const { return text_->empty(); }
  // The shared text, for callers that keep it beside other shared strings.
  const SharedStr& shared() const { return text_; }

  friend bool operator==(const Derived& a, const Derived& b) {
    return a.shared() == b.shared() || a.as_str() == b.as_str();
  }
  friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) {
    return std::string_view(a.as_str()) <=> std::string_view(b.as_str());
  }
  friend bool operator==(const Derived& a, std::string_view text) { return a.as_str() == text; }
  template <class H>
  friend H AbslHashValue(H h, const Derived& k) {
    return H::combine(std::move(h), std::string_view(k.as_str()));
  }

 private:
  SharedStr text_;
};

class TableKey : public NormalizedKey<TableKey> {
 public:
  using NormalizedKey::NormalizedKey;

  static TableKey from_table(const TableName& name) { return TableKey(name.as_str()); }
  static TableKey from_source(const SourceName& name) { return TableKey(name.as_str()); }
  static TableKey from_sink(const SinkName& name) { return TableKey(name.as_str()); }

  // The first character (whole UTF-8 sequence) of the text's key followed by "_"; empty for an empty key.
  static std::string single_char_prefix(std::string_view text);
};

class ColumnKey : public NormalizedKey<ColumnKey> {
 public:
  using NormalizedKey::NormalizedKey;
};

// ---------------------------------------------------------------------------------------------------------
// Aliases of one query

// The alias used for each base table in one query, under the base name's normalised key; at most one alias
// per base, a later insert replacing the earlier alias. Entries keep the order in which their base was first
// recorded, so that iteration and `inverted` are deterministic.
class AliasByBase {
 public:
  using Entry = std::pair<std::string, std::string>;  // (base key, alias)

  static AliasByBase single(std::string_view base, std::string_view alias);

  void insert(const TableName& base, std::string_view alias) { insert(std::string_view(base.as_str()), alias); }
  void insert(std::string_view base, std::string_view alias);

  std::optional<std::string_view> get(const TableName& base) const { return get_by_table_key(base.as_str()); }
  // `key` is normalised again before the lookup.
  std::optional<std::string_view> get_by_table_key(std::string_view key) const;

  // From the normalised key of each alias to its base key. When two aliases normalise alike, the entry
  // recorded first wins.
  AliasByBase inverted() const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  // Records under an already normalised key.
  void insert_normalized(std::string key, std::string_view alias, bool replace);

  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, std::size_t> index_;
};

}  // namespace lumaret

template <>
struct std::hash<lumaret::TableKey> {
  std::size_t operator()(const lumaret::TableKey& k) const { return std::hash<std::string_view>{}(k.as_str()); }
};
template <>
struct std::hash<lumaret::ColumnKey> {
  std::size_t operator()(const lumaret::ColumnKey& k) const { return std::hash<std::string_view>{}(k.as_str()); }
};
