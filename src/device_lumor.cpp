#include "device_lumor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "corrections_lumor.h"
#include "cypress_linux.h"
#include "engine_audio.h"
#include "engine_narrow.h"
#include "engine_raw.h"
#include "engine_rawsweep.h"
#include "engine_realtime.h"
#include "engine_sweep.h"
#include "engine_timegate.h"
#include "engine_zerospan.h"
#include "settings.h"
#include "tq_lib.h"

namespace {

constexpr int kPacketSamples = 18688;
constexpr double kSelfCalStep = 39062.5;  // 20 MHz / 512

void put_step_record(CommandBlock& cmd, int index, const unsigned char control[4], int lo2Word,
                     int lo1Word, int lo1Step, int packetsPerStep, int stepCount) {
    if (index < 0 || index >= MAX_STEP_RECORDS) return;
    StepRecord rec;
    std::memcpy(rec.control, control, 4);
    rec.lo2Word = static_cast<uint16_t>(lo2Word);
    rec.lo1Word = static_cast<uint16_t>(lo1Word);
    rec.lo1Step = static_cast<uint16_t>(lo1Step);
    rec.packetsPerStep = static_cast<uint16_t>(packetsPerStep);
    rec.stepCount = static_cast<uint16_t>(stepCount);
    rec.reserved = 0;
    std::memcpy(cmd.payload + 16 * index, &rec, sizeof rec);
}

// The analyser reads a step's packet count through the record's kind and exponent: kind 1
// captures exactly 2^e packets, kind 3 a count between 2^e and 2^(e+1). Both come from the count
// in exact integer arithmetic; a rounded logarithm would call counts just off a power of two
// (255, 257, 509 to 511, ...) powers of two and the analyser would capture another number of
// packets than the record and the engine expect.
void set_packets_per_step(s3Ctrl_t& d, int packetsPerStep) {
    const unsigned n = static_cast<unsigned>(std::clamp(packetsPerStep, 1, 65535));
    uint8_t e = 0;
    while ((n >> (e + 1)) != 0) ++e;
    d.log2Ppf = e;
    d.ppfNotPow2 = (n & (n - 1)) != 0 ? 1 : 0;
}

// The 20 MHz geometry both streaming plans share: one patch of 1,024 bins of a 4,096-point
// transform. The plan enters the command's one patch: nothing of an earlier plan may stay.
void set_stream_geometry(Settings& S, SweepInfo& info) {
    info.patchInfo.patches.clear();
    S.span = 20e6;
    info.binSize = 19531.25;
    info.traceLength = 1024;
    info.fftSize = 4096;
    info.decimation = 1;
    info.startBin = 0;
    info.stepWord = 200;
}

}  // namespace

DeviceLumo::DeviceLumo(CypressInterface* iface) : Device(iface) {
    settings = new SettingsLumoR();
    corrections = new CorrectionsLumoR();
}

DeviceLumo::DeviceLumo(CypressInterface* iface, OwnModelClasses) : Device(iface) {}

DeviceLumo::~DeviceLumo() { CloseDevice(); }

int DeviceLumo::CloseDevice() {
    Abort();
    return 0;
}

int DeviceLumo::OpenDevice() {
    // Every input of the calibration must arrive: an analyser opened on a temperature of 0,
    // self-calibration constants from lost data or an image with holes would give wrong levels
    // with a status of 0 from then on. Each step retries what it lost; what stays lost fails the
    // open with the status of the loss.
    InitDevice();
    if (int r = SelfCalIF(); r < 0) return r;
    if (int r = InitCorrections(); r < 0) return r;
    if (int r = SelfCalIF(); r < 0) return r;
    ConfigurePortIO(0, 0, true);
    if (iface != nullptr && iface->deviceGone.load()) return TQ_ERR_DEVICE_NOT_OPEN;
    oscRatio = corrections->oscRatio;
    return TQ_NO_ERROR;
}

int DeviceLumo::InitCorrections() {
    std::vector<unsigned char> image(static_cast<size_t>(8) * FLASH_BLOCK_SIZE, 0xFF);
    for (unsigned block = FLASH_CAL_BLOCK; block < FLASH_CAL_BLOCK + 8; ++block) {
        unsigned char* dst = image.data() + static_cast<size_t>(block - FLASH_CAL_BLOCK) * FLASH_BLOCK_SIZE;
        int r = TQ_NO_ERROR;
        for (int attempt = 0; attempt < kFlashAttempts; ++attempt) {
            r = ReadFlash(block, dst);
            if (r == TQ_NO_ERROR || r == TQ_ERR_DEVICE_NOT_OPEN) break;
        }
        // A block that stays unreadable is not an erased one: an image with holes would feed
        // garbage tables into every correction, and a blank one would leave the analyser unusable
        // although only the transfer failed. The open fails instead.
        if (r < 0) return r;
    }
    if (tq::is_flash_blank(image.data(), 8)) {
        valid = false;
    } else {
        uint32_t serial;
        uint16_t firmware;
        std::memcpy(&serial, image.data(), 4);
        std::memcpy(&firmware, image.data() + 10, 2);
        serialNumber = serial;
        firmwareVersion = firmware;
    }
    corrections->Initialize(image.data(), fpgaId.load());
    return 0;
}

int DeviceLumo::PrepForSelfCal() {
    settings->PrepSelfCal();
    sweepInfo.ResetPlan();
    std::memset(&command, 0, sizeof command);
    realTimeCmd = false;
    return 0;
}

int DeviceLumo::ConfigureIFSelfCal(int half) {
    Abort();
    command.opcode = CMD_IF_SELF_CAL;
    command.subOperation = static_cast<uint16_t>(half);
    command.recordCount = 1;
    const unsigned char control[4] = {static_cast<unsigned char>((portConfig & 0xFF) | 0x01), 0x00, 0x89, 0x7C};
    put_step_record(command, 0, control, 23000, 24400, 0, 1, 288);

    mode = TQ_MODE_SWEEP;
    int fft = 8192;
    double shape = 3.2;
    tq::non_native_fft_from_rbw(50000.0, &fft, &shape);
    sweepInfo.packetsPerStep = 1;
    sweepInfo.fftSize = fft;
    sweepInfo.ifOffsetBins = half == 0 ? -512 : 512;
    sweepInfo.samplesPerStep = kPacketSamples;
    sweepInfo.stepCount = 288;
    sweepInfo.decimation = 1;

    settings->rbw = 50000.0;
    settings->vbw = 50000.0;
    settings->nonNativeWindowParam = shape;
    settings->detector = TQ_DETECTOR_AVERAGE;
    settings->logScale = true;
    settings->videoUnits = TQ_UNITS_POWER;
    settings->window = TQ_WINDOW_FLAT_TOP;

    sweepEngine = new SweepEngine(&sweepInfo, settings, &fetchControl);
    running = true;
    return AddCommand();
}

double DeviceLumo::IfFracFromResponse(const double* v) {
    int lo = 1;
    for (int i = 64; i >= 1; --i)
        if (v[i] < -2.0) {
            lo = i + 1;
            break;
        }
    int hi = 575;
    for (int i = 512; i <= 575; ++i)
        if (v[i] < -2.0) {
            hi = i - 1;
            break;
        }
    return (lo + hi - 576) * 0.5 * kSelfCalStep / 20000000.0;
}

int DeviceLumo::MeasureIfResponse(double* values) {
    const uint32_t lostBefore = lostPairs.load();
    const uint64_t dataBefore = fetchControl.dataPairs.load();
    tq::FetchControl::LossGuard lossGuard(fetchControl);
    int status = 0;
    for (int half = 0; half < 2 && status == 0; ++half) {
        status = ConfigureIFSelfCal(half);
        if (status == 0 && sweepEngine != nullptr) status = sweepEngine->GetCalSweep(values + 288 * half);
        if (iface != nullptr && iface->deviceGone.load()) return TQ_ERR_DEVICE_NOT_OPEN;
        if (status < 0) break;
    }
    // Nothing came at all: retrying would only make a dead analyser slower to report; the caller
    // learns it now.
    if (fetchControl.dataPairs.load() == dataBefore) return kSilent;
    if (status < 0) return TQ_ERR_DEVICE_NOT_STREAMING;
    // A pair that was lost (zero-filled) would enter the constants as a hole in the passband.
    if (int loss = DataLossStatus(lostBefore); loss < 0) return loss;
    for (int i = 0; i < kSelfCalValues; ++i)
        if (!std::isfinite(values[i])) return TQ_ERR_DEVICE_NOT_STREAMING;
    // The corrections are chosen by temperature: the measurement's pairs must have brought it.
    if (!temperatureKnown.load()) return TQ_ERR_DEVICE_NOT_STREAMING;
    return TQ_NO_ERROR;
}

int DeviceLumo::SelfCalIF() {
    const double previousFrac = sweepInfo.selfCalIfFrac;
    corrections->ClearSelfCalConstants();
    Abort();
    PrepForSelfCal();

    double values[kSelfCalValues];
    int status = TQ_ERR_DEVICE_NOT_STREAMING;
    bool heardNothing = false;
    for (int attempt = 0; attempt < kSelfCalAttempts; ++attempt) {
        status = MeasureIfResponse(values);
        if (status == kSilent) {
            status = TQ_ERR_DEVICE_NOT_STREAMING;
            // A measurement gives up at its first lost pair, so one transfer that timed out just
            // as it began sounds like silence: only two measurements in a row that hear nothing
            // make the analyser silent.
            if (heardNothing) break;
            heardNothing = true;
            continue;
        }
        heardNothing = false;
        if (status != TQ_ERR_DEVICE_NOT_OPEN && status < 0) continue;  // lost data: measure again
        break;
    }
    if (status == 0) {
        double mean = 0.0;
        for (int i = 144; i < 432; ++i) mean += values[i];
        mean /= 288.0;
        for (double& x : values) x -= mean;
        corrections->SetSelfCalConstants(values);
        std::memcpy(goodSelfCal, values, sizeof goodSelfCal);
        goodSelfCalIfFrac = IfFracFromResponse(values);
        sweepInfo.selfCalIfFrac = goodSelfCalIfFrac;
    } else {
        // A silent or vanished analyser gives no usable response: keep what the last good
        // calibration measured rather than -inf constants that would poison every trace.
        corrections->SetSelfCalConstants(goodSelfCal);
        sweepInfo.selfCalIfFrac = previousFrac;
        if (iface != nullptr && iface->deviceGone.load()) status = TQ_ERR_DEVICE_NOT_OPEN;
    }
    Abort();
    return status;
}

void DeviceLumo::PackSettings(const s3Ctrl_t* d, unsigned char* control) const {
    control[0] = control[1] = control[2] = control[3] = 0;
    unsigned kind = d->realTime ? CTRL_KIND_STREAM : (d->ppfNotPow2 ? CTRL_KIND_SWEEP_ODD_PPF : CTRL_KIND_SWEEP);
    control[0] = static_cast<unsigned char>(kind | (portConfig & 0xFF));
    unsigned b3 = d->gain > 2 ? 0x80u : 0u;
    if (d->loType >= 0) b3 += 0x40;
    unsigned b2;
    switch (d->loType) {
        case 0: b2 = 0x89; break;
        case 1: b2 = 0x48; break;
        case 2: b2 = 0x9A; break;
        case 3: b2 = 0x5A; break;
        default: b2 = 0x09; break;
    }
    if (d->gain > 1) b2 ^= d->loType <= 0 ? 0x08u : 0x04u;
    if (d->gain == 0) b2 += 0x20;
    if (d->loType < 0) b2 |= 0x20;
    control[2] = static_cast<unsigned char>(b2);
    control[1] = static_cast<unsigned char>(d->log2Ppf * 16u);
    control[3] = static_cast<unsigned char>(b3 + 2u * d->atten);
}

int DeviceLumo::ConfigureSweepMode() {
    Settings& S = *settings;
    const double osc = oscRatio;
    if (RefusesRbwAboveSpan() && S.rbw > S.span) return TQ_ERR_BANDWIDTH;
    if (!(osc > 0.0) || !std::isfinite(osc)) return TQ_ERR_INVALID_PARAMETER;

    const int N = tq::get_fft_size(&S);
    if (N < 16) return TQ_ERR_BANDWIDTH;
    sweepInfo.fftSize = N;
    const int q = N / 4;
    // The filter's own settling count, so a step always ends with at least one settled frame.
    const int nVbw = tq::video_settle_frames(N, S.vbw);
    if (nVbw >= (1 << 26)) return TQ_ERR_ALLOCATION_LIMIT;

    sweepInfo.decimation = 1;
    sweepInfo.binSize = osc * 80000000.0 / N;
    sweepInfo.traceLength = tq::round_to_int(S.span / sweepInfo.binSize);

    const double e = 80000000.0 / N;
    if (S.span < 25100.0 && e < 25.0)
        sweepInfo.decimation = 256;
    else if (S.span < 499000.0 && e < 400.0)
        sweepInfo.decimation = 16;
    const int dec = sweepInfo.decimation;

    sweepInfo.ifOffsetBins = tq::round_to_int(sweepInfo.selfCalIfFrac * q);
    double startP, stopP, step;
    if (dec == 1) {
        sweepInfo.ifOffsetFrac = static_cast<double>(sweepInfo.ifOffsetBins) / q;
        const double ifOffset = sweepInfo.ifOffsetFrac * 20000000.0;
        startP = (S.startFreq - ifOffset) / osc;
        stopP = (S.stopFreq - ifOffset) / osc;
        step = S.rejection ? 10000000.0 : 20000000.0;
    } else {
        sweepInfo.ifOffsetBins = 0;
        sweepInfo.ifOffsetFrac = 0.0;
        startP = S.startFreq / osc;
        stopP = S.stopFreq / osc;
        step = 400000.0;
    }
    sweepInfo.stepWord = tq::round_to_int(step * 1e-5);

    // Spur-avoidance captures first: whether any are planned decides the LO grid below.
    residuals.count = 0;
    if (dec == 1) {
        int rows = 0;
        const residualRow_t* table = ResidualTable(&rows);
        for (int i = 0; i < rows && residuals.count < 32; ++i) {
            if (S.startFreq >= table[i].spurFreq) continue;
            if (table[i].spurFreq > S.stopFreq) break;
            residuals.tableRow[residuals.count++] = i;
        }
    }
    const int count = residuals.count;

    double ref;
    int F = 0;
    if (dec == 1 && S.rejection) {
        sweepInfo.loFreq = std::floor(startP / 10000000.0) * 10000000.0;
        ref = sweepInfo.loFreq + sweepInfo.ifOffsetBins * 80000000.0 / N;
    } else if (dec == 1) {
        // The 10 MHz full-scale grid would move the captures' steps off the spurs they patch.
        const double g = (S.fullScale && count == 0) ? 10000000.0 : 20000000.0;
        sweepInfo.loFreq = std::floor((step / 2 + startP) / g) * g;
        ref = sweepInfo.loFreq - 10000000.0 + sweepInfo.ifOffsetBins * 80000000.0 / N;
    } else {
        const double c = std::floor((startP + stopP) / 2 / 1000.0) * 1000.0;
        const int LOk = tq::round_to_int(c / 400000.0);
        const int Ck = tq::round_to_int(c / 1000.0);
        sweepInfo.loFreq = LOk * 400000.0;
        ref = Ck * 1000.0 - 10000000.0 / dec;
        F = Ck - 400 * LOk;
    }

    sweepInfo.startBin = static_cast<int>(std::floor((S.startFreq - ref * osc) / sweepInfo.binSize + 0.5));
    sweepInfo.firstBinFreq = sweepInfo.startBin * sweepInfo.binSize + ref * osc;

    // Ordinary steps: the span's coverage, and never fewer than the trace needs from its
    // first bin on (start bin and trace length can both round up past the last step).
    const double H = sweepInfo.loFreq + (S.rejection ? 0.0 : step / 2);
    long long ordinary = static_cast<long long>(std::ceil((stopP - H) / step)) + 1;
    if (dec == 1) {
        const int bins = S.rejection ? N / 8 : N / 4;
        long long need = (static_cast<long long>(std::max(sweepInfo.startBin, 0)) + sweepInfo.traceLength + bins - 1) / bins;
        if (S.rejection) need += 1;  // each output block also needs the step after it
        ordinary = std::max(ordinary, need);
    }
    ordinary = std::max(ordinary, 1LL);
    if (ordinary > 100000) return TQ_ERR_ALLOCATION_LIMIT;
    int stepCount = count + static_cast<int>(ordinary);

    int K = tq::round_to_int((S.sweepTime / stepCount - 0.000266) / 0.000234);
    if (K <= 0) K = 1;
    // Frames the video filter needs, counted in whole packets (in double: single precision
    // rounds large counts the wrong way).
    long long Mll = (static_cast<long long>(N) + static_cast<long long>(q) * (nVbw - 1) + kPacketSamples - 1) / kPacketSamples;
    if (Mll <= 0) Mll = 1;
    if (dec > 1) {
        if (Mll <= 23) Mll = 32;
        // The first four chunks of a narrow pass only settle the filters: the frames must fit
        // after them.
        else if (S.rbw >= 800.0) Mll += NarrowSweep::kSkipChunks;
    }
    if (S.rbw < 800.0) Mll += 4;
    if (Mll > (1LL << 24)) return TQ_ERR_ALLOCATION_LIMIT;
    int ppf = std::max(static_cast<int>(Mll), K);
    tq::solve_ppf_step(&ppf, &stepCount);
    const long long sps = static_cast<long long>(ppf) * kPacketSamples;
    if (ppf <= 0 || ppf > 65535 || sps > INT_MAX) return TQ_ERR_ALLOCATION_LIMIT;
    sweepInfo.packetsPerStep = ppf;
    sweepInfo.samplesPerStep = static_cast<int>(sps);
    sweepInfo.stepCount = stepCount;

    if (dec == 1) {
        if (OverAllocationLimit()) return TQ_ERR_ALLOCATION_LIMIT;
        sweepEngine = new SweepEngine(&sweepInfo, settings, &fetchControl);
        sweepEngine->lowStart = startP < 10500000.0;
    } else {
        sweepInfo.stepCount = S.rejection ? 2 : 1;
        // The narrow engine's buffers grow with the plan too; they are bounded by what this
        // engine really allocates (the full-rate rule would refuse every decimation-256 plan).
        if (NarrowSweep::BytesFor(sweepInfo) > (1LL << 30)) return TQ_ERR_ALLOCATION_LIMIT;
        narrowSweep = new NarrowSweep(&sweepInfo, settings, &fetchControl);
        narrowSweep->loKHz[0] = F + 20000;
        narrowSweep->loKHz[1] = F + 19600;
        narrowSweep->SetupDownsamplingLOs();
    }

    corrections->Configure(static_cast<double>(temperature.load()), S, sweepInfo);
    if (int r = SetupCommand(); r < 0) {
        DeleteAndNullifyFFTEngines();
        sweepInfo.patchInfo.patches.clear();
        return r;
    }
    corrections->BuildCorrectionArray(this);
    if (dec > 1 && S.rejection && narrowSweep != nullptr) {
        // Pass 1 is tuned 400 kHz higher and mixed with its own oscillator: its IF terms must
        // come from that oscillator, not pass 0's.
        auto* lumo = dynamic_cast<CorrectionsLumoR*>(corrections);
        if (lumo != nullptr) {
            std::vector<double> pass0 = lumo->correctionArray;
            lumo->BuildCorrectionVector(mode, S, sweepInfo, narrowSweep->loKHz[1]);
            const size_t c = static_cast<size_t>(N / (4 * dec));
            if (pass0.size() >= c && lumo->correctionArray.size() >= c)
                std::copy(pass0.begin(), pass0.begin() + c, lumo->correctionArray.begin());
        }
    }
    mode = TQ_MODE_SWEEP;
    return 0;
}

int DeviceLumo::SetupCommand() {
    SweepInfo& info = sweepInfo;
    command.opcode = CMD_ACQUIRE;
    command.subOperation = ACQ_SWEEP;
    info.bandRecords = 0;

    s3Ctrl_t d{};
    d.realTime = 0;
    set_packets_per_step(d, info.packetsPerStep);

    int bandRows = 0, residualRows = 0;
    const bandRow_t* bands = BandTable(&bandRows);
    const residualRow_t* residualTable = ResidualTable(&residualRows);
    auto clamp_row = [&](int band) { return std::clamp(band, 0, bandRows - 1); };

    const int dec = std::max(info.decimation, 1);
    const int b = info.fftSize / (dec * 4);
    const int band0 = clamp_row(BandOf(info.loFreq));
    info.band = band0;

    const int count = std::clamp(static_cast<int>(residuals.count), 0, residualRows);
    int record = 0;
    unsigned char control[4];
    for (int j = 0; j < count; ++j) {
        const residualRow_t& r = residualTable[std::clamp(static_cast<int>(residuals.tableRow[j]), 0, residualRows - 1)];
        const int band = clamp_row(BandOf(r.captureFreq));
        d.loType = static_cast<int8_t>(r.hwBand);
        RecordLevels(band, &d);
        const StepWords w = ResidualWords(r);
        PackSettings(&d, control);
        put_step_record(command, record++, control, w.lo2Word, w.lo1Word, w.lo1Step, info.packetsPerStep, 1);
        Patch p;
        p.binCount = b;
        p.band = band;
        p.ifOffsetBins = info.ifOffsetBins;
        p.centerFreq = r.captureFreq;
        p.ifShift = 10000000.0;
        info.patchInfo.patches.push_back(p);
        residuals.stepIndex[j] = count + tq::round_to_int((r.spurFreq - info.loFreq) / (info.stepWord * 100000.0));
    }

    const double stepHz = info.stepWord * 100000.0;
    int remaining = info.stepCount - count;
    double f = info.loFreq;
    for (int k = 0; remaining > 0; ++k) {
        // Steps past the table's top edge (padding, oscillator ratio) stay in the last band.
        const int band = clamp_row(band0 + k);
        const bool lastBand = band >= bandRows - 1;
        const bandRow_t& row = bands[band];
        info.bandRecords++;
        d.loType = static_cast<int8_t>(row.hwBand);
        RecordLevels(band, &d);
        const StepWords w = BandWords(row, f, info.ifShift, info.stepWord);
        int n;
        if (lastBand || stepHz <= 0.0) {
            n = stepHz <= 0.0 ? 1 : remaining;
        } else {
            const double span = (row.highEdge - f) / stepHz + 1;
            n = span < 1 ? 1 : static_cast<int>(std::min<double>(span, remaining));
        }
        PackSettings(&d, control);
        put_step_record(command, record++, control, w.lo2Word, w.lo1Word, w.lo1Step, info.packetsPerStep, n);
        for (int i = 0; i < n; ++i) {
            Patch p;
            p.binCount = b;
            p.band = band;
            p.ifOffsetBins = info.ifOffsetBins;
            p.centerFreq = f;
            p.ifShift = 0.0;
            info.patchInfo.patches.push_back(p);
            f += stepHz;
        }
        remaining -= n;
    }
    command.recordCount = static_cast<uint16_t>(count + info.bandRecords);
    return FinishCommand();
}

int DeviceLumo::BandOf(double f) const { return get_software_band_LumoR(f); }

const bandRow_t* DeviceLumo::BandTable(int* rows) const {
    *rows = LOLUT_LUMO_ROWS;
    return lolutLumo;
}

const residualRow_t* DeviceLumo::ResidualTable(int* rows) const {
    *rows = RESIDUAL_LUMO_ROWS;
    return residualLumo;
}

DeviceLumo::StepWords DeviceLumo::BandWords(const bandRow_t& row, double f, double shift, int stepWord) const {
    // 100 kHz units; the first LO of types 2 and 3 counts 200 kHz (its word and step halved).
    StepWords w;
    w.lo1Word = static_cast<int>(std::floor((f + row.lo1 + shift) / 100000.0 + 0.5));
    w.lo1Step = stepWord;
    if (row.hwBand >= 2) {
        w.lo1Word /= 2;
        w.lo1Step /= 2;
    }
    w.lo2Word = static_cast<int>(std::floor((row.lo2 + shift) / 100000.0 + 0.5));
    return w;
}

double DeviceLumo::TunedFrequency(double f) const {
    int rows = 0;
    const bandRow_t* bands = BandTable(&rows);
    const bandRow_t& row = bands[std::clamp(BandOf(f), 0, rows - 1)];
    // The IF centre sees the first LO less the second less the band's own offset between them;
    // a first-LO word of 200 kHz units was halved and may have lost 100 kHz.
    const StepWords w = BandWords(row, f, sweepInfo.ifShift, 0);
    const double lo1 = w.lo1Word * (row.hwBand >= 2 ? 200000.0 : 100000.0);
    return lo1 - w.lo2Word * 100000.0 - (row.lo1 - row.lo2);
}

DeviceLumo::StepWords DeviceLumo::ResidualWords(const residualRow_t& r) const {
    const double lo1 = r.hwBand >= 2 ? r.lo1 / 2 : r.lo1;
    return StepWords{tq::round_to_int(lo1 * 1e-5), tq::round_to_int(r.lo2 * 1e-5), 1};
}

void DeviceLumo::RecordLevels(int band, s3Ctrl_t* d) const {
    d->gain = static_cast<uint8_t>(std::clamp(corrections->GetGain(band), 0, 3));
    d->atten = static_cast<uint8_t>(std::clamp(corrections->GetAtten(band), 0, 30));
}

double DeviceLumo::TuneToStreamGrid(double fc, bool withSelfCal) {
    const double centre = withSelfCal ? fc - 20000000.0 * sweepInfo.selfCalIfFrac : fc;
    const double lo = tq::round_to_int(centre / 400000.0) * 400000.0;
    settings->centerFreq = lo;
    sweepInfo.loFreq = lo;
    const double off = fc - lo;
    sweepInfo.ifOffsetFrac = off / 20000000.0;
    return off;
}

void DeviceLumo::SetStreamRange(double span, double off) {
    const double lo = sweepInfo.loFreq;
    settings->startFreq = lo - span / 2 + off;
    settings->stopFreq = lo + span / 2 + off;
    sweepInfo.firstBinFreq = settings->startFreq * oscRatio;
}

int DeviceLumo::SetupRealTimeCommand(double centre) {
    // The mailbox is shared with the command this one replaces: let the transport send that first.
    WaitCommandTaken();
    command.opcode = CMD_ACQUIRE;
    command.subOperation = ACQ_STREAM;
    sweepInfo.bandRecords = 1;

    int bandRows = 0, residualRows = 0;
    const bandRow_t* bands = BandTable(&bandRows);
    const residualRow_t* residualTable = ResidualTable(&residualRows);
    const int band = std::clamp(BandOf(centre), 0, bandRows - 1);
    sweepInfo.band = band;
    const bandRow_t& row = bands[band];
    s3Ctrl_t d{};
    d.loType = static_cast<int8_t>(row.hwBand);
    RecordLevels(band, &d);
    d.log2Ppf = 4;
    d.realTime = 1;
    d.ppfNotPow2 = 0;
    realTimeCmd = true;

    // Near a receiver spur both LOs move up 10 MHz (their difference, and so the tuning, stays),
    // as in the spur-avoiding captures of a sweep.
    double shift = 0.0;
    for (int i = 0; i < residualRows; ++i)
        if (std::fabs(centre - residualTable[i].spurFreq) <= 9900000.0) shift = 10000000.0;
    sweepInfo.ifShift = shift;

    StepWords w = BandWords(row, centre, shift, 0);
    w.lo1Step = 200;  // every streaming record, whatever the LO type
    unsigned char control[4];
    PackSettings(&d, control);
    put_step_record(command, 0, control, w.lo2Word, w.lo1Word, w.lo1Step, 16, 4096);

    Patch p;
    p.binCount = sweepInfo.fftSize / (std::max(sweepInfo.decimation, 1) * 4);
    p.band = band;
    p.ifOffsetBins = sweepInfo.ifOffsetBins;
    p.centerFreq = centre;
    p.ifShift = shift;
    sweepInfo.patchInfo.patches.push_back(p);
    command.recordCount = 1;
    return FinishCommand();
}

int DeviceLumo::ConfigureRealTime(unsigned) {
    Settings& S = *settings;
    const double osc = oscRatio;
    // Everything is checked before anything changes: a refused plan leaves the device as it was.
    if (S.span < 200e3 || S.span > 20e6) return TQ_ERR_INVALID_PARAMETER;
    if (S.rbw < 2465.0 || S.rbw > 631250.0) return TQ_ERR_INVALID_PARAMETER;
    if (!(osc > 0.0) || !std::isfinite(osc)) return TQ_ERR_INVALID_PARAMETER;
    const int N = static_cast<int>(tq::native_fft_from_rbw(S.rbw));
    const int q = N / 4;
    const int traceLength = static_cast<int>(q * (S.span / 20e6));
    // An RBW this wide for the span leaves no point to show (631 kHz on 200 kHz, for example).
    if (traceLength < 1) return TQ_ERR_INVALID_PARAMETER;

    // The plan enters the command's one patch: nothing of an earlier plan may stay in the list.
    sweepInfo.patchInfo.patches.clear();
    if (S.sweepTime < 0.016) S.sweepTime = 0.016;
    sweepInfo.fftSize = N;
    sweepInfo.binSize = tq::native_bin_from_rbw(S.rbw) * osc;
    sweepInfo.stepCount = 1;
    const int framesPerTrace = static_cast<int>((80000000u / static_cast<unsigned>(q)) * S.sweepTime);
    residuals.count = 0;
    sweepInfo.stepWord = 0;

    const double off = TuneToStreamGrid(S.centerFreq / osc, true);
    const double lo = sweepInfo.loFreq;
    sweepInfo.ifOffsetBins = tq::round_to_int(q * (off / 20e6));
    SetStreamRange(S.span, off);
    sweepInfo.decimation = 1;
    sweepInfo.traceLength = traceLength;
    sweepInfo.startBin = (q - traceLength) / 2;
    // The points are the FFT's bins, which the IF offset moves by whole bins only: the first
    // point lies where its bin does (bin q of the frame is the IF centre, at the LO), and the
    // requested centre within half a bin of the trace's middle.
    sweepInfo.firstBinFreq = osc * (lo + (sweepInfo.ifOffsetBins + sweepInfo.startBin - q / 2) * (80e6 / N));

    corrections->Configure(static_cast<double>(temperature.load()), S, sweepInfo);
    SetupRealTimeCommand(lo);
    triggerOffset = corrections->GetTriggerDelay(lo);
    corrections->BuildCorrectionArray(this);
    realTimeEngine = new RealTimeEngine(settings, &sweepInfo, framesPerTrace, &fetchControl);
    return PostStreamCommand(TQ_MODE_REAL_TIME);
}

int DeviceLumo::PostStreamCommand(int streamMode) {
    mode = streamMode;
    // The engine is built: it takes the stream from the first pair on. Left to the end of the
    // initiate, a caller thread held up there (a busy host) dropped the stream's first pairs
    // unseen, and what they carried (a gap, an overflow) was never reported.
    running.store(true, std::memory_order_seq_cst);
    int r = AddCommand();
    // Sent within a millisecond or two by the idle transport: an analyser that is gone is known
    // now, not one fetch time-out later.
    if (r == 0) r = WaitCommandTaken();
    if (r == 0 && iface != nullptr && iface->deviceGone.load(std::memory_order_acquire)) r = TQ_ERR_DEVICE_NOT_OPEN;
    if (r < 0) DropPlan();
    return r;
}

int DeviceLumo::ConfigureRawStream(unsigned flags) {
    Settings& S = *settings;
    const double osc = oscRatio;
    if (!(osc > 0.0) || !std::isfinite(osc)) return TQ_ERR_INVALID_PARAMETER;
    rawExtTrigger = flags != 0 && (portConfig & TQ_PORT_EXT_TRIGGER) != 0;
    const bool iq = (flags & TQ_RAW_STREAM_7MHZ) != 0;

    set_stream_geometry(S, sweepInfo);
    sweepInfo.stepCount = 1;

    // The 400 kHz grid without the self-calibration term: the offset stays within 200 kHz, so
    // the corrections' index moves by at most 10 bins.
    const double off = TuneToStreamGrid(S.centerFreq / osc, false);
    const double lo = sweepInfo.loFreq;
    const int offsetBins = tq::round_to_int(4096 * (off / 20e6) * 0.25);
    sweepInfo.ifOffsetBins = offsetBins;
    if (iq) {
        // The I/Q engine mixes the offset away digitally: the analyser and the corrections see
        // the stream centred on the LO.
        sweepInfo.ifOffsetFrac = 0.0;
        sweepInfo.ifOffsetBins = 0;
    }
    sweepInfo.samplesPerStep =
        static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(sweepInfo.packetsPerStep) * kPacketSamples, 0, INT_MAX));
    SetStreamRange(20e6, off);
    residuals.count = 0;
    sweepInfo.streamingCenter = osc * lo;

    corrections->Configure(static_cast<double>(temperature.load()), S, sweepInfo);
    SetupRealTimeCommand(lo);
    corrections->BuildCorrectionArray(this);
    triggerOffset = corrections->GetTriggerDelay(lo);
    // Built before the command is posted, so that an engine that cannot be built leaves no
    // stream running behind a device that stays idle; it takes every pair of the stream.
    if (iq) {
        sweepInfo.ifOffsetBins = offsetBins;
        rawEngine = new RawSeven(static_cast<float>(lo), static_cast<float>(off), &fetchControl);
    } else {
        rawEngine = new RawDataEngine(&fetchControl);
    }
    return PostStreamCommand(TQ_MODE_RAW_STREAM);
}

int DeviceLumo::ConfigureRawSweep(bool loop) {
    const Settings& S = *settings;
    if (S.gain == TQ_GAIN_AUTO) return TQ_ERR_GAIN_AUTO;
    // The plan values come from tqConfigureRawSweep, which keeps them sound; what the command and
    // the engine rely on is checked again here, before anything changes.
    const int ppf = sweepInfo.packetsPerStep;
    const int steps = sweepInfo.stepCount;
    const int64_t packets = static_cast<int64_t>(ppf) * steps;
    if (ppf < 1 || ppf > 65535 || steps < 1 || packets % 16 != 0) return TQ_ERR_INVALID_PARAMETER;
    if (packets * kPacketSamples * 2 > (int64_t{1} << 30)) return TQ_ERR_ALLOCATION_LIMIT;

    sweepInfo.stepWord = 200;
    if (int r = SetupRawSweepCommand(loop); r < 0) return r;
    sweepInfo.ifOffsetBins = 0;
    sweepInfo.samplesPerStep = ppf * kPacketSamples;
    sweepInfo.firstBinFreq = S.startFreq * oscRatio;
    rawSweepEngine = new RawSweepEngine(static_cast<int>(packets), loop, &fetchControl);
    mode = loop ? TQ_MODE_RAW_SWEEP_LOOP : TQ_MODE_RAW_SWEEP;
    return 0;
}

int DeviceLumo::SetupRawSweepCommand(bool loop) {
    const Settings& S = *settings;
    SweepInfo& info = sweepInfo;
    const int ppf = info.packetsPerStep;

    s3Ctrl_t d{};
    d.realTime = 0;
    set_packets_per_step(d, ppf);
    // The attenuation in whole dB as configured. The automatic setting has no place in a raw
    // sweep (its samples are uncorrected): it takes 0 dB rather than a negative value the
    // record's attenuation bits cannot carry.
    d.atten = static_cast<uint8_t>(S.attenuation < 0.0 ? 0 : std::min(30, static_cast<int>(S.attenuation)));
    const uint8_t gain = static_cast<uint8_t>(std::clamp(S.gain, 0, 3));

    double f = S.startFreq + 10e6;  // centre of the first 20 MHz step
    int bandRows = 0, residualRows = 0;
    const bandRow_t* bands = BandTable(&bandRows);
    const residualRow_t* residualTable = ResidualTable(&residualRows);
    int row = BandOf(f);
    if (row < 0 || row >= bandRows) return TQ_ERR_INVALID_PARAMETER;
    const int firstRow = row;
    int bandRecords = 1;

    // Records are built aside and written into the command only once the whole plan fits.
    std::vector<StepRecord> records;
    bool open = false;
    StepRecord band{};
    s3Ctrl_t bandCtrl{};
    auto close_band = [&] {
        if (!open) return;
        PackSettings(&bandCtrl, band.control);
        records.push_back(band);
        open = false;
    };
    auto open_band = [&](double freq) {
        const bandRow_t& r = bands[row];
        bandCtrl = d;
        bandCtrl.loType = static_cast<int8_t>(r.hwBand);
        bandCtrl.gain = gain;
        band = StepRecord{};
        // The model's words; the LO step follows the row's LO type also under the override.
        const StepWords w = BandWords(r, freq, info.ifShift, info.stepWord);
        if (S.rawSweepLoOverride) {
            bandCtrl.loType = -1;
            band.lo1Word = band.lo2Word = static_cast<uint16_t>(static_cast<int>(freq / 100000.0) + 1400);
        } else {
            band.lo1Word = static_cast<uint16_t>(w.lo1Word);
            band.lo2Word = static_cast<uint16_t>(w.lo2Word);
        }
        band.lo1Step = static_cast<uint16_t>(w.lo1Step);
        band.packetsPerStep = static_cast<uint16_t>(ppf);
        band.stepCount = 1;
        open = true;
    };

    // Spur-avoiding captures replace the steps that land on a receiver spur. The rows are tried
    // in order from row 1, each once: a sweep that starts above a row's spur gets none.
    int residual = 1;
    for (int step = 0; step < info.stepCount; ++step, f += 20e6) {
        if (residual < residualRows && std::fabs(f - residualTable[residual].spurFreq) < 20.0) {
            close_band();
            const residualRow_t& r = residualTable[residual];
            s3Ctrl_t rc = d;
            rc.loType = static_cast<int8_t>(r.hwBand);
            rc.gain = gain;
            StepRecord rec{};
            const StepWords w = ResidualWords(r);
            rec.lo1Word = static_cast<uint16_t>(w.lo1Word);
            rec.lo2Word = static_cast<uint16_t>(w.lo2Word);
            rec.lo1Step = static_cast<uint16_t>(w.lo1Step);
            rec.packetsPerStep = static_cast<uint16_t>(ppf);
            rec.stepCount = 1;
            PackSettings(&rc, rec.control);
            records.push_back(rec);
            ++residual;
        } else if (f > bands[row].highEdge) {
            close_band();
            // One row per step: 20 MHz steps never skip a band.
            if (++row >= bandRows) return TQ_ERR_INVALID_PARAMETER;
            ++bandRecords;
            open_band(f);
        } else if (open) {
            if (band.stepCount == UINT16_MAX) return TQ_ERR_INVALID_PARAMETER;
            ++band.stepCount;
        } else {
            open_band(f);
        }
        // The command block has room for 63 records.
        if (static_cast<int>(records.size()) + (open ? 1 : 0) > MAX_STEP_RECORDS) return TQ_ERR_INVALID_PARAMETER;
    }
    close_band();

    command.opcode = CMD_ACQUIRE;
    command.subOperation = loop ? ACQ_SWEEP_LOOP : ACQ_SWEEP;
    info.band = firstRow;
    info.bandRecords = bandRecords;
    for (size_t k = 0; k < records.size(); ++k)
        std::memcpy(command.payload + 16 * k, &records[k], sizeof(StepRecord));
    command.recordCount = static_cast<uint16_t>(records.size());
    return 0;
}

int DeviceLumo::CheckAudioCentre(double centre) const {
    // The demodulation centre must be one the analyser can tune to: anything else would tune
    // the LO past the band table or demodulate noise.
    if (!std::isfinite(centre) || centre < 9000.0 || centre > 6.5e9) return TQ_ERR_FREQUENCY_RANGE;
    return TQ_NO_ERROR;
}

int DeviceLumo::ConfigureAudioDemod() {
    Settings& S = *settings;
    const AudioConfig audio = S.audio;
    const double osc = oscRatio;
    if (const int r = CheckAudioCentre(audio.centerFreq); r < 0) return r;
    if (!(osc > 0.0) || !std::isfinite(osc)) return TQ_ERR_INVALID_PARAMETER;
    if (CDemodEngine::MemoryBytes() > (size_t{1} << 30)) return TQ_ERR_ALLOCATION_LIMIT;

    set_stream_geometry(S, sweepInfo);
    residuals.count = 0;

    // The engine tunes the rest of the way digitally; the IF offset of the plan stays as it was.
    const double keptIfFrac = sweepInfo.ifOffsetFrac;
    TuneToStreamGrid(audio.centerFreq / osc, false);
    sweepInfo.ifOffsetFrac = keptIfFrac;
    const double lo = sweepInfo.loFreq;
    sweepInfo.ifOffsetBins = 0;
    sweepInfo.samplesPerStep = PAIR_SAMPLES;
    SetStreamRange(20e6, 0.0);

    corrections->Configure(static_cast<double>(temperature.load()), S, sweepInfo);
    SetupRealTimeCommand(lo);
    // The engine is made (its large buffers touched) before the analyser is told to send, as for
    // every stream: made after, on a busy host it took the stream's first second, and whatever
    // that second lost was never heard of.
    try {
        demodEngine = new CDemodEngine(lo, audio, osc, &fetchControl);
    } catch (const std::exception&) {
        sweepInfo.patchInfo.patches.clear();
        return TQ_ERR_ALLOCATION_LIMIT;
    }
    const int r = PostStreamCommand(TQ_MODE_AUDIO_DEMOD);
    // No audio will come: stop the stream the analyser may have started; the device stays idle.
    if (r < 0) StopStreaming();
    return r;
}

// ---- zero span and time gate --------------------------------------------------------------------

namespace {

constexpr int64_t kAllocationLimit = int64_t{1} << 30;

}  // namespace

int DeviceLumo::ConfigureZeroSpan(unsigned output) {
    Settings& S = *settings;
    const double osc = oscRatio;
    if (!(osc > 0.0) || !std::isfinite(osc)) return TQ_ERR_INVALID_PARAMETER;

    // Packets the sweep time covers.
    long long n;
    if (S.sweepTime < 1e-5) {
        S.sweepTime = 1e-5;
        n = 1;
    } else {
        n = static_cast<long long>(std::ceil(S.sweepTime * 80000000.0 / kPacketSamples));
    }
    S.zeroSpanFrequency = output == TQ_ZERO_SPAN_FREQUENCY;

    // The filters' lead-in, then the trigger window: with a trigger, the time-out for finding it
    // and the sweep time after it, so a trace that starts at a late trigger still ends inside
    // the capture.
    const long long preBlocks = static_cast<long long>(std::ceil(20000.0 / S.vbw));
    const long long leadIn = (preBlocks + 1) * PACKETS_PER_PAIR;
    long long total = n + leadIn;
    if (S.triggerType != TQ_TRIGGER_NONE)
        total += static_cast<long long>(std::ceil(80000000.0 * S.triggerTimeout / kPacketSamples));
    // The step record carries the packet count in 16 bits.
    if (total > 65535) return TQ_ERR_ALLOCATION_LIMIT;
    int ppf = CapturePackets(static_cast<int>(total));
    if (ppf < 32) ppf = 32;
    if (ppf > 65535) return TQ_ERR_ALLOCATION_LIMIT;

    int u, block;
    if (S.rbw < 250000.0) {
        u = 16;
        block = 262144;
    } else {
        u = 1;
        block = 16384;
    }
    const int m = static_cast<int>(std::floor(80000000.0 * S.sweepTime)) + 1;
    // Real division: the points per trace must not round down to no decimation at all.
    const int decimation = static_cast<int>(tq::round_up_power_two(
        static_cast<unsigned>(std::ceil(static_cast<double>(m) / block))));
    const int mx = std::max(1, decimation / u);

    SweepInfo& info = sweepInfo;
    info.packetsPerStep = ppf;
    info.samplesPerStep = ppf * kPacketSamples;
    info.decimation = decimation;
    info.stepCount = 1;
    residuals.count = 0;
    info.traceLength = m / (mx * u);
    // The points' real spacing (the trace spans the sweep time to within a point): a caller
    // places a mark or a burst edge in time with it.
    info.binSize = static_cast<double>(mx) * u / 80000000.0;
    // The one-step record and its patch take these from the plan, never from an earlier mode.
    info.stepWord = 200;
    info.ifOffsetFrac = 0.0;
    info.ifOffsetBins = 0;
    info.startBin = 0;

    if (ZSEngine::BytesFor(settings, &info, u, mx) > kAllocationLimit) return TQ_ERR_ALLOCATION_LIMIT;
    zsEngine = new ZSEngine(settings, &info, u, mx, &fetchControl);
    try {
        // The zero-span LO lies on a 500 kHz grid; the digital oscillator brings the centre from
        // the 20 MHz IF to 0. It mixes from where the analyser really is (LO words that cannot
        // reach the grid point tune next to it) to the requested centre on the analyser's own
        // clock, to its own resolution rather than to the kHz: at an RBW of 100 Hz a centre a few
        // hundred Hz off would lose tens of dB.
        const double centre = S.centerFreq / osc;
        const int k = tq::round_to_int(centre / 1000.0);
        const int j = tq::round_to_int(0.002 * k);
        info.loFreq = j * 500000.0;
        const double tuned = TunedFrequency(info.loFreq);
        zsEngine->SetupDownsamplingLOs((centre - tuned) / 1000.0 + 20000.0);
        mode = TQ_MODE_ZERO_SPAN;
        info.firstBinFreq = centre * osc;

        if (int r = SetupCaptureCommand(info); r < 0) return r;
        const std::vector<double>& corr = corrections->correctionArray;
        zsEngine->SetTriggerCorrection(corr.empty() ? 0.0 : corr[0]);
    } catch (...) {
        DropPlan();
        throw;
    }
    return 0;
}

int DeviceLumo::ConfigureTimeGate() {
    Settings& S = *settings;
    const double osc = oscRatio;
    if (S.span < 200000.0 || S.span > 20000000.0) return TQ_ERR_INVALID_PARAMETER;
    if (!(osc > 0.0) || !std::isfinite(osc)) return TQ_ERR_INVALID_PARAMETER;

    SweepInfo& info = sweepInfo;
    const int N = tq::get_fft_size(&S);
    if (N < 16) return TQ_ERR_BANDWIDTH;
    info.fftSize = N;
    const int q = N / 4;

    const double off = TuneToStreamGrid(S.centerFreq / osc, true);
    SetStreamRange(S.span, off);
    info.traceLength = static_cast<int>(q * (S.span / 20000000.0));
    info.startBin = (q - info.traceLength) / 2;
    // The engine shows the trace points in the middle of its N/4 analysed bins, which start
    // ifOffsetBins above bin N/8 (the IF centre, where the LO lands, is bin N/4). Choose the
    // shift that puts the trace's middle on the bin nearest the requested centre, and report
    // the first point at its bin's own frequency: the bins lie on the LO's grid of 80 MHz / N,
    // which neither the span nor the IF offset need match.
    const double bin = 80000000.0 / N;
    // With an even count the centre falls between the two middle points; a centre on a bin is
    // the upper of them.
    const int firstBin = static_cast<int>(std::ceil(off / bin + N / 4 - (info.traceLength - 1) / 2.0 - 0.5));
    info.ifOffsetBins = firstBin - N / 8 - info.startBin;
    info.firstBinFreq = (info.loFreq + (firstBin - N / 4) * bin) * osc;

    // tqConfigureTimeGate keeps both within 0..3 s.
    const double gateSamples = S.gateLength * 80000000.0;
    const double timeoutSamples = S.gateTimeout * 80000000.0;
    if (!(gateSamples >= 0.0 && gateSamples < INT_MAX) || !(timeoutSamples >= 0.0 && timeoutSamples < UINT_MAX))
        return TQ_ERR_INVALID_PARAMETER;
    const int gateLen = static_cast<int>(gateSamples);

    // The capture holds the time-out and one pair more.
    const unsigned pairs = static_cast<unsigned>(timeoutSamples) / PAIR_SAMPLES;
    int ppf = CapturePackets(static_cast<int>((pairs + 1) * PACKETS_PER_PAIR));
    if (ppf <= 0) return TQ_ERR_ALLOCATION_LIMIT;
    ppf = ppf < 32 ? 32 : ppf / PACKETS_PER_PAIR * PACKETS_PER_PAIR;
    if (ppf > 65535) return TQ_ERR_ALLOCATION_LIMIT;

    residuals.count = 0;
    info.stepCount = 1;
    info.samplesPerStep = ppf * kPacketSamples;
    info.stepWord = 200;
    info.decimation = 1;
    info.packetsPerStep = ppf;

    // One FFT and the frames the video filter needs before its first settled one; the spectrum
    // stage counts its settling with the same expression.
    const long long nVbw = tq::video_settle_frames(N, S.vbw);
    if (N + (nVbw - 1) * q > gateLen) return TQ_ERR_INVALID_PARAMETER;

    info.binSize = 80000000.0 / N * osc;
    S.rejection = false;

    if (TimeGateEngine::BytesFor(info) > kAllocationLimit) return TQ_ERR_ALLOCATION_LIMIT;
    const double delay = 80000000.0 * S.gateDelay;
    if (!(std::fabs(delay) < INT_MAX)) return TQ_ERR_INVALID_PARAMETER;
    timeGateEngine =
        new TimeGateEngine(S, info, static_cast<int>(delay), static_cast<unsigned>(gateLen), &fetchControl);
    try {
        if (int r = SetupCaptureCommand(info); r < 0) return r;
    } catch (...) {
        DropPlan();
        throw;
    }
    mode = TQ_MODE_TIME_GATE;
    return 0;
}

int DeviceLumo::SetupCaptureCommand(SweepInfo& info) {
    corrections->Configure(static_cast<double>(temperature.load()), *settings, info);
    if (int r = SetupCommand(); r < 0) {
        DropPlan();
        return r;
    }
    corrections->BuildCorrectionArray(this);
    triggerOffset = corrections->GetTriggerDelay(info.loFreq);
    return 0;
}

void DeviceLumo::DropPlan() {
    // A plan that failed half way leaves the device idle with nothing behind.
    mode = TQ_MODE_IDLE;
    DeleteAndNullifyFFTEngines();
    sweepInfo.patchInfo.patches.clear();
}
