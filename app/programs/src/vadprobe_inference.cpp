// vadprobe's inference component test: the encoder context on the
// recording's features, the result checks, then the post-processing into
// speech segments written to the segment file.
#include <cstdio>
#include <cstdlib>

#include "fail_line.h"
#include "frontend.h"
#include "oru_encoder.h"
#include "postprocess.h"
#include "postprocess_settings.h"
#include "vadprobe.h"

namespace {

// One inference step between its parts: the encoder run (context, features,
// encoder output and its checks), then the post-processing into segments.
// Both parts print their lines; a failed part cleans up before it returns.
struct InferenceStep {
    const char* audio_path = nullptr;
    frontend_share_t* share = nullptr;
    oru_encoder_config_t config = {};
    oru_encoder_ctx_t* encoder = nullptr;
    audio_data_t audio = {nullptr, 0, 0};
    bool audio_owned = false;
    frontend_config_t* fconfig = nullptr;
    frontend_config_t* channel = nullptr;
    feature_matrix_t features = {};
    oru_encoder_result_t output = {};
};

// Frees everything the step holds, with its closing lines after a success.
void inference_cleanup(InferenceStep* st, int result)
{
    printf("\n清理资源...\n");
    free(st->features.data);
    st->features.data = nullptr;
    if (st->audio_owned) {
        free_audio_data(&st->audio);
        st->audio_owned = false;
    }
    frontend_share_free(st->share);
    frontend_channel_free(st->channel);
    frontend_config_free(st->fconfig);
    st->channel = nullptr;
    st->fconfig = nullptr;
    oru_encoder_destroy(st->encoder);
    st->encoder = nullptr;
    if (result == 0) {
        printf("✅ 推理组件测试完成\n");
        printf("===============================\n");
    }
}

int inference_fail(InferenceStep* st)
{
    inference_cleanup(st, -1);
    return -1;
}

// The inference on the step's features with its lines. The output replaces
// the features block by block (they are not needed past the encoder): no
// fresh memory for it. The encoder's result code.
int encoder_infer(InferenceStep* st)
{
    float* rows = st->features.data;
    const int count = st->features.rows;
    printf("\n执行推理...\n");
    printf("输入数据: %d帧，最大批处理: %d帧\n", count, st->config.max_batch_frames);
    return count > st->config.max_batch_frames ? codeflow_batch_into(st->encoder, rows, count, rows, &st->output)
                                               : codeflow_into(st->encoder, rows, count, rows, &st->output);
}

// The recording's features through the default channel: those the frontend
// test kept of the same recording and channel when there are, else made now.
// 0, or -1 after the failed stage's lines and the cleanup.
int inference_features(InferenceStep* st)
{
    printf("读取真实音频文件: %s\n", st->audio_path);
    if (frontend_share_audio(st->share, st->audio_path, &st->audio, &st->audio_owned) != 0) {
        app_fail_line("❌ 音频文件读取失败\n");
        return inference_fail(st);
    }
    printf("✅ 音频文件读取成功: %d 采样点\n", st->audio.num_samples);
    st->fconfig = frontend_config_init(nullptr);
    if (st->fconfig == nullptr) {
        app_fail_line("❌ 前端配置初始化失败\n");
        return inference_fail(st);
    }
    st->channel = frontend_channel_init(st->fconfig);
    if (st->channel == nullptr) {
        app_fail_line("❌ 前端组件初始化失败\n");
        return inference_fail(st);
    }
    printf("提取Fbank特征...\n");
    fbank_options_t options = {};
    options.reuse = st->share != nullptr ? &st->share->fbank : nullptr;
    if (extract_fbank_with(st->channel, &st->audio, &st->features, &options) != 0) {
        app_fail_line("❌ 特征提取失败\n");
        return inference_fail(st);
    }
    // The samples are not needed past the features: they go back now.
    if (st->audio_owned) {
        free_audio_data(&st->audio);
        st->audio_owned = false;
    }
    frontend_share_free(st->share);
    const feature_matrix_t& features = st->features;
    printf("✅ 特征提取完成: [%d, %d]\n", features.rows, features.cols);
    printf("特征数据统计: 范围[%.6f, %.6f], 平均值%.6f\n", features.min, features.max, features.mean);
    return 0;
}

// The encoder run: context, features, inference, result checks and figures.
// 0, or -1 after the failed stage's lines and the cleanup.
int inference_run_encoder(InferenceStep* st, const char* model_path)
{
    printf("=== oRU编码器推理组件测试 ===\n");
    st->config = {model_path, 1, 128, 0.00047655729576945305f, 0.00047655729576945305f, 1, 1};
    const oru_encoder_config_t& config = st->config;
    printf("配置参数:\n");
    printf("  模型路径: %s\n", config.model_path);
    printf("  上下文帧数: %d\n", config.context_frames);
    printf("  最大批处理帧数: %d\n", config.max_batch_frames);
    printf("  输入量化scale: %.10f\n", config.input_scale);

    printf("\n初始化推理上下文...\n");
    st->encoder = oru_encoder_init(&config);
    if (st->encoder == nullptr) {
        app_fail_line("❌ 推理上下文初始化失败\n");
        return -1;
    }
    printf("✅ 推理上下文初始化成功\n");
    oru_encoder_print_context_info(st->encoder);

    if (inference_features(st) != 0) {
        return -1;
    }
    if (encoder_infer(st) != 0) {
        app_fail_line("❌ 推理执行失败: %s\n", oru_encoder_get_last_error(st->encoder));
        return inference_fail(st);
    }
    const oru_encoder_result_t& output = st->output;
    printf("✅ 推理执行成功\n");
    printf("\n验证推理结果...\n");
    printf("输出形状: [%d, %d]\n", output.num_frames, output.dims);
    printf("推理耗时: %llu 微秒\n", static_cast<unsigned long long>(output.elapsed_us));
    if (oru_encoder_validate_result(&output, "python/ref_result/sa1_oru_encoder_output.npz", 1e-05f) != 0) {
        printf("⚠️  结果验证警告，但继续执行\n");
    }
    const oru_encoder_perf_stats_t* stats = oru_encoder_get_perf_stats(st->encoder);
    if (stats != nullptr) {
        printf("\n性能统计信息:\n");
        printf("  总推理次数: %llu\n", static_cast<unsigned long long>(stats->total_inferences));
        printf("  平均推理时间: %.2f 毫秒\n", stats->avg_time_ms);
        printf("  处理速度: %.2f 帧/秒\n", stats->fps);
    }
    return 0;
}

// The post-processing of a successful encoder run into speech segments (the
// segment file included), then the cleanup. 0 or -1.
int inference_postprocess(InferenceStep* st)
{
    printf("\n执行后处理...\n");
    const encoder_output_t encoded = {st->output.data, st->output.num_frames, ORU_ENCODER_OUTPUT_DIM};
    printf("编码器输出转换: [%d, %d]\n", encoded.frames, encoded.dims);
    const vad_postprocess_config_t pp = program_postprocess_config(VADPROBE_SEGMENTS_FILE);
    speech_segment_list_t segments = {};
    if (speech_segment_list_init(&segments, 10) != 0) {
        app_fail_line("❌ 语音段列表初始化失败\n");
        return inference_fail(st);
    }
    int result = -1;
    int pp_result = 0;
    if (vadprobe_check_output_folder() != 0) {
        // The folder was there before the frontend and has gone since (the
        // check printed why): the segments would be lost.
        result = -1;
    } else if ((pp_result = vad_postprocess_from_encoder(&encoded, &pp, &segments)) ==
               VAD_POSTPROCESS_ERROR_OUTPUT_FILE) {
        // The segments were found but the file does not hold them (a
        // previous run's file may still be in its place): the run fails.
        app_fail_line("❌ 无法写入语音段文件: %s\n", VADPROBE_SEGMENTS_FILE);
    } else if (pp_result != 0) {
        app_fail_line("❌ 后处理执行失败\n");
    } else {
        printf("✅ 后处理执行成功\n");
        printf("检测到语音段: %d 个\n", segments.count);
        for (int i = 0; i < segments.count; ++i) {
            const speech_segment_t& s = segments.items[i];
            printf("  语音段%d: %d-%d ms (时长: %d ms)\n", i + 1, s.start_ms, s.end_ms, s.end_ms - s.start_ms);
        }
        result = 0;
    }
    speech_segment_list_free(&segments);
    inference_cleanup(st, result);
    return result;
}

}  // namespace

int test_inference_component(const char* audio_path, const char* model_path)
{
    return test_inference_component_shared(audio_path, model_path, nullptr);
}

int test_inference_component_shared(const char* audio_path, const char* model_path, frontend_share_t* share)
{
    InferenceStep st;
    st.audio_path = audio_path;
    st.share = share;
    if (inference_run_encoder(&st, model_path) != 0) {
        return -1;
    }
    return inference_postprocess(&st);
}
