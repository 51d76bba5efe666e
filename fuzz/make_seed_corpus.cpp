// Makes the fuzz targets' seed corpora from the simulator's output: transfer pairs the simulated
// analyser sends for a sweep, for a stream with external triggers and under its faults, and the
// calibration image in its flash. Usage: fuzz_seed_corpus DIR (writes DIR/packet_decoder/* and
// DIR/cal_image/*). The committed corpus in fuzz/corpus was made with it.
#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tqsim.h"
#include "tqsim_testkit.h"

namespace {

using namespace fuzzin;
using namespace tqsim::testkit;

// Returns false when the file cannot be opened, when fewer bytes than given are written, or when
// closing fails; fclose runs even after a short write, so the file is always closed once opened.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// One transfer pair as two zero-filled buffers of kTransfer bytes each; complete becomes the flag
// byte that decoder_input writes for the pair.
struct PairBytes {
    std::vector<uint8_t> a = std::vector<uint8_t>(kTransfer), b = std::vector<uint8_t>(kTransfer);
    bool complete = false;
};

// Reads `pairs` pairs after `command` on a fresh scene, with the port set to `port` first; a
// stream is stopped afterwards.
std::vector<PairBytes> capture(const std::string& scene, const Command& command, int pairs, bool stream,
                               uint8_t port = 0) {
    // The scene is set before the analyser is opened, so each capture starts from a fresh
    // simulated device.
    tqsim::set_scene(scene);
    std::vector<PairBytes> out;
    libusb_device_handle* h = open_analyser(0);
    // An empty result here, or after a failed send below, is caught by main's size check as the
    // simulator not answering.
    if (!h) return out;
    Command portCommand(0x15, 0);
    // The port value goes in byte 16 of this command, and it is sent before the capture command so
    // the port is set when the capture starts.
    portCommand.b[16] = port;
    if (send(h, portCommand) == 0 && send(h, command) == 0) {
        for (int i = 0; i < pairs; ++i) {
            PairBytes p;
            const PairResult r = read_pair(h, p.a.data(), p.b.data());
            // A pair counts as complete only if both transfers succeeded at full length; a timeout
            // fault on one transfer gives a pair flagged as lost.
            p.complete = r.statusA == 0 && r.statusB == 0 && r.lengthA == kTransfer && r.lengthB == kTransfer;
            out.push_back(std::move(p));
        }
    }
    if (stream) {
        Command stop = command;
        // The stop is the same command with bit 0 of byte 16 set; its send result is ignored
        // because the pairs are already read.
        stop.b[16] |= 1;
        send(h, stop);
    }
    close_analyser(h);
    return out;
}

// A decoder input: configuration, then the bytes of each pair the decoder reads.
std::vector<uint8_t> decoder_input(const std::vector<PairBytes>& pairs, DecoderMode mode, uint8_t flags, uint8_t delay,
                                   uint8_t ppf) {
    std::vector<uint8_t> in = {static_cast<uint8_t>(mode), flags, delay, ppf};
    for (const PairBytes& p : pairs) {
        // Pairs past kDecoderMaxLen are dropped: 4 + 8 * 1249 = 9996 bytes is exactly the limit,
        // so the eight triggered pairs all fit.
        if (in.size() + kPairBytes > kDecoderMaxLen) break;
        in.push_back(p.complete ? 1 : 0);
        for (size_t t = 0; t < kPacketsPerPair; ++t) {
            // Time order alternates buffers: even t reads from a and odd t from b, at (t / 2) *
            // kPacketSize, so t = 3 is b's second packet.
            const uint8_t* pkt = (t % 2 ? p.b : p.a).data() + (t / 2) * kPacketSize;
            in.insert(in.end(), pkt, pkt + kHeaderBytes);
            in.insert(in.end(), pkt + kTrailerOffset, pkt + kTrailerOffset + kTrailerBytes);
            // The first packed group sits right after the header and is written after the trailer,
            // matching the 78-byte packet layout in fuzz_input.h.
            in.insert(in.end(), pkt + kHeaderBytes, pkt + kHeaderBytes + kGroupBytes);
        }
    }
    return in;
}

Command sweep_command(int pairs) {
    uint8_t ctrl[4];
    control_bytes(ctrl, 1, 4, 0, 1, 10);
    const LoWords w = lo_words(900e6, 0);
    Command c(0x00, 1);
    // The last record field is the same count that capture is asked to read, 4 in every sweep
    // seed.
    c.record(ctrl, w.lo2, w.lo1, 200, 16, static_cast<uint16_t>(pairs));
    return c;
}

Command stream_command() {
    uint8_t ctrl[4];
    control_bytes(ctrl, 0, 4, 0, 1, 10, 0x40);  // the port's external-trigger bit, as the port has it
    const LoWords w = lo_words(1e9, 0);
    Command c(0x00, 2);
    // Where the sweep puts its pair count this record has 4096; capture reads only 8 pairs and
    // then sends the stop.
    c.record(ctrl, w.lo2, w.lo1, 200, 16, 4096);
    return c;
}

// An image input: the image's bytes in the input order, up to `length` input bytes.
std::vector<uint8_t> image_input(const std::vector<uint8_t>& image, size_t length) {
    std::vector<uint8_t> in(length);
    // Input index 0 reads image byte kTailStart (397184), and index 172 reads image byte 0.
    for (size_t i = 0; i < length; ++i) in[i] = image[image_offset(i)];
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string dec = dir + "/packet_decoder/", img = dir + "/cal_image/";
    bool ok = true;

    const auto sweep = capture("analyser=lumor;tone=900e6,-30", sweep_command(4), 4, false);
    const auto trig = capture("analyser=lumor;tone=1e9,-20;trigger=0.0005", stream_command(), 8, true, 0x40);
    const auto gap = capture("analyser=lumor;tone=900e6,-30;fault=seqgap@2", sweep_command(4), 4, false);
    const auto over = capture("analyser=lumor;tone=900e6,-30;fault=overflow@2", sweep_command(4), 4, false);
    const auto lost = capture("analyser=lumor;tone=900e6,-30;fault=timeout@1", sweep_command(4), 4, false);
    // Every capture must return all its pairs, or no seed is written at all.
    if (sweep.size() != 4 || trig.size() != 8 || gap.size() != 4 || over.size() != 4 || lost.size() != 4) {
        std::fprintf(stderr, "the simulator did not answer\n");
        return 1;
    }
    // Sweep seeds use 16 packets per step; triggered seeds set the port bit and delays of 86 or
    // 88, and zero span also sets bit 1 for an external trigger.
    ok &= write_file(dec + "sweep", decoder_input(sweep, kSweep, 0, 0, 16));
    ok &= write_file(dec + "idle", decoder_input(sweep, kIdle, 0, 0, 16));
    ok &= write_file(dec + "raw-stream-triggers", decoder_input(trig, kRawStream, 1, 86, 0));
    ok &= write_file(dec + "time-gate-triggers", decoder_input(trig, kTimeGate, 1, 88, 0));
    ok &= write_file(dec + "zero-span-external", decoder_input(trig, kZeroSpan, 3, 86, 0));
    ok &= write_file(dec + "sequence-gap", decoder_input(gap, kSweep, 0, 0, 16));
    ok &= write_file(dec + "overflow", decoder_input(over, kRawStream, 1, 86, 0));
    ok &= write_file(dec + "lost-pair", decoder_input(lost, kTimeGate, 1, 86, 0));

    tqsim::CalTruth truth;
    tqsim::set_scene("analyser=lumor");
    const std::vector<uint8_t> flash = tqsim::read_flash(0);
    const std::vector<uint8_t> image(flash.begin() + tqsim::kCalImageOffset,
                                     flash.begin() + tqsim::kCalImageOffset + tqsim::kCalImageSize);
    // 397356 input bytes cover the whole image through its checksum; the two shorter seeds hold
    // the tail plus the first 256 or 264 image bytes.
    ok &= write_file(img + "valid", image_input(image, kTailStart + kTailBytes));
    ok &= write_file(img + "tail-and-header", image_input(image, kTailBytes + 256));
    truth.variant = tqsim::ImageVariant::BlankTables;
    ok &= write_file(img + "blank-tables", image_input(tqsim::build_cal_image(truth), kTailBytes + 264));
    truth.variant = tqsim::ImageVariant::Valid;
    truth.customDelays = true;
    for (int r = 0; r < 8; ++r)
        for (int b = 0; b < 4; ++b) truth.triggerDelays[r][b] = (r + b) % 3 == 0 ? 150.0f : 80.0f + r + b;
    ok &= write_file(img + "some-delays-rejected", image_input(tqsim::build_cal_image(truth), kTailBytes + 256));
    if (!ok) std::fprintf(stderr, "could not write the corpus under %s\n", dir.c_str());
    // The exit status is 1 if any seed file failed to write, even though the rest were written.
    return ok ? 0 : 1;
}
