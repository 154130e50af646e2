// Speed of the filterbank frontend on a 60-second recording, as a real-time
// factor (seconds of audio per second of processing, one core), beside a plain
// baseline that recomputes the window per frame and sums every mel weight.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fbank_plain.h"
#include "frontend.h"
#include "quiet_stdout.h"

namespace {

const int kRate = 16000;
const int kSeconds = 60;

// The bundled speech repeated to 60 seconds (a synthetic tone sweep with
// noise when the recording is not there).
std::vector<float> make_recording()
{
    std::vector<float> out((size_t)kRate * kSeconds);
    audio_data_t wav = {NULL, 0, 0};
    if (read_wav_file(ORU_SOURCE_DIR "/testsrc/sa1.wav", &wav) == 0) {
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = wav.samples[i % (size_t)wav.num_samples];
        }
        free_audio_data(&wav);
    } else {
        unsigned s = 1;
        for (size_t i = 0; i < out.size(); ++i) {
            double t = (double)i / kRate;
            s = s * 1103515245u + 12345u;
            out[i] = (float)(0.3 * sin(2 * M_PI * (200 + 50 * t) * t) + 1e-3 * ((s >> 16) / 32768.0 - 1));
        }
    }
    return out;
}

const std::vector<float>& recording()
{
    static const std::vector<float> r = make_recording();
    return r;
}


// Plain frontend: the log-mel stages one after the other over whole-recording
// buffers, then LFR and CMVN.
int plain_fbank(const frontend_config_t* c, const audio_data_t* a, feature_matrix_t* out)
{
    int frames = 0;
    std::vector<float> mel = test_support::plain_log_mel(c, a->samples, (size_t)a->num_samples, &frames);
    if (frames <= 0) return -1;
    feature_matrix_t fb = {mel.data(), frames, c->n_mels, 0, 0, 0};
    feature_matrix_update_stats(&fb);
    feature_matrix_t lfr = {NULL, 0, 0, 0, 0, 0};
    if (apply_lfr(c, &fb, &lfr) != 0) return -1;
    int rc = apply_cmvn(c, &lfr, out);
    free(lfr.data);
    return rc;
}

template <int (*Fn)(const frontend_config_t*, const audio_data_t*, feature_matrix_t*)>
void run(benchmark::State& state)
{
    if (chdir(ORU_SOURCE_DIR) != 0) {
        state.SkipWithError("cannot enter the source folder");
        return;
    }
    const std::vector<float>& rec = recording();
    audio_data_t audio = {const_cast<float*>(rec.data()), (int32_t)rec.size(), kRate};
    frontend_config_t* channel = frontend_channel_init(NULL);
    int rows = 0;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            feature_matrix_t f = {NULL, 0, 0, 0, 0, 0};
            if (Fn(channel, &audio, &f) != 0) {
                state.SkipWithError("frontend failed");
                break;
            }
            rows = f.rows;
            benchmark::DoNotOptimize(f.data);
            free(f.data);
        }
    }
    frontend_channel_free(channel);
    state.counters["x_realtime"] =
        benchmark::Counter((double)kSeconds * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["time_per_frame"] = benchmark::Counter(
        (double)rows * (double)state.iterations(),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ExtractFbank60s(benchmark::State& state) { run<extract_fbank>(state); }
void BM_PlainBaseline60s(benchmark::State& state) { run<plain_fbank>(state); }

}  // namespace

BENCHMARK(BM_ExtractFbank60s)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainBaseline60s)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
