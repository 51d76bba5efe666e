// Code shared by the calibration objects: table storage and the temperature interpolation.
#include "corrections.h"

#include <algorithm>
#include <cmath>
#include <cstring>

RFCorr::RFCorr(int points, double first, double last, double spacing, int gains)
    : pointCount(points),
      start(first),
      stop(last),
      step(spacing),
      table{},
      gains_(gains),
      storage_(
          static_cast<size_t>(kAttens) * static_cast<size_t>(gains) * kTempRows * static_cast<size_t>(points),
          0.0f) {
    float* p = storage_.data();
    for (int a = 0; a < kAttens; ++a)
        for (int g = 0; g < gains; ++g)
            for (int t = 0; t < kTempRows; ++t) {
                table[a][g][t] = p;
                p += points;
            }
}

void RFCorr::Zero() { std::fill(storage_.begin(), storage_.end(), 0.0f); }

std::size_t RFCorr::Load(const unsigned char* src) {
    // The storage is one block in the same order as the image's runs.
    std::memcpy(storage_.data(), src, Bytes());
    return Bytes();
}

IFCorr::IFCorr(double nominal) : nominalFreq(nominal), values{} {}

void Corrections::SetTemperatureRow(double t, const float grid[8]) {
    int row = 6;
    float weight = 1.0f;  // at or above the last grid value (or NaN): row 7 alone
    if (grid[0] > t) {
        row = 0;
        weight = 0.0f;
    } else {
        for (int k = 1; k < 8; ++k) {
            if (grid[k] > t) {
                row = k - 1;
                const float span = grid[k] - grid[k - 1];  // single precision, as calibrated
                weight = static_cast<float>((t - grid[k - 1]) / span);
                break;
            }
        }
    }
    // A damaged grid (an erased NaN entry) must not turn every correction into NaN.
    if (!(weight >= 0.0f)) weight = 0.0f;
    if (weight > 1.0f) weight = 1.0f;
    tempIndex = row;
    tempWeight = weight;
}

int rough_gain_index(double f, int count) {
    if (count <= 0) return 0;
    if (!(f >= 0.0)) return 0;  // negative and NaN
    if (f >= 20e6 * count) return count - 1;
    int k = static_cast<int>(f / 20e6);  // truncated toward zero
    if (std::fabs(k * 20e6 - f) > 10e6) ++k;
    return std::min(k, count - 1);
}
