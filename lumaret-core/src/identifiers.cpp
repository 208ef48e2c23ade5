/*
 * Turns the many spellings of a SQL name into comparable keys, and turns names back into printable
 * identifiers. `unquoted_ident_segment` strips white space and quotes from one segment, and
 * `normalize_ident_segment` lower-cases its result. `normalize_key` applies that to each
 * dot-separated segment, with a one-pass fast path for plain names. The printing side
 * (`printed_ident`, `join_printed`) keeps quotes as written. `AliasByBase` pairs a vector of
 * entries in first-insert order with a hash index from normalised base key to vector position, so
 * lookups go by key while iteration order stays deterministic.
 */
#include "identifiers.hpp"

#include <optional>

#include <sqlkit/ast.hpp>
#include <sqlkit/printer.hpp>

#include "sql/name_text.hpp"
#include "text.hpp"

namespace lumaret {

std::string normalize_ident_segment(std::string_view segment) {
  std::string out = unquoted_ident_segment(segment).first;
  // Only ASCII letters change case; bytes of 0x80 and above pass through, so non-ASCII letters
  // keep their case.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::pair<std::string, bool> unquoted_ident_segment(std::string_view segment) {
  std::string_view s = trim_unicode(segment);
  std::string out;
  // "x" and `x` (the quote doubled inside) and [x] name the same table or column as x.
  const char close = s.size() < 2 ? '\0' : s.front() == '"' ? '"' : s.front() == '`' ? '`' : s.front() == '[' ? ']' : '\0';
  // When the opening quote has no matching closer, the text is kept with its quote characters and
  // reported as unquoted.
  if (close != '\0' && s.back() == close) {
    s = s.substr(1, s.size() - 2);
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      out.push_back(s[i]);
      // A doubled closing quote collapses to one, so `a``b` gives a`b. Brackets have no escape, so
      // [a]]b] gives a]]b.
      if (close != ']' && s[i] == close && i + 1 < s.size() && s[i + 1] == close) ++i;
    }
    return {std::move(out), true};
  }
  return {std::string(s), false};
}

std::vector<sqlkit::Ident> written_name_parts(std::string_view name) {
  std::vector<sqlkit::Ident> parts;
  while (true) {
    std::size_t dot = name.find('.');
    // Every dot splits the name, whether or not it sits inside quotes.
    auto [value, quoted] = unquoted_ident_segment(name.substr(0, dot));
    // A part stays bare only when it was unquoted, is a plain identifier and is not a reserved
    // word. For example Orders stays bare, while "Orders" or a reserved word is double-quoted.
    const bool bare = !quoted && sql::is_plain_identifier(value) && !sql::is_reserved_word(value);
    // Backtick and bracket quotes are both written back as double quotes.
    parts.push_back(sqlkit::Ident{std::move(value), bare ? sqlkit::QuoteStyle::None : sqlkit::QuoteStyle::Double});
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

std::vector<std::string> normalized_key_segments(std::string_view name) {
  std::vector<std::string> out;
  while (true) {
    std::size_t dot = name.find('.');
    // Empty pieces are kept: "a..b" gives "a", "", "b", and a trailing dot adds a final empty
    // segment.
    out.push_back(normalize_ident_segment(name.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    name.remove_prefix(dot + 1);
  }
}

namespace {

// The key of a name of letters, digits, "_" and "." only, in one pass: no segment of such a name has white
// space to trim or quotes to remove, so its key is the name lower-cased. None for any other name.
std::optional<std::string> plain_name_key(std::string_view name) {
  // The output is pre-sized and written by index. Any other byte, such as a space, a quote or a
  // non-ASCII byte, abandons the fast path.
  std::string out(name.size(), '\0');
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.') out[i] = c;
    else if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
    else return std::nullopt;
  }
  return out;
}

}  // namespace

std::string normalize_key(std::string_view name) {
  // For example "Sales.Orders" gives "sales.orders" here without splitting.
  if (auto key = plain_name_key(name)) return std::move(*key);
  // A single segment only needs its white space and quotes handled.
  if (name.find('.') == std::string_view::npos) return normalize_ident_segment(name);
  std::string out;
  out.reserve(name.size());
  bool first = true;
  // For example ` "Sales" . Orders ` gives the segments "sales" and "orders", so the key is
  // "sales.orders".
  for (const std::string& segment : normalized_key_segments(name)) {
    if (!first) out.push_back('.');
    out += segment;
    first = false;
  }
  return out;
}

namespace {

std::string join_printed(std::span<const sqlkit::Ident> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out.push_back('.');
    out += printed_ident(part);
  }
  return out;
}

}  // namespace

std::string printed_ident(const sqlkit::Ident& ident) {
  // The printer writes an unquoted identifier as its text.
  if (ident.quote == sqlkit::QuoteStyle::None) return ident.value;
  return sqlkit::to_sql(ident);
}

// The name is kept as written, not normalised, so comparisons must go through `matches_name`.
TableName TableName::from_object_name(const sqlkit::ObjectName& name) { return TableName(join_printed(name.parts)); }

std::optional<QualifiedColumn> QualifiedColumn::from_compound_identifier(std::span<const sqlkit::Ident> parts) {
  // A single identifier is not a qualified column.
  if (parts.size() < 2) return std::nullopt;
  // The qualifier is every part except the last; for example a."B".c gives table a."B" and column
  // c.
  return QualifiedColumn{std::string(trim_unicode(join_printed(parts.first(parts.size() - 1)))),
                         printed_ident(parts.back())};
}

std::optional<std::string> column_name_from_expr(const sqlkit::Expr& expr) {
  if (auto* ident = expr.get_if<sqlkit::Ident>()) return printed_ident(*ident);
  if (auto* compound = expr.get_if<sqlkit::CompoundIdentifier>(); compound && !compound->parts.empty())
    return printed_ident(compound->parts.back());
  return std::nullopt;
}

// Both sides are normalised again on every call.
bool TableName::matches_name(std::string_view name) const { return normalize_key(text_) == normalize_key(name); }

std::string TableKey::single_char_prefix(std::string_view text) {
  std::string key = normalize_key(text);
  if (key.empty()) return {};
  auto lead = static_cast<unsigned char>(key[0]);
  // The length comes from the UTF-8 lead byte: below 0x80 gives 1, 110xxxxx gives 2, 1110xxxx
  // gives 3, 11110xxx gives 4, and any other lead byte gives 1.
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut short by the end of the key falls back to one byte.
  if (len > key.size()) len = 1;
  for (std::size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(key[i]) >> 6) != 0x2) len = 1;
  return key.substr(0, len) + "_";
}

AliasByBase AliasByBase::single(std::string_view base, std::string_view alias) {
  AliasByBase map;
  // The base is trimmed here and then normalised again by `insert`; the alias is stored exactly as
  // passed.
  map.insert(trim_unicode(base), alias);
  return map;
}

void AliasByBase::insert(std::string_view base, std::string_view alias) {
  insert_normalized(normalize_key(base), alias, /*replace=*/true);
}

void AliasByBase::insert_normalized(std::string key, std::string_view alias, bool replace) {
  // try_emplace copies the key into the index before the key is moved into the entry, and it
  // records the next vector position only when the key is new.
  auto [it, fresh] = index_.try_emplace(key, entries_.size());
  if (fresh) {
    entries_.emplace_back(std::move(key), std::string(alias));
  } else if (replace) {
    // Replacing overwrites the alias at its original position, so iteration still follows the
    // order of first insertion.
    entries_[it->second].second.assign(alias);
  }
}

std::optional<std::string_view> AliasByBase::get_by_table_key(std::string_view key) const {
  // The key is normalised again, so a raw base name finds its entry too.
  auto it = index_.find(normalize_key(key));
  if (it == index_.end()) return std::nullopt;
  return std::string_view(entries_[it->second].second);
}

AliasByBase AliasByBase::inverted() const {
  AliasByBase out;
  // The alias is normalised into the key and the base key becomes the value. With replace off, the
  // first entry recorded wins among aliases that normalise alike.
  for (const auto& [base, alias] : entries_) out.insert_normalized(normalize_key(alias), base, /*replace=*/false);
  return out;
}

}  // namespace lumaret
