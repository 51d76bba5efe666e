// Planning tables and the small helpers shared by planners, engines and calibration objects.
#include "tq_lib.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include <pwd.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

// clang-format off
const bandRow_t lolutLumo[LOLUT_LUMO_ROWS] = {
    {0, 100e3, 1.2e9, 2.44e9, 2.30e9},
    {0, 1.2e9, 1.99e9, 2.44e9, 2.30e9},
    {1, 1.99e9, 3.15e9, 1.26e9, 1.12e9},
    {2, 3.15e9, 4.81e9, 2.44e9, 2.30e9},
    {3, 4.81e9, 6.8e9, 1.26e9, 1.12e9},
};

const bandRow_t lolutLumoT[LOLUT_LUMOT_ROWS] = {
    {0, 100e3, 1.2e9, 2.44e9, 2.30e9},
    {1, 1.2e9, 1.99e9, 2.44e9, 2.30e9},
    {2, 1.99e9, 3.15e9, 1.26e9, 1.12e9},
    {3, 3.15e9, 4.81e9, 2.44e9, 2.30e9},
    {4, 4.81e9, 6.8e9, 1.26e9, 1.12e9},
};

const bandRow_t lolutVesk[LOLUT_VESK_ROWS] = {
    {0, 100e3, 40e6, 180e6, 180e6},
    {1, 40e6, 1.99e9, 2.42e9, 2.28e9},
    {2, 1.99e9, 3.15e9, 1.26e9, 1.12e9},
    {3, 3.15e9, 4.55e9, 2.42e9, 2.28e9},
    {4, 4.55e9, 5.01e9, 2.42e9, 2.28e9},
    {5, 5.01e9, 6.39e9, 2.42e9, 2.28e9},
    {6, 6.39e9, 8.17e9, 2.42e9, 2.28e9},
    {7, 8.17e9, 8.39e9, 2.42e9, 2.28e9},
    {8, 8.39e9, 10.47e9, 2.42e9, 2.28e9},
    {9, 10.47e9, 10.71e9, -2.42e9, 2.56e9},
    {10, 10.71e9, 11.21e9, -2.42e9, 2.56e9},
    {11, 11.21e9, 12.41e9, -2.42e9, 2.56e9},
};

const residualRow_t residualLumo[RESIDUAL_LUMO_ROWS] = {
    {0, 45e6, 40e6, 10e6, 2.495e9, 2.31e9},
    {1, 2.24e9, 2.24e9, 10e6, 3.51e9, 1.13e9},
    {1, 3.08e9, 3.08e9, 10e6, 4.35e9, 1.13e9},
    {2, 4.6e9, 4.6e9, 10e6, 7.05e9, 2.31e9},
    {3, 5.32e9, 5.32e9, 10e6, 6.59e9, 1.13e9},
    {3, 5.6e9, 5.6e9, 10e6, 6.87e9, 1.13e9},
};

const residualRow_t residualLumoT[RESIDUAL_LUMOT_ROWS] = {
    {0, 45e6, 40e6, 10e6, 2.495e9, 2.31e9},
    {1, 2.24e9, 2.24e9, 10e6, 3.51e9, 1.13e9},
    {1, 3.08e9, 3.08e9, 10e6, 4.35e9, 1.13e9},
    {2, 4.6e9, 4.6e9, 10e6, 7.05e9, 2.31e9},
    {3, 5.32e9, 5.32e9, 10e6, 6.59e9, 1.13e9},
    {3, 5.6e9, 5.6e9, 10e6, 6.87e9, 1.13e9},
};

const residualRow_t residualVesk[RESIDUAL_VESK_ROWS] = {
    {0, 0, 0, 10e6, 3.51e9, 1.13e9},
    {0, 0, 0, 10e6, 3.51e9, 1.13e9},
    {0, 0, 0, 10e6, 3.51e9, 1.13e9},
    {0, 0, 0, 10e6, 3.51e9, 1.13e9},
};

// From row 12 on the bin and RBW values are the shortened literals every caller has always seen
// (they reach the bin size reported to applications), not 80e6 / fftSize recomputed.
const rbwRow_t rbwlut[RBWLUT_ROWS] = {
    {16, 5000000, 10100000},
    {32, 2500000, 5050000},
    {64, 1250000, 2525000},
    {128, 625000, 1262500},
    {256, 312500, 631250},
    {512, 156250, 315625},
    {1024, 78125, 157812.5},
    {2048, 39062.5, 78906.25},
    {4096, 19531.25, 39453.125},
    {8192, 9765.625, 19726.5625},
    {16384, 4882.8125, 9863.28125},
    {32768, 2441.40625, 4931.640625},
    {65536, 1220.70313, 2465.820313},
    {131072, 610.351563, 1232.910156},
    {262144, 305.175781, 616.4550781},
    {524288, 152.587891, 308.2275391},
    {1048576, 76.2939453, 154.1137695},
    {2097152, 38.1469727, 77.05688477},
    {4194304, 19.0734863, 38.52844238},
    {8388608, 9.53674316, 19.26422119},
    {33554432, 2.38418579, 4.816055298},
    {67108864, 1.1920929, 2.408027649},
    {134217728, 0.59604645, 1.204013824},
    {268435456, 0.29802322, 0.602006912},
    {536870912, 0.14901161, 0.301003456},
};

// clang-format on

namespace {

int band_lookup(const bandRow_t* table, int rows, double f) {
    int row = 0;
    while (row < rows && f >= table[row].highEdge) ++row;
    return row;
}

}  // namespace

int get_software_band_LumoR(double f) { return band_lookup(lolutLumo, LOLUT_LUMO_ROWS, f); }

int get_hardware_band_LumoR(double f) {
    int row = get_software_band_LumoR(f);
    if (row >= LOLUT_LUMO_ROWS) row = LOLUT_LUMO_ROWS - 1;
    return lolutLumo[row].hwBand;
}

int get_band_tqLumoT(double f) { return band_lookup(lolutLumoT, LOLUT_LUMOT_ROWS, f); }

int get_band_tqVesk(double f) { return band_lookup(lolutVesk, LOLUT_VESK_ROWS, f); }

namespace tq {

void assert_fail(const char* expr, const char* file, int line, const char* func) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    std::abort();
}

int native_index_from_rbw(double rbw) {
    int best = 0;
    double bestDiff = std::fabs(rbw - rbwlut[0].nativeRbw);
    for (int i = 1; i < RBWLUT_ROWS; ++i) {
        double diff = std::fabs(rbw - rbwlut[i].nativeRbw);
        if (diff < bestDiff) {  // strictly closer: a tie keeps the wider RBW
            best = i;
            bestDiff = diff;
        }
    }
    return best;
}

double native_fft_from_rbw(double rbw) { return rbwlut[native_index_from_rbw(rbw)].fftSize; }

double native_bin_from_rbw(double rbw) { return rbwlut[native_index_from_rbw(rbw)].binSize; }

void non_native_fft_from_rbw(double rbw, int* fft, double* shape) {
    double x = 80e6 / (rbw / 3.2);
    double l = std::ceil(mylog2(x));
    // Keep the int conversion defined; the settings' RBW range gives exponents 5..29.
    int e = (l >= 0.0 && l <= 30.0) ? static_cast<int>(l) : (l > 30.0 ? 30 : 0);
    *fft = mypow2(e);
    *shape = rbw * 0.625 * (*fft) / 80e6;
}

int get_fft_size(int rbwType, double rbw) {
    if (rbwType == 0) return static_cast<int>(native_fft_from_rbw(rbw));
    int fft = 0;
    double shape = 0.0;
    non_native_fft_from_rbw(rbw, &fft, &shape);
    return fft;
}

int get_min_ppf(int n) {
    uint64_t b = round_up_power_two(static_cast<unsigned>(n));
    if (b <= 32) return static_cast<int>(b);
    uint64_t t = 3 * b / 4;
    uint64_t r = static_cast<uint64_t>(n) < t ? t : b;
    return r > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? 0 : static_cast<int>(r);
}

void solve_ppf_step(int* ppf, int* steps) {
    constexpr int kMax = 1 << 24;
    int inPpf = *ppf < 1 ? 1 : (*ppf > kMax ? kMax : *ppf);
    int inSteps = *steps < 1 ? 1 : (*steps > kMax ? kMax : *steps);
    int64_t a = get_min_ppf(inPpf);
    int64_t p = round_up_power_two(static_cast<unsigned>(inSteps));
    while (a * p < 16) a *= 2;
    int64_t d = 16 / a;
    if (d < 1) d = 1;
    *ppf = static_cast<int>(a);
    *steps = static_cast<int>((inSteps + d - 1) / d * d);
}

unsigned round_up_power_two(unsigned n) {
    if (n == 0) return 0;
    unsigned b = 1;
    while (b != 0 && b < n) b <<= 1;  // wraps to 0 above 2^31
    return b;
}

int mypow2(int e) {
    if (e < 0 || e > 30) return 0;
    return 1 << e;
}

bool is_pow_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

bool is_pow_two(unsigned n) { return n > 0 && (n & (n - 1)) == 0; }

int mylog2(int n) {
    TQ_ASSERT(is_pow_two(n));
    int e = 0;
    while ((1 << e) != n) ++e;
    return e;
}

double mylog2(double x) { return std::log(x) * 1.4426950408889634; }

int round_to_int(double x) {
    double r = std::floor(x + 0.5);
    if (std::isnan(r)) return 0;
    if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(r);
}

bool is_within(double a, double b, double tol) { return tol > std::fabs(a - b); }

bool is_flash_blank(const unsigned char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

unsigned check_sum(const unsigned int* words, int n) {
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) sum += words[i];
    return sum;
}

bool get_app_data_path(char* out, std::size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    // Bounded formatting: a result that would not fit is no path at all, never a truncated one.
    auto put = [&](const char* base, const char* tail) {
        const int n = std::snprintf(out, size, "%s%s", base, tail);
        if (n < 0 || static_cast<std::size_t>(n) >= size) {
            out[0] = '\0';
            return false;
        }
        return true;
    };
    // The XDG base directories must be absolute; anything else is ignored, as the convention says.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return put(xdg, "/libtq");
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return put(home, "/.local/share/libtq");
    // No HOME (a service, a cleaned environment): the password database's entry of this user.
    long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufSize <= 0) bufSize = 16384;
    std::vector<char> buf(static_cast<std::size_t>(bufSize));
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return false;
    return put(found->pw_dir, "/.local/share/libtq");
}

}  // namespace tq

namespace tq {

namespace {

// Every buffer starts 64 bytes into its block; the header before it says how to give it back.
struct BufferHeader {
    std::size_t mappedBytes;  // 0: from malloc
};
constexpr std::size_t kBufferAlign = 64;
static_assert(sizeof(BufferHeader) <= kBufferAlign, "header fits the alignment gap");
constexpr std::size_t kOwnMappingFrom = 64 * 1024;
// Buffers of a huge page or more start on a huge-page boundary and ask for huge pages: a
// fresh mapping costs a page fault per page, which adds up (an open maps about 90 MB).
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

// Under AddressSanitizer its allocator keeps the buffers: it checks their bounds (an overrun
// lands in its red zone), which a private mapping would escape.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargeBuffers = false;
#else
constexpr bool kMapLargeBuffers = true;
#endif

// A sanitizer's shadow of a buffer is faulted in by the first access to each of its pages, which
// populating the buffer does not reach; an access per kShadowStride bytes does. ThreadSanitizer
// keeps four bytes of shadow per byte (this toolchain's; newer ones two), mapped afresh with every
// mapping: a page of shadow per KiB of buffer. AddressSanitizer keeps one per eight: a page per
// 32 KiB.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kShadowStride = 512;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kShadowStride = 32 * 1024;
#else
constexpr std::size_t kShadowStride = 0;
#endif

// One write per `step` bytes and at the end; `keep` writes back what the byte holds (a caller's
// buffer), else a zero (fresh memory, whose first read would map the zero page first, a fault of
// its own).
void touch_every(void* p, std::size_t bytes, std::size_t step, bool keep) {
    if (p == nullptr || bytes == 0) return;
    volatile unsigned char* b = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < bytes; i += step) b[i] = keep ? b[i] : 0;
    b[bytes - 1] = keep ? b[bytes - 1] : 0;
}

// A write per page faults it in, and the sanitizer's shadow with it.
void touch_pages(void* p, std::size_t bytes, bool keep) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    touch_every(p, bytes, kShadowStride != 0 && kShadowStride < page ? kShadowStride : page, keep);
}

// Faults in the whole pages of [p, p + bytes) for writing by the kernel's advice, a huge page at a
// time: the advice holds the process's memory map while it faults pages in, and another thread
// that maps memory meanwhile (a caller's large malloc) waits for it, and every page fault behind
// that one too. Building four analysers' engines at once held a thread that had just started its
// stream for 300 ms, two rings' worth. The advice costs a fourteenth of a write per page (40 MB:
// 12 ms against 164 ms, most of it entering and leaving the kernel per fault). False where the
// kernel refuses it (before 5.14).
bool populate_pages(unsigned char* p, std::size_t bytes) {
    for (std::size_t at = 0; at < bytes; at += kHugePage)
        if (madvise(p + at, std::min(kHugePage, bytes - at), kPopulateWrite) != 0) return false;
    return true;
}

// The same for a block that need not start or end on a page (the sanitizer's allocator's): the
// partial pages at its two ends by a write.
bool populate_block(unsigned char* p, std::size_t bytes) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = (at + page - 1) / page * page, last = (at + bytes) / page * page;
    if (first >= last || !populate_pages(reinterpret_cast<unsigned char*>(first), last - first)) return false;
    touch_every(p, first - at, page, false);
    touch_every(reinterpret_cast<unsigned char*>(last), at + bytes - last, page, false);
    return true;
}

}  // namespace

void* alloc_buffer(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
    const std::size_t total = bytes + kBufferAlign;
    unsigned char* base;
    std::size_t mapped = 0;
    bool populated = false;
    if (kMapLargeBuffers && bytes >= kOwnMappingFrom) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapped = (total + page - 1) / page * page;
        const std::size_t slack = mapped >= kHugePage ? kHugePage - page : 0;
        void* m = mmap(nullptr, mapped + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        base = static_cast<unsigned char*>(m);
        if (slack != 0) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(m);
            unsigned char* aligned = reinterpret_cast<unsigned char*>((at + kHugePage - 1) / kHugePage * kHugePage);
            if (aligned > base) munmap(base, static_cast<std::size_t>(aligned - base));
            const std::size_t tail = slack - static_cast<std::size_t>(aligned - base);
            if (tail != 0) munmap(aligned + mapped, tail);
            base = aligned;
            madvise(base, mapped, MADV_HUGEPAGE);
        }
        populated = populate_pages(base, mapped);
    } else {
        void* m = nullptr;
        if (posix_memalign(&m, kBufferAlign, total) != 0) throw std::bad_alloc();
        base = static_cast<unsigned char*>(m);
        populated = bytes >= kOwnMappingFrom && populate_block(base, total);
    }
    // Every page is faulted in here, on the allocating (caller's) thread. The transport thread
    // writes most of these buffers while the analyser is sending: a first touch there costs a
    // fault per page (10,000 for a 38 MB ring, 110 ms), and the analyser's FIFO holds 7.5 ms.
    const std::size_t length = mapped != 0 ? mapped : total;
    if (!populated)
        touch_pages(base, length, false);
    else if (kShadowStride != 0)
        touch_every(base, length, kShadowStride, false);
    reinterpret_cast<BufferHeader*>(base)->mappedBytes = mapped;
    return base + kBufferAlign;
}

void fault_in(void* p, std::size_t bytes) { touch_pages(p, bytes, true); }

void free_buffer(void* p) {
    if (p == nullptr) return;
    unsigned char* base = static_cast<unsigned char*>(p) - kBufferAlign;
    const std::size_t mapped = reinterpret_cast<const BufferHeader*>(base)->mappedBytes;
    if (mapped != 0)
        munmap(base, mapped);
    else
        std::free(base);
}

}  // namespace tq
