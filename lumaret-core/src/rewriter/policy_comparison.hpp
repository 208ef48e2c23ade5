// A policy constraint of the form `left op right`, split into its printed parts for the rewrites that
// rebuild the comparison around other operands (an aggregate over a hidden column, a threshold check).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "diagnostics.hpp"
#include "policy_store/policy_store.hpp"
#include "rewrite_stats.hpp"

namespace lumaret::rewriter {

struct PolicyComparison {
  // The printed left side.
  std::string left;
  // The printed right side.
  std::string right;
  // One of ">", "<", ">=", "<=", "=", "!=" (a not-equal written <> is "!=" too).
  std::string_view op;

  bool operator==(const PolicyComparison&) const = default;
};

// The comparison of the policy's constraint: its compiled expression when the store holds one, else
// `constraint` parsed (the parse counted in `stats` when given). Fails, code "unsupported_statement", when
// the constraint is not a binary operation ("partial-push policy constraint must be a comparison") or its
// operator is none of the six comparisons ("partial-push policy constraint uses unsupported comparison
// operator").
std::expected<PolicyComparison, RewriteError> extract_policy_comparison_for_policy(const PolicyStore& store,
                                                                                  std::size_t policy_id,
                                                                                  std::string_view constraint,
                                                                                  RewriteStatsCell* stats);

// The comparison operator of an operator text of `PolicyComparison`; none for any other text.
std::optional<sqlkit::BinaryOperator> comparison_operator(std::string_view op);
// The operator text of `PolicyComparison` of a comparison operator; none for any other operator.
std::optional<std::string_view> comparison_text(sqlkit::BinaryOperator op);

}  // namespace lumaret::rewriter
