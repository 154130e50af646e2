// The speech encoder over the bundled recording (testsrc/sa1.wav, features
// computed once) on both paths in one run: the host twin on the host
// operators and the accelerator model on the simulated cores, each through the
// encoder context the programs use (blocks of 128 rows). Reported: frames per
// second and the real-time factor (seconds of audio per second of encoding).
// Then one block of 128 rows of the accelerator model as its two jobs through
// the HAL, the driver and the simulated cores, beside the core model running
// the same node configurations directly on the caller's thread: the
// difference is the time per job outside the arithmetic (HAL, driver, worker
// hand-offs, interrupts, simulator staging).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "frontend.h"
#include "kesu_core.h"
#include "oru_encoder.h"
#include "vad_model_file.h"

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

void BM_AcceleratorJobsOutsideArithmetic(benchmark::State &state)
{
    using clock = std::chrono::steady_clock;
    const Features &f = features();
    vadmodel::FloatNet net;
    vadmodel::QuantNet q;
    oru_model_writer::ModelDesc desc;
    if (!f.ok || vadmodel::load_float_net(kRoot + "/tools/vadmodel/vad_encoder_weights.bin", &net) != 0 ||
        vadmodel::quantise_net(net, &q) != 0 || vadmodel::accel_model_desc(vadmodel::dense_net(q), &desc) != 0) {
        state.SkipWithError("cannot build the accelerator model");
        return;
    }
    const vadmodel::DenseNet dense = vadmodel::dense_net(q);
    std::vector<uint8_t> input;
    for (int i = 0; i < 128 * ORU_ENCODER_INPUT_DIM; ++i) {
        const int16_t x = vadmodel::quantise_input(f.rows[size_t(i) % f.rows.size()], float(q.input_scale.value()));
        input.push_back(uint8_t(x));
        input.push_back(uint8_t(uint16_t(x) >> 8));
    }
    e2e::HalRunner runner;
    std::vector<uint8_t> out;
    if (runner.init(dense, oru_model_writer::write_model(desc)) != 0 || runner.run(input, &out) != 0) {
        state.SkipWithError("the HAL runner failed");
        return;
    }
    // The committed node configurations, as the driver translated them.
    std::vector<const Kesu_HW_Config_V6 *> nodes;
    for (size_t i = 0; i < runner.op_count(); ++i)
        for (const kesu_hal_job_set_t *s = runner.op(i)->job_set; s != nullptr; s = s->next)
            for (uint32_t k = 0; k < s->num_jobs; ++k)
                nodes.push_back(reinterpret_cast<const Kesu_HW_Config_V6 *>(uintptr_t(s->job_list) * 16 + 128 * k));
    Kesu_Core core(0);
    double jobs_s = 0, core_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        if (runner.run(input, &out) != 0) {
            state.SkipWithError("a job failed");
            break;
        }
        const auto t1 = clock::now();
        for (const Kesu_HW_Config_V6 *cfg : nodes) {
            u32 regs[2] = {0, 0};
            if (core.Process_job(cfg, nullptr, regs, nullptr) != KESU_SUCCESS) state.SkipWithError("a node failed");
        }
        const auto t2 = clock::now();
        jobs_s += std::chrono::duration<double>(t1 - t0).count();
        core_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double runs = double(state.iterations()) * double(runner.op_count());
    if (runs > 0) {
        state.counters["us_per_job"] = jobs_s / runs * 1e6;
        state.counters["us_arithmetic_per_job"] = core_s / runs * 1e6;
        state.counters["us_outside_per_job"] = (jobs_s - core_s) / runs * 1e6;
    }
}

BENCHMARK(BM_HostEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcceleratorEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcceleratorJobsOutsideArithmetic)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
