// Runs a signal-processing test once per vector path (0 baseline x86-64, 1 AVX2, 2 AVX-512),
// skipping the paths this CPU lacks and restoring the best one afterwards. One test file
// instantiates it with INSTANTIATE_TEST_SUITE_P(Dsp, DspPaths, ::testing::Values(0, 1, 2)); test
// files share a program per area, so another file derives a fixture of its own from it and
// instantiates that.
#pragma once

#include <gtest/gtest.h>

#include "dsp_kit/dsp_kit.h"

class DspPaths : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (tq::dsp::limit_vector_paths(GetParam()) != GetParam()) GTEST_SKIP() << "path not available on this CPU";
  }
  void TearDown() override { tq::dsp::limit_vector_paths(2); }
};
