/*
 * Parses JSON text into an ordered library value or a positioned JsonNode tree, and reads typed
 * records from the tree. read_json screens the bytes for a byte-order mark, a NUL byte and excess
 * nesting, then lets a parse callback keep one key set per open object to catch a repeated key.
 * read_json_tree tries the quick reader first; on any refusal the library's event parser rereads
 * the text while TrackedChars writes its read position into a slot that TreeBuilder reads at each
 * event to set end offsets. json_error_at turns a fault's byte offset into line and column.
 */
#include "json_read.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "text.hpp"

namespace lumaret {

namespace {

// Deepest nesting of arrays and objects, counted outside strings; stops counting past the limit.
int nesting_depth(std::string_view text) {
  // Only the deepest level reached is returned, not the depth at the end: for "[{}, [1]]" depth
  // rises to 2 twice and the result is 2.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the character after it, so an escaped quote does not end the string and
      // brackets inside strings are not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Stopping as soon as the limit is passed keeps the scan short on very deep input; callers
      // only compare the result with MAX_JSON_DEPTH.
      if (deepest > MAX_JSON_DEPTH) return deepest;
    } else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

std::string depth_limit_message() { return fmt::format("JSON nesting deeper than {} levels", MAX_JSON_DEPTH); }

// The bytes that JSON never holds but that the JSON library passes over: a leading UTF-8 byte-order mark
// (skipped) and a NUL byte (read as the end of the text, whatever follows it).
std::optional<JsonFault> bytes_outside_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return JsonFault{"a byte-order mark is not JSON", 0};
  if (auto nul = text.find('\0'); nul != std::string_view::npos) return JsonFault{"a NUL byte is not JSON", nul};
  return std::nullopt;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> read_json(std::string_view text) {
  if (auto outside = bytes_outside_json(text)) return std::unexpected(std::move(outside->message));
  // Depth is measured on the raw text first, so text nested past the limit is refused without
  // being parsed.
  if (nesting_depth(text) > MAX_JSON_DEPTH)
    return std::unexpected(depth_limit_message());
  // One key set per object currently open, innermost last, so a key is compared only with the keys
  // of its own object.
  std::vector<absl::flat_hash_set<std::string>> keys;
  std::string duplicate;
  auto callback = [&](int, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if (event == Event::object_start) keys.emplace_back();
    else if (event == Event::object_end && !keys.empty()) keys.pop_back();
    else if (event == Event::key && !keys.empty() && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!keys.back().insert(key).second) duplicate = key;
    }
    // Returning true keeps every value, so the callback only observes the parse.
    return true;
  };
  try {
    auto value = nlohmann::ordered_json::parse(text, callback);
    // A duplicate is reported only after a successful parse, so a syntax error anywhere wins;
    // {"a":1,"a":2} gives duplicate field `a`.
    if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
    return value;
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------------------
// The positioned tree

namespace {

// A character pointer that records, in a shared slot, how far the parser has read.
class TrackedChars {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // furthest points to a slot shared by every copy of the iterator, the end iterator included.
  TrackedChars(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  const char& operator*() const { return *at_; }
  // Each advance writes the new position to the slot, so after the parser's last read it holds one
  // past the last character consumed.
  TrackedChars& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  TrackedChars operator++(int) {
    TrackedChars before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedChars& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Builds the tree from the parser's events. The parser is iterative, and so is this builder: depth costs
// heap, never stack, and stops at MAX_JSON_DEPTH.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const char* const* furthest) : text_(text), furthest_(furthest) {}

  bool null() override { return add({nullptr, read()}); }
  bool boolean(bool value) override { return add({value, read()}); }
  // Numbers take number_end instead of read(); strings, literals and keys take read() directly.
  bool number_integer(number_integer_t value) override { return add({std::int64_t{value}, number_end()}); }
  bool number_unsigned(number_unsigned_t value) override { return add({std::uint64_t{value}, number_end()}); }
  bool number_float(number_float_t value, const string_t&) override { return add({double{value}, number_end()}); }
  bool string(string_t& value) override { return add({std::move(value), read()}); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(JsonNode::Object{}); }
  // A key adds a member with an empty value and its key_end; the value event that follows fills
  // that member in through add.
  bool key(string_t& key) override {
    std::get<JsonNode::Object>(open_.back().value).push_back({std::move(key), read(), {}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Array{}); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // The parser's text reads "[json.exception.parse_error.101] parse error at line 1, column 2: <what>";
    // the place is given again, the same way as every other reading failure.
    std::string_view what = e.what();
    // If either marker is missing the whole library text is kept; position is the library's byte
    // offset of the failure.
    if (auto column = what.find(", column "); column != std::string_view::npos) {
      if (auto colon = what.find(": ", column); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    fault_ = JsonFault{std::string(what), position};
    return false;
  }

  // root is set only when the outermost value completes, so an empty root after parsing means no
  // whole value was read.
  std::optional<JsonNode>& root() { return root_; }
  std::optional<JsonFault>& fault() { return fault_; }

 private:
  std::size_t read() const { return static_cast<std::size_t>(*furthest_ - text_.data()); }
  // The parser reads one character past a number before it knows the number has ended.
  std::size_t number_end() const {
    std::size_t end = read();
    // For "[12]", once the parser has read the ']' at index 3, read() is 4 and ']' is not a number
    // character, so the end is 3, where the quick reader stops; for "12" alone read() is 2 and
    // stays 2.
    return end > 0 && !is_number_char(text_[end - 1]) ? end - 1 : end;
  }

  bool open(JsonNode::Object object) { return open_container(JsonNode{std::move(object), 0}); }
  bool open(JsonNode::Array array) { return open_container(JsonNode{std::move(array), 0}); }
  bool open_container(JsonNode node) {
    // With MAX_JSON_DEPTH containers open the next one is refused at the bytes read so far; the
    // quick reader gives up at the same depth, so the message comes from here.
    if (open_.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH)) {
      fault_ = JsonFault{depth_limit_message(), read()};
      return false;
    }
    open_.push_back(std::move(node));
    return true;
  }
  bool close() {
    JsonNode done = std::move(open_.back());
    open_.pop_back();
    done.end = read();
    return add(std::move(done));
  }
  bool add(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else if (auto* array = std::get_if<JsonNode::Array>(&open_.back().value)) {
      array->push_back(std::move(node));
    } else {
      std::get<JsonNode::Object>(open_.back().value).back().value = std::move(node);
    }
    return true;
  }

  std::string_view text_;
  const char* const* furthest_;
  std::vector<JsonNode> open_;
  std::optional<JsonNode> root_;
  std::optional<JsonFault> fault_;
};

}  // namespace

std::string JsonReadError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

JsonReadError json_error_at(std::string_view text, const JsonFault& fault) {
  std::string_view before = text.substr(0, std::min(fault.offset, text.size()));
  auto newline = before.rfind('\n');
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t column = newline == std::string_view::npos ? before.size() : before.size() - newline - 1;
  return {fault.message, line, column};
}

// ---------------------------------------------------------------------------------------------------------
// The quick reader: a recursive-descent reader of the common case (ASCII text, integers, the escapes that
// stand for one ASCII character). It gives up on everything else, malformed text included, and the
// event reader then reads the text: so it never accepts what that one refuses, and builds the same tree
// (the same values and end offsets) for what it accepts.

namespace {

class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : text_(text) {}

  std::optional<JsonNode> read() {
    skip_blanks();
    JsonNode root;
    if (!value(root, 0)) return std::nullopt;
    skip_blanks();
    // Anything but blanks after the value is refused, so "1 2" goes to the event reader.
    if (at_ != text_.size()) return std::nullopt;
    return root;
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // depth is the parent's nesting; containers receive depth + 1, so the root container is at depth
  // 1.
  bool value(JsonNode& out, int depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        if (!object(out, depth + 1)) return false;
        break;
      case '[':
        if (!array(out, depth + 1)) return false;
        break;
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out.value = std::move(s);
        break;
      }
      case 't':
        if (!word("true")) return false;
        out.value = true;
        break;
      case 'f':
        if (!word("false")) return false;
        out.value = false;
        break;
      case 'n':
        if (!word("null")) return false;
        out.value = nullptr;
        break;
      // Anything else is tried as an integer, which refuses a first character that is neither '-'
      // nor a digit.
      default:
        if (!integer(out)) return false;
        break;
    }
    out.end = at_;
    return true;
  }

  // At most 18 digits, so that the value fits either integer type; anything longer, a fraction or an
  // exponent is left to the event reader.
  bool integer(JsonNode& out) {
    const bool negative = take('-');
    const std::size_t first = at_;
    std::uint64_t n = 0;
    // Digits are summed before their count is checked; past 18 the sum may wrap but is then
    // discarded, and 18 digits stay below 10^18, so the negation fits std::int64_t.
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
      ++at_;
    }
    const std::size_t digits = at_ - first;
    // Refuses no digits ("-" alone), more than 18 digits, and a leading zero as in "01"; a lone
    // "0" passes.
    if (digits == 0 || digits > 18 || (digits > 1 && text_[first] == '0')) return false;
    // For "1.5" the digits stop at '.', and the fraction is left to the event reader, which gives
    // a double.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    // A minus sign gives std::int64_t, -0 included; otherwise std::uint64_t.
    if (negative) out.value = -static_cast<std::int64_t>(n);
    else out.value = n;
    return true;
  }

  bool string(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      // Control bytes and bytes of 0x80 or above give up, so UTF-8 beyond ASCII goes to the event
      // reader.
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        std::size_t run = at_ + 1;
        while (run < text_.size()) {
          const auto d = static_cast<unsigned char>(text_[run]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++run;
        }
        out.append(text_.substr(at_, run - at_));
        at_ = run;
        continue;
      }
      if (at_ + 1 >= text_.size()) return false;
      switch (text_[at_ + 1]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false;  // \u and anything else
      }
      at_ += 2;
    }
    return false;
  }

  // The comma-separated items of the container opened here, up to `close`, each read by `item`.
  template <class Item>
  bool items(char close, Item item) {
    ++at_;  // the opening bracket
    skip_blanks();
    if (take(close)) return true;
    while (true) {
      skip_blanks();
      if (!item()) return false;
      skip_blanks();
      if (take(close)) return true;
      // After a comma another item is required: [1,] fails when ']' is tried as an integer, and
      // {"a":1,} fails because the next member does not start with a quote.
      if (!take(',')) return false;
    }
  }

  bool array(JsonNode& out, int depth) {
    // Past MAX_JSON_DEPTH the quick reader gives up rather than report, and the event reader
    // supplies the depth fault.
    if (depth > MAX_JSON_DEPTH) return false;
    JsonNode::Array elements;
    if (!items(']', [&] { return value(elements.emplace_back(), depth); })) return false;
    out.value = std::move(elements);
    return true;
  }

  bool object(JsonNode& out, int depth) {
    if (depth > MAX_JSON_DEPTH) return false;
    JsonNode::Object members;
    auto member = [&] {
      if (at_ >= text_.size() || text_[at_] != '"') return false;
      JsonNode::Member& read = members.emplace_back();
      if (!string(read.key)) return false;
      read.key_end = at_;
      skip_blanks();
      if (!take(':')) return false;
      skip_blanks();
      // Repeated keys are kept as separate members, as in the event reader's tree; the record and
      // map readers refuse them.
      return value(read.value, depth);
    };
    if (!items('}', member)) return false;
    out.value = std::move(members);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::expected<JsonNode, JsonReadError> read_json_tree(std::string_view text) {
  // Any refusal by the quick reader, valid text or not, rereads the whole text with the event
  // reader.
  if (auto quick = QuickReader(text).read()) return std::move(*quick);
  return read_json_tree_by_events(text);
}

std::expected<JsonNode, JsonReadError> read_json_tree_by_events(std::string_view text) {
  // A byte-order mark or NUL byte becomes a positioned error before parsing.
  if (auto outside = bytes_outside_json(text)) return std::unexpected(json_error_at(text, *outside));
  const char* furthest = text.data();
  TreeBuilder builder(text, &furthest);
  TrackedChars first(text.data(), &furthest), last(text.data() + text.size(), &furthest);
  bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok || !builder.root()) {
    // A failed parse with no recorded fault gets a generic message placed at the end of the text.
    JsonFault fault = builder.fault().value_or(JsonFault{"malformed JSON", text.size()});
    return std::unexpected(json_error_at(text, fault));
  }
  return std::move(*builder.root());
}

// ---------------------------------------------------------------------------------------------------------
// Record readers

namespace {

// How reader messages name a value that has the wrong type.
std::string describe(const JsonNode& node) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(std::uint64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(double d) const { return fmt::format("floating point `{}`", d); }
    std::string operator()(const std::string& s) const { return "string " + debug_string(s); }
    std::string operator()(const JsonNode::Array&) const { return "sequence"; }
    std::string operator()(const JsonNode::Object&) const { return "map"; }
  };
  return std::visit(Describe{}, node.value);
}

}  // namespace

JsonFault json_invalid_type(const JsonNode& node, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(node), expected), node.end};
}

JsonFault json_invalid_length(const JsonNode& node, std::size_t count, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", count, expected), node.end};
}

JsonRead<std::string> read_json_string(const JsonNode& node) {
  if (const auto* s = std::get_if<std::string>(&node.value)) return *s;
  return std::unexpected(json_invalid_type(node, "a string"));
}

JsonRead<std::optional<std::string>> read_json_optional_string(const JsonNode& node) {
  if (node.is_null()) return std::nullopt;
  return read_json_string(node);
}

JsonRead<std::uint64_t> read_json_u64(const JsonNode& node) {
  if (const auto* n = std::get_if<std::uint64_t>(&node.value)) return *n;
  // A non-negative std::int64_t is accepted too; a negative one such as -3 fails with invalid
  // value: integer `-3`, expected u64.
  if (const auto* n = std::get_if<std::int64_t>(&node.value)) {
    if (*n >= 0) return static_cast<std::uint64_t>(*n);
    return std::unexpected(JsonFault{fmt::format("invalid value: integer `{}`, expected u64", *n), node.end});
  }
  // Floating-point values, 1.0 included, and non-numbers are refused as the wrong type.
  return std::unexpected(json_invalid_type(node, "u64"));
}

JsonRead<std::optional<std::uint64_t>> read_json_optional_u64(const JsonNode& node) {
  if (node.is_null()) return std::nullopt;
  return read_json_u64(node);
}

JsonRead<std::pair<std::string, std::string>> read_json_string_pair(const JsonNode& node) {
  static constexpr std::string_view expected = "a tuple of size 2";
  const auto* items = std::get_if<JsonNode::Array>(&node.value);
  if (!items) return std::unexpected(json_invalid_type(node, expected));
  // Length is checked before element types, so [1] fails on length and [1, 2] on its first
  // element.
  if (items->size() != 2) return std::unexpected(json_invalid_length(node, items->size(), expected));
  auto first = read_json_string((*items)[0]);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = read_json_string((*items)[1]);
  if (!second) return std::unexpected(std::move(second.error()));
  return std::pair{std::move(*first), std::move(*second)};
}

JsonRead<void> read_json_array(const JsonNode& node,
                               absl::FunctionRef<JsonRead<void>(const JsonNode&)> read_item) {
  const auto* items = std::get_if<JsonNode::Array>(&node.value);
  if (!items) return std::unexpected(json_invalid_type(node, "a sequence"));
  for (const JsonNode& item : *items)
    if (auto read = read_item(item); !read) return read;
  return {};
}

JsonFault json_duplicate_key(const JsonNode::Member& member) {
  return {fmt::format("duplicate field `{}`", member.key), member.key_end};
}

JsonRead<void> read_json_record(const JsonNode& node, std::string_view struct_name,
                                std::span<const JsonField> fields,
                                absl::FunctionRef<JsonRead<void>(std::size_t, const JsonNode&)> read_field) {
  if (const auto* members = std::get_if<JsonNode::Object>(&node.value)) {
    absl::InlinedVector<bool, 16> seen(fields.size(), false);
    // The set holds views into member keys, which live in node for the whole call.
    absl::flat_hash_set<std::string_view> keys;
    for (const auto& member : *members) {
      // A key given twice is refused whether or not the record knows it.
      if (!keys.insert(member.key).second) return std::unexpected(json_duplicate_key(member));
      auto field = std::find_if(fields.begin(), fields.end(), [&](const JsonField& f) { return f.name == member.key; });
      // Unknown keys are skipped, but they were already entered into keys, so a repeated unknown
      // key is still refused.
      if (field == fields.end()) continue;
      auto index = static_cast<std::size_t>(field - fields.begin());
      seen[index] = true;
      if (auto read = read_field(index, member.value); !read) return read;
    }
    // Missing required fields are checked only after every member has read without fault, and are
    // reported at the object's end.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i])
        return std::unexpected(JsonFault{fmt::format("missing field `{}`", fields[i].name), node.end});
    return {};
  }
  if (const auto* items = std::get_if<JsonNode::Array>(&node.value)) {
    auto too_short_or_long = [&] {
      return json_invalid_length(node, items->size(),
                                 fmt::format("struct {} with {} elements", struct_name, fields.size()));
    };
    // Element i is field i: with fields a required and b optional of struct T, [1] reads a only,
    // and [] fails as invalid length 0, expected struct T with 2 elements.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < items->size()) {
        if (auto read = read_field(i, (*items)[i]); !read) return read;
      } else if (fields[i].required) {
        return std::unexpected(too_short_or_long());
      }
    }
    // Extra elements are refused only after every field has been read, so a field's own fault
    // comes first.
    if (items->size() > fields.size()) return std::unexpected(too_short_or_long());
    return {};
  }
  return std::unexpected(json_invalid_type(node, fmt::format("struct {}", struct_name)));
}

}  // namespace lumaret
