#include "audio_util.h"
using namespace audiotest;
static void run(const char* scene, Demod d, double guess) {
    Listener l(scene);
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(l.Start(d), 0);
    for (int i = 0; i < 2; ++i) {
        auto b = l.Fetch();
        for (int w = 256; w < 4096; w *= 2) {
        SineFit s = fit_sine(slice(b, w, 2*w), kRate, guess, 30);
        printf("blk %d [%d,%d) f %.3f a %.5f sinad %.1f off %.4f\n", i, w, 2*w, s.freq, s.amplitude, s.sinadDb, s.offset);
        }
    }
}
TEST(AudioExperiment, Fm) { Demod d; run("fm=97.1e6,-30,10e3,1000", d, 1000); }
TEST(AudioExperiment, Am) { Demod d; d.type = TQ_DEMOD_AM; run("am=97.1e6,-30,0.5,1000", d, 1000); }
