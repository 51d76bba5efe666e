// Planning tables and helpers: band lookups at and around every edge, RBW -> FFT rules,
// packets-per-step planning and the numeric helpers.
#include "tq_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "settings.h"
#include "tq_api.h"

namespace {

// ---- band lookups ----

// Every edge of every table: just below gives the lower row, exactly on it the upper row.
void check_edges(const bandRow_t* table, int rows, int (*lookup)(double)) {
    // Inputs below the table's range (zero, a point under the first edge, a negative frequency)
    // must all land in row 0, so a lookup never gives a negative index.
    EXPECT_EQ(lookup(0.0), 0);
    EXPECT_EQ(lookup(50e3), 0);  // below the first edge
    EXPECT_EQ(lookup(-1e9), 0);
    for (int r = 0; r < rows; ++r) {
        if (r > 0) {
            // Rows must tile the axis with no gap or overlap, which lets each row's highEdge serve
            // as the one boundary the checks below probe.
            EXPECT_EQ(table[r].lowEdge, table[r - 1].highEdge) << "row " << r;
        }
        double edge = table[r].highEdge;
        // Rows are half-open [lowEdge, highEdge). nextafter toward zero gives the largest double
        // under the edge, so the boundary is pinned to one ulp: that value stays in row r, and the
        // edge itself moves to r + 1.
        EXPECT_EQ(lookup(std::nextafter(edge, 0.0)), r) << "just below edge of row " << r;
        EXPECT_EQ(lookup(edge), r + 1) << "on the edge of row " << r;
        EXPECT_EQ(lookup((table[r].lowEdge + edge) / 2), r) << "inside row " << r;
    }
    // Infinity must also give the row count, so any lookup past the top returns the same index.
    EXPECT_EQ(lookup(1e12), rows);  // beyond the top: the row count, which names no row
    EXPECT_EQ(lookup(std::numeric_limits<double>::infinity()), rows);
}

// Each table is checked against the lookup that reads it, so a table and its function cannot drift
// apart.
TEST(BandLookup, LumoREdges) { check_edges(lolutLumo, LOLUT_LUMO_ROWS, get_software_band_LumoR); }
TEST(BandLookup, LumoTEdges) { check_edges(lolutLumoT, LOLUT_LUMOT_ROWS, get_band_tqLumoT); }
TEST(BandLookup, VeskEdges) { check_edges(lolutVesk, LOLUT_VESK_ROWS, get_band_tqVesk); }

// 1.2e9 is an edge: one hertz below it stays in row 0. Hardware bands use their own numbering, so
// 1.5e9 and 2e9 give hardware 0 and 1 while the software rows differ.
TEST(BandLookup, DocumentedPoints) {
    EXPECT_EQ(get_software_band_LumoR(1.2e9), 1);
    EXPECT_EQ(get_software_band_LumoR(1199999999.0), 0);
    EXPECT_EQ(get_software_band_LumoR(50e3), 0);
    EXPECT_EQ(get_software_band_LumoR(6.8e9), 5);
    EXPECT_EQ(get_hardware_band_LumoR(1.5e9), 0);
    EXPECT_EQ(get_hardware_band_LumoR(2e9), 1);
    EXPECT_EQ(get_hardware_band_LumoR(3.5e9), 2);
    EXPECT_EQ(get_hardware_band_LumoR(6.5e9), 3);
    EXPECT_EQ(get_band_tqVesk(12.41e9), 12);
    EXPECT_EQ(get_band_tqVesk(39.9e6), 0);
    EXPECT_EQ(get_band_tqVesk(40e6), 1);
}

// Unlike the software lookup, which returns the row count past the top, the hardware lookup clamps
// to the last row's hwBand.
TEST(BandLookup, HardwareBandAboveTheTopStaysInTheTable) {
    EXPECT_EQ(get_hardware_band_LumoR(6.8e9), lolutLumo[LOLUT_LUMO_ROWS - 1].hwBand);
    EXPECT_EQ(get_hardware_band_LumoR(1e15), lolutLumo[LOLUT_LUMO_ROWS - 1].hwBand);
}

TEST(BandTables, HardwareBandsAndResiduals) {
    // The first two software rows share hardware band 0, so from row 1 on a software index is not
    // a hardware index. LumoT has the same edges and LOs but numbers its hardware bands by row.
    const int lumoHw[] = {0, 0, 1, 2, 3};
    for (int r = 0; r < LOLUT_LUMO_ROWS; ++r) {
        EXPECT_EQ(lolutLumo[r].hwBand, lumoHw[r]);
        EXPECT_EQ(lolutLumoT[r].hwBand, r);
        EXPECT_EQ(lolutLumoT[r].highEdge, lolutLumo[r].highEdge);
        EXPECT_EQ(lolutLumoT[r].lo1, lolutLumo[r].lo1);
        EXPECT_EQ(lolutLumoT[r].lo2, lolutLumo[r].lo2);
    }
    for (int r = 0; r < LOLUT_VESK_ROWS; ++r) EXPECT_EQ(lolutVesk[r].hwBand, r);
    EXPECT_EQ(lolutVesk[9].lo1, -2.42e9);
    EXPECT_EQ(lolutVesk[LOLUT_VESK_ROWS - 1].highEdge, 12.41e9);
    // Spur frequencies must rise strictly, which also rules out duplicate rows.
    for (int r = 1; r < RESIDUAL_LUMO_ROWS; ++r)
        EXPECT_GT(residualLumo[r].spurFreq, residualLumo[r - 1].spurFreq);
    for (int r = 0; r < RESIDUAL_LUMO_ROWS; ++r) {
        EXPECT_EQ(residualLumo[r].ifShift, 10e6);
        EXPECT_EQ(residualLumoT[r].captureFreq, residualLumo[r].captureFreq);
        EXPECT_EQ(residualLumoT[r].lo1, residualLumo[r].lo1);
    }
    EXPECT_EQ(residualLumo[0].captureFreq - residualLumo[0].spurFreq, 5e6);
    for (int r = 0; r < RESIDUAL_VESK_ROWS; ++r) {
        EXPECT_EQ(residualVesk[r].lo1, 3.51e9);
        EXPECT_EQ(residualVesk[r].lo2, 1.13e9);
    }
}

// ---- RBW table and rules ----

TEST(RbwTable, LengthsAndShortenedLiterals) {
    for (int i = 0; i < RBWLUT_ROWS; ++i) {
        // Rows 0 to 19 hold 2^4 to 2^23, and rows 20 on hold 2^25 upward. For example, row 12 has
        // fft 65536, bin 80e6 / 65536 = 1220.703125 Hz and native RBW 2.02 bins = 2465.8203125 Hz.
        int expectedExp = i < 20 ? i + 4 : i + 5;  // 2^24 has no row
        EXPECT_EQ(rbwlut[i].fftSize, 1 << expectedExp) << i;
        EXPECT_NEAR(rbwlut[i].binSize, 80e6 / rbwlut[i].fftSize, 1e-5) << i;
        EXPECT_NEAR(rbwlut[i].nativeRbw, 2.02 * rbwlut[i].binSize, 1e-5) << i;
    }
    // Callers see the stored short literals, not recomputed values.
    EXPECT_EQ(rbwlut[12].binSize, 1220.70313);
    EXPECT_EQ(rbwlut[12].nativeRbw, 2465.820313);
    EXPECT_EQ(rbwlut[19].binSize, 9.53674316);
    EXPECT_EQ(rbwlut[24].nativeRbw, 0.301003456);
}

// Nearest is measured linearly between native RBWs. Row 10 (9863.28 Hz) and row 11 (4931.64 Hz)
// have the midpoint 7397.4609375, and a tie takes the wider row. Requests beyond the table clamp
// to row 0 or row 24.
TEST(RbwRules, NativeNearestRowTiesGoWider) {
    struct Case {
        double rbw;
        int row;
    };
    const Case cases[] = {
        {7397.4609375, 10},  // exactly halfway between rows 10 and 11
        {7397.47, 10},      {7397.45, 11}, {10000, 10}, {3e6, 2},   {9.6, 20},
        {10.1e6, 0},        {50e6, 0},     {0.0, 24},   {0.45, 24},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tq::native_index_from_rbw(c.rbw), c.row) << c.rbw;
        EXPECT_EQ(tq::native_fft_from_rbw(c.rbw), rbwlut[c.row].fftSize) << c.rbw;
        EXPECT_EQ(tq::native_bin_from_rbw(c.rbw), rbwlut[c.row].binSize) << c.rbw;
    }
}

// Shape is rbw x 0.625 x fft / 80e6. At rbw = 256e6 / n this is exactly 2. A request 0.1 % lower
// doubles the FFT, which gives a shape near 3.996, so the shape always stays in [2, 4).
TEST(RbwRules, NonNativeAtAndAroundPowersOfTwo) {
    // fft is the smallest power of two at or above 256e6 / rbw; at an exact power of two the
    // ratio must give that power, not the next one.
    for (int e = 5; e <= 29; ++e) {
        double n = std::ldexp(1.0, e);
        double rbwAt = 256e6 / n;  // 256e6 / rbw == n exactly
        int fft = 0;
        double shape = 0;
        tq::non_native_fft_from_rbw(rbwAt, &fft, &shape);
        EXPECT_EQ(fft, 1 << e) << "rbw " << rbwAt;
        EXPECT_NEAR(shape, 2.0, 1e-9);
        tq::non_native_fft_from_rbw(rbwAt * 0.999, &fft, &shape);
        EXPECT_EQ(fft, 1 << (e + 1 <= 30 ? e + 1 : 30)) << "just below " << rbwAt;
        EXPECT_GE(shape, 2.0);
        EXPECT_LT(shape, 4.0);
        tq::non_native_fft_from_rbw(rbwAt * 1.001, &fft, &shape);
        EXPECT_EQ(fft, 1 << e) << "just above " << rbwAt;
    }
}

TEST(RbwRules, NonNativeDocumentedPoints) {
    struct Case {
        double rbw;
        int fft;
        double shape;
    };
    // For 10 kHz, 256e6 / 10e3 = 25600 rounds up to 32768, and the shape is 1e4 x 0.625 x 32768 /
    // 80e6 = 2.56. The 30 Hz case gives 2^24, a length the native table has no row for.
    const Case cases[] = {{1e6, 256, 2.0},
                          {10e3, 32768, 2.56},
                          {30.0, 16777216, 30 * 0.625 * 16777216 / 80e6},
                          {15.2587890625, 16777216, 2.0},
                          {30.517578125, 8388608, 2.0}};
    for (const Case& c : cases) {
        int fft = 0;
        double shape = 0;
        tq::non_native_fft_from_rbw(c.rbw, &fft, &shape);
        EXPECT_EQ(fft, c.fft) << c.rbw;
        EXPECT_NEAR(shape, c.shape, 1e-12) << c.rbw;
    }
}

TEST(RbwRules, FftSizeFollowsTheRecord) {
    SettingsLumoR s;
    s.rbw = 10000;
    s.rbwType = TQ_RBW_NATIVE;
    EXPECT_EQ(tq::get_fft_size(&s), 16384);
    s.rbwType = TQ_RBW_NON_NATIVE;
    EXPECT_EQ(tq::get_fft_size(&s), 32768);
    // For 9.6 Hz both rules give 2^25. Non-native: 256e6 / 9.6 ≈ 2.67e7 rounds up to 33554432.
    // Native: the nearest row is row 20.
    s.rbwType = 5;  // anything but native takes the non-native rule
    s.rbw = 9.6;
    EXPECT_EQ(tq::get_fft_size(&s), 33554432);
    s.rbwType = TQ_RBW_NATIVE;
    EXPECT_EQ(tq::get_fft_size(&s), 33554432);
}

// ---- packets per step ----

TEST(PacketsPerStep, MinPpf) {
    // Up to 32 the result is the next power of two. Above that, results come from powers of two
    // and 1.5 times powers of two. An input equal to 48 or 96 moves up to the next power of two,
    // while 32 and 2^30 stay. Negative input and 1.5 x 2^30 give 0.
    const std::pair<int, int> cases[] = {{0, 0},
                                         {1, 1},
                                         {2, 2},
                                         {3, 4},
                                         {17, 32},
                                         {32, 32},
                                         {33, 48},
                                         {47, 48},
                                         {48, 64},
                                         {65, 96},
                                         {96, 128},
                                         {129, 192},
                                         {-5, 0},
                                         {1 << 30, 1 << 30},
                                         {(1 << 30) + 1, 1610612736},
                                         {1610612736, 0}};
    for (auto [n, expected] : cases) EXPECT_EQ(tq::get_min_ppf(n), expected) << n;
}

TEST(PacketsPerStep, SolveDocumentedCases) {
    struct Case {
        int ppf, steps, ppfOut, stepsOut;
    };
    // Both values only grow, and the product ends on a multiple of 16. For example, (5,3) becomes
    // (8,4), which is 32 packets, and (1,100) becomes (1,112).
    const Case cases[] = {{1, 1, 16, 1},  {1, 3, 4, 4},     {2, 5, 2, 8},   {5, 3, 8, 4},
                          {1, 17, 1, 32}, {1, 100, 1, 112}, {33, 3, 48, 3}, {48, 5, 64, 5}};
    for (const Case& c : cases) {
        int ppf = c.ppf, steps = c.steps;
        tq::solve_ppf_step(&ppf, &steps);
        EXPECT_EQ(ppf, c.ppfOut) << c.ppf << "," << c.steps;
        EXPECT_EQ(steps, c.stepsOut) << c.ppf << "," << c.steps;
    }
}

TEST(PacketsPerStep, SolveAlwaysFillsWholePairsAndEnds) {
    for (int ppf = 1; ppf <= 200; ++ppf) {
        for (int steps = 1; steps <= 70; ++steps) {
            int p = ppf, s = steps;
            tq::solve_ppf_step(&p, &s);
            // The product is taken as long long so that the check itself cannot overflow int.
            // ASSERT stops at the first bad pair instead of flooding 14,000 results.
            ASSERT_EQ((static_cast<long long>(p) * s) % 16, 0) << ppf << "," << steps;
            ASSERT_GE(p, ppf);
            ASSERT_GE(s, steps);
        }
    }
    // Inputs the planners never pass must still give a usable answer rather than spin.
    const std::pair<int, int> odd[] = {{0, 0},         {-3, 5},        {5, -3},
                                       {INT32_MAX, 1}, {1, INT32_MAX}, {INT32_MIN, INT32_MIN}};
    for (auto [ppfIn, stepsIn] : odd) {
        int p = ppfIn, s = stepsIn;
        tq::solve_ppf_step(&p, &s);
        EXPECT_GE(p, 1);
        EXPECT_GE(s, 1);
        EXPECT_EQ((static_cast<long long>(p) * s) % 16, 0) << ppfIn << "," << stepsIn;
    }
}

// ---- numeric and storage helpers ----

TEST(Helpers, RoundUpPowerTwo) {
    // Results above 2^31 have no 32-bit unsigned power of two and must come back 0, the same as
    // for input 0.
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 0},          {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1u << 31, 1u << 31}, {(1u << 31) + 1, 0},
        {0xFFFFFFFFu, 0}};
    for (auto [n, expected] : cases) EXPECT_EQ(tq::round_up_power_two(n), expected) << n;
}

TEST(Helpers, PowersAndLogs) {
    EXPECT_EQ(tq::mypow2(0), 1);
    EXPECT_EQ(tq::mypow2(29), 1 << 29);
    // Exponents outside the shiftable range give 0 rather than an overflowed shift.
    EXPECT_EQ(tq::mypow2(-1), 0);
    EXPECT_EQ(tq::mypow2(31), 0);
    for (int e = 0; e <= 30; ++e) {
        EXPECT_EQ(tq::mylog2(1 << e), e);
        EXPECT_TRUE(tq::is_pow_two(1 << e));
        EXPECT_TRUE(tq::is_pow_two(1u << e));
    }
    EXPECT_TRUE(tq::is_pow_two(1u << 31));
    EXPECT_FALSE(tq::is_pow_two(0));
    EXPECT_FALSE(tq::is_pow_two(-4));
    EXPECT_FALSE(tq::is_pow_two(6));
    EXPECT_FALSE(tq::is_pow_two(0u));
    // The double overload takes the log directly, so it is compared with a floating tolerance.
    EXPECT_DOUBLE_EQ(tq::mylog2(1024.0), 10.0);
}

// mylog2 on a non-power must stop on a failed check naming is_pow_two(n). The pattern is a regex,
// so its parentheses are escaped.
TEST(HelpersDeathTest, Log2OfANonPowerStops) { EXPECT_DEATH(tq::mylog2(12), "is_pow_two\\(n\\)"); }

TEST(Helpers, RoundToInt) {
    // Halves round toward +infinity (-2.5 gives -2, -0.5 gives 0). The largest double below 0.5
    // gives 1 because adding 0.5 to it rounds to 1.0 in double. NaN gives 0, and out-of-range
    // values saturate to the int limits.
    const std::pair<double, int> cases[] = {
        {2.5, 3},
        {-2.5, -2},
        {-0.5, 0},
        {0.49999999999999994, 1},
        {1.4, 1},
        {-1.6, -2},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, std::numeric_limits<int>::max()},
        {-1e300, std::numeric_limits<int>::min()},
    };
    for (auto [x, expected] : cases) EXPECT_EQ(tq::round_to_int(x), expected) << x;
}

TEST(Helpers, Within) {
    // The test is strict: the difference 1.5 - 1.0 is exactly 0.5 in double, so it falls outside.
    EXPECT_TRUE(tq::is_within(1.0, 1.4, 0.5));
    EXPECT_FALSE(tq::is_within(1.0, 1.5, 0.5));  // a difference equal to the tolerance is outside
    EXPECT_FALSE(tq::is_within(1.0, 2.0, 0.5));
}

TEST(Helpers, FlashBlankAndChecksum) {
    // Blank means every byte in the given length reads 0xFF. A shorter length ignores the changed
    // last byte, and a zero or negative length, even with a null pointer, counts as blank.
    std::vector<unsigned char> page(256, 0xFF);
    EXPECT_TRUE(tq::is_flash_blank(page.data(), 256));
    page[255] = 0xFE;
    EXPECT_FALSE(tq::is_flash_blank(page.data(), 256));
    EXPECT_TRUE(tq::is_flash_blank(page.data(), 255));
    EXPECT_TRUE(tq::is_flash_blank(page.data(), 0));
    EXPECT_TRUE(tq::is_flash_blank(nullptr, -1));

    const unsigned words[] = {0xFFFFFFFFu, 2u};
    // The words are summed in unsigned arithmetic, so 0xFFFFFFFF + 2 wraps to 1. A zero or
    // negative count gives 0.
    EXPECT_EQ(tq::check_sum(words, 2), 1u);
    EXPECT_EQ(tq::check_sum(words, 0), 0u);
    EXPECT_EQ(tq::check_sum(words, -3), 0u);
}

}  // namespace
