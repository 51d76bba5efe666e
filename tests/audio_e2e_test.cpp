// Demodulated audio through the public interface on the simulated analyser.
#include "audio_util.h"
using namespace audiotest;
