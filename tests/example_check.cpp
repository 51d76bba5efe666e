// Checks what the README's examples wrote when run on the simulator as the README shows:
//
//   example_check sweep PREFIX.csv          tq_example's trace: its scene's four tones found at
//                                           their frequencies and levels
//   example_check audio OUT.wav STDERR      tq_audio's recording at the analyser's pace: every
//                                           block fetched with status 0 (the example reports any
//                                           other on stderr), the 1 kHz tone of its FM station in
//                                           every block, SINAD >= 40 dB
//   example_check band-scene                prints the simulator's band scene (tqsim::kBandScene),
//                                           for TQSIM_SCENE: the audio example's station among
//                                           seven other signals, two analysers on one antenna
//
// Exits 0 when everything holds, 1 (saying what failed) otherwise.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../sim/tqsim.h"
#include "sine_fit.h"

namespace {

int failures = 0;

void fail(const std::string& what) {
    std::cerr << "example check: " << what << "\n";
    ++failures;
}

// The example's scene: tone=101.7e6,-32;tone=433.92e6,-55;tone=868.3e6,-41;tone=1030e6,-70 (the
// sweep reads each at its input level within a dB, within a few bins of its frequency).
int check_sweep(const char* path) {
    struct Tone {
        double freq, level;
    };
    const Tone tones[] = {{101.7e6, -32}, {433.92e6, -55}, {868.3e6, -41}, {1030e6, -70}};
    std::ifstream in(path);
    if (!in) {
        fail(std::string("cannot read ") + path);
        return 1;
    }
    std::string line;
    std::getline(in, line);  // header
    std::vector<double> f, mx;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        double freq, mn, m;
        char c1, c2;
        if (s >> freq >> c1 >> mn >> c2 >> m) {
            f.push_back(freq);
            mx.push_back(m);
        }
    }
    if (f.size() < 1000) fail("the trace has only " + std::to_string(f.size()) + " points");
    for (const Tone& t : tones) {
        double best = -1e9, at = 0;
        for (size_t i = 0; i < f.size(); ++i)
            if (std::fabs(f[i] - t.freq) < 100e3 && mx[i] > best) {
                best = mx[i];
                at = f[i];
            }
        std::printf("tone %.3f MHz: %.2f dBm at %.6f MHz (input %.1f dBm)\n", t.freq / 1e6, best, at / 1e6, t.level);
        if (std::fabs(best - t.level) > 1.0 || std::fabs(at - t.freq) > 20e3)
            fail("the tone at " + std::to_string(t.freq) + " Hz was not found at its level");
    }
    return failures ? 1 : 0;
}

uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

int check_audio(const char* wavPath, const char* stderrPath) {
    // Every block with status 0: the example names any other on stderr ("Block N: STATUS ...").
    std::ifstream err(stderrPath);
    std::string line;
    int reported = 0;
    while (std::getline(err, line))
        if (line.rfind("Block ", 0) == 0) {
            if (++reported <= 5) fail("tq_audio: " + line);
        }
    if (reported > 5) fail(std::to_string(reported) + " blocks did not return 0");

    std::ifstream in(wavPath, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF" || le32(&b[24]) != 32000 || b[22] != 1 ||
        b[34] != 16) {
        fail(std::string("not a 16-bit mono 32 kHz WAV: ") + wavPath);
        return 1;
    }
    const size_t n = (b.size() - 44) / 2;
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<int16_t>(b[44 + 2 * i] | (b[45 + 2 * i] << 8));
    constexpr size_t kBlock = audiotest::kBlock;
    if (n < 10 * kBlock) fail("only " + std::to_string(n) + " samples");
    double worstSinad = 1e9, worstOffset = 0;
    for (size_t k = 0; (k + 1) * kBlock <= n; ++k) {
        // The first block holds the audio's start (a short fade-in while the filters settle).
        const size_t from = k == 0 ? 1024 : 0;
        const std::vector<double> blk(x.begin() + static_cast<long>(k * kBlock + from),
                                      x.begin() + static_cast<long>((k + 1) * kBlock));
        const audiotest::SineFit fit = audiotest::fit_sine(blk, audiotest::kRate, 1000.0, 5.0);
        const double sinad = fit.sinadDb, bestF = fit.freq;
        worstSinad = std::min(worstSinad, sinad);
        worstOffset = std::max(worstOffset, std::fabs(bestF - 1000.0));
        if (sinad < 40.0 || std::fabs(bestF - 1000.0) > 1.0)
            fail("block " + std::to_string(k) + ": " + std::to_string(bestF) + " Hz, SINAD " + std::to_string(sinad) +
                 " dB");
    }
    std::printf("audio: %zu blocks, every status 0: %s, tone within %.2f Hz of 1 kHz, worst SINAD %.1f dB\n",
                n / kBlock, reported == 0 ? "yes" : "no", worstOffset, worstSinad);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "sweep" && argc == 3) return check_sweep(argv[2]);
    if (what == "audio" && argc == 4) return check_audio(argv[2], argv[3]);
    if (what == "band-scene" && argc == 2) {
        std::printf("%s\n", tqsim::kBandScene);
        return 0;
    }
    std::cerr << "usage: example_check sweep PREFIX.csv | audio OUT.wav STDERR | band-scene\n";
    return 2;
}
