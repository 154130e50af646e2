// The speech encoder over the bundled recording (testsrc/sa1.wav, features
// computed once) on every path in one run: the host twin on the host
// operators, the accelerator model (precompiled jobs) on the simulated cores
// and the legacy model (the same layers translated by the adaptor and planned
// by the HAL at load) on the simulated cores, each through the encoder context
// the programs use (blocks of 128 rows). Reported: frames per
// second and the real-time factor (seconds of audio per second of encoding).
// Then one block of 128 rows of the accelerator model as its two jobs through
// oru_execute (and through the HAL alone), beside the core model running the
// same node configurations directly on the caller's thread: the difference is
// the time per job outside the arithmetic (runtime, adaptor, HAL, driver,
// worker hand-offs, interrupts, simulator staging).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "kesu_core.h"
#include "oru_encoder.h"
#include "vad_model_file.h"

namespace {

const std::string kRoot = ORU_SOURCE_DIR;

const e2e::Sa1Features &features() { return e2e::sa1_features(kRoot); }

void run_encoder(benchmark::State &state, const char *model)
{
    const e2e::Sa1Features &f = features();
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
void BM_LegacyEncoder(benchmark::State &state) { run_encoder(state, "models/vad_encoder_legacy.oru"); }

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Layer `i` of `net` alone as a network of one layer: a layer over past rows
// becomes a layer over rows of P x the input's width (the same node shape and
// arithmetic, without the window's overlapping rows), since the HAL's road
// alone has no FRAMER to build the window.
vadmodel::DenseNet single_layer(const vadmodel::DenseNet &net, size_t i)
{
    vadmodel::DenseNet one = net;
    one.layers.assign(1, net.layers[i]);
    if (i > 0) {
        const vadmodel::DenseLayer &prev = net.layers[i - 1];
        one.K = prev.M, one.in_type = prev.out_type, one.in_scale = prev.out_scale, one.in_zero = prev.out_zero;
    }
    one.K *= one.layers[0].past_rows;
    one.layers[0].past_rows = 1;
    return one;
}

// One block of 128 rows of the recording through the accelerator model: by
// oru_execute (runtime, adaptor, HAL, driver, simulated cores), by the HAL
// alone (each layer's job straight to the driver), and the core model running
// the same node configurations on the caller's thread (the arithmetic and its
// operand staging). Per job: the time of each road, and what the runtime road
// spends outside the arithmetic.
void BM_AcceleratorJobsOutsideArithmetic(benchmark::State &state)
{
    using clock = std::chrono::steady_clock;
    const e2e::Sa1Features &f = features();
    vadmodel::FloatNet net;
    vadmodel::QuantNet q;
    if (!f.ok || vadmodel::load_float_net(kRoot + "/tools/vadmodel/vad_encoder_weights.bin", &net) != 0 ||
        vadmodel::quantise_net(net, &q) != 0) {
        state.SkipWithError("cannot build the accelerator model");
        return;
    }
    const vadmodel::DenseNet dense = vadmodel::dense_net(q);
    const std::vector<uint8_t> input = e2e::quantised_blocks(f.rows, f.count, vadmodel::kInputDim,
                                                             float(q.input_scale.value()), vadmodel::kBlockRows)[1];
    e2e::RuntimeRunner runtime;
    std::vector<uint8_t> out;
    if (runtime.init(read_file(kRoot + "/models/vad_encoder_oru.oru")) != 0 || runtime.run(input, &out) != 0) {
        state.SkipWithError("the accelerator model does not run");
        return;
    }
    // One HAL road per layer, each on an input block of its own shape.
    std::vector<std::unique_ptr<e2e::HalRunner>> hals;
    std::vector<std::vector<uint8_t>> hal_inputs;
    for (size_t i = 0; i < dense.layers.size(); ++i) {
        const vadmodel::DenseNet one = single_layer(dense, i);
        oru_model_writer::ModelDesc desc;
        hals.push_back(std::make_unique<e2e::HalRunner>());
        hal_inputs.emplace_back(size_t(one.rows) * one.K * vadmodel::elem_bytes(one.in_type), 0);
        if (vadmodel::accel_model_desc(one, &desc) != 0 ||
            hals.back()->init(one, oru_model_writer::write_model(desc)) != 0 ||
            hals.back()->run(hal_inputs.back(), &out) != 0) {
            state.SkipWithError("a layer of the accelerator model does not run through the HAL alone");
            return;
        }
    }
    // One job per layer and block (the layers are not linked).
    double jobs = 0;
    // The committed node configurations, as the driver translated them.
    std::vector<const Kesu_HW_Config_V6 *> nodes;
    for (const auto &hal : hals)
        for (size_t i = 0; i < hal->op_count(); ++i, jobs += 1)
            for (const kesu_hal_job_set_t *s = hal->op(i)->job_set; s != nullptr; s = s->next)
                for (uint32_t k = 0; k < s->num_jobs; ++k)
                    nodes.push_back(reinterpret_cast<const Kesu_HW_Config_V6 *>(uintptr_t(s->job_list) * 16 + 128 * k));
    Kesu_Core core(0);
    double runtime_s = 0, hal_s = 0, core_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        if (runtime.run(input, &out) != 0) {
            state.SkipWithError("oru_execute failed");
            break;
        }
        const auto t1 = clock::now();
        bool failed = false;
        for (size_t i = 0; i < hals.size(); ++i) failed = failed || hals[i]->run(hal_inputs[i], &out) != 0;
        if (failed) {
            state.SkipWithError("a job failed");
            break;
        }
        const auto t2 = clock::now();
        for (const Kesu_HW_Config_V6 *cfg : nodes) {
            u32 regs[2] = {0, 0};
            if (core.Process_job(cfg, nullptr, regs, nullptr) != KESU_SUCCESS) state.SkipWithError("a node failed");
        }
        const auto t3 = clock::now();
        runtime_s += std::chrono::duration<double>(t1 - t0).count();
        hal_s += std::chrono::duration<double>(t2 - t1).count();
        core_s += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double runs = double(state.iterations()) * jobs;
    if (runs > 0) {
        state.counters["us_per_job"] = runtime_s / runs * 1e6;
        state.counters["us_per_job_hal_only"] = hal_s / runs * 1e6;
        state.counters["us_arithmetic_per_job"] = core_s / runs * 1e6;
        state.counters["us_outside_per_job"] = (runtime_s - core_s) / runs * 1e6;
    }
}

BENCHMARK(BM_HostEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcceleratorEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LegacyEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcceleratorJobsOutsideArithmetic)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
