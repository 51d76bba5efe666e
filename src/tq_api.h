/* libtq: host library for the tq family of USB spectrum analysers.
 *
 * The only header an application includes, from C or C++. Up to TQ_MAX_DEVICES analysers can be
 * open at once; each is addressed by the int handle tqOpenDevice writes (0..7). Every function
 * except tqGetAPIVersion, tqGetErrorString and tqSetIFOffset returns a TqStatus: 0 for success, a
 * negative error or a positive warning (the call did its work). Frequencies are in Hz, times in
 * seconds, levels in dBm (dB for attenuation, mV in linear scale). The first model's levels are
 * calibrated; the third model's carry no correction (every correction is 0 dB, calibration file or
 * not): they are relative to its input at 0 dB attenuation, gain 0 and rough gain 0, and any other
 * attenuation, gain or rough gain moves them by what it changes in the analyser (README).
 */
#ifndef TQ_API_H
#define TQ_API_H

#if defined(TQ_BUILDING_LIBRARY)
#define TQ_API __attribute__((visibility("default")))
#else
#define TQ_API
#endif

#ifdef __cplusplus
#include <cstdio>
#else
#include <stdio.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TqStatus {
    TQ_ERR_INVALID_MODE = -112, /* tqInitiate with a mode above 7; text "Unknown Error" */
    TQ_ERR_REF_LEVEL_TOO_HIGH = -111,
    TQ_ERR_INVALID_VIDEO_UNITS = -110,
    TQ_ERR_INVALID_WINDOW = -109,
    TQ_ERR_INVALID_BANDWIDTH_TYPE = -108,
    TQ_ERR_INVALID_SWEEP_TIME = -107, /* never returned: the sweep time is clamped */
    TQ_ERR_BANDWIDTH = -106,
    TQ_ERR_INVALID_GAIN = -105,
    TQ_ERR_INVALID_ATTENUATION = -104,
    TQ_ERR_FREQUENCY_RANGE = -103,
    TQ_ERR_INVALID_SPAN = -102,
    TQ_ERR_INVALID_SCALE = -101,
    TQ_ERR_INVALID_DETECTOR = -100,

    TQ_ERR_PACKET_FRAMING = -13,
    TQ_ERR_GPS = -12, /* never returned */
    TQ_ERR_GAIN_AUTO = -11,
    TQ_ERR_DEVICE_NOT_IDLE = -10,
    TQ_ERR_INVALID_DEVICE = -9,
    TQ_ERR_BUFFER_TOO_SMALL = -8,
    TQ_ERR_NULL_PARAMETER = -7,
    TQ_ERR_ALLOCATION_LIMIT = -6,
    TQ_ERR_ALREADY_STREAMING = -5,
    TQ_ERR_INVALID_PARAMETER = -4,
    TQ_ERR_DEVICE_NOT_CONFIGURED = -3,
    TQ_ERR_DEVICE_NOT_STREAMING = -2,
    TQ_ERR_DEVICE_NOT_OPEN = -1,

    TQ_NO_ERROR = 0,

    TQ_WARN_ADJUSTED_PARAMETER = 1, /* real time on the third model raised the sweep time; a
                                       time-gate fetch moved its gate (tqConfigureTimeGate) */
    TQ_WARN_ADC_OVERFLOW = 2,
    TQ_WARN_NO_TRIGGER_FOUND = 3
} TqStatus;

typedef enum TqDeviceType {
    TQ_DEVICE_NONE = 0,
    TQ_DEVICE_LUMOR = 1, /* first model, USB product 1 */
    TQ_DEVICE_LUMOT = 2, /* second model: never produced, refused by tqOpenDevice */
    TQ_DEVICE_VESK = 3   /* third model, USB product 2 */
} TqDeviceType;

typedef enum TqMode {
    TQ_MODE_IDLE = -1, /* not accepted by tqInitiate */
    TQ_MODE_SWEEP = 0,
    TQ_MODE_REAL_TIME = 1,
    TQ_MODE_ZERO_SPAN = 2,
    TQ_MODE_TIME_GATE = 3,
    TQ_MODE_RAW_STREAM = 4,
    TQ_MODE_RAW_SWEEP = 5,
    TQ_MODE_RAW_SWEEP_LOOP = 6,
    TQ_MODE_AUDIO_DEMOD = 7
} TqMode;

/* tqInitiate flag in zero span: every value other than 1 gives amplitude. */
typedef enum TqZeroSpanOutput { TQ_ZERO_SPAN_AMPLITUDE = 0, TQ_ZERO_SPAN_FREQUENCY = 1 } TqZeroSpanOutput;

/* tqInitiate flag in raw stream (a bit): 80 MS/s real IF samples, or 10 MS/s complex I/Q. */
typedef enum TqRawStreamFlags { TQ_RAW_STREAM_20MHZ = 0, TQ_RAW_STREAM_7MHZ = 0x02 } TqRawStreamFlags;

typedef enum TqDetector { TQ_DETECTOR_MIN_MAX = 0, TQ_DETECTOR_AVERAGE = 1 } TqDetector;

typedef enum TqScale {
    TQ_SCALE_LOG = 0,      /* dBm */
    TQ_SCALE_LIN = 1,      /* mV */
    TQ_SCALE_LOG_FULL = 2, /* log, relative to ADC full scale */
    TQ_SCALE_LIN_FULL = 3  /* linear, relative to ADC full scale */
} TqScale;

typedef enum TqWindow {
    TQ_WINDOW_NUTTALL = 0,
    TQ_WINDOW_BLACKMAN = 1,
    TQ_WINDOW_HAMMING = 2,
    TQ_WINDOW_FLAT_TOP = 3
} TqWindow;

typedef enum TqVideoUnits {
    TQ_UNITS_LOG = 0,
    TQ_UNITS_VOLTAGE = 1,
    TQ_UNITS_POWER = 2,
    TQ_UNITS_SINGLE_FFT = 3
} TqVideoUnits;

typedef enum TqRbwType {
    TQ_RBW_NATIVE = 0,    /* RBW and VBW snap to the native table */
    TQ_RBW_NON_NATIVE = 1 /* used as passed */
} TqRbwType;

typedef enum TqRejection { TQ_REJECTION_OFF = 0, TQ_REJECTION_ON = 1 } TqRejection;

typedef enum TqTrigger { TQ_TRIGGER_NONE = 0, TQ_TRIGGER_VIDEO = 1, TQ_TRIGGER_EXTERNAL = 2 } TqTrigger;

typedef enum TqEdge { TQ_EDGE_RISING = 0, TQ_EDGE_FALLING = 1 } TqEdge;

/* tqConfigureIO port bytes (0..255 each). Bits 0 and 1 are refused: the analyser would take every
 * stream command as its stop form. Other bits go to the analyser unchanged. */
typedef enum TqPortFlags {
    TQ_PORT1_EXT_REF = 0x08,   /* port1 only: external reference, oscillator ratio 1.0 */
    TQ_PORT_EXT_TRIGGER = 0x40 /* port1 or port2: external trigger input */
} TqPortFlags;

typedef enum TqDemodType {
    TQ_DEMOD_AM = 0,
    TQ_DEMOD_FM = 1,
    TQ_DEMOD_USB = 2, /* upper sideband */
    TQ_DEMOD_LSB = 3, /* lower sideband */
    TQ_DEMOD_CW = 4
} TqDemodType;

enum {
    TQ_MAX_DEVICES = 8,         /* handles are 0..7 */
    TQ_GAIN_AUTO = -1,          /* manual gains 0..3, third model 0..4 */
    TQ_RAW_SWEEP_STEP_20MHZ = 0 /* the only raw-sweep step size */
};

/* Automatic attenuation; every negative attenuation (-infinity too) acts so. Manual values up to
 * 30 dB. */
#define TQ_ATTEN_AUTO (-1.0)

/* Lifecycle. */
/* Opens the first listed analyser this library can drive (others are passed over) and calibrates
 * it (the first model; the third model loads its calibration file, which changes no level).
 * Besides TQ_ERR_DEVICE_NOT_OPEN when there is none to open, the open fails (and releases the
 * analyser) when its calibration cannot be read: TQ_ERR_DEVICE_NOT_STREAMING when the analyser
 * sends nothing (its transfers time out, 250 ms each), or when self-calibration data or a
 * calibration flash block is still lost after three tries; TQ_ERR_DEVICE_NOT_OPEN when it vanishes
 * meanwhile. */
TQ_API int tqOpenDevice(int* handle);
TQ_API int tqCloseDevice(int handle);
/* Stops the running mode; the handle is idle afterwards. The one call that may come from another
 * thread while a fetch on the same handle blocks: that fetch then returns
 * TQ_ERR_DEVICE_NOT_CONFIGURED within a few milliseconds. */
TQ_API int tqAbort(int handle);
/* Sends the analyser its preset. Mode, settings and prepared acquisition stay in the sweep, zero-span,
 * time-gate and single raw-sweep modes; a stream (real time, raw stream, audio, raw-sweep loop) is
 * stopped first, as tqAbort does, since the preset would end it without stopping the analyser.
 * TQ_ERR_DEVICE_NOT_OPEN when the analyser is gone. */
TQ_API int tqPreset(int handle);

/* Configuration: validated into the handle's settings, used at the next tqInitiate. An infinity
 * beyond a limit gets that limit's status, as any value there does (an RBW of +infinity
 * TQ_ERR_BANDWIDTH); NaN, and an infinity where no limit applies (a reference level of -infinity,
 * a trigger level), TQ_ERR_INVALID_PARAMETER. */
TQ_API int tqConfigureAcquisition(int handle, unsigned int detector, unsigned int scale);
TQ_API int tqConfigureCenterSpan(int handle, double center, double span);
TQ_API int tqConfigureLevel(int handle, double refLevel, double attenuation);
TQ_API int tqConfigureGain(int handle, int gain);
/* The sweep time is clamped to 1e-5..0.1 s (infinities included); NaN is refused. */
TQ_API int tqConfigureSweepCoupling(int handle, double rbw, double vbw, double sweepTime,
                                    unsigned int rbwType, unsigned int rejection);
TQ_API int tqConfigureWindow(int handle, unsigned int window);
TQ_API int tqConfigureProcUnits(int handle, unsigned int units);
/* The time-out is clamped to 0.001..0.256 s (infinities included); NaN is refused. */
TQ_API int tqConfigureTrigger(int handle, unsigned int type, unsigned int edge, double level, double timeout);
/* The gate starts delay seconds after the capture's external trigger (after the capture's start
 * without one) and lasts length; the capture holds timeout (up to 3 s) from its start. Refused
 * with TQ_ERR_INVALID_PARAMETER unless 0 <= delay, 0 <= length and delay + length <= timeout <= 3:
 * otherwise the gate could never lie in the capture. When a late trigger pushes the gate past the
 * capture's end, the time-gate fetch analyses the capture's last length seconds instead and
 * returns TQ_WARN_ADJUSTED_PARAMETER. */
TQ_API int tqConfigureTimeGate(int handle, double delay, double length, double timeout);
/* Steps of 20 MHz, the first tuned to startMHz (a multiple of 20, from 0); packetsPerStep 1..65535 with
 * packetsPerStep x steps a multiple of 16; the last step ends at 6000 MHz at most
 * (TQ_ERR_INVALID_PARAMETER otherwise). The sweep's samples (packetsPerStep x steps x 18,688 shorts)
 * must fit in 1 GiB (TQ_ERR_ALLOCATION_LIMIT otherwise). Required before initiating a raw sweep; a
 * running mode is not affected until then. */
TQ_API int tqConfigureRawSweep(int handle, int startMHz, int packetsPerStep, int steps, int stepSize);
/* Only while idle (TQ_ERR_DEVICE_NOT_IDLE otherwise); sent to the analyser at once. */
TQ_API int tqConfigureIO(int handle, unsigned int port1, unsigned int port2);
/* Audio settings (the corners are clamped to their ranges). While the audio runs they take effect
 * at the next 128 ms block: a channel within 10.5 MHz of the stream's LO (its edges) is tuned in the
 * running stream, one farther off by streaming again from an LO near it (then the new plan's status
 * is returned); a centre the analyser cannot tune to gives TQ_ERR_FREQUENCY_RANGE and changes
 * nothing. Only a new centre or type mutes the audio briefly (5 ms, then a 5 ms fade-in); a filter
 * change has no dropout. */
TQ_API int tqConfigureDemod(int handle, int type, double center, float ifBandwidth, float lowPass,
                            float highPass, float deemphasis);

/* Acquisition and results. Each fetch is allowed only in the mode that produces its data
 * (TQ_ERR_DEVICE_NOT_CONFIGURED otherwise) and blocks until the data is there. Every fetch that
 * waits for the analyser gives up instead of hanging, with a status the library adds:
 *   TQ_ERR_DEVICE_NOT_STREAMING (-2)  a transfer of this fetch's data was lost (timed out after its
 *                                      250 ms, failed or came short): a sweep-like fetch reports it
 *                                      as soon as it happens; or no transfer brought data for 1.2 s
 *                                      while transfers kept ending empty (the analyser fell silent),
 *                                      however long the acquisition would take; or, on a host too
 *                                      busy to handle any transfer meanwhile, nothing at all happened
 *                                      for 10 s. The next fetch measures again.
 *   TQ_ERR_DEVICE_NOT_OPEN (-1)       the analyser is gone (unplugged); every later fetch says so
 *                                      too. Close the handle.
 *   TQ_ERR_DEVICE_NOT_CONFIGURED (-3) tqAbort from another thread cancelled the fetch.
 * A fetch also waits, bounded the same way, for the transport to take its command (no progress
 * for 3 s: TQ_ERR_DEVICE_NOT_STREAMING). */
/* tqInitiate(TQ_MODE_ZERO_SPAN) returns TQ_ERR_ALLOCATION_LIMIT (-6) and leaves the handle idle
 * when the capture cannot be held: one capture is a single analyser step of at most 65,535
 * packets (15.3 s), and its samples and filters must fit in 1 GiB. A capture spans the filters'
 * settling time (about 75 s divided by the VBW in Hz), then the trigger time-out or the sweep
 * time; so in practice a VBW below about 20 Hz (below about 80 Hz with an RBW of 250 kHz or
 * more) is refused. */
TQ_API int tqInitiate(int handle, unsigned int mode, unsigned int flag);
TQ_API int tqQueryTraceInfo(int handle, int* traceLength, double* binSize, double* start);
TQ_API int tqQueryStreamingCenter(int handle, double* center);
/* Two arrays of arraySize doubles (minimum, maximum). Sweep, zero span and time gate write the whole
 * trace (traceLength from tqQueryTraceInfo) and refuse a smaller arraySize with
 * TQ_ERR_BUFFER_TOO_SMALL; real time writes min(arraySize, traceLength) points from the middle of
 * the trace and refuses arraySize <= 0. Besides the statuses above: TQ_ERR_PACKET_FRAMING when any
 * transfer of the acquisition was out of sequence (sequence numbers compared modulo 2^16),
 * TQ_WARN_ADC_OVERFLOW once per overflow, TQ_WARN_ADJUSTED_PARAMETER in time gate when the gate was
 * moved (tqConfigureTimeGate). Real time returns the next trace in order; a trace made of a pair
 * that carried a change of the analyser's overflow counter returns TQ_WARN_ADC_OVERFLOW before
 * anything else, one across a transfer that never arrived TQ_ERR_DEVICE_NOT_STREAMING, one across
 * out-of-sequence packets or stream the host could not keep up with TQ_ERR_PACKET_FRAMING, all
 * after writing it; a loss does not end the stream, and the traces after it are whole again. */
TQ_API int tqFetchTrace(int handle, int arraySize, double* minTrace, double* maxTrace);
/* 4,096 floats: the newest 128 ms of audio; blocks nobody fetched in time are skipped. The statuses
 * above (the stream's data stopping: 1.2 s); besides them, after writing the block,
 * TQ_ERR_DEVICE_NOT_STREAMING when a transfer never arrived, TQ_ERR_PACKET_FRAMING when packets were
 * out of sequence or the host could not keep up and blocks were dropped before they became audio,
 * in this block or in one skipped since the previous fetch. */
TQ_API int tqFetchAudio(int handle, float* audio);
/* Raw stream (after tqInitiate(TQ_MODE_RAW_STREAM, flag)): 299,008 floats per fetch, full scale +-1.
 * TQ_RAW_STREAM_20MHZ: one transfer pair of 80 MS/s real IF samples (3.7376 ms, the IF centre at
 * 20 MHz); trigger positions in its samples. TQ_RAW_STREAM_7MHZ: 149,504 complex samples at 10 MS/s
 * (real part first) around the requested centre; trigger positions in its complex samples.
 * triggers: 17 ints or null; the positions of the block's external-trigger marks, ended by a 0
 * unless all 17 are used. Blocks come in order; a fetch whose block does not follow the previous one
 * seamlessly says so: TQ_ERR_DEVICE_NOT_STREAMING when pairs never arrived from the analyser,
 * TQ_ERR_PACKET_FRAMING when blocks were skipped because the caller fell more than a ring (about
 * 120 ms) behind, or packets were out of sequence; the block is written in both cases, and the
 * blocks after a loss are whole again. A block whose pairs carried a change of the analyser's
 * overflow counter returns TQ_WARN_ADC_OVERFLOW before anything else. The statuses above apply as
 * well (the stream's data stopping: 1.2 s). */
TQ_API int tqFetchRaw(int handle, float* samples, int* triggers);
TQ_API int tqFetchRawCorrections(int handle, float* corrections, int* index,
                                 double* start); /* 2,048 floats */
/* packetsPerStep x steps x 18,688 shorts, as configured with tqConfigureRawSweep; the statuses
 * above. */
TQ_API int tqFetchRawSweep(int handle, short* samples);
/* bufferSize shorts (a whole number of transfer pairs of 299,008), kept valid with position and
 * sweepCount until tqAbort, the next tqInitiate or tqCloseDevice. Does not wait for data: 0 once
 * the loop runs; a start that fails leaves nothing running. Packets lost on the way leave zeros at
 * their places on the loop's time line and shift nothing after them. */
TQ_API int tqStartRawSweepLoop(int handle, short* buffer, int bufferSize, int* position, int* sweepCount);
TQ_API int tqQueryTimestamp(int handle, unsigned int* seconds, unsigned int* nanoseconds);

/* Device information. */
TQ_API int tqQueryDiagnostics(int handle, float* temperature, float* reading1, float* reading2,
                              float* reading3, float* reading4);
TQ_API int tqSelfCal(int handle);
TQ_API int tqGetDeviceType(int handle, int* type);
TQ_API int tqGetSerialNumber(int handle, unsigned int* serial);
TQ_API int tqGetFirmwareVersion(int handle, int* version);
TQ_API int tqSyncCPUtoGPS(int a, int b);
TQ_API const char* tqGetAPIVersion(void);
TQ_API const char* tqGetErrorString(int status);

#ifdef __cplusplus
} /* extern "C" */

/* Maintenance functions, debug hooks and the time source: C++ linkage, exported under names that
 * encode their parameter types. */

/* Raw flash access; refused with TQ_ERR_DEVICE_NOT_IDLE while a mode runs. Out-of-range pages
 * (above 4095) and blocks (above 15) are ignored and still return 0. A transfer that fails returns
 * TQ_ERR_DEVICE_NOT_OPEN (the analyser is gone) or TQ_ERR_DEVICE_NOT_STREAMING (the command was
 * not sent, or the block did not arrive in full within its two 250 ms transfers). */
TQ_API int tqWriteFlash(int handle, int page, unsigned char* data); /* 256 bytes */
TQ_API int tqReadFlash(int handle, int block, unsigned char* data); /* 65,536 bytes */
TQ_API int tqClearFlash(int handle);
TQ_API int tqGetFPGAid(int handle, unsigned int* id);
/* IF offset as a fraction of 20 MHz (-0.5..0.5: the 20 MHz band stays inside the converter's
 * 0-40 MHz) and first-IF shift in Hz (-20e6..20e6: the analysed band stays inside the IF
 * calibration's +-30 MHz). A call with either value outside its range, or not a number, changes
 * nothing. */
TQ_API void tqSetIFOffset(int handle, double ifOffsetFrac, double ifShift);
/* Third model only: 620 rough gains, one byte per 20 MHz from 0 Hz, sent with the configured gain
 * by the next sweep, streaming or raw-sweep initiate for the steps it tunes. A rough gain moves the
 * levels of its 20 MHz; no correction takes that out. */
TQ_API int tqApplyRoughGain(int handle, unsigned char* gains); /* 620 bytes */

/* Debug hooks: they do nothing. */
TQ_API void open_console();
TQ_API void open_rw_debug_file();
TQ_API void open_debug_file();
TQ_API void close_console();
TQ_API extern std::FILE* debug_file;
TQ_API extern std::FILE* rw_debug_file;
TQ_API extern bool console_is_open;
TQ_API extern bool debug_file_is_open;
TQ_API extern bool rw_debug_file_is_open;

/* GPS time source: always reports a zero offset (leaves *offset unchanged and returns 0). */
class CGPSTime {
  public:
    TQ_API int GetGPSTimeOffset(int a, int b, double* offset);
};
#endif /* __cplusplus */

#endif /* TQ_API_H */
