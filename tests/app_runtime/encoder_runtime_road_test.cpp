// The encoder context over the real runtime with a host-only model: one
// SUPERGEMM from 400 s16 inputs to 248 s16 outputs with known weights.
// Output column 1 of frame t is the rounded sum of the frame's quantised
// features shifted right by 9; every other column is 0. So each output row
// depends on its own input row, and loud frames give a positive speech logit.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend.h"
#include "../app/frontend_fixtures.h"
#include "oru_encoder.h"
#include "oru_model_writer.h"
#include "postprocess.h"

namespace fs = std::filesystem;
namespace mw = oru_model_writer;

namespace {

// One run of the model takes a fixed block of 128 frames, so longer inputs need several runs: 129
// frames take two.
constexpr int kRows = 128;
constexpr int kIn = 400;
constexpr int kOut = 248;
constexpr int kShift = 9;


// Describes the model for the writer. The layer, the model inputs and the model outputs name
// tensors by their index in d.tensors, so reordering that list means changing those indices too.
mw::ModelDesc supergemm_model()
{
    mw::ModelDesc d;
    d.builder_major = 5;
    d.builder_minor = 5;  // no PLATFORM_INFO needed: host-only without the core query
    d.kesu_version = 6;
    d.model_name = "vad_supergemm_test";
    auto tensor = [](mw::TensorKind kind, uint32_t flags, std::vector<int32_t> dims, uint32_t type, uint32_t offset,
                     uint32_t size) {
        mw::TensorSpec t;
        t.kind = kind;
        t.flags = flags;
        t.dims = std::move(dims);
        t.data_type = type;
        t.mem_offset = offset;
        t.size = size;
        t.padding_size = 64;
        // Only the s16 tensors get an explicit value range here; the weights and the accumulator
        // keep the TensorSpec defaults.
        if (type == 5) {
            t.min = -32768;
            t.max = 32767;
        }
        return t;
    };
    // Bytes per scratch tensor: 128 x 400 x 2 = 102400 for the input, 128 x 248 x 4 = 126976 for
    // the accumulator and 128 x 248 x 2 = 63488 for the output. They lie end to end, each offset
    // being the sum of the sizes before it.
    const uint32_t a_size = kRows * kIn * 2;
    const uint32_t acc_size = kRows * kOut * 4;
    const uint32_t out_size = kRows * kOut * 2;
    d.tensors = {
        tensor(mw::TensorKind::kScratch, 0x4 | 0x40000000, {kRows, kIn}, 5, 0, a_size),      // 0: model input
        tensor(mw::TensorKind::kConstant, 0x1, {kOut, kIn}, 3, 0, kOut * kIn),               // 1: weights s8
        tensor(mw::TensorKind::kScratch, 0x4, {kRows, kOut}, 6, a_size, acc_size),           // 2: accumulator
        tensor(mw::TensorKind::kScratch, 0x4 | 0x80000000, {kRows, kOut}, 5, a_size + acc_size, out_size),  // 3
    };
    // Must cover the three scratch tensors, 292864 bytes in all. The weights are not counted: they
    // live in tensor_data.
    d.scratch_mem_size = a_size + acc_size + out_size;
    // Weight row 1 is all ones; every other row is zero.
    d.tensor_data.assign(static_cast<size_t>(kOut) * kIn, 0);
    for (int c = 0; c < kIn; ++c) {
        // Row 1 covers bytes 400 to 799, since each output column has a row of kIn weights.
        d.tensor_data[kIn + c] = 1;
    }
    // SuperLayerProps: bias only, activation disabled, quantise with scale 1 shift 0.
    std::vector<uint8_t> props(40, 0);
    props[28] = 1;                                  // quant_scale
    // Evaluates to 0x7C, so byte 32 gets 0x7C and byte 33 gets 0: the field is stored low byte
    // first.
    const uint16_t bits = 0x4 | (15u << 3);         // quant_en, DISABLED
    props[32] = static_cast<uint8_t>(bits & 0xFF);
    props[33] = static_cast<uint8_t>(bits >> 8);
    props[38] = kShift;                             // cu_out_r_shift
    mw::LayerSpec layer;
    layer.type = 76;  // SUPERGEMM_v5
    layer.flags = 0x8000000;
    layer.body = props;
    // Tensor 2, the accumulator, has to stay in the seventh slot; -1 fills the slots that name no
    // tensor.
    layer.inputs = {0, 1, -1, -1, -1, -1, 2};
    layer.outputs = {3};
    d.layers = {layer};
    d.model_inputs = {0};
    d.model_outputs = {3};
    d.runtime_info_size = 4096;
    return d;
}

// Writes the model to a fresh temporary folder for each test. The helpers keep what the encoder
// prints in log_, so that a failed assertion can show it.
class EncoderRuntimeRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/app_rt_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        model_path_ = (dir_ / "supergemm.oru").string();
        const mw::ModelImage image = mw::write_model(supergemm_model());
        FILE *f = fopen(model_path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(image.bytes.data(), 1, image.bytes.size(), f), image.bytes.size());
        fclose(f);
        // The config keeps a bare pointer into model_path_, so that string must not be changed or
        // reassigned while config_ is in use.
        config_ = {model_path_.c_str(), 1, kRows, 0.00047655729576945305f, 0.00047655729576945305f, 0, 0};
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Returns what oru_encoder_init gives, null included, so callers check it first. The captured
    // output replaces the previous log_.
    oru_encoder_ctx_t *make()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        oru_encoder_ctx_t *ctx = oru_encoder_init(&config_);
        log_ = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        return ctx;
    }
    static void destroy(oru_encoder_ctx_t *ctx)
    {
        testing::internal::CaptureStdout();
        oru_encoder_destroy(ctx);
        testing::internal::GetCapturedStdout();
    }
    // `rows` must hold frames x kIn floats. GoogleTest allows one capture per stream at a time, so
    // this must not be called while a test is capturing output itself.
    int run(oru_encoder_ctx_t *ctx, const std::vector<float> &rows, int frames, oru_encoder_result_t *result)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int ret = codeflow_batch(ctx, rows.data(), frames, result);
        log_ = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        return ret;
    }
    // What the model and the client give for one frame: column 1 only.
    static float expected_speech_logit(const oru_vad_ctx_t *vad, const float *row)
    {
        // The model's arithmetic is redone here in plain integers, with the scales taken from the
        // live context. A tensor scale that is not positive falls back to the context's input
        // scale, or to the fixed output scale.
        const oru_tensor_info_t &in = vad->input_tensors[0];
        const oru_tensor_info_t &out = vad->output_tensors[0];
        const float in_scale = in.scale > 0.0f ? in.scale : vad->input_scale;
        std::vector<int16_t> q(kIn);
        quantize_float32_to_int16(row, q.data(), kIn, in_scale);
        int64_t sum = 0;
        for (int c = 0; c < kIn; ++c) {
            sum += static_cast<int32_t>(q[c]) + in.zero;
        }
        // Adding half of 512 before the shift rounds to nearest. With every q at 2 and a zero
        // point of 0, the sum is 800, and (800 + 256) >> 9 = 2, for 800 / 512 = 1.56.
        int64_t acc = (sum + (1 << (kShift - 1))) >> kShift;
        // Saturates to the s16 output range instead of wrapping.
        acc = acc > 32767 ? 32767 : (acc < -32768 ? -32768 : acc);
        return out.scale > 0.0f ? out.scale * static_cast<float>(acc - out.zero)
                                : static_cast<float>(acc) * ORU_VAD_FIXED_OUTPUT_SCALE;
    }
    fs::path dir_;
    std::string model_path_;
    oru_encoder_config_t config_ = {};
    std::string log_;
};

// Rows whose 400 values are all `value(t)`.
std::vector<float> constant_rows(int frames, float (*value)(int))
{
    std::vector<float> v(static_cast<size_t>(frames) * kIn);
    for (int t = 0; t < frames; ++t) {
        for (int c = 0; c < kIn; ++c) {
            v[static_cast<size_t>(t) * kIn + c] = value(t);
        }
    }
    return v;
}

// Runs from -0.2 to 0.29 and repeats every 50 frames. As 128 is no multiple of 50, frame 128
// (0.08) differs from frame 0 (-0.2), so a block written at the wrong offset shows up.
float ramp(int t)
{
    return 0.01f * static_cast<float>(t % 50) - 0.2f;
}

TEST_F(EncoderRuntimeRoad, InitAndTeardownCyclesInOneProcess)
{
    oru_encoder_ctx_t *first = make();
    ASSERT_NE(first, nullptr) << log_;
    destroy(first);
    // Each context is destroyed before the next is made, so only one from this test is alive at a
    // time.
    for (int i = 0; i < 50; ++i) {
        oru_encoder_ctx_t *ctx = make();
        ASSERT_NE(ctx, nullptr) << "cycle " << i << "\n" << log_;
        destroy(ctx);
    }
}

TEST_F(EncoderRuntimeRoad, BlocksOf128And129FramesLandAtTheirOffsets)
{
    oru_encoder_ctx_t *ctx = make();
    ASSERT_NE(ctx, nullptr) << log_;
    for (int frames : {128, 129, 300}) {
        SCOPED_TRACE(frames);
        const std::vector<float> rows = constant_rows(frames, ramp);
        oru_encoder_result_t result = {};
        // The counter is compared by difference because the three sizes share one context. The
        // expected runs are rounded up: 1 for 128 frames, 2 for 129 and 3 for 300.
        const uint64_t before = oru_encoder_get_perf_stats(ctx)->total_inferences;
        const int ret = run(ctx, rows, frames, &result);
        ASSERT_EQ(ret, 0) << log_;
        ASSERT_EQ(result.num_frames, frames);
        EXPECT_EQ(oru_encoder_get_perf_stats(ctx)->total_inferences - before,
                  static_cast<uint64_t>((frames + kRows - 1) / kRows));
        for (int t = 0; t < frames; ++t) {
            const float *out = result.data + static_cast<size_t>(t) * kOut;
            ASSERT_NEAR(out[1], expected_speech_logit(ctx->vad, &rows[static_cast<size_t>(t) * kIn]), 1e-6f) << t;
            // The first and last columns have all-zero weights, so they must be exactly 0; a row
            // shifted by one column would put the logit in the wrong place.
            ASSERT_EQ(out[0], 0.0f) << t;
            ASSERT_EQ(out[kOut - 1], 0.0f) << t;
        }
    }
    destroy(ctx);
}

TEST_F(EncoderRuntimeRoad, WholeRoadFromWavToSegments)
{
    // 3 s at 16 kHz: silence, 1 s of loud noise, silence.
    const fs::path wav = dir_ / "road.wav";
    std::vector<float> samples(48000, 0.0f);
    // A fixed seed makes the noise the same on every run. Unsigned overflow wraps by definition,
    // and the 15 bits taken map to about -0.3 to 0.3.
    unsigned seed = 12345;
    for (int i = 16000; i < 32000; ++i) {
        seed = seed * 1103515245u + 12345u;
        samples[i] = 0.3f * (static_cast<float>((seed >> 16) & 0x7FFF) / 16384.0f - 1.0f);
    }
    SF_INFO info = {};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr);
    sf_writef_float(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing completes the WAV file, so it must come before read_wav_file opens it.
    sf_close(sf);

    oru_encoder_ctx_t *ctx = make();
    ASSERT_NE(ctx, nullptr) << log_;
    audio_data_t audio = {nullptr, 0, 0};
    ASSERT_EQ(read_wav_file(wav.c_str(), &audio), 0);
    frontend_config_t *channel = frontend_channel_init(nullptr);
    feature_matrix_t features = {};
    // The frontend finds its statistics from the working folder: ones that
    // shift by 0 and scale by 1 keep the stacked log-mel rows.
    fe_test::write_text(dir_ / "models" / "am.mvn",
                        fe_test::cmvn_text(std::vector<float>(kIn, 0.0f), std::vector<float>(kIn, 1.0f)));
    // The working folder belongs to the whole process. It is put back before fbank_rc is asserted,
    // so a failure there does not leave later tests in a folder that TearDown removes.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    testing::internal::CaptureStdout();
    const int fbank_rc = extract_fbank(channel, &audio, &features);
    testing::internal::GetCapturedStdout();
    fs::current_path(cwd);
    ASSERT_EQ(fbank_rc, 0);
    // 400-sample frames every 160 samples: (48000 - 400) / 160 + 1 = 298, the division rounding
    // down.
    ASSERT_EQ(features.rows, 298);

    oru_encoder_result_t result = {};
    const int ret = run(ctx, std::vector<float>(features.data, features.data + features.rows * kIn), features.rows,
                        &result);
    // FAIL returns from the test at once, so everything acquired so far is released first.
    if (ret == ORU_ENCODER_ERROR_INFERENCE) {
        free(features.data);
        free_audio_data(&audio);
        frontend_channel_free(channel);
        destroy(ctx);
        FAIL() << ("oru_execute cannot run the SUPERGEMM test model:\n" + log_);
    }
    ASSERT_EQ(ret, 0) << log_;
    // The encoder output equals the model's arithmetic on every frame.
    std::vector<float> expected(static_cast<size_t>(features.rows) * kOut, 0.0f);
    for (int t = 0; t < features.rows; ++t) {
        expected[static_cast<size_t>(t) * kOut + 1] = expected_speech_logit(ctx->vad, features.data + static_cast<size_t>(t) * kIn);
        ASSERT_NEAR(result.data[static_cast<size_t>(t) * kOut + 1], expected[static_cast<size_t>(t) * kOut + 1], 1e-6f);
    }
    // Post-processing of the encoder output equals that of the expected output.
    vad_postprocess_config_t pp = {0.6f, 1.0f, 10, 20, 15, 15, 40, 10, 65, 16000, 1, nullptr};
    speech_segment_list_t got = {};
    speech_segment_list_t want = {};
    ASSERT_EQ(speech_segment_list_init(&got, 10), 0);
    ASSERT_EQ(speech_segment_list_init(&want, 10), 0);
    encoder_output_t out = {result.data, result.num_frames, kOut};
    encoder_output_t ref = {expected.data(), result.num_frames, kOut};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // EXPECT rather than ASSERT: an early return here would leave both captures open for the next
    // test.
    EXPECT_EQ(vad_postprocess_from_encoder(&out, &pp, &got), 0);
    EXPECT_EQ(vad_postprocess_from_encoder(&ref, &pp, &want), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The counts must match before the loop, which indexes both lists up to got.count.
    ASSERT_EQ(got.count, want.count);
    for (int i = 0; i < got.count; ++i) {
        EXPECT_EQ(got.items[i].start_ms, want.items[i].start_ms);
        EXPECT_EQ(got.items[i].end_ms, want.items[i].end_ms);
    }
    speech_segment_list_free(&got);
    speech_segment_list_free(&want);
    free(features.data);
    free_audio_data(&audio);
    frontend_channel_free(channel);
    destroy(ctx);
}

}  // namespace
