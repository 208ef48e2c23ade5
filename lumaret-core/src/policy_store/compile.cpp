#include "policy_store/compile.hpp"

namespace lumaret {

CompiledPolicy compile_policy_keys(PolicyStore& store, std::size_t id, PolicyIr policy) {
  CompiledPolicy record;
  record.id = id;
  for (const std::string& source : policy.sources) record.source_keys.push_back(store.intern_table_key(source));
  for (const std::string& source : policy.required_sources)
    record.required_source_keys.push_back(store.intern_table_key(source));
  if (policy.sink) record.sink_key = store.intern_table_key(*policy.sink);
  record.join_pushdown = policy.on_fail.kind() == Resolution::Kind::Remove && !policy.sink &&
                         policy.required_sources.empty() && policy.sources.size() == 1;
  record.policy = std::move(policy);
  return record;
}

}  // namespace lumaret
