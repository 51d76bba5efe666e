// The analyser's firmware model: step plans (what the RF scene looks like at the IF for one tuning)
// and the packet generator (samples, header, trailer).
#include "firmware.h"

#include <emmintrin.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace tqsim {
namespace detail {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr int kNoiseLen = 1 << 20;
// Taps either side of the centre of the symmetric filter that gives a shaped table a step's own
// response. A shaped table is stored with that many of its last samples before its start and a
// packet's worth and that many of its first after its end, so that a packet's window is read
// whole.
constexpr int kShapeTaps = 3;
constexpr size_t kShapedStored = size_t(kShapeTaps) + kNoiseLen + kPacketSamples + kShapeTaps;
// Arithmetic on local buffers, left out of the sanitizers' instrumentation (see synthesize()).
#define TQSIM_PLAIN __attribute__((no_sanitize("address", "thread", "undefined")))
// The hot loops are compiled twice from one body (TQSIM_VECTOR), for the vector units of recent
// processors (AVX2 and FMA) and for any x86-64, and each call takes the one that fits
// (TQSIM_DISPATCH): an ifunc resolver would run before the sanitizers' runtime is up.
#define TQSIM_VECTOR TQSIM_PLAIN inline __attribute__((always_inline))
#define TQSIM_DISPATCH(name, params, args)                                                        \
    TQSIM_PLAIN __attribute__((target("avx2,fma"))) void name##_avx2 params { name##_body args; } \
    TQSIM_PLAIN void name##_base params { name##_body args; }                                     \
    void name params {                                                                            \
        if (has_avx2())                                                                           \
            name##_avx2 args;                                                                     \
        else                                                                                      \
            name##_base args;                                                                     \
    }

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}
// The converter's own noise at its input, in 14-bit LSB rms: well above one LSB, so that every
// level, however small, is dithered rather than quantised away. It is white over 0-40 MHz and,
// referred to the analyser's input, rises with attenuation and falls with gain.
constexpr float kAdcNoiseLsb = 2.0f;
// LO feedthrough: the first LO leaking through the first mixer shows as a signal at RF 0 Hz of
// this level at the mixer (behind the attenuator), whenever a step's IF window reaches 0 Hz.
constexpr double kFeedthroughDbm = -45.0;
// Components this far from the IF centre or closer pass the first IF and reach the converter
// (at the level the final IF filter leaves them), where those beyond 20 MHz alias.
constexpr double kReachHz = 60e6;

// Memory for a noise table: mapped afresh, in huge pages where the kernel grants them, and never
// given back unless `release`. Every test process makes its tables anew: in 4 KiB pages a 16 MB
// table's first touch is 4,096 page faults, which took most of its making. The tables are written
// only by uninstrumented code (TQSIM_PLAIN), so that ThreadSanitizer neither checks each of their
// millions of stores nor maps a shadow for them: instrumented, making them took some 3 processor
// seconds of every test process under it, more than many a test's own work.
template <typename T>
T* table_memory(size_t n) {
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, n * sizeof(T), MADV_HUGEPAGE);
    return static_cast<T*>(p);
}
template <typename T>
void release(T* p, size_t n) {
    munmap(p, n * sizeof(T));
}

TQSIM_PLAIN void make_white(float* t) {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (double((s >> 11) & ((1ull << 53) - 1)) + 0.5) / double(1ull << 53);
    };
    for (int i = 0; i < kNoiseLen; i += 2) {
        const double r = std::sqrt(-2.0 * std::log(next())), a = kTwoPi * next();
        t[i] = static_cast<float>(r * std::cos(a));
        t[i + 1] = static_cast<float>(r * std::sin(a));
    }
    for (int i = 0; i < kPacketSamples; ++i) t[kNoiseLen + i] = t[i];
}

// Unit-variance Gaussian noise, made once. Each packet reads it from its own pseudo-random start;
// a packet's worth of its start follows its end, so that a packet's window is read whole.
const float* noise_table() {
    // Never given back: a thread still making the shaped table may read it during exit.
    static const float* const table = [] {
        float* t = table_memory<float>(size_t(kNoiseLen) + kPacketSamples);
        make_white(t);
        return t;
    }();
    return table;
}

uint64_t mix64(uint64_t x);

// In-place radix-2 FFT (sign -1 forward), for the one-time noise shaping below.
// `a` holds n complex values as re, im, re, im, ...: the standard complex operators are
// out-of-line functions a sanitizer would check at every butterfly (the arithmetic is theirs).
TQSIM_PLAIN void fft(double* a, size_t n, bool inverse) {
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            const double re = a[2 * i], im = a[2 * i + 1];
            a[2 * i] = a[2 * j];
            a[2 * i + 1] = a[2 * j + 1];
            a[2 * j] = re;
            a[2 * j + 1] = im;
        }
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = (inverse ? 2 : -2) * kTwoPi / 2 / double(len);
        const double wlr = std::cos(ang), wli = std::sin(ang);
        for (size_t i = 0; i < n; i += len) {
            double wr = 1.0, wi = 0.0;
            for (size_t k = 0; k < len / 2; ++k) {
                double* u = a + 2 * (i + k);
                double* v = a + 2 * (i + k + len / 2);
                const double ur = u[0], ui = u[1];
                const double vr = v[0] * wr - v[1] * wi, vi = v[0] * wi + v[1] * wr;
                u[0] = ur + vr;
                u[1] = ui + vi;
                v[0] = ur - vr;
                v[1] = ui - vi;
                if ((k & 63) == 63) {
                    const double t = ang * double(k + 1);
                    wr = std::cos(t);
                    wi = std::sin(t);
                } else {
                    const double r = wr * wlr - wi * wli;
                    wi = wr * wli + wi * wlr;
                    wr = r;
                }
            }
        }
    }
}

// The response a shaped table carries besides the final IF passband, in dB relative to the IF
// centre: for the first model's path k (kind k) that of a step tuned to the middle of the path's
// range with the normal LO plan, gain 1, no attenuation, at 25 C, which holds the first IF filter's
// tilt, skirt and ripple; the third model (kind -1) is flat. A step's own response departs from its
// path's reference only smoothly (its RF, gain, temperature, a first-IF shift), and the step's
// filter of taps supplies that.
constexpr double kReferenceTunedHz[4] = {1e9, 2.5e9, 4e9, 5.8e9};

double reference_db(int kind, double fIf) {
    if (kind < 0 || kind > 3) return 0.0;
    const double f0 = kReferenceTunedHz[kind];
    static const double centre[4] = {
        lumo_gain_db(0, kReferenceTunedHz[0], 0.0, kReferenceTunedHz[0], 0.0, 1, 0, 25.0),
        lumo_gain_db(1, kReferenceTunedHz[1], 0.0, kReferenceTunedHz[1], 0.0, 1, 0, 25.0),
        lumo_gain_db(2, kReferenceTunedHz[2], 0.0, kReferenceTunedHz[2], 0.0, 1, 0, 25.0),
        lumo_gain_db(3, kReferenceTunedHz[3], 0.0, kReferenceTunedHz[3], 0.0, 1, 0, 25.0)};
    return lumo_gain_db(kind, f0 + fIf, fIf, f0, 0.0, 1, 0, 25.0) - centre[kind];
}

// The shaped tables of one passband, made together: the first model's paths in pairs (0 and 1, 2
// and 3; two real tables come out of one complex transform), the third model's flat one alone.
struct ShapedGroup {
    std::once_flag made;
    float* tables[2] = {nullptr, nullptr};  // kShapedStored each, never given back
};

int group_of(int kind) { return kind < 0 || kind > 3 ? -1 : kind / 2; }

// Gaussian noise with a response's shape: unit density (as the white table) where the final IF
// passband and the reference response are 0 dB, following them elsewhere. Made by synthesis from a
// spectrum of random phases, so it is periodic and may be read from any start. Each line has
// exactly the response's magnitude: random magnitudes would leave a fixed ripple of tenths of a dB
// in the density seen through a narrow filter, which no averaging of captures removes, since every
// capture reads the same table.
TQSIM_PLAIN void make_group(ShapedGroup& g, double lo, double hi, int group) {
    const int count = group < 0 ? 1 : 2;
    const int kinds[2] = {group < 0 ? -1 : 2 * group, group < 0 ? -1 : 2 * group + 1};
    // The responses' amplitudes on a 4.9 kHz grid over the converter's 0-40 MHz (they are smooth),
    // interpolated to every line.
    constexpr int kGrid = 8192;
    std::vector<double> amp[2];
    for (int t = 0; t < count; ++t) {
        amp[t].resize(kGrid + 1);
        for (int i = 0; i <= kGrid; ++i) {
            const double fIf = double(i) / kGrid * 40e6 - 20e6;
            amp[t][size_t(i)] =
                std::pow(10.0, (truth_ifpass_db(fIf, lo, hi) + reference_db(kinds[t], fIf)) / 20.0);
        }
    }
    const float* white = noise_table();  // its values serve as the spectrum's random phases
    double* xd = table_memory<double>(2 * size_t(kNoiseLen));  // the spectrum: re, im, re, im, ...
    xd[0] = xd[1] = xd[kNoiseLen] = xd[kNoiseLen + 1] = 0.0;
    const double scale = std::sqrt(double(kNoiseLen));
    for (int k = 1; k < kNoiseLen / 2; ++k) {
        const double pos = double(k) / (kNoiseLen / 2) * kGrid;
        const int i = std::min(static_cast<int>(pos), kGrid - 1);
        double a[2] = {0.0, 0.0};
        for (int t = 0; t < count; ++t)
            a[t] = (amp[t][size_t(i)] + (amp[t][size_t(i) + 1] - amp[t][size_t(i)]) * (pos - i)) * scale;
        // A random phase (c, s), and the first table's line at it in the real part of the spectrum,
        // the second's in the imaginary part: (c + is) a0 + i (c + is) a1 and its mirror.
        const double re = white[2 * k], im = white[2 * k + 1], r = 1.0 / std::sqrt(re * re + im * im);
        const double c = re * r, sn = im * r;
        xd[2 * k] = c * a[0] - sn * a[1];
        xd[2 * k + 1] = sn * a[0] + c * a[1];
        xd[2 * (kNoiseLen - k)] = c * a[0] + sn * a[1];
        xd[2 * (kNoiseLen - k) + 1] = -sn * a[0] + c * a[1];
    }
    fft(xd, kNoiseLen, true);
    for (int t = 0; t < count; ++t) {
        float* d = table_memory<float>(kShapedStored);
        float* body = d + kShapeTaps;
        for (size_t i = 0; i < size_t(kNoiseLen); ++i)
            body[i] = static_cast<float>(xd[2 * i + size_t(t)] / kNoiseLen);
        for (int i = 0; i < kShapeTaps; ++i) d[i] = body[kNoiseLen - kShapeTaps + i];
        for (int i = 0; i < kPacketSamples + kShapeTaps; ++i) body[kNoiseLen + i] = body[i];
        g.tables[t] = d;
    }
    release(xd, 2 * size_t(kNoiseLen));
}

// The shaped table of a passband and kind, made on first use (callers of other tables go on).
const float* shaped_noise_table(double lo, double hi, int kind) {
    // Never destroyed, like the white table: a thread may be making one during exit.
    static std::mutex& mu = *new std::mutex;
    static auto& groups = *new std::map<std::tuple<double, double, int>, std::unique_ptr<ShapedGroup>>;
    const int group = group_of(kind);
    ShapedGroup* g;
    {
        std::lock_guard<std::mutex> lk(mu);
        std::unique_ptr<ShapedGroup>& slot = groups[std::make_tuple(lo, hi, group)];
        if (!slot) slot.reset(new ShapedGroup);
        g = slot.get();
    }
    std::call_once(g->made, [&] { make_group(*g, lo, hi, group); });
    return g->tables[group < 0 ? 0 : kind % 2];
}

// The input noise at the converter in LSB rms, for a density and the path's gain, as a white noise
// over 0-40 MHz of its level at the IF centre would be.
double noise_sigma(double dbmPerHz, double gainDb) {
    const double pn = dbmPerHz + 10.0 * std::log10(40e6) + gainDb;
    return std::sqrt(2.0 * std::pow(10.0, pn / 10.0)) * 8192.0;
}

// Whether a first-model step on one of the paths of a table group may see input noise that is not
// counted with the converter's as white: at the most gain (3, no attenuation) at the analyser's
// temperature, tuned anywhere, with 4 dB to spare for a first-IF shift (which moves the first IF
// filter's flank under the IF centre by 3.3 dB at most).
bool may_shape(double dbmPerHz, double tempC, int group) {
    for (int kind = 2 * group; kind < 2 * group + 2; ++kind)
        for (double tuned = 0; tuned <= 6.85e9; tuned += 5e6) {
            const double g = lumo_gain_db(kind, std::max(tuned, 1e6), 0.0, tuned, 0.0, 3, 0, tempC) + 4.0;
            if (noise_sigma(dbmPerHz, g) >= 0.5 * kAdcNoiseLsb) return true;
        }
    return false;
}

}  // namespace

void raise_nice() {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    for (int nice = -20; nice < 0; nice += 5)
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return;
}

// A thread keeps its creator's name, perhaps a host thread's: named, a table builder is not taken
// for the host in a profile or a test.
void name_noise_thread() { pthread_setname_np(pthread_self(), "tqsim-noise"); }

void prepare_noise(const Scene& sc, const AnalyserSpec& a) {
    // The white table too, once: made on the first packet it would hold that packet up by as long.
    static std::once_flag white;
    std::call_once(white, [] {
        background_jobs().fetch_add(1);
        std::thread([] {
            name_noise_thread();
            raise_nice();
            noise_table();
            background_jobs().fetch_sub(1);
        }).detach();
    });
    // Which tables may be needed; one that is needed all the same is made when first used.
    std::vector<std::tuple<double, double, int>> wanted;
    if (a.vesk)
        wanted.emplace_back(kVeskIfLow, kVeskIfHigh, -1);
    else
        for (int group : {0, 1})
            if (may_shape(sc.noise, a.temp, group)) wanted.emplace_back(sc.ifLo, sc.ifHi, 2 * group);
    static std::mutex& mu = *new std::mutex;
    static auto& asked = *new std::set<std::tuple<double, double, int>>;
    for (const auto& w : wanted) {
        {
            std::lock_guard<std::mutex> lk(mu);
            if (!asked.insert(w).second) continue;
        }
        background_jobs().fetch_add(1);
        std::thread([w] {
            name_noise_thread();
            raise_nice();
            shaped_noise_table(std::get<0>(w), std::get<1>(w), std::get<2>(w));
            background_jobs().fetch_sub(1);
        }).detach();
    }
}

std::atomic<int>& background_jobs() {
    static std::atomic<int>& n = *new std::atomic<int>(0);
    return n;
}

namespace {

// One packet's noise into out (=, its first contribution): the input noise, read from a shaped
// table through the step's symmetric filter (taps 0, +-1, +-2, +-3), and the converter's own, each
// from its own pseudo-random start. A filter changes each line of the table by its real response
// and keeps the random phases: the lines stay exact.
TQSIM_VECTOR void put_noise_body(float* __restrict out, const StepPlan& sp, uint64_t key) {
    const float* __restrict w = noise_table() + (mix64(key ^ 0xADC0ADC0ADC0ull) & (kNoiseLen - 1));
    const float a = sp.adcSigma;
    if (!(sp.noiseSigma > 0 && sp.shaped)) {
        for (int i = 0; i < kPacketSamples; ++i) out[i] = a * w[i];
        return;
    }
    // c[-3] .. c[kPacketSamples + 2] are stored.
    const float* __restrict c = sp.shaped + kShapeTaps + (mix64(key) & (kNoiseLen - 1));
    const float sigma = sp.noiseSigma;
    const float h0 = sigma * sp.noiseTaps[0], h1 = sigma * sp.noiseTaps[1], h2 = sigma * sp.noiseTaps[2],
                h3 = sigma * sp.noiseTaps[3];
    for (int i = 0; i < kPacketSamples; ++i)
        out[i] = h0 * c[i] + h1 * (c[i - 1] + c[i + 1]) + h2 * (c[i - 2] + c[i + 2]) + h3 * (c[i - 3] + c[i + 3]) +
                 a * w[i];
}
TQSIM_DISPATCH(put_noise, (float* out, const StepPlan& sp, uint64_t key), (out, sp, key))

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

double phase_rad(uint64_t p) { return double(p) * (kTwoPi / kTwo64); }

uint64_t cycles_to_inc(double cyclesPerSample) {
    const long double x = static_cast<long double>(cyclesPerSample);
    return static_cast<uint64_t>(x * 18446744073709551616.0L);
}

// Where a component at analog frequency a (Hz) shows in the 80 MS/s samples: folded into 0..40 MHz;
// second: it arrives upside down (its phase runs backwards).
std::pair<double, bool> fold(double a) {
    a = std::fmod(a, kSampleRate);
    if (a < 0) a += kSampleRate;
    if (a > kSampleRate / 2) return {kSampleRate - a, true};
    return {a, false};
}

void add_tone(StepPlan& sp, double ifHz, double rawDb, uint64_t seed) {
    if (rawDb < -200.0 || !(ifHz > 0.0 && ifHz < kSampleRate / 2)) return;
    ToneGen g;
    g.amp = static_cast<float>(2.0 * std::pow(10.0, rawDb / 20.0) * 8192.0);
    // Below a hundredth of an LSB a component lies under the converter's noise in every FFT but the
    // very longest (it is mostly the stopband leakage of a weak signal): not worth its cost.
    if (g.amp < 1e-2f) return;
    const long double x = static_cast<long double>(ifHz) / static_cast<long double>(kSampleRate);
    g.inc = static_cast<uint64_t>(x * 18446744073709551616.0L);
    g.phase0 = mix64(seed);
    for (int u = 0; u < 128; ++u) {
        const double a = phase_rad(g.inc * uint64_t(u));
        g.fr[u] = static_cast<float>(std::cos(a));
        g.fi[u] = static_cast<float>(std::sin(a));
    }
    sp.tones.push_back(g);
}

}  // namespace

Tuning decode_tuning(const Record& r, uint64_t stepInRecord) {
    Tuning t;
    const uint8_t b2 = r.ctrl[2], b3 = r.ctrl[3];
    switch (b2 & 0xD3) {
        case 0x81:
            t.loType = 0;
            break;
        case 0x40:
            t.loType = 1;
            break;
        case 0x92:
            t.loType = 2;
            break;
        case 0x52:
            t.loType = 3;
            break;
        default:
            t.loType = -1;
            break;
    }
    if (!(b3 & 0x40)) t.loType = -1;
    static const uint8_t base[4] = {0x89, 0x48, 0x9A, 0x5A};
    const uint8_t flipBit = t.loType <= 0 ? 0x08 : 0x04;
    const uint8_t b = t.loType < 0 ? 0x09 : base[t.loType];
    if (b3 & 0x80)
        t.gain = 3;
    else if ((b2 ^ b) & flipBit)
        t.gain = 2;
    else if (t.loType >= 0 && (b2 & 0x20))
        t.gain = 0;
    else
        t.gain = 1;
    const int attDb = (b3 & 0x3F) / 2;
    t.attIndex = attDb >= 30 ? 3 : attDb / 10;
    const double mult = t.loType >= 2 ? 2.0 : 1.0;
    const double lo1 = (double(r.lo1Word) + double(stepInRecord) * double(r.lo1Step)) * 1e5 * mult;
    const double lo2 = double(r.lo2Word) * 1e5;
    // Both IF conversions put the wanted signal at 140 MHz and then at 20 MHz; the plan of every LO
    // type keeps lo1 - lo2 = tuned + 140 MHz, and the second LO's distance from its nominal value is
    // the shift of the first IF.
    t.tuned = lo1 - lo2 - 140e6;
    const double lo2Nominal = (t.loType == 1 || t.loType == 3) ? 1.12e9 : 2.30e9;
    t.shift = lo2 - lo2Nominal;
    return t;
}

namespace {

// The third model's paths: band-select and LO-select bits, the RF range the path's preselector
// passes (its band; the conversions work 15 MHz beyond either edge, enough for a step centred on
// an edge), and its conversion plan.
enum class VeskPlan { Direct, HighSide, LowSide };
struct VeskPathDef {
    int bandSelect, loSelect;
    double rfLow, rfHigh;
    VeskPlan plan;
    double lo2Nominal;
};
const VeskPathDef kVesk[kVeskPaths] = {
    {0, 0, 0.0, 40e6, VeskPlan::Direct, 180e6},
    {2, 0, 40e6, 1.99e9, VeskPlan::HighSide, 2.28e9},
    {3, 0, 1.99e9, 3.15e9, VeskPlan::HighSide, 1.12e9},
    {4, 1, 3.15e9, 4.55e9, VeskPlan::HighSide, 2.28e9},
    {4, 2, 4.55e9, 5.01e9, VeskPlan::HighSide, 2.28e9},
    {5, 2, 5.01e9, 6.39e9, VeskPlan::HighSide, 2.28e9},
    {5, 3, 6.39e9, 8.17e9, VeskPlan::HighSide, 2.28e9},
    {5, 4, 8.17e9, 8.39e9, VeskPlan::HighSide, 2.28e9},
    {7, 4, 8.39e9, 10.47e9, VeskPlan::HighSide, 2.28e9},
    {7, 2, 10.47e9, 10.71e9, VeskPlan::LowSide, 2.56e9},
    {6, 2, 10.71e9, 11.21e9, VeskPlan::LowSide, 2.56e9},
    {6, 3, 11.21e9, 12.41e9, VeskPlan::LowSide, 2.56e9},
};
constexpr double kPreselectMargin = 15e6;

// The preselector of a path: 0 dB over its band and the margin, then falling quadratically in dB
// (2 dB per MHz squared) to an 80 dB stopband. A record that names no path passes nothing.
double vesk_preselect_db(int path, double rf) {
    if (path < 0 || path >= kVeskPaths) return -80.0;
    const double lo = path == 0 ? -1e18 : kVesk[path].rfLow - kPreselectMargin;
    const double hi = kVesk[path].rfHigh + kPreselectMargin;
    double d = 0;
    if (rf < lo) d = (lo - rf) / 1e6;
    if (rf > hi) d = (rf - hi) / 1e6;
    return std::max(-80.0, -2.0 * d * d);
}

// IF gain of a rough-gain byte relative to the reference byte, in dB.
double vesk_gain_db(uint8_t byte) { return (double(kVeskReferenceGainByte) - double(byte)) * kVeskGainDbPerCount; }

uint8_t vesk_step_byte(const Cmd& c, uint64_t step) {
    uint8_t b = kVeskReferenceGainByte;
    for (const auto& run : c.roughRuns) {
        if (run.first > step) break;
        b = run.second;
    }
    return b;
}

}  // namespace

int vesk_path(const uint8_t ctrl[4]) {
    const int band = ctrl[3] >> 5, lo = ctrl[1] & 0x0F;
    for (int p = 0; p < kVeskPaths; ++p)
        if (kVesk[p].bandSelect == band && kVesk[p].loSelect == lo) return p;
    return -1;
}

Tuning decode_tuning_vesk(const Record& r, uint64_t stepInRecord) {
    Tuning t;
    t.loType = vesk_path(r.ctrl);
    t.attDb = r.ctrl[3] & 0x1F;
    t.attIndex = 0;
    t.gain = 0;
    const double lo1 = (double(r.lo1Word) + double(stepInRecord) * double(r.lo1Step)) * 400e3;
    const double lo2 = double(r.lo2Word) * 5e6;
    const VeskPathDef& p = kVesk[t.loType < 0 ? 0 : t.loType];
    // Every plan ends at a 140 MHz second IF (the direct low band at the second LO's frequency)
    // before the fixed conversion to 20 MHz. High side: the first IF is lo1 - RF and the second
    // lo1 - RF - lo2; low side (above 10.47 GHz): the first IF is RF - lo1 and the second
    // lo2 - (RF - lo1). The second LO's distance from its nominal value shifts the first IF.
    switch (p.plan) {
        case VeskPlan::Direct:
            t.tuned = lo1 - lo2;
            break;
        case VeskPlan::HighSide:
            t.tuned = lo1 - lo2 - 140e6;
            break;
        case VeskPlan::LowSide:
            t.tuned = lo1 + lo2 - 140e6;
            break;
    }
    t.shift = lo2 - p.lo2Nominal;
    return t;
}

std::vector<std::pair<uint64_t, uint8_t>> vesk_rough_runs(const uint8_t* c, uint64_t* covered) {
    // 128 (count, gain) pairs; a pair of count 0 covers no step (the continuation of a run of
    // 255 that ended exactly there, or an unused pair).
    std::vector<std::pair<uint64_t, uint8_t>> runs;
    uint64_t at = 0;
    for (int k = 0; k < 128; ++k) {
        const uint8_t count = c[528 + 2 * k], gain = c[529 + 2 * k];
        if (count == 0) continue;
        if (runs.empty() || runs.back().second != gain) runs.push_back({at, gain});
        at += count;
    }
    *covered = at;
    return runs;
}

namespace {

// What one step's signal path does to the scene: the raw level in dB (relative to full scale) of
// an input component of 0 dBm at RF `rf` landing `fIf` from the IF centre, the same for the first
// LO's feedthrough, the final IF filter, and the kind of shaped noise table whose reference
// response is the path's.
struct PathModel {
    double (*db)(const void* ctx, double rf, double fIf);
    const void* ctx;
    double feedthroughDb;  // raw dB of the feedthrough at RF 0 Hz (before the IF filter)
    double ifLo, ifHi;     // the IF filter's -2 dB edges
    int noiseKind;         // the first model's path (0-3), or -1: flat (the third model)
};

// The input noise reaches each IF offset through the same response as a signal there: the path's
// gain for the RF it comes from (a negative RF is the mirror of the noise at -RF). The shaped table
// carries the passband and its kind's reference response; the step's filter supplies the rest, a
// smooth ratio. It is a cosine series in the converter's frequency (a symmetric filter's response),
// fitted by least squares over the 0-40 MHz, weighted by the noise power there, and scaled to 1 at
// the IF centre, where the plan's level holds. Smooth parts fit to a few thousandths of a dB. The
// input coupling's roll-off below 1 MHz is too narrow for the series (it would bend the whole fit):
// the noise there, also at the centre of a step tuned there, takes the gain at 1 MHz; at RF 0 Hz
// the first LO's feedthrough shows anyway.
constexpr double kNoiseLowestRfHz = 1e6;
void fit_noise_taps(const PathModel& m, double tuned, float taps[kShapeTaps + 1]) {
    constexpr int kPoints = 161, kTerms = kShapeTaps + 1;  // every 250 kHz
    double a[kTerms][kTerms + 1] = {};
    for (int p = 0; p < kPoints; ++p) {
        const double fIf = -20e6 + p * 250e3;
        const double ref = reference_db(m.noiseKind, fIf);
        const double rf = std::max(std::fabs(tuned + fIf), kNoiseLowestRfHz);
        const double y = std::pow(10.0, (m.db(m.ctx, rf, fIf) - ref) / 20.0);
        const double w = std::max(std::pow(10.0, (truth_ifpass_db(fIf, m.ifLo, m.ifHi) + ref) / 10.0), 1e-6);
        const double om = kTwoPi * (20e6 + fIf) / kSampleRate;
        double b[kTerms];
        for (int j = 0; j < kTerms; ++j) b[j] = std::cos(j * om);
        for (int r = 0; r < kTerms; ++r) {
            for (int c = 0; c < kTerms; ++c) a[r][c] += w * b[r] * b[c];
            a[r][kTerms] += w * b[r] * y;
        }
    }
    // Gaussian elimination with partial pivoting.
    for (int c = 0; c < kTerms; ++c) {
        int piv = c;
        for (int r = c + 1; r < kTerms; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
        for (int k = 0; k <= kTerms; ++k) std::swap(a[c][k], a[piv][k]);
        for (int r = 0; r < kTerms; ++r) {
            if (r == c || a[c][c] == 0.0) continue;
            const double f = a[r][c] / a[c][c];
            for (int k = c; k <= kTerms; ++k) a[r][k] -= f * a[c][k];
        }
    }
    double coef[kTerms], centre = 0;
    for (int j = 0; j < kTerms; ++j) {
        coef[j] = a[j][j] != 0.0 ? a[j][kTerms] / a[j][j] : 0.0;
        centre += coef[j] * std::cos(j * kTwoPi / 4);  // the IF centre: 20 MHz, a quarter of the rate
    }
    taps[0] = 1.0f;
    for (int j = 1; j < kTerms; ++j) taps[j] = 0.0f;
    if (!(centre > 0.0)) return;
    taps[0] = static_cast<float>(coef[0] / centre);
    for (int j = 1; j < kTerms; ++j) taps[j] = static_cast<float>(coef[j] / (2.0 * centre));
}

// The scene as one step sees it through `m`: tones and time-line sources (and their mirrors) at the
// IF, the LO feedthrough, the input noise and the converter's own noise.
void render_scene(StepPlan& sp, const Scene& sc, const Tuning& t, double osc, uint64_t step, const PathModel& m) {
    auto path_db = [&](double rf, double fIf) { return m.db(m.ctx, rf, fIf) + truth_ifpass_db(fIf, m.ifLo, m.ifHi); };
    uint64_t seed = 1;
    double modPeak = 0;
    for (const Signal& s : sc.signals) {
        ++seed;
        if (s.kind == Signal::Residual && t.shift != 0.0) continue;  // only the normal LO plan shows it
        // Where the component lands: at RF f it sits at f - tuned from the IF centre, and its mirror
        // (the real signal's negative frequency) at -f - tuned, which a step tuned near 0 Hz shows.
        double fIfs[2];
        int nIf = 0;
        double rf;
        if (s.kind == Signal::IfSpur) {
            fIfs[nIf++] = s.freq;
            rf = t.tuned + s.freq;
            if (rf <= 0) continue;
        } else {
            rf = s.freq / osc;
            fIfs[nIf++] = rf - t.tuned;
            fIfs[nIf++] = -rf - t.tuned;
        }
        for (int k = 0; k < nIf; ++k) {
            const double fIf = fIfs[k];
            if (std::fabs(fIf) > kReachHz) continue;
            const double rawDb = s.level + path_db(rf, fIf);
            const std::pair<double, bool> at = fold(20e6 + fIf);
            if (s.kind == Signal::Tone || s.kind == Signal::Residual || s.kind == Signal::IfSpur) {
                add_tone(sp, at.first, rawDb, seed * 0x9E37 + step + uint64_t(k) * 0x5555);
                continue;
            }
            if (rawDb < -200.0 || !(at.first > 0 && at.first < kSampleRate / 2)) continue;
            ModGen g;
            g.kind = s.kind;
            g.amp = 2.0 * std::pow(10.0, rawDb / 20.0) * 8192.0;
            if (g.amp < 1e-2) continue;  // as a tone's: under every FFT's noise, not worth its cost
            g.inc = cycles_to_inc(at.first / kSampleRate);
            // The carrier's phase on the time line follows from its frequency at the IF; a fixed
            // start per source keeps it continuous across packets and steps of one tuning.
            g.phase0 = mix64(seed * 0x51ED27u + uint64_t(k));
            g.period = s.period;
            g.width = s.width;
            g.offset = s.offset;
            g.depth = s.depth;
            // A component folded onto the converter's band upside down runs its modulation backwards.
            g.devPerSample = (at.second ? -1.0 : 1.0) * s.deviation / kSampleRate;
            g.rateInc = cycles_to_inc(s.rate / kSampleRate);
            sp.mods.push_back(g);
            modPeak += g.amp * (1.0 + g.depth);
        }
    }
    // The first LO's feedthrough, at RF 0 Hz.
    if (std::fabs(t.tuned) <= kReachHz) {
        const double rawDb = kFeedthroughDbm + m.feedthroughDb + truth_ifpass_db(-t.tuned, m.ifLo, m.ifHi);
        add_tone(sp, fold(20e6 - t.tuned).first, rawDb, step * 131 + 7);
    }
    // Input-referred noise over the 40 MHz of the first Nyquist zone, scaled by the step's gain at
    // the IF centre and shaped across the IF as a signal would be; the converter's own noise on top.
    const double centreDb = m.db(m.ctx, std::max(std::fabs(t.tuned), kNoiseLowestRfHz), 0.0);
    sp.noiseSigma = static_cast<float>(noise_sigma(sc.noise, centreDb));
    sp.adcSigma = kAdcNoiseLsb;
    if (sp.noiseSigma < 0.5f * sp.adcSigma) {
        // 6 dB or more below the converter's own noise its shape moves the floor by less than 1 dB
        // (and not at all in the passband): counted with it, which spares the shaped table's
        // one-time synthesis in the middle of a fetch.
        sp.adcSigma = std::sqrt(sp.adcSigma * sp.adcSigma + sp.noiseSigma * sp.noiseSigma);
        sp.noiseSigma = 0;
    } else {
        sp.shaped = shaped_noise_table(m.ifLo, m.ifHi, m.noiseKind);
        fit_noise_taps(m, t.tuned, sp.noiseTaps);
    }
    float peak = static_cast<float>(modPeak);
    for (auto& g : sp.tones) peak += g.amp;
    sp.clips = peak + 4 * std::sqrt(sp.noiseSigma * sp.noiseSigma + sp.adcSigma * sp.adcSigma) > 8191.0f;
}

struct LumoPath {
    Tuning t;
    double T;
};

double lumo_path_db(const void* ctx, double rf, double fIf) {
    const LumoPath& p = *static_cast<const LumoPath*>(ctx);
    return lumo_gain_db(p.t.loType, rf, fIf, p.t.tuned, p.t.shift, p.t.gain, p.t.attIndex, p.T);
}

struct VeskPathCtx {
    int path;
    double gainDb;  // IF gain of the step's rough-gain byte less the attenuator
};

double vesk_path_db(const void* ctx, double rf, double) {
    const VeskPathCtx& p = *static_cast<const VeskPathCtx*>(ctx);
    return p.gainDb + vesk_preselect_db(p.path, rf);
}

}  // namespace

std::shared_ptr<const StepPlan> build_plan(const Cmd& c, const Scene& sc, const AnalyserSpec& a,
                                           uint64_t step) {
    auto sp = std::make_shared<StepPlan>();
    // Locate the record and the step within it.
    size_t r = 0;
    if (c.kind != Cmd::Stream) {
        while (r + 1 < c.recs.size() && c.stepStart[r + 1] <= step) ++r;
    }
    const Record& rec = c.recs[r];
    const uint64_t j = c.kind == Cmd::Stream ? 0 : step - c.stepStart[r];
    const Tuning t = a.vesk ? decode_tuning_vesk(rec, j) : decode_tuning(rec, j);
    sp->loType = t.loType;
    // A port input is in use for a step when the port command switched it on and the record asks
    // for it: the external reference (0x08) makes the clock exact, the trigger input (0x40) fills
    // the trailers' trigger fields.
    sp->port = static_cast<uint8_t>(c.port & rec.ctrl[0] & 0xFC);
    const double osc = (sp->port & 0x08) ? 1.0 : c.oscOwn;
    const double T = c.temp;
    const CalTruth& tr = a.truth;
    if (a.vesk) {
        // The third model reports a trigger mark at the sample where the edge shows: its firmware
        // takes out its own pipeline delay (its calibration has no delay table).
        sp->trigDelay = 0.0;
        // Its level follows the rough-gain byte of the step (the list in command bytes 528-783)
        // and the attenuator in dB; over its preselector's band a signal reads at its input level
        // with the reference byte and 0 dB.
        const double gainDb = vesk_gain_db(vesk_step_byte(c, c.kind == Cmd::Stream ? 0 : step));
        VeskPathCtx ctx{t.loType, gainDb - t.attDb};
        // The feedthrough enters behind the attenuator.
        PathModel m{vesk_path_db, &ctx, gainDb, kVeskIfLow, kVeskIfHigh, -1};
        render_scene(*sp, sc, t, osc, step, m);
        return sp;
    }
    sp->trigDelay = truth_trigger_delay(tr, t.loType, T);
    if (c.kind == Cmd::SelfCal) {
        // The calibration tone is made from the first LO and injected at the input behind a coupler:
        // it goes through the attenuator, the gain stages and both conversions like a signal at the
        // tuned frequency, so the record's LO words place it and its gain and attenuation set its
        // level (-10 dB at the IF with gain 1 and 30 dB, the setting the firmware expects).
        const double offset = (288.0 * c.half + double(j) - 288.0) * 39062.5 + t.tuned;
        const double path = lumo_stage_gain_db(t.gain, t.attIndex, 0.0, T) - lumo_stage_gain_db(1, 3, 0.0, T);
        const double rawDb = -10.0 + path + truth_ifpass_db(offset, sc.ifLo, sc.ifHi);
        if (std::fabs(offset) < kReachHz) add_tone(*sp, fold(20e6 + offset).first, rawDb, step * 7919 + 17);
        sp->adcSigma = kAdcNoiseLsb;
        float peak = 0;
        for (auto& g : sp->tones) peak += g.amp;
        sp->clips = peak + 4 * sp->adcSigma > 8191.0f;
        return sp;
    }
    LumoPath ctx{t, T};
    // The feedthrough enters behind the attenuator: the path's gain without it for a component
    // just above 0 Hz, landing where RF 0 Hz lands.
    const double feedthrough = lumo_gain_db(t.loType, 1e6, -t.tuned, t.tuned, t.shift, t.gain, 0, T);
    PathModel m{lumo_path_db,
                &ctx,
                feedthrough,
                sc.ifLo,
                sc.ifHi,
                t.loType >= 0 && t.loType <= 3 ? t.loType : 0};
    render_scene(*sp, sc, t, osc, step, m);
    return sp;
}

namespace {

// One stretch of a time-line source: over its samples u its phase is x0 + x1 u + x2 u^2 cycles and
// its amplitude e0 + e1 u + e2 u^2 (LSB).
struct ModBlock {
    float x0, x1, x2, e0, e1, e2;
};

// sin(2 pi q) for |q| <= 1/4 by its series to q^11 (error below 6e-8).
constexpr float kS1 = float(kTwoPi), kS3 = float(-kTwoPi * kTwoPi * kTwoPi / 6),
                kS5 = float(kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi / 120),
                kS7 = float(-kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi / 5040),
                kS9 = float(kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi /
                            362880),
                kS11 = float(-kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi * kTwoPi *
                             kTwoPi * kTwoPi / 39916800);

// Adds `blocks` stretches of `len` samples each: a vector loop with no recurrence between samples.
TQSIM_VECTOR void add_mod_blocks_body(float* __restrict out, const ModBlock* __restrict p, int blocks,
                                      int len) {
    for (int b = 0; b < blocks; ++b, out += len) {
        const ModBlock m = p[b];
        for (int u = 0; u < len; ++u) {
            const float uf = static_cast<float>(u);
            float x = m.x0 + uf * (m.x1 + uf * m.x2);
            x -=
                (x + 12582912.0f) - 12582912.0f;  // to [-1/2, 1/2]: rounded to an integer by the float format
            const float q = 0.25f - std::fabs(x);  // cos(2 pi x) = sin(2 pi q)
            const float q2 = q * q;
            const float s = q * (kS1 + q2 * (kS3 + q2 * (kS5 + q2 * (kS7 + q2 * (kS9 + q2 * kS11)))));
            out[u] += (m.e0 + uf * (m.e1 + uf * m.e2)) * s;
        }
    }
}
TQSIM_DISPATCH(add_mod_blocks, (float* out, const ModBlock* p, int blocks, int len), (out, p, blocks, len))

// A pulsed carrier, per segment of 32 samples: exact phase at the segment's start, a rotator inside.
TQSIM_PLAIN void add_pulse(float* buf, const ModGen& g, uint64_t abs0) {
    constexpr int seg = 32;
    const double w = kTwoPi * double(g.inc) / kTwo64;
    const double wr = std::cos(w), wi = std::sin(w);
    for (int s0 = 0; s0 < kPacketSamples; s0 += seg) {
        const uint64_t k0 = abs0 + uint64_t(s0);
        const double ph0 = phase_rad(g.phase0 + g.inc * k0);
        double cr = std::cos(ph0), ci = std::sin(ph0);
        float* o = buf + s0;
        // Burst n covers samples [offset + n period, offset + n period + width).
        double x = double(k0) - g.offset;
        double r = x >= 0 ? x - std::floor(x / g.period) * g.period : x;
        for (int u = 0; u < seg; ++u) {
            if (r >= 0 && r < g.width) o[u] += static_cast<float>(g.amp * cr);
            const double nr = cr * wr - ci * wi;
            ci = cr * wi + ci * wr;
            cr = nr;
            r += 1.0;
            if (r >= g.period) r -= g.period;
        }
    }
}

// Adds the time-line sources to one packet. An AM or FM carrier is rendered in stretches short
// enough that its modulation is a quadratic in time within each (the next term stays below 2e-6
// rad of phase, or of relative amplitude): phase and envelope are exact at every stretch's start
// (the carrier's from its 64-bit phase, the modulating tone's from a rotator restarted at every
// packet) and the samples come from a polynomial, so no sample needs a sine of its own.
TQSIM_PLAIN void render_mods(float* buf, const StepPlan& sp, uint64_t abs0) {
    ModBlock blocks[kPacketSamples / 8];
    for (const ModGen& g : sp.mods) {
        if (g.kind == Signal::Pulse) {
            add_pulse(buf, g, abs0);
            continue;
        }
        const double fc = double(g.inc) / kTwo64;                // carrier, cycles per sample
        const double fa = double(g.rateInc) / kTwo64;            // modulating tone, cycles per sample
        const double wa = kTwoPi * fa;                           // its radians per sample
        const double beta = fa > 0 ? g.devPerSample / fa : 0.0;  // FM index, radians
        const double size = g.kind == Signal::Fm ? std::fabs(beta) : g.depth;
        int len = 32;
        while (len > 8 && size * std::pow(wa * len, 3) / 6 > 2e-6) len /= 2;
        const double a0 = phase_rad(g.rateInc * abs0);
        double sa = std::sin(a0), ca = std::cos(a0);
        const double rr = std::cos(wa * len), ri = std::sin(wa * len);
        const int count = kPacketSamples / len;
        const double fm0 = beta / kTwoPi, fm1 = fm0 * wa, fm2 = -fm1 * wa / 2;
        const double am0 = g.amp * g.depth, am1 = am0 * wa, am2 = -am1 * wa / 2;
        for (int b = 0; b < count; ++b) {
            const uint64_t k0 = abs0 + uint64_t(b) * uint64_t(len);
            double x0 = double(g.phase0 + g.inc * k0) / kTwo64, x1 = fc, x2 = 0;
            double e0 = g.amp, e1 = 0, e2 = 0;
            if (g.kind == Signal::Fm) {  // the phase beta sin(a0 + wa u) to its quadratic term
                x0 += fm0 * sa;
                x1 += fm1 * ca;
                x2 = fm2 * sa;
            } else {  // the envelope 1 + depth sin(a0 + wa u), likewise
                e0 = g.amp + am0 * sa;
                e1 = am1 * ca;
                e2 = am2 * sa;
            }
            x0 -= std::floor(x0);
            blocks[b] = {float(x0), float(x1), float(x2), float(e0), float(e1), float(e2)};
            const double ns = sa * rr + ca * ri;
            ca = ca * rr - sa * ri;
            sa = ns;
        }
        add_mod_blocks(buf, blocks, count, len);
    }
}

// The tones: per 128 samples a rotator gives the phase, a table of the 128 offsets the samples.
TQSIM_VECTOR void add_tones_body(float* __restrict buf, const StepPlan& sp, uint64_t tStart) {
    for (const ToneGen& g : sp.tones) {
        const uint64_t p = g.phase0 + g.inc * tStart;
        double cr = std::cos(phase_rad(p)), ci = std::sin(phase_rad(p));
        const double step = phase_rad(g.inc * 128u);
        const double rr = std::cos(step), ri = std::sin(step);
        for (int b = 0; b < kPacketSamples / 128; ++b) {
            const float ar = static_cast<float>(cr * g.amp), ai = static_cast<float>(ci * g.amp);
            float* __restrict o = buf + b * 128;
            for (int u = 0; u < 128; ++u) o[u] += ar * g.fr[u] - ai * g.fi[u];
            const double nr = cr * rr - ci * ri;
            ci = cr * ri + ci * rr;
            cr = nr;
            if ((b & 31) == 31) {  // keep the rotator on the unit circle exactly: restart from the phase
                const uint64_t ph = g.phase0 + g.inc * (tStart + uint64_t(b + 1) * 128u);
                cr = std::cos(phase_rad(ph));
                ci = std::sin(phase_rad(ph));
            }
        }
    }
}
TQSIM_DISPATCH(add_tones, (float* buf, const StepPlan& sp, uint64_t tStart), (buf, sp, tStart))

}  // namespace

// The arithmetic of one packet: noise, tones and time-line sources into buf, then the 14-bit
// left-justified samples into q. Only local buffers and read-only plans are touched here, so the
// sanitizer flavours leave these loops uninstrumented and run the analyser at close to full speed;
// the hand-off of the packet into the host's transfer buffer below stays instrumented.
TQSIM_PLAIN void synthesize(float* buf, uint16_t* q, const StepPlan& sp, uint64_t tStart, uint64_t abs0,
                            uint64_t noiseKey) {
    put_noise(buf, sp, noiseKey);
    add_tones(buf, sp, tStart);
    render_mods(buf, sp, abs0);
    // 14-bit with clipping, left-justified. SSE2 (every x86-64 has it): the simulator's hot spot.
    const __m128 lo = _mm_set1_ps(-8192.0f), hi = _mm_set1_ps(8191.0f), half = _mm_set1_ps(8192.5f);
    const __m128i bias = _mm_set1_epi32(8192);
    for (int i = 0; i < kPacketSamples; i += 8) {
        const __m128 v0 = _mm_min_ps(_mm_max_ps(_mm_load_ps(buf + i), lo), hi);
        const __m128 v1 = _mm_min_ps(_mm_max_ps(_mm_load_ps(buf + i + 4), lo), hi);
        const __m128i q0 = _mm_slli_epi32(_mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(v0, half)), bias), 2);
        const __m128i q1 = _mm_slli_epi32(_mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(v1, half)), bias), 2);
        _mm_store_si128(reinterpret_cast<__m128i*>(q + i), _mm_packs_epi32(q0, q1));
    }
}

TQSIM_PLAIN void generate_packet(uint8_t* dst, const StepPlan& sp, uint64_t tStart, uint64_t abs0, uint64_t noiseKey,
                                 const PacketMeta& m) {
    alignas(64) float buf[kPacketSamples];
    alignas(64) uint16_t q[kPacketSamples];
    synthesize(buf, q, sp, tStart, abs0, noiseKey);
    // Header.
    std::memset(dst, 0, 32);
    std::memcpy(dst, "TQPK", 4);
    std::memcpy(dst + 4, &m.index, 4);
    std::memcpy(dst + 12, &m.diagSel, 2);
    std::memcpy(dst + 14, &m.diagVal, 2);
    // Seven words per eight samples: word i is sample i+1 with the bits of sample 0 at 14-2i and
    // 15-2i in its two low bits (shifts done as high halves of products by powers of two).
    const __m128i mult = _mm_setr_epi16(4, 16, 64, 256, 1024, 4096, 16384, 0);
    const __m128i three = _mm_set1_epi16(3);
    uint8_t* w = dst + 32;
    for (int g = 0; g < kPacketSamples / 8; ++g) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(q + 8 * g));
        const __m128i s0 = _mm_shuffle_epi32(_mm_shufflelo_epi16(v, 0), 0);
        const __m128i bits = _mm_and_si128(_mm_mulhi_epu16(s0, mult), three);
        const __m128i words = _mm_or_si128(_mm_srli_si128(v, 2), bits);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 14 * g),
                         words);  // the last 2 bytes are overwritten next
    }
    // Trailer.
    uint8_t* t = dst + kPacketSize - 32;
    std::memset(t, 0, 32);
    std::memcpy(t + 0, &m.seq, 2);
    std::memcpy(t + 6, &m.overflow, 2);
    std::memcpy(t + 8, &m.fpga, 4);
    std::memcpy(t + 12, &m.trigCount, 2);
    std::memcpy(t + 14, &m.trigPos, 2);
}

}  // namespace detail
}  // namespace tqsim
