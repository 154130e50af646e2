// The speech encoder over the bundled recording (testsrc/sa1.wav, features
// computed once) on both paths in one run: the host twin on the host
// operators and the accelerator model on the simulated cores, each through the
// encoder context the programs use (blocks of 128 rows). Reported: frames per
// second and the real-time factor (seconds of audio per second of encoding).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend.h"
#include "oru_encoder.h"

namespace {

const std::string kRoot = ORU_SOURCE_DIR;

struct Features {
    std::vector<float> rows;
    int count = 0;
    double audio_seconds = 0;
    bool ok = false;
};

const Features &features()
{
    static const Features f = [] {
        Features r;
        if (chdir(kRoot.c_str()) != 0) return r;   // the frontend finds models/am.mvn from here
        audio_data_t audio = {};
        frontend_config_t *config = nullptr, *channel = nullptr;
        feature_matrix_t m = {};
        r.ok = read_wav_file("testsrc/sa1.wav", &audio) == 0 && (config = frontend_config_init(nullptr)) != nullptr &&
               (channel = frontend_channel_init(config)) != nullptr && extract_fbank(channel, &audio, &m) == 0 &&
               m.cols == ORU_ENCODER_INPUT_DIM && audio.sample_rate > 0;
        if (r.ok) {
            r.rows.assign(m.data, m.data + static_cast<size_t>(m.rows) * m.cols);
            r.count = m.rows;
            r.audio_seconds = double(audio.num_samples) / audio.sample_rate;
        }
        free(m.data);
        frontend_channel_free(channel);
        frontend_config_free(config);
        free_audio_data(&audio);
        return r;
    }();
    return f;
}

void run_encoder(benchmark::State &state, const char *model)
{
    const Features &f = features();
    if (!f.ok) {
        state.SkipWithError("cannot compute the features of testsrc/sa1.wav");
        return;
    }
    const std::string path = kRoot + "/" + model;
    const oru_encoder_config_t config = {path.c_str(), 1, 128, 0.00047655729576945305f, 0.00047655729576945305f, 0, 0};
    oru_encoder_ctx_t *ctx = oru_encoder_init(&config);
    if (ctx == nullptr) {
        state.SkipWithError((std::string("encoder context refused ") + model).c_str());
        return;
    }
    oru_encoder_result_t result = {};
    for (auto _ : state) {
        if (codeflow_batch(ctx, f.rows.data(), f.count, &result) != ORU_ENCODER_SUCCESS) {
            state.SkipWithError(oru_encoder_get_last_error(ctx));
            break;
        }
        benchmark::DoNotOptimize(result.data);
    }
    oru_encoder_destroy(ctx);
    state.counters["frames_per_s"] =
        benchmark::Counter(double(f.count), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_real_time"] =
        benchmark::Counter(f.audio_seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_HostEncoder(benchmark::State &state) { run_encoder(state, "models/vad_encoder_host.oru"); }
void BM_AcceleratorEncoder(benchmark::State &state) { run_encoder(state, "models/vad_encoder_oru.oru"); }

BENCHMARK(BM_HostEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcceleratorEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
