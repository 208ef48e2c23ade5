// Policy store: registration time and resident memory for 1,000 / 10,000 / 100,000 policies, and the time
// of a candidate lookup for a 5-table scope while 10 / 1,000 / 100,000 policies sit on other tables.
//
// Registration is what the engine does per policy: compile the constraint with the aggregate registry,
// register it in the store, derive its row-level form. The policies are a mix over 300 tables: row-level
// and aggregate constraints, single- and multi-source, some with sinks, dimensions or other resolutions.
// Each registration size runs in a child process, so that its resident memory is measured from a clean
// start. Prints one JSON object.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "aggregate_registry.hpp"
#include "policy_compile.hpp"
#include "policy_store/compile.hpp"
#include "policy_store/policy_store.hpp"

using namespace lumaret;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t TABLE_COUNT = 300;

std::string table(std::size_t n) { return fmt::format("t{}", n); }

// The n-th policy of the mix, its tables drawn from [first_table, TABLE_COUNT).
PolicyIr policy_number(std::size_t n, std::size_t first_table) {
  // Both tables stay in [first_table, 300): with n = 3 and first_table = 5, span is 295, a is t26,
  // b is t45 and limit is 13, and n % 10 = 3 picks sum(t26.amount) > 13. Residues 0–1 and 2–3
  // share a shape, so each of those two shapes is a fifth of the mix and each other shape a tenth.
  const std::size_t span = TABLE_COUNT - first_table;
  const std::string a = table(first_table + (n * 7) % span);
  const std::string b = table(first_table + (n * 13 + 1) % span);
  const std::size_t limit = 10 + n % 1000;
  PolicyIr p;
  switch (n % 10) {
    case 0:
    case 1:
      p.sources = {a};
      p.constraint = fmt::format("{0}.amount > {1} AND {0}.region <> 'x'", a, limit);
      break;
    case 2:
    case 3:
      p.sources = {a};
      p.constraint = fmt::format("sum({}.amount) > {}", a, limit);
      break;
    case 4:
      p.sources = {a};
      // The distinct-count threshold stays between 2 and 51.
      p.constraint = fmt::format("count(DISTINCT {}.user_id) >= {}", a, limit % 50 + 2);
      break;
    case 5:
      p.sources = {a};
      p.constraint = fmt::format("avg({}.score) < {} AND max({}.score) <= 100", a, limit, a);
      p.on_fail = Resolution::kill();
      break;
    case 6:
      p.sources = {a, b};
      p.constraint = fmt::format("{}.amount > {} AND {}.flag = true", a, limit, b);
      break;
    case 7:
      p.sources = {a};
      // A third stride over the same span picks the sink table.
      p.sink = table(first_table + (n * 3 + 2) % span);
      p.constraint = fmt::format("count(*) < {}", limit);
      p.on_fail = Resolution::udf("notify_owner");
      break;
    case 8:
      p.sources = {a};
      p.dimension_tables = {"regions"};
      p.constraint = fmt::format("regions.id = {}.region_id AND regions.open = true AND sum({}.amount) > {}", a, a, limit);
      break;
    default:
      p.sources = {a, b};
      p.constraint = fmt::format("sum({}.amount) > {} AND count({}.id) > 3", a, limit, b);
      p.on_fail = Resolution::ui();
      break;
  }
  return p;
}

void register_policy(PolicyStore& store, const AggregateRegistry& registry, PolicyIr policy) {
  // The constraint is parsed before the policy is moved into the store; a failed parse is passed
  // on as an empty compiled form rather than stopping, while a failed registration ends the
  // process with status 1, which in_child turns into the parent's exit.
  auto parsed = parse_policy_constraint_with_registry(policy.constraint, registry);
  std::optional<ParsedPolicyConstraint> compiled;
  if (parsed) compiled = std::move(*parsed);
  auto id = store.register_maybe_parsed(std::move(policy), std::move(compiled), &registry);
  if (!id) {
    std::cerr << id.error().to_string() << "\n";
    std::exit(1);
  }
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // The second statm field is resident pages; with 4096-byte pages each one counts 4 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `work` in a child process and returns the JSON it printed.
ordered_json in_child(const std::function<ordered_json()>& work) {
  // The parent closes its write end before reading, so read returns 0 once the child exits, and
  // reading the pipe to its end before waitpid keeps a child whose output exceeds the pipe buffer
  // from blocking. The child leaves with _exit, skipping exit handlers and static destructors, and
  // any child failure, a short write included, makes the parent exit 1.
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string text = work().dump();
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return ordered_json::parse(text);
}

ordered_json registration(std::size_t count) {
  const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  // The registry and the policy list are built before the first reading, and the list is emptied
  // and released before the second, so the difference is what the store holds once the policies
  // have been moved into it.
  std::vector<PolicyIr> policies;
  policies.reserve(count);
  for (std::size_t n = 0; n < count; ++n) policies.push_back(policy_number(n, 0));
  const long before = resident_kib();
  PolicyStore store;
  const auto start = Clock::now();
  for (PolicyIr& p : policies) register_policy(store, registry, std::move(p));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  policies.clear();
  policies.shrink_to_fit();
  const long after = resident_kib();
  // scan_ready counts the registered policies that came out with a row-level form.
  return {{"policies", count},
          {"total_ms", seconds * 1e3},
          {"per_policy_us", seconds * 1e6 / static_cast<double>(count)},
          {"resident_kib", after - before},
          {"scan_ready", std::count_if(store.policies().begin(), store.policies().end(),
                                       [](const SharedCompiledPolicy& p) { return p->scan_ready_expr.has_value(); })}};
}

ordered_json lookup(std::size_t unrelated) {
  const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  PolicyStore store;
  // Policies on the scope's tables t0..t4 (and one pair reaching outside it), registered first.
  for (std::size_t n = 0; n < 40; ++n) {
    // Residue 6 (n = 6, 16, 26, 36) gets two scope tables, t1 and t2 for n = 6, and n = 39 reaches
    // t200; the constraint becomes one comparison on the first source and sinks and dimensions are
    // dropped, so all 40 share that simple shape.
    PolicyIr p = policy_number(n, 0);
    p.sources = n % 10 == 6 ? std::vector<std::string>{table(n % 5), table((n + 1) % 5)}
                            : std::vector<std::string>{table(n % 5)};
    if (n == 39) p.sources = {table(0), table(200)};
    p.constraint = fmt::format("{}.amount > {}", p.sources.front(), n);
    p.sink.reset();
    p.dimension_tables.clear();
    register_policy(store, registry, std::move(p));
  }
  // Starting the mix at t5 keeps every table of the unrelated policies' sources and sinks on
  // t5..t299, outside the scope.
  for (std::size_t n = 0; n < unrelated; ++n) register_policy(store, registry, policy_number(n, 5));

  TableKeySet scope;
  for (std::size_t t = 0; t < 5; ++t) scope.insert(TableKey(table(t)));
  std::size_t candidates = 0;
  std::size_t sink = 0;
  const std::size_t rounds = 200000;
  const auto start = Clock::now();
  // Only the lookups are timed; summing the ids keeps each result used, and the candidate count is
  // taken once afterwards by a separate call.
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t id : store.candidate_scope_lookup(scope, std::nullopt, false).iter()) sink += id;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  candidates = store.candidate_ids_for_tables(scope).size();
  // The print depends on sink, so the summed ids count as used.
  if (sink == 42) std::puts("");
  return {{"unrelated_policies", unrelated},
          {"candidates", candidates},
          {"ns_per_lookup", seconds * 1e9 / static_cast<double>(rounds)}};
}

}  // namespace

int main() {
  ordered_json out;
  out["registration"] = ordered_json::array();
  // Each size runs in its own child, so each measurement starts from a fresh heap.
  for (std::size_t count : {1000, 10000, 100000})
    out["registration"].push_back(in_child([count] { return registration(count); }));
  out["lookup"] = ordered_json::array();
  for (std::size_t unrelated : {10, 1000, 100000})
    out["lookup"].push_back(in_child([unrelated] { return lookup(unrelated); }));
  // Indices 0 and 2 are the 10- and 100,000-policy lookups; a ratio near 1 means lookup time does
  // not grow with policies on other tables.
  const double small = out["lookup"][0]["ns_per_lookup"].get<double>();
  const double large = out["lookup"][2]["ns_per_lookup"].get<double>();
  out["lookup_ratio_100000_to_10"] = large / small;
  std::cout << out.dump(2) << "\n";
  return 0;
}
