// The form in which the policy store keeps a registered policy: the policy with everything a rewrite needs
// worked out once, at registration.
//
// A record is immutable once the store holds it and is shared by reference counting. A change never edits
// a shared record: the store copies it, changes the copy and puts the copy in place of the old handle, so
// holders of the old handle keep reading the old version.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "identifiers.hpp"
#include "policy_store/column_table.hpp"
#include "policy_store/pending_types.hpp"

namespace lumaret {

// A qualified column that a constraint reads: (table key, column key).
using ReferencedColumn = std::pair<TableKey, ColumnKey>;
using ReferencedColumns = absl::InlinedVector<ReferencedColumn, 4>;

struct CompiledPolicy {
  // The policy's position in the store's policy list.
  std::size_t id = 0;
  // The registered policy; its constraint is the preprocessed text.
  PolicyIr policy;
  // True until the policy is deleted.
  bool active = true;
  // Aggregate summary of the constraint.
  SemiringAnalysis semiring;
  // One interned key per source, per required source, in order; the sink's key.
  TableKeyList source_keys;
  TableKeyList required_source_keys;
  std::optional<TableKey> sink_key;
  // The constraint as a comparison with a number, when it is one.
  std::optional<ThresholdPredicate> threshold;
  // A single-source REMOVE policy without sink or required sources: it may be pushed onto a joined table.
  bool join_pushdown = false;
  // The policy's sources that the constraint names, distinct, ascending.
  TableKeyList constraint_source_keys;
  // The distinct qualified columns of the constraint, ascending.
  ReferencedColumns referenced_columns;
};

using SharedCompiledPolicy = std::shared_ptr<const CompiledPolicy>;

}  // namespace lumaret
