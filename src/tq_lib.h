// Helpers of namespace tq and the global band lookups.
#pragma once

#include <cstdint>
#include <cstddef>

// ==== planning helpers and band tables (tq_lib.cpp) ====
// (section owned by the foundation work)

// An internal assertion that stays active in optimised builds: a failed one is a programming
// error (power-of-two FFT sizes, patch counts, band and patch indices), so the process stops.
#define TQ_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::tq::assert_fail(#cond, __FILE__, __LINE__, __func__))

// One row of a model's band table; the row index is the software band.
struct bandRow_t {
    int32_t hwBand;   // hardware band (LO type) written into step records
    double lowEdge;   // Hz; equals the previous row's highEdge
    double highEdge;  // Hz; the band lookups compare against it
    double lo1;       // Hz, first-LO offset from the step frequency (negative: below)
    double lo2;       // Hz, second-LO frequency
};

// One receiver spur and the capture that avoids it.
struct residualRow_t {
    int32_t hwBand;      // hardware band of the capture
    double captureFreq;  // Hz, where the capture is tuned
    double spurFreq;     // Hz, where the spur shows in a sweep; rows ascend in it
    double ifShift;      // Hz
    double lo1;          // Hz, absolute first-LO frequency of the capture
    double lo2;          // Hz
};

// One native RBW: the FFT length, its bin width and the RBW it gives.
struct rbwRow_t {
    int32_t fftSize;
    double binSize;    // Hz
    double nativeRbw;  // Hz
};

constexpr int LOLUT_LUMO_ROWS = 5;
constexpr int LOLUT_LUMOT_ROWS = 5;
constexpr int LOLUT_VESK_ROWS = 12;
constexpr int RESIDUAL_LUMO_ROWS = 6;
constexpr int RESIDUAL_LUMOT_ROWS = 6;
constexpr int RESIDUAL_VESK_ROWS = 4;
constexpr int RBWLUT_ROWS = 25;

extern const bandRow_t lolutLumo[LOLUT_LUMO_ROWS];
extern const bandRow_t lolutLumoT[LOLUT_LUMOT_ROWS];
extern const bandRow_t lolutVesk[LOLUT_VESK_ROWS];
extern const residualRow_t residualLumo[RESIDUAL_LUMO_ROWS];
extern const residualRow_t residualLumoT[RESIDUAL_LUMOT_ROWS];
extern const residualRow_t residualVesk[RESIDUAL_VESK_ROWS];
extern const rbwRow_t rbwlut[RBWLUT_ROWS];

// Band lookups: the index of the first row whose highEdge is above f (an edge belongs to the
// upper band; below the first edge gives 0). At or above the top edge (6.8 GHz, 12.41 GHz) the
// result is the row count, which names no row: callers must check before indexing.
int get_software_band_LumoR(double f);  // 0..5
int get_band_tqLumoT(double f);         // 0..5
int get_band_tqVesk(double f);          // 0..12
// hwBand of get_software_band_LumoR's row; at or above the top edge, the last row's hwBand.
int get_hardware_band_LumoR(double f);

namespace tq {

[[noreturn]] void assert_fail(const char* expr, const char* file, int line, const char* func);

// RBW -> FFT length.
int native_index_from_rbw(double rbw);   // rbwlut row with the nearest nativeRbw; ties go to the wider row
double native_fft_from_rbw(double rbw);  // fftSize of that row
double native_bin_from_rbw(double rbw);  // binSize of that row
// Smallest power of two at or above 256e6 / rbw, and the window parameter rbw * 0.625 * fft / 80e6.
// rbw must be finite and positive (the settings keep it in 0.602..10.1e6 Hz).
void non_native_fft_from_rbw(double rbw, int* fft, double* shape);
// FFT length for an RBW (Hz) of type rbwType: the native rule for 0 (TQ_RBW_NATIVE), the non-native
// one for any other value. The planners call it with a settings record's two fields through
// get_fft_size(const Settings*) in settings.h: these helpers sit below the record.
int get_fft_size(int rbwType, double rbw);

// Packets per step: smallest allowed value (1, 2, 4, 8, 16, 32, 48, 64, 96, 128, 192, ...) at or
// above n; 0 for n <= 0 and for results beyond int.
int get_min_ppf(int n);
// Adjusts packets per step and step count so that ppf * steps fills whole transfer pairs of 16
// packets. Inputs below 1 are taken as 1 and inputs above 2^24 as 2^24, so it always ends.
void solve_ppf_step(int* ppf, int* steps);

// Numeric helpers.
unsigned round_up_power_two(unsigned n);  // 0 -> 0; above 2^31 -> 0
int mypow2(int e);                        // 2^e; 0 for e < 0 or e > 30
bool is_pow_two(int n);
bool is_pow_two(unsigned n);
int mylog2(int n);        // exact log2 of a power of two; anything else stops the process
double mylog2(double x);  // ln(x) * 1.4426950408889634 (FFT lengths at powers of two depend on it)
int round_to_int(double x);  // floor(x + 0.5); NaN gives 0, out-of-range values saturate
bool is_within(double a, double b, double tol);  // tol > |a - b|

// Storage helpers.
bool is_flash_blank(const unsigned char* p, int n);  // first n bytes all 0xFF; n <= 0 gives true
unsigned check_sum(const unsigned int* words, int n);  // sum modulo 2^32; n <= 0 gives 0
// The directory of the third model's calibration file, by the Linux convention for an
// application's data: $XDG_DATA_HOME/libtq (an absolute XDG_DATA_HOME only), else
// $HOME/.local/share/libtq, else the same under the password database's home for this user.
// Written into out (at most size - 1 characters and the terminator); false, with out empty,
// when no home is known or the path would not fit.
bool get_app_data_path(char* out, std::size_t size);

// Transfer, sample and ring buffers: 64-byte aligned, throws std::bad_alloc. Every page is
// faulted in before it returns, on the calling thread, so that whoever writes the buffer later
// (the transport thread, while the analyser sends) never takes a first-touch page fault. From
// 64 KiB on, a buffer is a mapping of its own (not under AddressSanitizer, whose allocator checks
// the bounds), so freeing it gives its pages back to the system at once, whichever thread
// allocated it: malloc would keep such blocks in the allocating thread's arena (or below its
// raised mmap threshold), and a process that opens and closes analysers would grow by the
// buffers of every transport thread it ever ran. free_buffer(nullptr) does nothing.
void* alloc_buffer(std::size_t bytes);
void free_buffer(void* p);
// Faults in the pages of a caller's buffer that the transport thread is going to write, here on
// the caller's thread (each page is written with what it holds): a buffer fresh from the system
// would otherwise be faulted in page by page while the stream runs.
void fault_in(void* p, std::size_t bytes);

}  // namespace tq

// ==== windows, sample unpacking, trigger search, binary event (tq_lib_signal.cpp) ====
// (section owned by the signal-processing work)

#include <condition_variable>
#include <mutex>

namespace tq {

// Samples per data packet and the packed area they come from (2336 groups of 7 words).
constexpr int PACKED_GROUPS = 2336;
constexpr int PACKED_WORDS = PACKED_GROUPS * 7;     // 16,352 words = 32,704 bytes
constexpr int UNPACKED_SAMPLES = PACKED_GROUPS * 8;  // 18,688

// Analysis windows, normalised to a mean of 1. mode 1 (non-native RBW) gives the FIR window
// of cut-off p / n of the rate (p = Settings::nonNativeWindowParam); any other mode gives the
// window `type` (0 Nuttall, 1 Blackman, 2 Hamming, 3 flat-top, other values Nuttall).
// Returns false and leaves w untouched for n < 2, in FIR mode for n < 5 or a cut-off
// outside (0, 0.5), and for a window that sums to about zero (a two-point Nuttall).
bool build_window(int mode, double* w, int type, int n, double p);
// Float Nuttall window for the real-time engine; false for n < 2.
bool build_rt_window(float* w, int n);
// The window of build_window written as n complex values (w[2i] = w[2i+1] = window[i]).
bool build_cplx_window(double* w, int mode, int type, int n, double p);

// Unpacks one packet's 16,352 packed words (from packet byte 32) into 18,688 left-justified
// 14-bit samples. Per group of words w0..w6: s0 gathers the low bit pairs
// (w0&3)<<14 | (w1&3)<<12 | ... | (w6&3)<<2, and s1..s7 are w0..w6 & 0xFFFC.
void unpack_to_short(const short* src, short* dst);

// First crossing of `level`: the first index below (above) it, then the first later index
// strictly above (below) it. 0 when there is none (a crossing is never at index 0).
int find_rising_trigger(const float* x, float level, int n);
int find_falling_trigger(const float* x, float level, int n);

// Frames the video filter averages before it settles (the first settled frame is frame
// settle_frames - 1), from the FFT length and VBW: ceil(320e6 / (n * vbw)), at least 1.
// The planners and VideoIIR/VideoNarrow use this one expression so they agree.
int video_settle_frames(int n, double vbw);

// Binary auto-reset event: notify sets it (repeated notifies collapse into one), wait
// blocks until it is set and clears it; each setting releases exactly one waiter.
// Destruction wakes every waiter without setting the event: they return from wait, and the
// destructor waits until they have left, so a late waiter never touches freed memory.
// Owners still stop their threads before destroying their events.
class semaphore {
 public:
  semaphore() = default;
  ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;
  void notify();
  void wait();
  int waiters() const;  // threads blocked in wait() now (for tests and diagnostics)

 private:
  mutable std::mutex mtx;
  std::condition_variable cv;
  bool flag = false;
  bool closed = false;
  int waiting = 0;
};

}  // namespace tq
