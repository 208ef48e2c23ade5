// Strict JSON intake for host records: bounded nesting, and a key given twice in any object is rejected.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>
#include <nlohmann/json.hpp>

namespace lumaret {

inline constexpr int MAX_JSON_DEPTH = 64;

// Parses one JSON value. Errors: malformed JSON (the reader's message), nesting deeper than
// MAX_JSON_DEPTH, or an object that names a key twice.
std::expected<nlohmann::ordered_json, std::string> read_json(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// Reading typed records with positions
//
// `read_json_tree` keeps, for every value, where it ends in the text, and every member of an object in text
// order, a repeated key included; the record and map readers below use it to name the place of a failure,
// a key given twice among them.

struct JsonNode {
  struct Member;
  using Array = std::vector<JsonNode>;
  using Object = std::vector<Member>;

  // Negative integers are `std::int64_t`, the others `std::uint64_t`; numbers with a fraction or an
  // exponent, or too large for 64 bits, are `double`.
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> value;
  // The number of bytes of the text read when the value was complete.
  std::size_t end = 0;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
};

struct JsonNode::Member {
  std::string key;
  std::size_t key_end = 0;
  JsonNode value;
};

// A failure found while reading a value: its message and the offset it refers to.
struct JsonFault {
  std::string message;
  std::size_t offset = 0;
};

// A failure of reading a text, placed by line (1-based) and column (the bytes read on that line).
struct JsonReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string to_string() const;
  bool operator==(const JsonReadError&) const = default;
};

JsonReadError json_error_at(std::string_view text, const JsonFault& fault);

// Parses one JSON value; white space may surround it, nothing else. Nesting deeper than MAX_JSON_DEPTH is
// refused.
std::expected<JsonNode, JsonReadError> read_json_tree(std::string_view text);
// The same reading through the JSON library's events: what `read_json_tree` falls back on for the texts
// that its quick reader leaves (non-ASCII text, \u escapes, fractions and exponents, errors).
std::expected<JsonNode, JsonReadError> read_json_tree_by_events(std::string_view text);

template <class T>
using JsonRead = std::expected<T, JsonFault>;

// Stores a value read into `out`, or passes the failure on: lets a field reader be one line.
template <class T, class U>
JsonRead<void> json_assign(T& out, JsonRead<U> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// "invalid type: {what the value is}, expected {expected}" at the end of the value.
JsonFault json_invalid_type(const JsonNode& node, std::string_view expected);
// "invalid length {count}, expected {expected}" at the end of the value.
JsonFault json_invalid_length(const JsonNode& node, std::size_t count, std::string_view expected);

JsonRead<std::string> read_json_string(const JsonNode& node);
// Null reads as none.
JsonRead<std::optional<std::string>> read_json_optional_string(const JsonNode& node);
JsonRead<std::uint64_t> read_json_u64(const JsonNode& node);
JsonRead<std::optional<std::uint64_t>> read_json_optional_u64(const JsonNode& node);
// A two-element array of texts.
JsonRead<std::pair<std::string, std::string>> read_json_string_pair(const JsonNode& node);

// Calls `read_item` for each element of an array, in order; anything else is refused as not a sequence.
JsonRead<void> read_json_array(const JsonNode& node,
                               absl::FunctionRef<JsonRead<void>(const JsonNode&)> read_item);
// "duplicate field `{key}`" at the member's key.
JsonFault json_duplicate_key(const JsonNode::Member& member);

// An array, each element read by `read_item`.
template <class T>
JsonRead<std::vector<T>> read_json_list(const JsonNode& node, JsonRead<T> (*read_item)(const JsonNode&)) {
  std::vector<T> items;
  auto read = read_json_array(node, [&](const JsonNode& item) -> JsonRead<void> {
    auto value = read_item(item);
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(std::move(*value));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return items;
}

// An object as its (key, value) pairs in text order, each value read by `read_value`; anything else is
// refused as not a map, and so is a key given twice.
template <class T>
JsonRead<std::vector<std::pair<std::string, T>>> read_json_entries(const JsonNode& node,
                                                                 JsonRead<T> (*read_value)(const JsonNode&)) {
  const auto* members = std::get_if<JsonNode::Object>(&node.value);
  if (!members) return std::unexpected(json_invalid_type(node, "a map"));
  std::vector<std::pair<std::string, T>> entries;
  entries.reserve(members->size());
  absl::flat_hash_set<std::string_view> seen;
  for (const JsonNode::Member& member : *members) {
    if (!seen.insert(member.key).second) return std::unexpected(json_duplicate_key(member));
    auto value = read_value(member.value);
    if (!value) return std::unexpected(std::move(value.error()));
    entries.emplace_back(member.key, std::move(*value));
  }
  return entries;
}

struct JsonField {
  std::string_view name;
  bool required = false;
};

// Reads the record `struct_name` (for example "CatalogTableInfo") written either as an object, its fields by
// name (unknown names skipped, a name given twice or a required one missing refused), or as an array of the
// field values in field order (missing trailing optional values allowed, extra values refused).
// `read_field` receives the index of each field present and its value, in text order.
JsonRead<void> read_json_record(const JsonNode& node, std::string_view struct_name,
                                std::span<const JsonField> fields,
                                absl::FunctionRef<JsonRead<void>(std::size_t, const JsonNode&)> read_field);

}  // namespace lumaret
