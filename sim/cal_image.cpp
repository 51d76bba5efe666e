// Calibration truth of the first model and the flash image that records it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tqsim.h"

namespace tqsim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// RF tables A..F: points, start, step (A: 0.05 decade), signal path, byte offset.
struct RfTableDef {
    int points;
    double start;
    double step;
    int loType;
    size_t offset;
};
constexpr RfTableDef kRf[6] = {
    {41, 10e3, 0.05, 0, 256},       {20, 1e6, 1e6, 0, 21248},       {197, 20e6, 10e6, 0, 31488},
    {116, 1.99e9, 10e6, 1, 132352}, {166, 3.15e9, 10e6, 2, 191744}, {160, 4.81e9, 10e6, 3, 276736},
};
constexpr size_t kIfOffset[4] = {358656, 368288, 377920, 387552};
constexpr size_t kGridOffset = 397184;
constexpr size_t kDelayOffset = 397216;
constexpr size_t kOscOffset = 397344;
constexpr size_t kSumOffset = 397352;
constexpr size_t kTablesEnd = 397356;
constexpr int kSumWords = 99272;

// Built-in trigger delays the library falls back on (rows 0-5).
constexpr float kBuiltinDelays[6][4] = {
    {86.45356f, 88.443756f, 85.91485f, 88.43053f},   {86.49742f, 88.488945f, 85.99505f, 88.49103f},
    {86.55035f, 88.57142f, 85.97078f, 88.54514f},    {86.59241f, 88.63002f, 86.037056f, 88.60131f},
    {86.65929f, 88.721756f, 86.090996f, 88.703384f}, {86.68936f, 88.72322f, 86.16886f, 88.738785f},
};

constexpr double kGainOffset[4] = {8.0, 0.0, -9.5, -19.2};
constexpr double kAttDb[4] = {0.0, 10.3, 19.8, 30.6};

// The truth holds at any temperature; only the image is limited to its grid.
double clamp_temp(const CalTruth&, double tempC) { return tempC == tempC ? tempC : 25.0; }

double path_base(int loType, double f) {
    const double g = f * 1e-9;
    switch (loType) {
        case 1:
            return 13.5 - 0.5 * (g - 2.0) + 0.2 * std::sin(2 * kPi * f / 290e6 + 1.1);
        case 2:
            return 15.0 - 0.7 * (g - 3.15) + 0.3 * std::sin(2 * kPi * f / 410e6 + 2.0);
        case 3:
            return 17.0 - 0.9 * (g - 4.81) + 0.25 * std::sin(2 * kPi * f / 330e6 + 0.7);
        default: {
            double v = 12.0 - 0.8 * g + 0.25 * std::sin(2 * kPi * f / 370e6 + 0.3);
            if (f < 1e6) {
                const double d = std::log10(1e6 / std::max(f, 1e3));
                v += 3.0 * d * d;  // the input coupling rolls off below 1 MHz
            }
            return v;
        }
    }
}

size_t pick_rf_table(int band, double f) {
    if (band == 0 || band == 1) return f < 1e6 ? 0 : (f < 20e6 ? 1 : 2);
    if (band == 2) return 3;
    if (band == 3) return 4;
    return 5;
}

template <typename T>
T load(const std::vector<uint8_t>& b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
template <typename T>
void store(std::vector<uint8_t>& b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

float truth_delay_value(const CalTruth& t, int row, int hb) {
    if (t.customDelays) return t.triggerDelays[row][hb];
    return static_cast<float>(truth_trigger_delay(t, hb, t.tempGrid[row]));
}

}  // namespace

double truth_trigger_delay(const CalTruth&, int loType, double tempC) {
    // Pipeline delay of the sample path behind the trigger input: fractional, a little different
    // per signal path, and growing slowly with temperature.
    static const double base[4] = {86.40, 88.38, 85.90, 88.41};
    if (loType < 0 || loType > 3) loType = 0;
    if (!(tempC == tempC)) tempC = 25.0;
    return base[loType] + 0.0105 * (tempC - 5.0);
}

int software_band(double f) {
    static const double edges[5] = {1.2e9, 1.99e9, 3.15e9, 4.81e9, 6.8e9};
    int b = 0;
    while (b < 5 && f >= edges[b]) ++b;
    return b;
}

int lo_type_of_band(int band) {
    static const int hw[5] = {0, 0, 1, 2, 3};
    return hw[std::min(std::max(band, 0), 4)];
}

double truth_rf_db(const CalTruth& t, int loType, double f, int gain, int att, double tempC) {
    if (loType < 0 || loType > 3) loType = 0;
    gain = std::min(std::max(gain, 0), 3);
    att = std::min(std::max(att, 0), 3);
    const double tc = clamp_temp(t, tempC) - 25.0;
    const double g = f * 1e-9;
    return path_base(loType, f) + kGainOffset[gain] + kAttDb[att] + 0.12 * att * g / 6.0 -
           0.1 * gain * g / 6.0 + (0.02 + 0.004 * gain) * tc + 0.0003 * tc * tc;
}

double truth_if_db(const CalTruth& t, int loType, double u, double tempC) {
    if (loType < 0 || loType > 3) loType = 0;
    const double tc = clamp_temp(t, tempC) - 25.0;
    const double x = u / 10e6;
    return 0.25 * x + 0.15 * std::cos(2 * kPi * u / 17e6 + loType) - 0.075 * x * x + 0.003 * tc * x;
}

double truth_ifpass_db(double x, double lo, double hi) {
    // Gentle ripple that vanishes towards the edges, with exactly zero mean over the central half
    // as sampled by the self-calibration, so its normalisation leaves absolute levels alone.
    auto taper = [](double v) {
        const double a = std::fabs(v);
        if (a <= 7e6) return 1.0;
        if (a >= 9e6) return 0.0;
        return 0.5 + 0.5 * std::cos(kPi * (a - 7e6) / 2e6);
    };
    auto r0 = [](double v) { return 0.15 * std::sin(2 * kPi * v / 6.3e6 + 0.4); };
    static const double mean = [&] {
        double s = 0;
        for (int i = 144; i < 432; ++i) s += r0((i - 288) * 39062.5);
        return s / 288.0;
    }();
    double v = (r0(x) - mean) * taper(x);
    // Roll-off: quadratic in dB from 1 MHz inside each -2 dB edge.
    const double x0lo = lo + 1e6, x0hi = hi - 1e6;
    if (x < x0lo) {
        const double d = (x0lo - x) / 1e6;
        v -= 2.0 * d * d;
    } else if (x > x0hi) {
        const double d = (x - x0hi) / 1e6;
        v -= 2.0 * d * d;
    }
    // The filter's stopband: what lies beyond it is not gone, only 80 dB down.
    return std::max(v, -80.0);
}

double truth_lowband_tilt_db(double tuned, double fIf) {
    if (tuned > 19.9e6 && tuned < 130.1e6) return -(150e6 - tuned) / 150e6 * fIf / 20e6;
    return 0.0;
}

double truth_correction(const CalTruth& t, int loType, double center, double fIf, double shift, int gain,
                        int att, double tempC) {
    return truth_rf_db(t, loType, center + fIf, gain, att, tempC) -
           truth_if_db(t, loType, fIf - shift, tempC) - truth_lowband_tilt_db(center, fIf);
}

std::vector<uint8_t> build_cal_image(const CalTruth& t) {
    std::vector<uint8_t> img(kCalImageSize, 0xFF);
    if (t.variant == ImageVariant::Blank) return img;
    std::fill(img.begin(), img.begin() + kTablesEnd, 0);
    store<uint32_t>(img, 0, t.serial);
    store<uint16_t>(img, 10, t.firmware);
    for (int k = 0; k < 6; ++k) {
        const RfTableDef& d = kRf[k];
        size_t pos = d.offset;
        for (int a = 0; a < 4; ++a)
            for (int g = 0; g < 4; ++g)
                for (int r = 0; r < 8; ++r)
                    for (int p = 0; p < d.points; ++p, pos += 4) {
                        const double f = k == 0 ? d.start * std::pow(10.0, p / 20.0) : d.start + p * d.step;
                        float v = static_cast<float>(truth_rf_db(t, d.loType, f, g, a, t.tempGrid[r]));
                        if (k == 2 && p == 2 && r < 6) v += 1.2f;  // the known bad 40 MHz point
                        store<float>(img, pos, v);
                    }
    }
    for (int k = 0; k < 4; ++k)
        for (int r = 0; r < 8; ++r)
            for (int j = 0; j < 301; ++j)
                store<float>(img, kIfOffset[k] + (r * 301 + j) * 4,
                             static_cast<float>(truth_if_db(t, k, 30e6 - j * 200e3, t.tempGrid[r])));
    for (int r = 0; r < 8; ++r) store<float>(img, kGridOffset + r * 4, t.tempGrid[r]);
    for (int r = 0; r < 8; ++r)
        for (int h = 0; h < 4; ++h)
            store<float>(img, kDelayOffset + (r * 4 + h) * 4, truth_delay_value(t, r, h));
    store<double>(img, kOscOffset, t.oscRatio);
    uint32_t sum = 0;
    for (int i = 0; i < kSumWords; ++i) sum += load<uint32_t>(img, 256 + 4 * size_t(i));
    if (t.variant == ImageVariant::BadChecksum) sum += 1;
    store<uint32_t>(img, kSumOffset, sum);
    if (t.variant == ImageVariant::BlankHeader) std::fill(img.begin(), img.begin() + 8, 0xFF);
    if (t.variant == ImageVariant::BlankTables) std::fill(img.begin() + 256, img.begin() + kTablesEnd, 0xFF);
    return img;
}

// ---------------------------------------------------------------------------------------------

ImageView::ImageView(std::vector<uint8_t> image) : bytes(std::move(image)) {
    bytes.resize(kCalImageSize, 0xFF);
    blank_ = true;
    for (int i = 256; i < 264; ++i)
        if (bytes[i] != 0xFF) blank_ = false;
    uint32_t sum = 0;
    for (int i = 0; i < kSumWords; ++i) sum += load<uint32_t>(bytes, 256 + 4 * size_t(i));
    sumOk_ = sum == load<uint32_t>(bytes, kSumOffset);
}

bool ImageView::tablesBlank() const { return blank_; }
bool ImageView::checksumOk() const { return sumOk_; }
uint32_t ImageView::serial() const { return load<uint32_t>(bytes, 0); }
uint16_t ImageView::firmware() const { return load<uint16_t>(bytes, 10); }
double ImageView::oscRatio() const { return load<double>(bytes, kOscOffset); }
float ImageView::tempGrid(int row) const {
    static const float dflt[8] = {15, 25, 35, 45, 55, 65, 75, 85};
    return tablesBlank() ? dflt[row] : load<float>(bytes, kGridOffset + 4 * size_t(row));
}
float ImageView::rf(int table, int att, int gain, int row, int point) const {
    const RfTableDef& d = kRf[table];
    const size_t idx = ((size_t(att) * 4 + gain) * 8 + row) * d.points + point;
    float v = load<float>(bytes, d.offset + 4 * idx);
    if (table == 2 && point == 2 && row < 6 && checksumOk())
        v = (rf(2, att, gain, row, 1) + rf(2, att, gain, row, 3)) * 0.5f;
    return v;
}
float ImageView::ifv(int table, int row, int point) const {
    return load<float>(bytes, kIfOffset[table] + (size_t(row) * 301 + point) * 4);
}
float ImageView::triggerDelay(int row, int hb) const {
    return load<float>(bytes, kDelayOffset + (size_t(row) * 4 + hb) * 4);
}

void ImageView::tempRowWeight(double T, int* row, float* weight) const {
    float G[8];
    for (int i = 0; i < 8; ++i) G[i] = tempGrid(i);
    if (G[0] > T) {
        *row = 0;
        *weight = 0;
        return;
    }
    for (int k = 1; k < 8; ++k)
        if (G[k] > T) {
            *row = k - 1;
            const float diff = G[k] - G[k - 1];
            *weight = static_cast<float>((T - G[k - 1]) / double(diff));
            return;
        }
    *row = 6;
    *weight = 1;
}

double ImageView::rfCorrection(int band, double F, int gain, int att, double T) const {
    if (tablesBlank()) return 0.0;
    int t;
    float w;
    tempRowWeight(T, &t, &w);
    const size_t k = pick_rf_table(band, F);
    const RfTableDef& d = kRf[k];
    const int n = d.points;
    int lo, hi;
    double r;
    if (k == 0) {
        if (F < 0) F += 10e6;
        const double L = 20.0 * std::log10(F / 10e3);
        lo = static_cast<int>(std::floor(L));
        hi = lo + 1;
        if (hi >= n) {
            hi = n - 1;
            lo = n - 2;
        }
        if (lo < 0) {
            const float a = rf(0, att, gain, t, 0), b = rf(0, att, gain, t + 1, 0);
            return a * (1 - w) + b * w;
        }
        r = L - std::floor(L);
    } else {
        const double x = (F - d.start) / d.step;
        lo = static_cast<int>(x);
        hi = lo + 1;
        if (hi >= n) {
            hi = n - 1;
            lo = n - 2;
        }
        if (lo < 0) {
            lo = 0;
            hi = 1;
        }
        r = x - lo;
    }
    const float rr = static_cast<float>(r);
    const float a = rf(int(k), att, gain, t, lo) * (1 - rr) + rf(int(k), att, gain, t, hi) * rr;
    const float b = rf(int(k), att, gain, t + 1, lo) * (1 - rr) + rf(int(k), att, gain, t + 1, hi) * rr;
    return a * (1 - w) + b * w;
}

double ImageView::ifCorrection(int band, double fIf, double shift, double T) const {
    if (tablesBlank()) return 0.0;
    band = std::min(std::max(band, 0), 4);
    const int tab = band <= 1 ? 0 : band - 1;
    int t;
    float w;
    tempRowWeight(T, &t, &w);
    const double y = (30e6 - fIf + shift) / 200e3;
    int j = static_cast<int>(std::floor(y));
    j = std::min(std::max(j, 0), 299);
    const float b = static_cast<float>(y - j);
    const float I = (ifv(tab, t, j) * (1 - b) + ifv(tab, t, j + 1) * b) * (1 - w) +
                    (ifv(tab, t + 1, j) * (1 - b) + ifv(tab, t + 1, j + 1) * b) * w;
    return -I;
}

double ImageView::expectedCorrection(int band, double center, double fIf, double shift, int gain, int att,
                                     double T) const {
    return rfCorrection(band, center + fIf, gain, att, T) + ifCorrection(band, fIf, shift, T);
}

int ImageView::expectedTriggerDelay(double freq, double T) const {
    if (tablesBlank()) return 0;
    float D[8][4] = {};
    bool any = false;
    for (int r = 0; r < 8; ++r)
        for (int h = 0; h < 4; ++h) {
            const float v = triggerDelay(r, h);
            if (v > 70.0f && v < 120.0f) {
                D[r][h] = v;
                any = true;
            }
        }
    if (!any)
        for (int r = 0; r < 6; ++r)
            for (int h = 0; h < 4; ++h) D[r][h] = kBuiltinDelays[r][h];
    int t;
    float w;
    tempRowWeight(T, &t, &w);
    const int hb = lo_type_of_band(std::min(software_band(freq), 4));
    const float d = (1 - w) * D[t][hb] + w * D[t + 1][hb];
    return static_cast<int>(std::floor(d + 0.5));
}

}  // namespace tqsim
