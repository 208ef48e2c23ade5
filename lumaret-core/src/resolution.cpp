/*
 * Reads a policy's failure resolution, either from the text of its ON FAIL clause or from its JSON
 * form, and writes it back as a text label, a debug string or JSON. Each reader checks a user
 * function's name with is_function_name before building a Udf or RelationUdf value. as_label
 * writes the words parse reads, and to_json writes the shapes from_json_text reads.
 */
#include "resolution.hpp"

#include "sql/name_text.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

// The function name after a "UDF " / "RELATION UDF " prefix, or nothing when `text` lacks the prefix.
std::optional<std::string_view> after_prefix(std::string_view text, std::string_view upper,
                                             std::string_view lower) {
  // Both prefixes have the same length, so upper.size() skips either one. A mixed-case prefix such
  // as "Udf f" matches neither.
  if (text.starts_with(upper) || text.starts_with(lower)) return trim_unicode(text.substr(upper.size()));
  return std::nullopt;
}

// A user function's name is written into SQL as a function name: it must read as one identifier or a
// dotted chain of identifiers, so that a policy can never splice other SQL into a rewritten statement.
bool is_function_name(std::string_view name) { return sql::is_identifier_chain(name); }

}  // namespace

std::expected<Resolution, PolicyParseError> Resolution::parse(std::string_view input) {
  std::string_view text = trim_unicode(input);
  auto invalid = [&] { return std::unexpected(PolicyParseError::invalid_resolution(std::string(text))); };
  if (text.empty()) return invalid();
  std::string upper = ascii_upper(text);
  // The bare keywords are compared after upper-casing, so "Kill" and "kill" both read as KILL.
  if (upper == "UI") return ui();
  if (upper == "KILL") return kill();
  if (upper == "REMOVE") return remove();
  if (auto name = after_prefix(text, "UDF ", "udf ")) {
    if (name->empty() || !is_function_name(*name)) return invalid();
    return udf(std::string(*name));
  }
  // A "RELATION UDF f" text does not start with "UDF ", so the order of these two checks does not
  // change the result.
  if (auto name = after_prefix(text, "RELATION UDF ", "relation udf ")) {
    if (name->empty() || !is_function_name(*name)) return invalid();
    return relation_udf(std::string(*name));
  }
  return invalid();
}

std::expected<Resolution, std::string> Resolution::from_json_text(std::string_view text) {
  // With exceptions off, malformed JSON comes back as a discarded value rather than throwing.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("resolution is not one JSON value"));
  auto unknown = [](const std::string& name) {
    return std::unexpected("unknown variant `" + name + "`, expected one of `Remove`, `Kill`, `Udf`, "
                           "`RelationUdf`, `Ui`");
  };
  auto unit = [](const std::string& name) -> std::optional<Resolution> {
    if (name == "Remove") return remove();
    if (name == "Kill") return kill();
    if (name == "Ui") return ui();
    return std::nullopt;
  };
  // The bare-string form only carries the variants without a function, such as "Remove".
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto r = unit(name)) return *r;
    if (name == "Udf" || name == "RelationUdf") return std::unexpected("variant `" + name + "` needs a function name");
    return unknown(name);
  }
  // The object form must hold exactly one key, the variant's name.
  if (!value.is_object() || value.size() != 1) return std::unexpected(std::string("expected a resolution"));
  const std::string key = value.begin().key();
  const nlohmann::json& payload = value.begin().value();
  if (auto r = unit(key)) {
    // {"Kill": null} is read as Kill, while {"Kill": 1} is rejected.
    if (!payload.is_null()) return std::unexpected("variant `" + key + "` takes no value");
    return *r;
  }
  if (key != "Udf" && key != "RelationUdf") return unknown(key);
  if (!payload.is_string()) return std::unexpected(std::string("function name must be a string"));
  std::string name = payload.get<std::string>();
  // Only a non-empty name is checked against the identifier rule here.
  if (!name.empty() && !is_function_name(name))
    return std::unexpected(std::string("function name must be an identifier"));
  return key == "Udf" ? udf(std::move(name)) : relation_udf(std::move(name));
}

std::string Resolution::as_label() const {
  switch (kind_) {
    case Kind::Remove: return "REMOVE";
    case Kind::Kill: return "KILL";
    case Kind::Udf: return "UDF " + function_;
    case Kind::RelationUdf: return "RELATION UDF " + function_;
    case Kind::Ui: return "UI";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return {};
}

std::string Resolution::debug() const {
  switch (kind_) {
    case Kind::Remove: return "Remove";
    case Kind::Kill: return "Kill";
    case Kind::Udf: return "Udf(" + debug_string(function_) + ")";
    case Kind::RelationUdf: return "RelationUdf(" + debug_string(function_) + ")";
    case Kind::Ui: return "Ui";
  }
  return {};
}

// Variants without a function are written as bare strings, and Udf f as {"Udf": "f"}, the shapes
// from_json_text reads back.
nlohmann::ordered_json Resolution::to_json() const {
  switch (kind_) {
    case Kind::Remove: return "Remove";
    case Kind::Kill: return "Kill";
    case Kind::Ui: return "Ui";
    case Kind::Udf: return nlohmann::ordered_json{{"Udf", function_}};
    case Kind::RelationUdf: return nlohmann::ordered_json{{"RelationUdf", function_}};
  }
  return nullptr;
}

}  // namespace lumaret
