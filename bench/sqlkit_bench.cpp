// Parse and parse+print throughput of sqlkit over the TPC-H and TPC-DS query texts (DuckDB dialect).
// Prints one JSON object. With --memory it parses all TPC-DS texts once and reports the peak resident
// set and the heap that the trees hold instead. With --profile parse|print it makes five passes over the
// texts and prints nothing, for instruction counts under callgrind.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlkit/parser.hpp>
#include <sqlkit/printer.hpp>

namespace fs = std::filesystem;

namespace {

// Only the directory's own entries ending in .sql are read, not its subdirectories; sorting the
// paths fixes the order of the texts, so every run parses them in the same order.
std::vector<std::string> read_queries(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".sql") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream buffer;
    buffer << in.rdbuf();
    texts.push_back(buffer.str());
  }
  return texts;
}

// ru_maxrss is the process's peak resident set since it started, in KiB on Linux, so it never
// falls between two calls.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Times each of the runs calls of work on the steady clock and returns the middle of the sorted
// times, index 7 for 15 runs; runs must be at least 1, since an empty list has no middle element.
template <typename Work>
double median_seconds(int runs, Work work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: sqlkit_bench CORPUS_DIR [--memory | --profile parse|print]\n";
    return 2;
  }
  fs::path corpus = argv[1];
  const auto dialect = sqlkit::Dialect::duckdb();
  if (argc > 2 && std::string(argv[2]) == "--memory") {
    auto texts = read_queries(corpus / "tpcds" / "queries");
    // Both readings are taken after the texts are read, so the differences cover parsing only;
    // mallinfo2().uordblks is the glibc heap's bytes in allocated chunks.
    long rss_before = peak_rss_kib();
    std::size_t heap_before = mallinfo2().uordblks;
    std::vector<std::vector<sqlkit::Statement>> trees;
    for (const auto& text : texts) {
      auto parsed = sqlkit::parse_sql(text, dialect);
      // The trees are kept alive in trees so their heap is still held at the second reading; a
      // failed parse adds nothing.
      if (parsed) trees.push_back(std::move(*parsed));
    }
    std::size_t heap_after = mallinfo2().uordblks;
    // Because the peak only grows, the growth is zero when parsing stays below the peak already
    // reached while reading the texts.
    std::cout << "{\"tpcds_trees_heap_kib\": " << (heap_after - heap_before) / 1024
              << ", \"tpcds_parse_peak_rss_kib\": " << peak_rss_kib()
              << ", \"tpcds_parse_peak_rss_growth_kib\": " << (peak_rss_kib() - rss_before)
              << ", \"tpcds_trees\": " << trees.size() << "}\n";
    return 0;
  }
  auto texts = read_queries(corpus / "tpch" / "queries");
  auto tpcds = read_queries(corpus / "tpcds" / "queries");
  texts.insert(texts.end(), tpcds.begin(), tpcds.end());
  if (argc > 3 && std::string(argv[2]) == "--profile") {
    // Any mode word other than print profiles parsing alone.
    const bool print = std::string(argv[3]) == "print";
    std::size_t sink = 0;
    for (int pass = 0; pass < 5; ++pass)
      for (const auto& t : texts) {
        auto parsed = sqlkit::parse_sql(t, dialect);
        if (parsed && print)
          for (const auto& s : *parsed) sink += sqlkit::to_sql(s, dialect).size();
      }
    // The exit status depends on sink, so the printed lengths are used.
    return sink == 1 ? 1 : 0;
  }
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();

  // Failures are counted once, outside the timed runs.
  std::size_t failures = 0;
  for (const auto& t : texts)
    if (!sqlkit::parse_sql(t, dialect)) ++failures;

  const int runs = 15, reps = 20;
  std::size_t sink = 0;
  double parse_s = median_seconds(runs, [&] {
    for (int r = 0; r < reps; ++r)
      for (const auto& t : texts) sink += sqlkit::parse_sql(t, dialect).has_value();
  });
  double print_s = median_seconds(runs, [&] {
    for (int r = 0; r < reps; ++r)
      for (const auto& t : texts) {
        auto parsed = sqlkit::parse_sql(t, dialect);
        if (parsed)
          for (const auto& s : *parsed) sink += sqlkit::to_sql(s, dialect).size();
      }
  });
  // Each timed run covers the corpus reps times: 2,000,000 bytes × 20 is 40 MB, which at a median
  // of 0.8 s gives 50 MB/s; the per-query figure divides the parse median by reps × queries.
  double mb = static_cast<double>(bytes) * reps / 1e6;
  std::cout << "{\"queries\": " << texts.size() << ", \"bytes\": " << bytes << ", \"parse_failures\": " << failures
            << ", \"sqlkit_parse_mb_per_s\": " << mb / parse_s << ", \"sqlkit_parse_print_mb_per_s\": "
            << mb / print_s << ", \"sqlkit_parse_us_per_query\": " << parse_s * 1e6 / (reps * texts.size())
            << ", \"sink\": " << sink % 2 << "}\n";
  return 0;
}
