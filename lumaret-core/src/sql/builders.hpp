// Constructors of the syntax-tree nodes the engine writes into SQL, and the names it gives them.
#pragma once

#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

namespace lumaret::sql {

// ---------------------------------------------------------------------------------------------------------
// Names written into SQL

// prefix + "_" + suffix.
std::string lumaret_internal_name(std::string_view prefix, std::string_view suffix);
// "__lumaret_filter_" + suffix.
std::string lumaret_filter_temp_column(std::string_view suffix);

// The alias of an unaliased computed SELECT item, made from the item's SQL text: only ASCII letters, digits
// and "_", beginning with a letter, at most 50 characters ("expr" when nothing is left).
std::string sanitize_projection_alias(std::string_view expr_sql);

// Hands out the aliases of one SELECT's items so that no two are equal: the first item that would get an
// alias keeps it, the later ones get "_2", "_3", ... (still at most 50 characters).
class ProjectionAliases {
 public:
  // Marks a name that an item of the SELECT already has (compared ASCII case-insensitively).
  void reserve(std::string_view name);
  // The sanitised alias of `expr_sql`, made unique among the names handed out or reserved so far.
  std::string next(std::string_view expr_sql);

 private:
  absl::flat_hash_set<std::string> taken_;
};

}  // namespace lumaret::sql
