// Threads sharing one engine as the host shares it: rewrites under a shared lock, changes prepared beside
// them and taken in under the exclusive lock, threads that start, rewrite, read their own results and end.
// Run under ThreadSanitizer too (`make test-tsan`), where a missing synchronisation is reported.
#include "rewriter/call_results.hpp"
#include "rewriter/rewriter.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lumaret {
namespace {

PolicyIr remove_policy(std::string table, std::string constraint) {
  PolicyIr p;
  p.sources = {std::move(table)};
  p.constraint = std::move(constraint);
  return p;
}

TEST(PerThreadResults, EachThreadReadsItsOwnCellsAndEndedThreadsAreDropped) {
  PerThreadResults results;
  std::atomic<bool> stop = false;
  // A thread that keeps its cells for the whole test, reading them back while others come and go.
  std::thread steady([&] {
    RewriteResults& mine = results.mine();
    for (std::uint64_t round = 0; !stop.load(); ++round) {
      mine.stats.reset(round);
      EXPECT_EQ(results.mine().stats.snapshot().total_policies, round);
      EXPECT_EQ(&results.mine(), &mine);
    }
  });
  constexpr std::size_t WAVES = 40;
  constexpr std::size_t PER_WAVE = 6;
  for (std::size_t wave = 0; wave < WAVES; ++wave) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < PER_WAVE; ++t)
      threads.emplace_back([&, mark = wave * PER_WAVE + t + 1] {
        // A new thread starts with empty cells, whatever thread ended before it.
        EXPECT_EQ(results.mine().stats.snapshot().total_policies, 0u);
        EXPECT_EQ(results.mine().ui_followup.take(), std::nullopt);
        results.mine().stats.reset(mark);
        results.mine().ui_followup.set(fmt::format("UPDATE t SET a = {}", mark));
        EXPECT_EQ(results.mine().stats.snapshot().total_policies, mark);
        EXPECT_EQ(results.mine().ui_followup.take(), fmt::format("UPDATE t SET a = {}", mark));
      });
    for (std::thread& thread : threads) thread.join();
  }
  stop = true;
  steady.join();
  // Ended threads' cells do not pile up: at most the purge threshold's worth are held.
  EXPECT_LE(results.held(), 2 * PER_WAVE + 16);
}

// The host's locking: readers share the engine; a change prepares beside them and takes effect alone.
class SharedEngine {
 public:
  template <class Work>
  auto read(Work&& work) {
    std::shared_lock lock(engine_);
    return work(engine);
  }
  template <class Prepare, class Apply>
  auto change(Prepare&& prepare, Apply&& apply) {
    std::lock_guard one_at_a_time(changes_);
    auto prepared = prepare(std::as_const(engine));
    std::unique_lock lock(engine_);
    return apply(engine, prepared);
  }

  LumaretRewriter engine;

 private:
  std::mutex changes_;
  std::shared_mutex engine_;
};

TEST(SharedEngine, RewritesGoOnWhileChangesTakeEffectAndThreadsComeAndGo) {
  SharedEngine shared;
  ASSERT_TRUE(shared.engine.register_validated_policy(remove_policy("orders", "orders.amount > 10")).has_value());
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> rewrites = 0;
  // Each rewrite reads the policy that stays registered, and its own statistics afterwards.
  auto rewrite_once = [&] {
    RewriteOptions options;
    options.collect_stats = true;
    auto out = shared.read([&](const LumaretRewriter& engine) {
      return engine.rewrite_with_options("SELECT amount FROM orders", options);
    });
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_NE(out->find("amount > 10"), std::string::npos) << *out;
    EXPECT_GE(shared.read([](const LumaretRewriter& engine) { return engine.last_rewrite_stats().total_policies; }),
              1u);
    ++rewrites;
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) rewrite_once();
    });
  // Threads that rewrite a little and end, while the others go on.
  std::thread churn([&] {
    while (!stop.load()) {
      std::thread brief([&] { rewrite_once(); });
      brief.join();
    }
  });
  // Registrations, deletions and declarations, each prepared beside the readers, once they rewrite.
  while (rewrites.load() == 0) std::this_thread::yield();
  for (int round = 0; round < 12; ++round) {
    const std::string churned = fmt::format("orders.amount < {}", 1000 + round);
    shared.change([&](const LumaretRewriter& engine) { return engine.compile_policies({remove_policy("orders", churned)}); },
                  [](LumaretRewriter& engine, CompiledPolicyBatch& batch) {
                    ASSERT_FALSE(batch.refused.has_value());
                    ASSERT_TRUE(engine.publish(std::move(batch)).has_value());
                  });
    shared.change(
        [&](const LumaretRewriter& engine) {
          return engine.prepare_declaration(fmt::format("agg_{}", round), std::nullopt,
                                            AggregateClassification::Opaque);
        },
        [](LumaretRewriter& engine, std::expected<LumaretRewriter::PreparedDeclaration, RewriteError>& prepared) {
          ASSERT_TRUE(prepared.has_value());
          engine.adopt_declaration(*prepared);
        });
    shared.change([](const LumaretRewriter&) { return 0; },
                  [&](LumaretRewriter& engine, int) {
                    PolicyDeleteFilter filter;
                    filter.constraint = churned;
                    EXPECT_EQ(engine.delete_policy(filter), true);
                  });
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  churn.join();
  EXPECT_GT(rewrites.load(), 0u);
  EXPECT_EQ(shared.engine.store.active_count(), 1u);
  EXPECT_TRUE(shared.engine.registry.is_aggregate_name("agg_11"));
}

}  // namespace
}  // namespace lumaret
