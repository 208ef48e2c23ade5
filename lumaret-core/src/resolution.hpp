// What the rewritten SQL does with rows that break a policy.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "policy_error.hpp"

namespace lumaret {

class Resolution {
 public:
  enum class Kind : std::uint8_t { Remove, Kill, Udf, RelationUdf, Ui };

  static Resolution remove() { return Resolution(Kind::Remove, {}); }
  static Resolution kill() { return Resolution(Kind::Kill, {}); }
  static Resolution udf(std::string name) { return Resolution(Kind::Udf, std::move(name)); }
  static Resolution relation_udf(std::string name) { return Resolution(Kind::RelationUdf, std::move(name)); }
  static Resolution ui() { return Resolution(Kind::Ui, {}); }

  Kind kind() const { return kind_; }
  // The user function's name for `Udf` and `RelationUdf`; empty otherwise.
  const std::string& function_name() const { return function_; }
  bool has_function() const { return kind_ == Kind::Udf || kind_ == Kind::RelationUdf; }

  // Reads the text form ("REMOVE", "KILL", "UI", "UDF f", "RELATION UDF f").
  static std::expected<Resolution, PolicyParseError> parse(std::string_view text);
  // Reads the JSON form ("Remove", {"Udf": "f"}, {"Kill": null}, ...). The error text is informative only.
  static std::expected<Resolution, std::string> from_json_text(std::string_view text);

  std::string as_label() const;
  std::string debug() const;
  nlohmann::ordered_json to_json() const;

  bool operator==(const Resolution&) const = default;

 private:
  Resolution(Kind kind, std::string function) : kind_(kind), function_(std::move(function)) {}
  Kind kind_;
  std::string function_;
};

}  // namespace lumaret
