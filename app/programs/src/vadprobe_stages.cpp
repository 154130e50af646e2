// Stages of the vadprobe debug program.
#include "vadprobe.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "array_stats.h"
#include "frontend.h"
#include "oru_encoder.h"
#include "postprocess.h"
#include "postprocess_settings.h"

void vadprobe_parse_args(int argc, char** argv, vadprobe_args_t* args)
{
    args->audio_path = VADPROBE_DEFAULT_AUDIO;
    args->model_path = VADPROBE_DEFAULT_MODEL;
    args->debug_frontend = 0;
    args->show_help = 0;
    if (argc > 1 && argv[1] != nullptr && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        args->show_help = 1;
        return;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) {
            continue;
        }
        if (strcmp(argv[i], "--debug-frontend") == 0) {
            args->debug_frontend = 1;
        } else if (i == 1) {
            args->audio_path = argv[i];
        } else if (i == 2) {
            args->model_path = argv[i];
        }
    }
}

void vadprobe_print_usage(const char* program)
{
    printf("用法: %s [音频文件路径] [模型文件路径] [--debug-frontend]\n", program);
    printf("参数:\n");
    printf("  音频文件路径: WAV音频文件路径 (默认: testsrc/sa1.wav)\n");
    printf("  模型文件路径: oRU模型文件路径 (默认: models/vad_encoder_oru.oru)\n");
    printf("  --debug-frontend: 启用前端逐步调试模式\n");
    printf("示例:\n");
    printf("  %s\n", program);
    printf("  %s testsrc/test.wav\n", program);
    printf("  %s testsrc/test.wav models/my_model.oru\n", program);
    printf("  %s testsrc/sa1.wav models/vad_encoder_oru.oru --debug-frontend\n", program);
    // What a run reads and writes, all relative to the working folder (the
    // paths are fixed), with the sizes measured on 16 kHz recordings.
    printf("读取与写入 (路径均相对于当前工作目录):\n");
    printf("  读取: models/am.mvn (CMVN统计，缺失或无效时运行失败)\n");
    printf("  写入: %s (语音段列表；build/ 必须存在且可写，否则运行失败)\n", VADPROBE_SEGMENTS_FILE);
    printf("  写入: c_frontend_output.txt (全部特征的文本，每分钟音频约23 MB) 和 c_frontend_validation.txt"
           " (不在 --debug-frontend 模式下写入)\n");
    printf("  内存: 整段录音一次处理，一小时录音约需1.4 GB\n");
}

void print_separator(const char* title)
{
    static const char kLine[] = "============================================================";
    printf("\n%s\n", kLine);
    printf("🔍 %s\n", title);
    printf("%s\n", kLine);
}

namespace {

void print_first_five(const float* values, int count, const char* name)
{
    const int n = count < 5 ? count : 5;
    printf("🔢 %s 前%d个值: [", name, n);
    for (int i = 0; i < n; ++i) {
        printf(i == 0 ? "%.10f" : ", %.10f", values[i]);
    }
    printf("]\n");
}

const char* mark_for(double diff)
{
    return diff < 1e-5 ? "✅" : (diff < 1e-3 ? "⚠️" : "❌");
}

}  // namespace

void debug_print_array_stats(const float* values, int count, const char* name)
{
    if (values == nullptr || count <= 0) {
        printf("❌ %s: 无效数据\n", name);
        return;
    }
    const array_stats_t<float> s = array_stats(values, static_cast<size_t>(count));
    printf("📊 %s 统计:\n", name);
    printf("   📏 大小: %d\n", count);
    printf("   📉 最小值: %.10f\n", s.lo);
    printf("   📈 最大值: %.10f\n", s.hi);
    printf("   📊 平均值: %.10f\n", s.sum / count);
}

void debug_print_first_n_values(const float* values, int count, const char* name)
{
    if (values == nullptr || count <= 0) {
        printf("❌ %s: 无效数据\n", name);
        return;
    }
    printf("🔢 %s 前%d个值: [", name, count);
    for (int i = 0; i < count; ++i) {
        printf(i == 0 ? "%.10f" : ", %.10f", values[i]);
    }
    printf("]\n");
}

void debug_compare_with_python_ref(const float* values, int rows, int cols, const char* name, double ref_min,
                                   double ref_max, double ref_mean)
{
    const long long total = static_cast<long long>(rows) * cols;
    if (values == nullptr || rows <= 0 || cols <= 0) {
        printf("❌ %s: 无效数据，无法比较\n", name);
        return;
    }
    float lo = values[0];
    float hi = values[0];
    double sum = 0.0;
    for (long long i = 0; i < total; ++i) {
        lo = values[i] < lo ? values[i] : lo;
        hi = values[i] > hi ? values[i] : hi;
        sum += values[i];
    }
    const double mean = sum / static_cast<double>(total);
    const double d_min = fabs(lo - ref_min);
    const double d_max = fabs(hi - ref_max);
    const double d_mean = fabs(mean - ref_mean);
    printf("🔍 %s 与Python参考结果比较:\n", name);
    printf("   📐 形状: [%d, %d] (总计 %lld 个元素)\n", rows, cols, total);
    printf("   📉 最小值: C=%.10f, Python=%.10f, 差异=%.2e %s\n", static_cast<double>(lo), ref_min, d_min,
           mark_for(d_min));
    printf("   📈 最大值: C=%.10f, Python=%.10f, 差异=%.2e %s\n", static_cast<double>(hi), ref_max, d_max,
           mark_for(d_max));
    printf("   📊 平均值: C=%.10f, Python=%.10f, 差异=%.2e %s\n", mean, ref_mean, d_mean, mark_for(d_mean));
    if (d_min < 1e-5 && d_max < 1e-5 && d_mean < 1e-5) {
        printf("   🎯 结果评估: 完全匹配 ✅\n");
    } else if (d_min < 1e-3 && d_max < 1e-3 && d_mean < 1e-3) {
        printf("   🎯 结果评估: 基本匹配 ⚠️\n");
    } else {
        printf("   🎯 结果评估: 存在差异 ❌\n");
    }
}

int debug_frontend_step_by_step(const char* audio_path)
{
    printf("🔍 开始前端组件逐步调试...\n");
    printf("📁 音频文件: %s\n", audio_path);

    print_separator("步骤1: 读取音频文件");
    audio_data_t audio = {nullptr, 0, 0};
    if (read_wav_file(audio_path, &audio) != 0) {
        printf("❌ 音频文件读取失败\n");
        return -1;
    }
    printf("✅ 音频文件读取成功: %d 采样点\n", audio.num_samples);

    print_separator("步骤2: 音频预处理");
    feature_matrix_t raw = {};
    feature_matrix_t scaled = {};
    if (preprocess_audio(&audio, &raw, &scaled) != 0) {
        printf("❌ 音频预处理失败\n");
        free_audio_data(&audio);
        return -1;
    }
    printf("\n📊 步骤2.1: 输入波形分析\n");
    debug_print_array_stats(raw.data, raw.rows * raw.cols, "输入波形");
    print_first_five(raw.data, raw.rows * raw.cols, "输入波形");
    debug_compare_with_python_ref(raw.data, raw.rows, raw.cols, "输入波形", -0.04058837890625, 0.061614990234375,
                                  0.00022875524882692844);
    printf("\n📊 步骤2.2: 音量放大分析\n");
    debug_print_array_stats(scaled.data, scaled.rows * scaled.cols, "音量放大");
    print_first_five(scaled.data, scaled.rows * scaled.cols, "音量放大");
    debug_compare_with_python_ref(scaled.data, scaled.rows, scaled.cols, "音量放大", -1330.0, 2019.0,
                                  7.495851993560791);

    print_separator("步骤3: 初始化前端配置");
    frontend_config_t* config = frontend_config_init(nullptr);
    if (config == nullptr) {
        printf("❌ 前端配置初始化失败\n");
        free(scaled.data);
        free_audio_data(&audio);
        return -1;
    }
    frontend_config_t* channel = frontend_channel_init(config);
    if (channel == nullptr) {
        printf("❌ 前端通道初始化失败\n");
        frontend_config_free(config);
        free(scaled.data);
        free_audio_data(&audio);
        return -1;
    }
    printf("✅ 前端配置和通道初始化成功\n");
    printf("📋 配置参数:\n");
    printf("   采样率: %d Hz\n", channel->sample_rate);
    printf("   Mel滤波器数: %d\n", channel->n_mels);
    printf("   帧长: %d 采样点 (%.1f ms)\n", channel->frame_length, channel->frame_length * 1000.0 / channel->sample_rate);
    printf("   帧移: %d 采样点 (%.1f ms)\n", channel->frame_shift, channel->frame_shift * 1000.0 / channel->sample_rate);
    printf("   窗函数: %s\n", channel->window_type);
    printf("   FFT点数: %d\n", channel->n_fft);

    print_separator("步骤4: 调用extract_fbank组件");
    // extract_fbank scales the samples by 32768 itself: it takes the samples as read.
    feature_matrix_t features = {};
    const int ret = extract_fbank(channel, &audio, &features);
    if (ret != 0) {
        printf("❌ extract_fbank组件调用失败\n");
    } else {
        printf("✅ extract_fbank组件调用成功\n");
        printf("📊 extract_fbank输出形状: [%d, %d]\n", features.rows, features.cols);
        debug_print_array_stats(features.data, features.rows * features.cols, "extract_fbank输出");
        print_first_five(features.data, features.rows * features.cols, "extract_fbank输出");
        debug_compare_with_python_ref(features.data, features.rows, features.cols, "extract_fbank输出",
                                      -1.0382468700408936, 1.0991052389144897, 0.009595663286745548);

        print_separator("步骤5: 调用apply_lfr组件");
        printf("📊 extract_fbank输出（作为后续组件的输入参考）:\n");
        printf("   形状: [%d, %d]\n", features.rows, features.cols);
        debug_print_array_stats(features.data, features.rows * features.cols, "extract_fbank输出");
        printf("\n📝 说明: extract_fbank组件已经包含了Fbank+LFR+CMVN的完整流程\n");
        printf("   如需单独测试LFR组件，需要先获取纯Fbank特征作为输入\n");

        print_separator("步骤6: 调用推理组件");
        printf("📊 前端输出（推理组件输入）:\n");
        printf("   形状: [%d, %d]\n", features.rows, features.cols);
        debug_print_array_stats(features.data, features.rows * features.cols, "前端输出");
        printf("\n📝 说明: 推理组件需要特定的数据格式，将在后续步骤中调用\n");

        print_separator("调试总结报告");
        printf("🎯 组件调用完成情况:\n");
        printf("   ✅ 步骤1: 音频文件读取 - 成功\n");
        printf("   ✅ 步骤2: 音频预处理 - 成功\n");
        printf("   ✅ 步骤3: 前端配置初始化 - 成功\n");
        printf("   ✅ 步骤4: extract_fbank组件 - 成功\n");
        printf("   ✅ 步骤5: apply_lfr组件 - 已集成在extract_fbank中\n");
        printf("   ✅ 步骤6: 推理组件 - 待后续调用\n");
        printf("\n📊 数据流转统计:\n");
        printf("   📥 输入音频: [%d, %d] -> %d 采样点\n", raw.rows, raw.cols, raw.rows * raw.cols);
        printf("   🔊 音量放大: [%d, %d] -> %d 采样点\n", scaled.rows, scaled.cols, scaled.rows * scaled.cols);
        printf("   🎵 前端输出: [%d, %d] -> %d 特征\n", features.rows, features.cols, features.rows * features.cols);
    }
    printf("\n🧹 清理资源...\n");
    free(features.data);
    frontend_channel_free(channel);
    frontend_config_free(config);
    free(scaled.data);
    free_audio_data(&audio);
    if (ret == 0) {
        printf("✅ 前端组件逐步调试完成！\n");
    }
    return ret;
}

namespace {

bool directory_exists(const char* path)
{
    struct stat st = {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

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
        printf("❌ 音频文件读取失败\n");
        return inference_fail(st);
    }
    printf("✅ 音频文件读取成功: %d 采样点\n", st->audio.num_samples);
    st->fconfig = frontend_config_init(nullptr);
    if (st->fconfig == nullptr) {
        printf("❌ 前端配置初始化失败\n");
        return inference_fail(st);
    }
    st->channel = frontend_channel_init(st->fconfig);
    if (st->channel == nullptr) {
        printf("❌ 前端组件初始化失败\n");
        return inference_fail(st);
    }
    printf("提取Fbank特征...\n");
    fbank_options_t options = {};
    options.reuse = st->share != nullptr ? &st->share->fbank : nullptr;
    if (extract_fbank_with(st->channel, &st->audio, &st->features, &options) != 0) {
        printf("❌ 特征提取失败\n");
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
        printf("❌ 推理上下文初始化失败\n");
        return -1;
    }
    printf("✅ 推理上下文初始化成功\n");
    oru_encoder_print_context_info(st->encoder);

    if (inference_features(st) != 0) {
        return -1;
    }
    if (encoder_infer(st) != 0) {
        printf("❌ 推理执行失败: %s\n", oru_encoder_get_last_error(st->encoder));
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
        printf("❌ 语音段列表初始化失败\n");
        return inference_fail(st);
    }
    int result = -1;
    int pp_result = 0;
    if (!directory_exists("build")) {
        // The segment list goes to build/: without the folder it would be lost.
        printf("❌ 输出目录不存在: build/ (无法写入 %s)\n", VADPROBE_SEGMENTS_FILE);
    } else if ((pp_result = vad_postprocess_from_encoder(&encoded, &pp, &segments)) ==
               VAD_POSTPROCESS_ERROR_OUTPUT_FILE) {
        // The segments were found but the file does not hold them (a
        // previous run's file may still be in its place): the run fails.
        printf("❌ 无法写入语音段文件: %s\n", VADPROBE_SEGMENTS_FILE);
    } else if (pp_result != 0) {
        printf("❌ 后处理执行失败\n");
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

int vadprobe_main(int argc, char** argv)
{
    print_separator("VAD项目调试版本启动");
    vadprobe_args_t args;
    vadprobe_parse_args(argc, argv, &args);
    if (args.show_help) {
        vadprobe_print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "vadprobe");
        return 0;
    }
    return vadprobe_run(&args);
}

int vadprobe_run(const vadprobe_args_t* args)
{
    printf("🔧 配置参数:\n");
    printf("  📁 音频文件: %s\n", args->audio_path);
    printf("  🤖 模型文件: %s\n", args->model_path);
    printf("  🐛 前端调试模式: %s\n", args->debug_frontend ? "启用" : "禁用");

    // The frontend test's recording and features, reused by the inference
    // step when the file and the channel are the same.
    frontend_share_t share = {};
    int ret;
    if (args->debug_frontend) {
        print_separator("前端组件逐步调试");
        ret = debug_frontend_step_by_step(args->audio_path);
        if (ret == 0) {
            printf("✅ 前端逐步调试完成\n");
        } else {
            printf("❌ 前端逐步调试失败，错误代码: %d\n", ret);
            return -1;
        }
    } else {
        print_separator("前端组件测试");
        ret = test_frontend_shared(args->audio_path, &share);
        if (ret == 0) {
            printf("✅ 前端测试完成\n");
        } else {
            printf("❌ 前端测试失败，错误代码: %d\n", ret);
            frontend_share_free(&share);
            return -1;
        }
    }
    print_separator("推理组件测试");
    ret = test_inference_component_shared(args->audio_path, args->model_path, &share);
    frontend_share_free(&share);
    if (ret != 0) {
        printf("❌ 推理测试失败，错误代码: %d\n", ret);
        return -1;
    }
    printf("✅ 推理测试完成\n");
    print_separator("所有测试完成");
    printf("🎉 VAD项目调试版本运行成功！\n");
    return 0;
}
