/* tq_audio: demodulate a station with the first analyser found and write the audio to a WAV
 * file (16-bit mono, 32 kHz).
 *
 *   tq_audio [OUT.wav] [--freq HZ] [--type fm|am|usb|lsb|cw] [--seconds S]
 *
 * Defaults: tq_audio.wav, FM at 97.1 MHz, 5 seconds. HZ takes a k, M or G suffix. The audio is
 * scaled so that its loudest sample sits just below full scale. Under the analyser simulator
 * without TQSIM_SCENE, an FM station with a 1 kHz tone sits at 97.1 MHz and an AM station with a
 * 400 Hz tone at 97.3 MHz, streamed at the analyser's own pace.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq_api.h"
#include "tq_args.h"

#define AUDIO_RATE 32000
#define BLOCK 4096
#define DEMO_SCENE "fm=97.1e6,-30,75e3,1000;am=97.3e6,-30,0.6,400;pace=realtime"

static int parse_type(const char* s, int* type) {
    static const struct {
        const char* name;
        int type;
    } types[] = {{"fm", TQ_DEMOD_FM}, {"am", TQ_DEMOD_AM}, {"usb", TQ_DEMOD_USB}, {"lsb", TQ_DEMOD_LSB}, {"cw", TQ_DEMOD_CW}};
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
        if (strcmp(s, types[i].name) == 0) {
            *type = types[i].type;
            return 1;
        }
    return 0;
}

static void put16(FILE* f, unsigned v) {
    fputc((int)(v & 0xFF), f);
    fputc((int)((v >> 8) & 0xFF), f);
}
static void put32(FILE* f, unsigned long v) {
    put16(f, (unsigned)(v & 0xFFFF));
    put16(f, (unsigned)((v >> 16) & 0xFFFF));
}

/* A canonical 44-byte header and the samples as 16-bit little-endian PCM. */
static int write_wav(const char* path, const float* x, size_t n, float scale) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    const unsigned long bytes = (unsigned long)n * 2;
    fwrite("RIFF", 1, 4, f);
    put32(f, 36 + bytes);
    fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 1); /* PCM */
    put16(f, 1); /* mono */
    put32(f, AUDIO_RATE);
    put32(f, AUDIO_RATE * 2);
    put16(f, 2);
    put16(f, 16);
    fwrite("data", 1, 4, f);
    put32(f, bytes);
    for (size_t i = 0; i < n; ++i) {
        long v = lrintf(x[i] * scale);
        if (v > 32767) v = 32767;
        if (v < -32768) v = -32768;
        put16(f, (unsigned)(uint16_t)(int16_t)v);
    }
    return fclose(f) == 0;
}

static void usage(const char* prog) {
    fprintf(stderr,
            "usage: %s [OUT.wav] [--freq HZ] [--type fm|am|usb|lsb|cw] [--seconds S]\n"
            "  OUT.wav    output file, default tq_audio.wav\n"
            "  --freq HZ  demodulation frequency (k/M/G suffixes allowed), default 97.1M\n"
            "  --type T   demodulator, default fm\n"
            "  --seconds S  length of the recording, default 5\n",
            prog);
}

int main(int argc, char** argv) {
    const char* out = "tq_audio.wav";
    double freq = 97.1e6, seconds = 5.0;
    int type = TQ_DEMOD_FM;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--freq") == 0 && i + 1 < argc) {
            if (!parse_freq(argv[++i], &freq)) {
                usage(argv[0]);
                return 2;
            }
        } else if (strcmp(argv[i], "--type") == 0 && i + 1 < argc) {
            if (!parse_type(argv[++i], &type)) {
                usage(argv[0]);
                return 2;
            }
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
            if (!(seconds > 0 && seconds <= 600)) {
                usage(argv[0]);
                return 2;
            }
        } else if (argv[i][0] == '-') {
            usage(argv[0]);
            return strcmp(argv[i], "--help") == 0 ? 0 : 2;
        } else {
            out = argv[i];
        }
    }

    /* Under the analyser simulator (scripts/simulate) this puts two stations on the air unless a
     * scene was given; real hardware never looks at the variable. */
    setenv("TQSIM_SCENE", DEMO_SCENE, 0);

    int handle = -1;
    int status = tqOpenDevice(&handle);
    if (status != TQ_NO_ERROR) {
        fprintf(stderr, "No analyser found: tqOpenDevice returned %d (%s).\n", status, tqGetErrorString(status));
        return 1;
    }
    /* Wide FM needs the full IF bandwidth; the other types a narrow channel. The corners: 50 Hz
     * high-pass, 8 kHz (FM, AM) or 3 kHz (sidebands) low-pass, 75 us de-emphasis. */
    const int narrow = type == TQ_DEMOD_USB || type == TQ_DEMOD_LSB || type == TQ_DEMOD_CW;
    const float ifbw = type == TQ_DEMOD_FM ? 200000.0f : narrow ? 6000.0f : 20000.0f;
    const float lowPass = narrow ? 3000.0f : 8000.0f;
    status = tqConfigureLevel(handle, -20.0, TQ_ATTEN_AUTO);
    if (status == TQ_NO_ERROR) status = tqConfigureDemod(handle, type, freq, ifbw, lowPass, 50.0f, 75.0f);
    if (status == TQ_NO_ERROR) status = tqInitiate(handle, TQ_MODE_AUDIO_DEMOD, 0);
    if (status != TQ_NO_ERROR) {
        fprintf(stderr, "Could not start the audio: %d (%s).\n", status, tqGetErrorString(status));
        tqCloseDevice(handle);
        return 1;
    }

    const size_t wanted = (size_t)(seconds * AUDIO_RATE + 0.5);
    const size_t blocks = (wanted + BLOCK - 1) / BLOCK;
    float* audio = malloc(blocks * BLOCK * sizeof(float));
    if (!audio) {
        tqCloseDevice(handle);
        return 1;
    }
    int failed = 0;
    for (size_t b = 0; b < blocks; ++b) {
        status = tqFetchAudio(handle, audio + b * BLOCK);
        if (status < 0) {
            fprintf(stderr, "Block %zu: %d (%s).\n", b, status, tqGetErrorString(status));
            if (status != TQ_ERR_PACKET_FRAMING && status != TQ_ERR_DEVICE_NOT_STREAMING) {
                failed = 1;
                break;
            }
        }
    }
    tqAbort(handle);
    tqCloseDevice(handle);
    if (failed) {
        free(audio);
        return 1;
    }

    float peak = 0;
    for (size_t i = 0; i < wanted; ++i)
        if (fabsf(audio[i]) > peak) peak = fabsf(audio[i]);
    const float scale = peak > 0 ? 0.9f * 32767.0f / peak : 0.0f;
    if (!write_wav(out, audio, wanted, scale)) {
        fprintf(stderr, "Could not write %s.\n", out);
        free(audio);
        return 1;
    }
    printf("%s: %.1f s of %s audio at %.6g MHz, 32 kHz mono (peak %.3f before scaling)\n", out,
           (double)wanted / AUDIO_RATE, narrow ? "sideband" : type == TQ_DEMOD_AM ? "AM" : "FM", freq / 1e6, peak);
    free(audio);
    return 0;
}
