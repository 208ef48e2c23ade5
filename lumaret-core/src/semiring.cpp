#include "semiring.hpp"

namespace lumaret {

SemiringAnalysis SemiringAnalysis::from_aggregates(std::span<const AggregateAnalysis> aggregates) {
  SemiringAnalysis summary;
  summary.aggregate_count = aggregates.size();
  for (const auto& aggregate : aggregates) {
    if (aggregate.distributive) continue;
    summary.is_semiring = false;
    summary.non_distributive.push_back(aggregate.expression);
  }
  return summary;
}

void SemiringAnalysis::merge(const SemiringAnalysis& other) {
  aggregate_count += other.aggregate_count;
  is_semiring = is_semiring && other.is_semiring;
  non_distributive.insert(non_distributive.end(), other.non_distributive.begin(), other.non_distributive.end());
}

void SemiringAnalysis::add_unparseable(std::string_view constraint) {
  is_semiring = false;
  non_distributive.push_back(std::string(UNPARSEABLE_PREFIX) + std::string(constraint));
}

}  // namespace lumaret
