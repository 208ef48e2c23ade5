// Whether `=` between two values tells them apart exactly as grouping by one of them does, as far as the
// catalog's type texts show it: a join on such keys with a relation grouped by its key meets at most one
// row per outer row, and meets the group the outer value stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaret::rewriter {

// The class of types within which `=` tells two values apart exactly when grouping does (two values of one
// class compare so); none for a type of which that is not known.
std::optional<std::string> exact_comparison_class(std::string_view type);

}  // namespace lumaret::rewriter
