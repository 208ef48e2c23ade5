// The corpus tests skip where the corpus folder is missing, and fail there instead when the environment
// sets QUENMARK_REQUIRE_CORPUS (CI does), so that a run that should read the corpus cannot pass without it.
#pragma once

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#define SKIP_OR_FAIL_WITHOUT_CORPUS(root)                                                          \
  do {                                                                                             \
    const std::filesystem::path corpus_root_ = (root);                                             \
    if (!std::filesystem::is_directory(corpus_root_ / "tpch")) {                                   \
      if (std::getenv("QUENMARK_REQUIRE_CORPUS")) FAIL() << "no corpus at " << corpus_root_;       \
      GTEST_SKIP() << "no corpus at " << corpus_root_;                                             \
    }                                                                                              \
  } while (false)
