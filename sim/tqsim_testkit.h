// tqsim_testkit.h: a minimal host for tests that talk to the simulated analyser through libusb
// directly (not through the library): open and claim, send command blocks, read transfer pairs,
// unpack samples, measure a tone. Header-only; needs libusb.h and, for measure_tone, FFTW.
#pragma once

#include <fftw3.h>
#include <libusb.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace tqsim {
namespace testkit {

constexpr int kPacket = 32768;
constexpr int kPacketSamples = 18688;
constexpr int kTransfer = 262144;

// Opens and claims the n-th analyser (vendor 0x6E4B) of the device list; null when there is none.
inline libusb_device_handle* open_analyser(int nth = 0, int* claimResult = nullptr) {
    libusb_init(nullptr);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    libusb_device_handle* h = nullptr;
    int seen = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor != 0x6E4B) continue;
        if (seen++ != nth) continue;
        if (libusb_open(list[i], &h) != 0) break;
        int r = libusb_claim_interface(h, 0);
        if (claimResult) *claimResult = r;
        break;
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    return h;
}

inline void close_analyser(libusb_device_handle* h) {
    if (!h) return;
    libusb_release_interface(h, 0);
    libusb_close(h);
}

// Command block builder (1024 bytes, little-endian fields).
struct Command {
    uint8_t b[1024] = {};
    Command(uint8_t opcode, uint16_t sub) {
        b[0] = opcode;
        put16(4, sub);
    }
    void put16(int at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    // Appends a step record; ctrl are the four control bytes.
    Command& record(const uint8_t ctrl[4], uint16_t lo2, uint16_t lo1, uint16_t lo1Step, uint16_t ppf,
                    uint16_t steps) {
        const int k = b[6] | (b[7] << 8);
        uint8_t* r = b + 16 + 16 * k;
        std::memcpy(r, ctrl, 4);
        put16(16 + 16 * k + 4, lo2);
        put16(16 + 16 * k + 6, lo1);
        put16(16 + 16 * k + 8, lo1Step);
        put16(16 + 16 * k + 10, ppf);
        put16(16 + 16 * k + 12, steps);
        put16(6, static_cast<uint16_t>(k + 1));
        return *this;
    }
};

// The first model's control word for a record (kind, log2 of packets per step, LO type, gain,
// attenuation in dB), written from its published table rather than from a formula: byte 2 per LO
// type (-1..3) and gain (0..3); byte 3 is 0x80 for gain 3, 0x40 for an LO type of 0 or more and
// twice the attenuation; byte 1 the exponent times 16; byte 0 the kind OR the port byte.
// Worked example: LO type 0, gain 1, 30 dB, one packet per step: 01 00 89 7C.
inline void control_bytes(uint8_t out[4], int kind, int log2ppf, int loType, int gain, int attDb,
                          uint8_t port = 0) {
    static const uint8_t byte2[5][4] = {
        {0x29, 0x29, 0x21, 0x21},  // LO type -1
        {0xA9, 0x89, 0x81, 0x81},  // 0
        {0x68, 0x48, 0x4C, 0x4C},  // 1
        {0xBA, 0x9A, 0x9E, 0x9E},  // 2
        {0x7A, 0x5A, 0x5E, 0x5E},  // 3
    };
    const int row = loType < -1 || loType > 3 ? 0 : loType + 1;
    const int g = gain < 0 ? 0 : gain > 3 ? 3 : gain;
    out[0] = static_cast<uint8_t>(kind | port);
    out[1] = static_cast<uint8_t>(log2ppf * 16);
    out[2] = byte2[row][g];
    out[3] = static_cast<uint8_t>((g == 3 ? 0x80 : 0) + (loType >= 0 ? 0x40 : 0) + 2 * attDb);
}

// LO words of the first model's worked examples: (tuned Hz, LO type, first-IF shift) and the words
// the published plans give them. lo_words() takes each LO type's offsets from these.
struct LoExample {
    double tuned;
    int loType;
    double shift;
    uint16_t lo1, lo2;
};
inline const LoExample* lo_examples(int* count) {
    static const LoExample ex[] = {
        {900e6, 0, 0, 33400, 23000},        // the factory-default sweep's record
        {0, 0, 0, 24400, 23000},            // the IF self-calibration record
        {2235.2e6, 1, 0, 34952, 11200},     // real time at 2.235 GHz
        {2235.2e6, 1, 10e6, 35052, 11300},  // the same, shifted off the residual at 2.24 GHz
        {3160e6, 2, 0, 28000, 23000},       // band 3's first step of the 100 MHz-3.5 GHz sweep
        {4.6e9, 2, 10e6, 35250, 23100},     // the spur-avoidance capture at 4.6 GHz
        {5.32e9, 3, 10e6, 32950, 11300},    // the spur-avoidance capture at 5.32 GHz
    };
    *count = static_cast<int>(sizeof ex / sizeof ex[0]);
    return ex;
}

// LO words that tune the first model to `tuned` Hz with a given LO type (and first-IF shift): the
// first LO sits the example's offset above the tuned frequency (in 200 kHz units for LO types 2
// and 3), the second LO at the example's value; both move with the shift.
struct LoWords {
    uint16_t lo1, lo2;
};
inline LoWords lo_words(double tuned, int loType, double shift = 0) {
    int count;
    const LoExample* ex = lo_examples(&count);
    const int t = loType < 0 || loType > 3 ? 0 : loType;
    for (int i = 0; i < count; ++i) {
        if (ex[i].loType != t) continue;
        const double unit = t >= 2 ? 2e5 : 1e5;
        const double lo1Offset = ex[i].lo1 * unit - ex[i].tuned - ex[i].shift;
        const double lo2 = ex[i].lo2 * 1e5 - ex[i].shift;
        return {static_cast<uint16_t>(std::lround(std::floor((tuned + lo1Offset + shift) / 1e5 + 0.5)) /
                                      (t >= 2 ? 2 : 1)),
                static_cast<uint16_t>(std::lround((lo2 + shift) / 1e5))};
    }
    return {0, 0};
}

inline int send(libusb_device_handle* h, const Command& c) {
    int done = 0;
    return libusb_bulk_transfer(h, 0x01, const_cast<uint8_t*>(c.b), 1024, &done, 250);
}

// Reads one transfer pair with two asynchronous transfers; statuses and lengths are reported.
struct PairResult {
    int statusA = -1, statusB = -1, lengthA = 0, lengthB = 0;
};
inline void LIBUSB_CALL set_flag(libusb_transfer* t) {
    __atomic_store_n(static_cast<int*>(t->user_data), 1, __ATOMIC_RELEASE);
}
inline PairResult read_pair(libusb_device_handle* h, uint8_t* a, uint8_t* b, unsigned timeoutMs = 250) {
    PairResult r;
    int doneA = 0, doneB = 0;
    libusb_transfer* ta = libusb_alloc_transfer(0);
    libusb_transfer* tb = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(ta, h, 0x81, a, kTransfer, set_flag, &doneA, timeoutMs);
    libusb_fill_bulk_transfer(tb, h, 0x82, b, kTransfer, set_flag, &doneB, timeoutMs);
    int ra = libusb_submit_transfer(ta);
    int rb = libusb_submit_transfer(tb);
    if (ra != 0) doneA = 1, r.statusA = ra;
    if (rb != 0) doneB = 1, r.statusB = rb;
    while (!__atomic_load_n(&doneA, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(nullptr, &doneA);
    while (!__atomic_load_n(&doneB, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(nullptr, &doneB);
    if (ra == 0) r.statusA = ta->status, r.lengthA = ta->actual_length;
    if (rb == 0) r.statusB = tb->status, r.lengthB = tb->actual_length;
    libusb_free_transfer(ta);
    libusb_free_transfer(tb);
    return r;
}

// Packet fields.
inline uint16_t u16(const uint8_t* p, int at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
inline uint32_t u32(const uint8_t* p, int at) { return u16(p, at) | (uint32_t(u16(p, at + 2)) << 16); }
inline uint16_t seq_of(const uint8_t* pkt) { return u16(pkt, 32736); }
inline uint16_t overflow_of(const uint8_t* pkt) { return u16(pkt, 32742); }

// Unpacks the 18,688 packed samples of one packet (seven words give eight left-justified samples).
inline void unpack(const uint8_t* pkt, int16_t* out) {
    const uint8_t* p = pkt + 32;
    for (int g = 0; g < kPacketSamples / 8; ++g, p += 14) {
        uint16_t w[7];
        for (int i = 0; i < 7; ++i) w[i] = u16(p, 2 * i);
        uint16_t s0 = 0;
        for (int i = 0; i < 7; ++i) s0 = static_cast<uint16_t>(s0 | ((w[i] & 3) << (14 - 2 * i)));
        out[8 * g] = static_cast<int16_t>(s0);
        for (int i = 0; i < 7; ++i) out[8 * g + 1 + i] = static_cast<int16_t>(w[i] & 0xFFFC);
    }
}

// Samples of a pair in block order a0, b0, a1, b1, ... a7, b7.
inline std::vector<int16_t> pair_samples(const uint8_t* a, const uint8_t* b) {
    std::vector<int16_t> s(16 * kPacketSamples);
    for (int k = 0; k < 8; ++k) {
        unpack(a + k * kPacket, s.data() + (2 * k) * kPacketSamples);
        unpack(b + k * kPacket, s.data() + (2 * k + 1) * kPacketSamples);
    }
    return s;
}

// Noise bandwidth, in bins, of the Nuttall window of length n (the mean square of the window
// normalised to a mean of 1): a white noise of variance v gives v / n times this per FFT bin.
inline double nuttall_noise_bandwidth(int n) {
    double s = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        const double t = 2 * M_PI * i / (n - 1);
        const double w =
            0.355768 - 0.487396 * std::cos(t) + 0.144232 * std::cos(2 * t) - 0.012604 * std::cos(3 * t);
        s += w;
        s2 += w * w;
    }
    return s2 * n / (s * s);
}

// Strongest tone among the bins from loHz to hiHz: flat-top window (mean 1), FFT scaled by 1/N,
// level 10 log10 |X|^2 relative to full scale (samples scaled by 2^-15).
struct ToneFound {
    double freqHz, levelDb;
};
inline ToneFound measure_tone(const int16_t* x, int n, double loHz = 10e6, double hiHz = 30e6) {
    static std::mutex planMu;
    std::vector<double> in(n);
    std::vector<double> w(n);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double t = 2 * M_PI * i / (n - 1);
        w[i] = 1 - 1.93 * std::cos(t) + 1.29 * std::cos(2 * t) - 0.388 * std::cos(3 * t) +
               0.028 * std::cos(4 * t);
        sum += w[i];
    }
    for (int i = 0; i < n; ++i) in[i] = x[i] / 32768.0 * w[i] * n / sum;
    fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
    fftw_plan p;
    {
        std::lock_guard<std::mutex> lk(planMu);
        p = fftw_plan_dft_r2c_1d(n, in.data(), out, FFTW_ESTIMATE);
    }
    fftw_execute(p);
    const double bin = 80e6 / n;
    int best = static_cast<int>(loHz / bin);
    double bestP = -1;
    for (int k = static_cast<int>(loHz / bin); k <= static_cast<int>(hiHz / bin) && k <= n / 2; ++k) {
        const double pw = (out[k][0] * out[k][0] + out[k][1] * out[k][1]) / (double(n) * n);
        if (pw > bestP) bestP = pw, best = k;
    }
    // Refine the frequency from the neighbours (the flat top keeps the level).
    auto pw = [&](int k) { return std::sqrt(out[k][0] * out[k][0] + out[k][1] * out[k][1]); };
    double delta = 0;
    if (best > 0 && best < n / 2) {
        const double l = pw(best - 1), c = pw(best), r = pw(best + 1);
        delta = 0.5 * (r - l) / (2 * c - l - r + 1e-300) * 0.5;
    }
    {
        std::lock_guard<std::mutex> lk(planMu);
        fftw_destroy_plan(p);
    }
    fftw_free(out);
    return {(best + delta) * bin, 10 * std::log10(bestP)};
}

}  // namespace testkit
}  // namespace tqsim
