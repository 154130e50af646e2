// The bundled models on the bundled recording through the real runtime: the
// road vadprobe takes (extract_fbank with models/am.mvn, the encoder context's
// codeflow_batch, the post-processing) in this process and vadprobe itself as
// a process, both held to the recording's ground truth; and the runtime's
// output for every frame against the integer reference of the quantised
// network, bit for bit. The accelerator model (on the simulated cores) and
// its host twin each pass; vadprobe prints the same segments with either.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../app/frontend_fixtures.h"
#include "../support/run_process.h"
#include "distractors.h"
#include "encoder_output.h"
#include "frontend.h"
#include "oru_encoder.h"
#include "postprocess.h"
#include "project_layout.h"
#include "vad_mlp.h"

using namespace vad_acceptance;

namespace {

constexpr int kIn = ORU_ENCODER_INPUT_DIM;
constexpr int kOut = ORU_ENCODER_OUTPUT_DIM;

// Feature rows of audio the way vadprobe makes them (default frontend
// configuration, CMVN from models/am.mvn found from the working directory).
// The frontend's printout goes to `log`.
bool extract_features(audio_data_t* audio, std::vector<float>* rows, int* count, std::string* log)
{
    testing::internal::CaptureStdout();
    frontend_config_t* config = nullptr;
    frontend_config_t* channel = nullptr;
    feature_matrix_t features = {};
    bool ok = (config = frontend_config_init(nullptr)) != nullptr &&
              (channel = frontend_channel_init(config)) != nullptr && extract_fbank(channel, audio, &features) == 0 &&
              features.cols == kIn;
    if (ok) {
        rows->assign(features.data, features.data + static_cast<size_t>(features.rows) * kIn);
        *count = features.rows;
    }
    free(features.data);
    frontend_channel_free(channel);
    frontend_config_free(config);
    *log = testing::internal::GetCapturedStdout();
    return ok;
}

// The same of a WAV file.
bool extract_features(const char* wav, std::vector<float>* rows, int* count, std::string* log)
{
    audio_data_t audio = {nullptr, 0, 0};
    if (read_wav_file(wav, &audio) != 0) {
        *log = std::string("cannot read ") + wav;
        return false;
    }
    const bool ok = extract_features(&audio, rows, count, log);
    free_audio_data(&audio);
    return ok;
}

// The encoder context as vadprobe configures it, over `model`.
class Encoder {
public:
    explicit Encoder(const char* model)
    {
        const oru_encoder_config_t config = {model, 1, 128, 0.00047655729576945305f, 0.00047655729576945305f, 0, 0};
        testing::internal::CaptureStdout();
        ctx_ = oru_encoder_init(&config);
        log_ = testing::internal::GetCapturedStdout();
    }
    ~Encoder()
    {
        testing::internal::CaptureStdout();
        oru_encoder_destroy(ctx_);
        testing::internal::GetCapturedStdout();
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Output rows (248 floats each) of `count` feature rows, or an empty vector.
    std::vector<float> run(const std::vector<float>& rows, int count)
    {
        oru_encoder_result_t result = {};
        testing::internal::CaptureStdout();
        const int ret = codeflow_batch(ctx_, rows.data(), count, &result);
        log_ = testing::internal::GetCapturedStdout();
        if (ret != ORU_ENCODER_SUCCESS || result.num_frames != count || result.dims != kOut) {
            log_ += std::string("codeflow_batch: ") + oru_encoder_get_last_error(ctx_);
            return {};
        }
        return std::vector<float>(result.data, result.data + static_cast<size_t>(count) * kOut);
    }
    oru_encoder_ctx_t* ctx() const { return ctx_; }
    const std::string& log() const { return log_; }

private:
    oru_encoder_ctx_t* ctx_ = nullptr;
    std::string log_;
};

// vadprobe's post-processing settings; the result file goes to `output_file`.
vad_postprocess_config_t vadprobe_postprocess(const char* output_file)
{
    return {0.6f, 1.0f, 10, 20, 15, 15, 40, 10, 65, 16000, 1, output_file};
}

// The segment lines of a result file written by the post-processing.
bool read_segment_file(const fs::path& path, std::vector<speech_segment_t>* segs)
{
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    int announced = -1;
    while (std::getline(in, line)) {
        int n = 0, start = 0, end = 0, length = 0;
        if (sscanf(line.c_str(), "检测到语音段: %d 个", &n) == 1) {
            announced = n;
        } else if (sscanf(line.c_str(), "    段%d: %dms - %dms (时长: %dms)", &n, &start, &end, &length) == 4) {
            if (n != static_cast<int>(segs->size()) + 1 || length != end - start) {
                return false;
            }
            segs->push_back({start, end});
        }
    }
    return announced == static_cast<int>(segs->size());
}

using test_support::ProcessResult;

// Runs `bin` with `args` in `cwd`, standard output and error into one text.
ProcessResult run_process(const std::string& bin, const std::vector<std::string>& args, const fs::path& cwd)
{
    return test_support::run_process(bin, args, cwd, cwd.parent_path() / "process_output.txt");
}

using BundledModel = ProjectCopy;

// The bundled model files: the accelerator model, its host twin and the legacy model.
class BundledModels : public ProjectCopy, public testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(EveryPath, BundledModels,
                         testing::Values("models/vad_encoder_oru.oru", "models/vad_encoder_host.oru",
                                         "models/vad_encoder_legacy.oru"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0   ? "Accelerator"
                                                : info.index == 1 ? "HostTwin"
                                                                  : "Legacy");
                         });

// The acceptance check itself, at and just past each of its bounds.
TEST(AcceptanceCheck, BoundsAndCounts)
{
    const std::vector<Utterance> truth = {{1000, 2000}, {4000, 5000}};
    struct Case {
        const char* name;
        std::vector<speech_segment_t> segs;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"exact", {{1000, 2000}, {4000, 5000}}, true},
        {"widest", {{500, 2400}, {3500, 5400}}, true},
        {"narrowest", {{1150, 1850}, {4150, 4850}}, true},
        {"starts 501 ms early", {{499, 2000}, {4000, 5000}}, false},
        {"starts 151 ms late", {{1000, 2000}, {4151, 5000}}, false},
        {"ends 151 ms early", {{1000, 1849}, {4000, 5000}}, false},
        {"ends 401 ms late", {{1000, 2000}, {4000, 5401}}, false},
        {"segment in the pause", {{1000, 2000}, {2800, 3000}, {4000, 5000}}, false},
        {"utterances merged", {{1000, 5000}}, false},
        {"one missing", {{1000, 2000}}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<bool>(meets_acceptance(c.segs, truth)), c.ok) << c.name;
    }
    // Overlapping segments are refused even when each is within its bounds.
    const std::vector<Utterance> close = {{1000, 2000}, {2300, 3000}};
    EXPECT_FALSE(meets_acceptance({{1000, 2400}, {2000, 3000}}, close));
    EXPECT_TRUE(meets_acceptance({{1000, 2200}, {2200, 3000}}, close));
}

// extract_fbank with models/am.mvn, codeflow_batch over the runtime, the
// post-processing: one segment per utterance within the bounds.
TEST_P(BundledModels, EncoderContextRoadFindsEachUtterance)
{
    enter();
    std::vector<float> rows;
    int count = 0;
    std::string log;
    ASSERT_TRUE(extract_features("testsrc/sa1.wav", &rows, &count, &log)) << log;
    // The statistics were found (in the project folder) and applied.
    EXPECT_NE(log.find("✅ 成功加载CMVN参数: models/am.mvn"), std::string::npos) << log;
    ASSERT_EQ(count, 644);   // 103280 samples: (103280 - 400) / 160 + 1 rows

    Encoder encoder(GetParam());
    ASSERT_NE(encoder.ctx(), nullptr) << encoder.log();
    const std::vector<float> out = encoder.run(rows, count);
    ASSERT_FALSE(out.empty()) << encoder.log();
    // Blocks of 128 frames, each one execution of the runtime.
    EXPECT_EQ(oru_encoder_get_perf_stats(encoder.ctx())->total_inferences,
              static_cast<uint64_t>((count + 127) / 128));
    // The output port carries the model's own scale, and only the two logits
    // are ever non-zero.
    EXPECT_GT(encoder.ctx()->vad->output_tensors[0].scale, 0.0f);
    int nonzero_padding = 0;
    for (int t = 0; t < count; ++t) {
        for (int c = 2; c < kOut; ++c) {
            nonzero_padding += out[static_cast<size_t>(t) * kOut + c] != 0.0f;
        }
    }
    EXPECT_EQ(nonzero_padding, 0);

    std::vector<float> logits = out;
    encoder_output_t encoded = {logits.data(), count, kOut};
    const vad_postprocess_config_t pp = vadprobe_postprocess("build/vad_segments.txt");
    speech_segment_list_t list = {};
    ASSERT_EQ(speech_segment_list_init(&list, 10), 0);
    testing::internal::CaptureStdout();
    const int ret = vad_postprocess_from_encoder(&encoded, &pp, &list);
    testing::internal::GetCapturedStdout();
    const std::vector<speech_segment_t> segs(list.items, list.items + list.count);
    speech_segment_list_free(&list);
    ASSERT_EQ(ret, 0);
    EXPECT_TRUE(meets_acceptance(segs, truth_));
    // The result file says the same.
    std::vector<speech_segment_t> written;
    ASSERT_TRUE(read_segment_file(root_ / "build/vad_segments.txt", &written));
    ASSERT_EQ(written.size(), segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
        EXPECT_EQ(written[i].start_ms, segs[i].start_ms);
        EXPECT_EQ(written[i].end_ms, segs[i].end_ms);
    }
}

// The encoder's output written over its own features (as vadprobe runs it)
// equals the output the context keeps, value for value: for many blocks with
// a short last one, and for one block.
TEST_P(BundledModels, OutputOverTheFeaturesEqualsTheContextsOutput)
{
    enter();
    std::vector<float> rows;
    int count = 0;
    std::string log;
    ASSERT_TRUE(extract_features("testsrc/sa1.wav", &rows, &count, &log)) << log;
    Encoder encoder(GetParam());
    ASSERT_NE(encoder.ctx(), nullptr) << encoder.log();
    for (const int frames : {count, 128 * 3 + 17, 100}) {
        SCOPED_TRACE(frames);
        const std::vector<float> kept = encoder.run(rows, frames);
        ASSERT_EQ(kept.size(), static_cast<size_t>(frames) * kOut) << encoder.log();
        std::vector<float> shared(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(frames) * kIn);
        oru_encoder_result_t result = {};
        // One block through codeflow_into continues the recording the
        // context last ran; it starts this one afresh, as codeflow_batch did.
        ASSERT_EQ(oru_vad_reset(encoder.ctx()->vad), 0);
        testing::internal::CaptureStdout();
        const int ret = frames > 128 ? codeflow_batch_into(encoder.ctx(), shared.data(), frames, shared.data(), &result)
                                     : codeflow_into(encoder.ctx(), shared.data(), frames, shared.data(), &result);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(ret, ORU_ENCODER_SUCCESS);
        EXPECT_EQ(result.data, shared.data());
        EXPECT_EQ(result.num_frames, frames);
        EXPECT_EQ(memcmp(shared.data(), kept.data(), kept.size() * sizeof(float)), 0);
    }
}

// The stored encoder output that tailcheck reads by default is the bundled
// recording's own: the encoder context's output over the recording's
// features (vadprobe's road; every model file gives the same bytes), every
// value stored as little-endian float32 (decoded here apart from the tool's
// writer). Its post-processing therefore gives vadprobe's segment.
TEST_P(BundledModels, StoredEncoderOutputIsTheRecordingsOwn)
{
    enter();
    std::vector<float> rows;
    int count = 0;
    std::string log;
    ASSERT_TRUE(extract_features("testsrc/sa1.wav", &rows, &count, &log)) << log;
    ASSERT_EQ(count, ENCODER_OUTPUT_FRAMES);
    Encoder encoder(GetParam());
    ASSERT_NE(encoder.ctx(), nullptr) << encoder.log();
    const std::vector<float> out = encoder.run(rows, count);
    ASSERT_EQ(out.size(), static_cast<size_t>(ENCODER_OUTPUT_VALUES)) << encoder.log();

    const std::string stored =
        test_support::read_whole_file(fs::path(ORU_SOURCE_DIR) / "python/ref_result/sa1_oru_encoder_output.raw");
    ASSERT_EQ(stored.size(), ENCODER_OUTPUT_BYTES);
    int differ = 0, first = -1;
    for (size_t i = 0; i < out.size(); ++i) {
        uint32_t bits = 0;
        for (size_t b = 0; b < 4; ++b) {
            bits |= static_cast<uint32_t>(static_cast<uint8_t>(stored[i * 4 + b])) << (8 * b);
        }
        float v = 0.0f;
        memcpy(&v, &bits, sizeof v);
        if (memcmp(&v, &out[i], sizeof v) != 0) {
            ++differ;
            first = first < 0 ? static_cast<int>(i) : first;
        }
    }
    EXPECT_EQ(differ, 0) << "first differing value " << first << " (frame " << first / ORU_ENCODER_OUTPUT_DIM << ")";
}

#ifdef ENCOUT_BIN
// The project's tool writes that file from the recording, byte for byte; a
// recording of another length is refused (the stored format holds exactly
// 644 frames) and nothing is written.
TEST_F(BundledModel, EncoutWritesTheStoredEncoderOutput)
{
    const ProcessResult r = run_process(ENCOUT_BIN, {"build/written.raw", "--from", "testsrc/sa1.wav"}, root_);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string stored =
        test_support::read_whole_file(fs::path(ORU_SOURCE_DIR) / "python/ref_result/sa1_oru_encoder_output.raw");
    const std::string written = test_support::read_whole_file(root_ / "build/written.raw");
    ASSERT_EQ(written.size(), ENCODER_OUTPUT_BYTES);
    EXPECT_TRUE(written == stored) << "the stored encoder output is not the tool's output for the recording";

    // One feature row more than the format holds: 103440 samples give 645.
    ASSERT_TRUE(
        fe_test::write_wav((root_ / "testsrc/longer.wav").string(), std::vector<float>(103440, 0.01f), 16000, 1));
    const ProcessResult longer = run_process(ENCOUT_BIN, {"build/longer.raw", "--from", "testsrc/longer.wav"}, root_);
    EXPECT_NE(longer.status, 0);
    EXPECT_NE(longer.out.find(
                  "encout: testsrc/longer.wav gives 645 frames; the stored encoder output holds exactly 644"),
              std::string::npos)
        << longer.out;
    EXPECT_FALSE(fs::exists(root_ / "build/longer.raw"));
}
#endif

#ifdef VADPROBE_BIN
// The program itself, run from a project folder with its defaults (the
// bundled recording and model): the segment file meets the acceptance.
TEST_F(BundledModel, VadprobeProcessReportsEachUtterance)
{
    const ProcessResult r = run_process(VADPROBE_BIN, {}, root_);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  🤖 模型文件: models/vad_encoder_oru.oru\n"), std::string::npos);
    EXPECT_NE(r.out.find("✅ 成功加载CMVN参数: models/am.mvn"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("🎉 VAD项目调试版本运行成功！"), std::string::npos);
    std::vector<speech_segment_t> segs;
    ASSERT_TRUE(read_segment_file(root_ / "build/vad_segments.txt", &segs));
    EXPECT_TRUE(meets_acceptance(segs, truth_));
    // The recording is the one the fixed comparison describes: its one
    // segment passes, and nothing in the run reports an error.
    const std::string written = test_support::read_whole_file(root_ / "build/vad_segments.txt");
    EXPECT_NE(written.find("实际结果: 1个语音段 [780ms, 4470ms]\n开始时间差异: 0ms\n结束时间差异: 0ms\n"
                           "[INFO] Accuracy verification passed\n"),
              std::string::npos)
        << written;
    EXPECT_EQ(written.find("[ERROR]"), std::string::npos) << written;
    EXPECT_EQ(r.out.find("[ERROR]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("❌"), std::string::npos) << r.out;
}

// The step-by-step debug on the bundled recording: the waveform figures of
// its steps 2.1 and 2.2 match their fixed references; only the feature
// figures of step 4 differ (no recording with those waveform figures and the
// expected segment gives them).
TEST_F(BundledModel, VadprobeDebugFrontendMatchesTheWaveformFigures)
{
    const ProcessResult r = run_process(VADPROBE_BIN, {"--debug-frontend"}, root_);
    ASSERT_EQ(r.status, 0) << r.out;
    size_t matched = 0;
    for (size_t at = r.out.find("🎯 结果评估: 完全匹配 ✅"); at != std::string::npos;
         at = r.out.find("🎯 结果评估: 完全匹配 ✅", at + 1)) {
        ++matched;
    }
    EXPECT_EQ(matched, 2u) << r.out;
    const size_t input = r.out.find("🔍 输入波形 与Python参考结果比较:");
    const size_t differ = r.out.find("🎯 结果评估: 存在差异 ❌");
    ASSERT_NE(input, std::string::npos) << r.out;
    ASSERT_NE(differ, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   📉 最小值: C=-1330.0000000000, Python=-1330.0000000000, 差异=0.00e+00 ✅"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("   📈 最大值: C=2019.0000000000, Python=2019.0000000000, 差异=0.00e+00 ✅"),
              std::string::npos)
        << r.out;
    // The one differing comparison is the features' (after both waveforms').
    EXPECT_GT(differ, r.out.find("🔍 extract_fbank输出 与Python参考结果比较:"));
    EXPECT_EQ(r.out.find("🎯 结果评估: 存在差异 ❌", differ + 1), std::string::npos) << r.out;
}

// The lines of vadprobe's console output that follow from the model's output:
// the per-frame probabilities and decisions ("    帧 ...") and the segments
// ("  语音段N: ..."), in order.
std::vector<std::string> decision_lines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        if (line.rfind("    帧", 0) == 0 || line.rfind("  语音段", 0) == 0) {
            lines.push_back(line);
        }
        at = end + 1;
    }
    return lines;
}

// vadprobe with the accelerator model (its default), with the host twin and
// with the legacy model prints the same frame decisions and segments and
// writes the same segments.
TEST_F(BundledModel, VadprobePrintsTheSameSegmentsWithEveryModel)
{
    constexpr int kModels = 3;
    std::vector<std::string> printed[kModels];
    std::vector<speech_segment_t> written[kModels];
    const std::vector<std::string> args[kModels] = {{},
                                                    {"testsrc/sa1.wav", "models/vad_encoder_host.oru"},
                                                    {"testsrc/sa1.wav", "models/vad_encoder_legacy.oru"}};
    const char* const model[kModels] = {"models/vad_encoder_oru.oru", "models/vad_encoder_host.oru",
                                        "models/vad_encoder_legacy.oru"};
    for (int i = 0; i < kModels; ++i) {
        SCOPED_TRACE(model[i]);
        fs::remove(root_ / "build/vad_segments.txt");
        const ProcessResult r = run_process(VADPROBE_BIN, args[i], root_);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(std::string("  🤖 模型文件: ") + model[i] + "\n"), std::string::npos) << r.out;
        printed[i] = decision_lines(r.out);
        ASSERT_TRUE(read_segment_file(root_ / "build/vad_segments.txt", &written[i]));
        EXPECT_TRUE(meets_acceptance(written[i], truth_));
    }
    EXPECT_EQ(std::count_if(printed[0].begin(), printed[0].end(),
                            [](const std::string& l) { return l.rfind("  语音段", 0) == 0; }),
              static_cast<long>(truth_.size()));
    for (int m = 1; m < kModels; ++m) {
        SCOPED_TRACE(model[m]);
        EXPECT_EQ(printed[0], printed[m]);
        ASSERT_EQ(written[0].size(), written[m].size());
        for (size_t i = 0; i < written[0].size(); ++i) {
            EXPECT_EQ(written[0][i].start_ms, written[m][i].start_ms);
            EXPECT_EQ(written[0][i].end_ms, written[m][i].end_ms);
        }
    }
}
#endif

// What the runtime computes for every frame equals the integer reference of
// the quantised network built from the committed weights: the same scales on
// the ports, the same s16 outputs (row by row through the reference over the
// recording: a window over past rows sees the rows before). The features are
// also run scaled up by 4, which saturates the input quantisation on many
// values.
TEST_P(BundledModels, RuntimeMatchesIntegerReferenceBitForBit)
{
    using namespace vadmodel;
    enter();
    FloatNet net;
    QuantNet q;
    ASSERT_EQ(load_float_net(std::string(ORU_SOURCE_DIR) + "/tools/vadmodel/vad_encoder_weights.bin", &net), 0);
    ASSERT_EQ(quantise_net(net, &q), 0);

    std::vector<float> rows;
    int count = 0;
    std::string log;
    ASSERT_TRUE(extract_features("testsrc/sa1.wav", &rows, &count, &log)) << log;
    Encoder encoder(GetParam());
    ASSERT_NE(encoder.ctx(), nullptr) << encoder.log();
    const oru_tensor_info_t& in_port = encoder.ctx()->vad->input_tensors[0];
    const oru_tensor_info_t& out_port = encoder.ctx()->vad->output_tensors[0];
    ASSERT_EQ(in_port.scale, static_cast<float>(q.input_scale.value()));
    ASSERT_EQ(out_port.scale, static_cast<float>(q.output_scale.value()));
    ASSERT_EQ(in_port.zero, 0);
    ASSERT_EQ(out_port.zero, 0);

    for (const float gain : {1.0f, 4.0f}) {
        SCOPED_TRACE(gain);
        std::vector<float> x = rows;
        for (float& v : x) {
            v *= gain;
        }
        const std::vector<float> out = encoder.run(x, count);
        ASSERT_FALSE(out.empty()) << encoder.log();
        std::vector<int16_t> xq(kIn), yq(kOut);
        QuantStream ref(q);   // the recording from its start, as the encoder context runs it
        int differing_frames = 0, saturated_inputs = 0, first_bad = -1;
        for (int t = 0; t < count; ++t) {
            for (int k = 0; k < kIn; ++k) {
                xq[k] = quantise_input(x[static_cast<size_t>(t) * kIn + k], in_port.scale);
                saturated_inputs += xq[k] == 32767 || xq[k] == -32768;
            }
            ref.step(xq.data(), yq.data());
            bool same = true;
            for (int c = 0; c < kOut; ++c) {
                same = same && out[static_cast<size_t>(t) * kOut + c] == out_port.scale * static_cast<float>(yq[c]);
            }
            if (!same) {
                ++differing_frames;
                first_bad = first_bad < 0 ? t : first_bad;
            }
        }
        EXPECT_EQ(differing_frames, 0) << "first at frame " << first_bad;
        if (gain > 1.0f) {
            EXPECT_GT(saturated_inputs, 0);
        }
    }
}

// Segments of `samples` (16 kHz, brought to the 16-bit grid a WAV file holds)
// through the frontend, `encoder` and vadprobe's post-processing; false (and
// the reason in `log`) when a step fails.
bool segments_of(Encoder& encoder, std::vector<float> samples, std::vector<speech_segment_t>* segs, std::string* log)
{
    for (float& v : samples) {
        v = std::clamp(std::nearbyint(v * 32768.0f), -32768.0f, 32767.0f) / 32768.0f;
    }
    audio_data_t audio = {samples.data(), static_cast<int32_t>(samples.size()), 16000};
    std::vector<float> rows;
    int count = 0;
    if (!extract_features(&audio, &rows, &count, log)) {
        return false;
    }
    std::vector<float> out = encoder.run(rows, count);
    if (out.empty()) {
        *log = encoder.log();
        return false;
    }
    encoder_output_t encoded = {out.data(), count, kOut};
    const vad_postprocess_config_t pp = vadprobe_postprocess(nullptr);
    speech_segment_list_t list = {};
    if (speech_segment_list_init(&list, 10) != 0) {
        *log = "no segment list";
        return false;
    }
    testing::internal::CaptureStdout();
    const int ret = vad_postprocess_from_encoder(&encoded, &pp, &list);
    *log = testing::internal::GetCapturedStdout();
    segs->assign(list.items, list.items + list.count);
    speech_segment_list_free(&list);
    return ret == 0;
}

// Non-speech sounds a detector meets all the time: a 1 kHz tone (off the
// training's frequency grid) and the kinds the model tool trains with, drawn
// from seeds of their own (the model's held-out figures, from `vadmodel
// eval`, cover the forms training never saw); `n` samples at an RMS of `rms`.
struct Sound {
    const char* name;
    std::function<std::vector<float>(size_t n, double rms)> make;
};

std::vector<float> generated(vadmodel::DistractorKind kind, uint64_t seed, size_t n, double rms)
{
    vadmodel::Rng rng(seed);
    std::vector<float> x = vadmodel::make_distractor(kind, false, rng, n);
    for (float& v : x) {
        v = static_cast<float>(v * rms);
    }
    return x;
}

std::vector<float> tone_1khz(size_t n, double rms)
{
    return vadmodel::sine_tone(1000.0, rms * std::sqrt(2.0), n);
}

const std::vector<Sound>& everyday_sounds()
{
    using K = vadmodel::DistractorKind;
    static const std::vector<Sound> sounds = {
        {"1 kHz tone", tone_1khz},
        {"beeps", [](size_t n, double r) { return generated(K::kBeeps, 11, n, r); }},
        {"two tones", [](size_t n, double r) { return generated(K::kTwoTone, 12, n, r); }},
        {"sweep", [](size_t n, double r) { return generated(K::kSweep, 13, n, r); }},
        {"mains hum", [](size_t n, double r) { return generated(K::kHum, 14, n, r); }},
        {"clicks", [](size_t n, double r) { return generated(K::kClicks, 15, n, r); }},
        {"chords", [](size_t n, double r) { return generated(K::kChord, 16, n, r); }},
        {"melody", [](size_t n, double r) { return generated(K::kMelody, 17, n, r); }},
        {"noise burst", [](size_t n, double r) { return generated(K::kNoise, 18, n, r); }},
    };
    return sounds;
}

// The bundled recording with half a second inserted in the middle of the
// silence after its utterance, which grows from 2.2 to 2.7 s: the
// recording's own background alone, or a sound over it (a 1 kHz tone at
// three levels against the speech, the other sounds 10 dB below it). Every
// case keeps the one segment of the utterance where it was: the sound
// neither stretches it nor makes a segment of its own.
TEST_P(BundledModels, SoundsInAPauseAreNotTakenForSpeech)
{
    enter();
    audio_data_t audio = {nullptr, 0, 0};
    ASSERT_EQ(read_wav_file("testsrc/sa1.wav", &audio), 0);
    const std::vector<float> sa1(audio.samples, audio.samples + audio.num_samples);
    free_audio_data(&audio);
    ASSERT_EQ(truth_.size(), 1u);
    double energy = 0.0;
    size_t speech = 0;
    for (const Utterance& u : truth_) {
        for (size_t i = static_cast<size_t>(u.start_ms) * 16; i < static_cast<size_t>(u.end_ms) * 16; ++i) {
            energy += static_cast<double>(sa1[i]) * sa1[i];
            ++speech;
        }
    }
    const double speech_rms = std::sqrt(energy / static_cast<double>(speech));
    const int middle_ms = (truth_[0].end_ms + static_cast<int>(sa1.size() / 16)) / 2;
    const size_t at = static_cast<size_t>(middle_ms) * 16, n = 8000;
    ASSERT_GE(at, static_cast<size_t>(truth_[0].end_ms + 1000) * 16) << "a second of silence before the sound";
    ASSERT_LE(at + n / 2, sa1.size());
    const std::vector<Utterance> truth = truth_;   // the sound comes after the utterance

    struct Case {
        std::string name;
        std::vector<float> sound;   // empty: the background alone
    };
    std::vector<Case> cases = {{"background alone", {}}};
    for (const double db : {-20.0, -10.0, 0.0}) {
        cases.push_back({"1 kHz tone at " + std::to_string(static_cast<int>(db)) + " dB",
                         tone_1khz(n, speech_rms * std::pow(10.0, db / 20.0))});
    }
    for (const Sound& s : everyday_sounds()) {
        cases.push_back({std::string(s.name) + " at -10 dB", s.make(n, speech_rms * std::pow(10.0, -0.5))});
    }

    Encoder encoder(GetParam());
    ASSERT_NE(encoder.ctx(), nullptr) << encoder.log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The background of the half second comes from the pause itself.
        std::vector<float> insert(sa1.begin() + static_cast<long>(at - n / 2), sa1.begin() + static_cast<long>(at + n / 2));
        for (size_t i = 0; i < c.sound.size(); ++i) {
            insert[i] += c.sound[i];
        }
        std::vector<float> x(sa1.begin(), sa1.begin() + static_cast<long>(at));
        x.insert(x.end(), insert.begin(), insert.end());
        x.insert(x.end(), sa1.begin() + static_cast<long>(at), sa1.end());
        std::string log;
        std::vector<speech_segment_t> segs;
        ASSERT_TRUE(segments_of(encoder, x, &segs, &log)) << log;
        EXPECT_TRUE(meets_acceptance(segs, truth));
    }
}

// The sounds alone, 2 s each at the bundled recording's speech level with
// half a second of its background before and after: no segment at all.
TEST_P(BundledModels, SoundsAloneMakeNoSegment)
{
    enter();
    audio_data_t audio = {nullptr, 0, 0};
    ASSERT_EQ(read_wav_file("testsrc/sa1.wav", &audio), 0);
    // 3 s of the recording's background: its first 600 ms, repeated.
    std::vector<float> background;
    while (background.size() < 48000) {
        background.insert(background.end(), audio.samples, audio.samples + 9600);
    }
    background.resize(48000);
    free_audio_data(&audio);

    Encoder encoder(GetParam());
    ASSERT_NE(encoder.ctx(), nullptr) << encoder.log();
    for (const Sound& s : everyday_sounds()) {
        SCOPED_TRACE(s.name);
        std::vector<float> x = background;
        const std::vector<float> sound = s.make(32000, 0.1);   // -20 dBFS
        for (size_t i = 0; i < sound.size(); ++i) {
            x[8000 + i] += sound[i];
        }
        std::string log;
        std::vector<speech_segment_t> segs;
        ASSERT_TRUE(segments_of(encoder, x, &segs, &log)) << log;
        EXPECT_EQ(segs.size(), 0u) << (segs.empty() ? "" : std::to_string(segs[0].start_ms) + "-" +
                                                            std::to_string(segs[0].end_ms) + " ms");
    }
}

}  // namespace
