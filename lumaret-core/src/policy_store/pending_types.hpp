// Temporary local definitions of types that their own modules will provide; removed as those land.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "policy_index.hpp"
#include "resolution.hpp"

namespace lumaret {

using PolicyNameMap = std::map<std::string, std::string>;

struct PolicyIr {
  std::vector<std::string> sources;
  std::vector<std::string> required_sources;
  std::vector<std::string> dimension_tables;
  PolicyNameMap dimension_aliases;
  PolicyNameMap dimension_queries;
  std::optional<std::string> sink;
  std::optional<std::string> sink_alias;
  PolicyNameMap source_aliases;
  std::string constraint;
  Resolution on_fail = Resolution::remove();
  std::optional<std::string> description;

  bool operator==(const PolicyIr&) const = default;
};

struct AggregateAnalysis {
  std::string function_name;
  std::string expression;
  std::optional<std::string> reason;
  bool distributive = false;
  bool operator==(const AggregateAnalysis&) const = default;
};

struct SemiringAnalysis {
  std::vector<std::string> non_distributive;
  std::size_t aggregate_count = 0;
  bool is_semiring = true;
  bool operator==(const SemiringAnalysis&) const = default;
};

enum class ThresholdDirection : std::uint8_t { LowerBound, UpperBound, Equal, NotEqual };

struct ThresholdPredicate {
  std::string expression;
  ThresholdDirection direction = ThresholdDirection::LowerBound;
  double value = 0;
  bool strict = false;
  bool operator==(const ThresholdPredicate&) const = default;
};

using TableKeySet = absl::flat_hash_set<TableKey>;

// Multi-source policies filed under their sorted set of source keys.
class SourceSetPolicyIndex {
 public:
  std::expected<void, RewriteError> register_policy(std::span<const TableKey> keys, std::size_t id) {
    absl::InlinedVector<TableKey, 4> sorted(keys.begin(), keys.end());
    std::stable_sort(sorted.begin(), sorted.end());
    std::vector<std::string> texts;
    for (const auto& k : sorted) texts.push_back(k.as_str());
    auto [it, fresh] = set_ids_.try_emplace(texts, sets_.size());
    if (fresh) {
      sets_.push_back(sorted);
      indexes_.emplace_back();
      for (const auto& k : sorted) by_table_[k].push_back(it->second);
    }
    if (auto pushed = indexes_[it->second].push_id(id); !pushed) return pushed;
    ids_.push_back(id);
    return {};
  }
  std::vector<const PolicyIndex*> index_lists_for(const TableKeySet& tables, bool overlap) const {
    std::vector<const PolicyIndex*> out;
    absl::flat_hash_map<std::size_t, std::size_t> hits;
    for (const auto& t : tables) {
      auto it = by_table_.find(t);
      if (it == by_table_.end()) continue;
      for (std::size_t set : it->second) ++hits[set];
    }
    for (auto [set, count] : hits)
      if (overlap || count == sets_[set].size()) out.push_back(&indexes_[set]);
    return out;
  }
  const std::vector<std::size_t>& ids() const { return ids_; }

 private:
  std::vector<absl::InlinedVector<TableKey, 4>> sets_;
  std::map<std::vector<std::string>, std::size_t> set_ids_;
  std::vector<PolicyIndex> indexes_;
  absl::flat_hash_map<TableKey, std::vector<std::size_t>> by_table_;
  std::vector<std::size_t> ids_;
};

}  // namespace lumaret
