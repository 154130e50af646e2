// Stages of the vadprobe debug program: the command line, the checks of what
// would otherwise fail only after the frontend, then the frontend test (or the
// step-by-step frontend debug) and the inference test in order.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fail_line.h"
#include "frontend_test.h"
#include "oru_vad.h"
#include "program_options.h"
#include "side_file.h"
#include "vadprobe.h"

void vadprobe_parse_args(int argc, char** argv, vadprobe_args_t* args)
{
    args->audio_path = VADPROBE_DEFAULT_AUDIO;
    args->model_path = VADPROBE_DEFAULT_MODEL;
    args->debug_frontend = 0;
    args->show_help = 0;
    args->unknown_option = nullptr;
    if (argc > 1 && program_arg_is_help(argv[1])) {
        args->show_help = 1;
        return;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) {
            continue;
        }
        if (strcmp(argv[i], "--debug-frontend") == 0) {
            args->debug_frontend = 1;
        } else if (program_arg_is_option(argv[i]) && !program_arg_is_help(argv[i])) {
            // A mistyped flag would otherwise be a file name, or be ignored.
            if (args->unknown_option == nullptr) {
                args->unknown_option = argv[i];
            }
        } else if (i == 1) {
            args->audio_path = argv[i];
        } else if (i == 2) {
            args->model_path = argv[i];
        }
    }
}

void vadprobe_print_usage(FILE* out, const char* program)
{
    fprintf(out, "用法: %s [音频文件路径] [模型文件路径] [--debug-frontend]\n", program);
    fprintf(out, "参数:\n");
    fprintf(out, "  音频文件路径: WAV音频文件路径 (默认: testsrc/sa1.wav)\n");
    fprintf(out, "  模型文件路径: oRU模型文件路径 (默认: models/vad_encoder_oru.oru)\n");
    fprintf(out, "  --debug-frontend: 启用前端逐步调试模式\n");
    fprintf(out, "示例:\n");
    fprintf(out, "  %s\n", program);
    fprintf(out, "  %s testsrc/test.wav\n", program);
    fprintf(out, "  %s testsrc/test.wav models/my_model.oru\n", program);
    fprintf(out, "  %s testsrc/sa1.wav models/vad_encoder_oru.oru --debug-frontend\n", program);
    // The arguments count by position; the flag is recognised anywhere but
    // still takes its position, which the fixed lines above do not say.
    fprintf(out, "参数按位置计数: 第1个是音频文件，第2个是模型文件。--debug-frontend 在任何位置都有效，但仍占用所在的位置:\n");
    fprintf(out, "  %s --debug-frontend models/my_model.oru 使用默认音频文件和 models/my_model.oru\n", program);
    fprintf(out, "  %s testsrc/test.wav --debug-frontend models/my_model.oru 忽略 models/my_model.oru (第3个参数)，"
                 "使用默认模型\n",
                 program);
    fprintf(out, "  要用其他模型调试，请把 --debug-frontend 放在最后: %s testsrc/test.wav models/my_model.oru "
                 "--debug-frontend\n",
                 program);
    fprintf(out, "以 - 开头的其他参数是未知选项，运行被拒绝 (不读也不写任何文件)；以 - 开头的文件名请写作 ./名称\n");
    // What a run reads and writes, all relative to the working folder (the
    // paths are fixed), with the sizes measured on 16 kHz recordings.
    fprintf(out, "输入: 16 kHz 单声道录音 (libsndfile 可读的格式与编码: WAV、FLAC、Ogg、MP3 等；其他采样率或多声道需先转换)\n");
    fprintf(out, "读取与写入 (路径均相对于当前工作目录):\n");
    fprintf(out, "  读取: CMVN统计 ../models/am.mvn、models/am.mvn、./models/am.mvn 中第一个可用的"
                 " (均缺失或无效时运行失败)\n");
    fprintf(out, "  运行前检查: 模型文件可读且是oRU模型，build/ 存在，三个输出文件均可写入；否则在前端之前失败\n");
    fprintf(out, "  写入: %s (语音段列表；build/ 必须存在，否则运行失败)\n", VADPROBE_SEGMENTS_FILE);
    fprintf(out, "  写入: c_frontend_output.txt (全部特征的文本，每分钟音频约23 MB) 和 c_frontend_validation.txt"
                 " (不在 --debug-frontend 模式下写入)\n");
    fprintf(out, "  每个输出文件先写到同目录的临时文件，完整后才替换旧文件；无法写入时运行失败，原有文件原样保留"
                 " (只能改写不能替换的旧文件则原地写入)\n");
    fprintf(out, "  内存: 整段录音一次处理，峰值常驻内存实测: 60秒约28 MB，30分钟约514 MB，一小时录音约需0.8 GB\n");
}

int vadprobe_check_output_folder(void)
{
    struct stat st = {};
    if (stat(VADPROBE_SEGMENTS_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) {
        // The segment list goes to build/: without the folder it would be lost.
        app_fail_line("❌ 输出目录不存在: %s/ (无法写入 %s)\n", VADPROBE_SEGMENTS_DIR, VADPROBE_SEGMENTS_FILE);
        return -1;
    }
    // Whether the list can be written (a new file, or the older one replaced
    // or written in place): the side file's own line says why not.
    const int folder_ok = access(VADPROBE_SEGMENTS_DIR, W_OK | X_OK);
    const int folder_err = errno;
    if (side_file_check(VADPROBE_SEGMENTS_FILE) != 0) {
        if (folder_ok != 0) {
            app_fail_line("❌ 输出目录不可写: %s/ (无法写入 %s: %s)\n", VADPROBE_SEGMENTS_DIR, VADPROBE_SEGMENTS_FILE,
                          strerror(folder_err));
        } else {
            app_fail_line("❌ 无法写入语音段文件: %s\n", VADPROBE_SEGMENTS_FILE);
        }
        return -1;
    }
    return 0;
}

int vadprobe_preflight(const vadprobe_args_t* args)
{
    const int model = oru_vad_check_model_file(args->model_path);
    if (model != 0) {
        app_fail_line("❌ 模型文件无法使用: %s\n", args->model_path);
    }
    const int folder = vadprobe_check_output_folder();
    // The frontend test's files, checked now rather than after its work.
    const int files = args->debug_frontend ? 0 : frontend_test_check_files();
    return model == 0 && folder == 0 && files == 0 ? 0 : -1;
}

int vadprobe_main(int argc, char** argv)
{
    print_separator("VAD项目调试版本启动");
    vadprobe_args_t args;
    vadprobe_parse_args(argc, argv, &args);
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "vadprobe";
    if (args.show_help) {
        vadprobe_print_usage(stdout, program);
        return 0;
    }
    if (args.unknown_option != nullptr) {
        program_refuse_option("vadprobe", args.unknown_option);
        vadprobe_print_usage(stderr, program);
        return -1;
    }
    return vadprobe_run(&args);
}

int vadprobe_run(const vadprobe_args_t* args)
{
    printf("🔧 配置参数:\n");
    printf("  📁 音频文件: %s\n", args->audio_path);
    printf("  🤖 模型文件: %s\n", args->model_path);
    printf("  🐛 前端调试模式: %s\n", args->debug_frontend ? "启用" : "禁用");

    // What would fail only after the whole frontend is found now: on a long
    // recording the frontend alone takes its time and writes its large text
    // file before the model is ever opened.
    if (vadprobe_preflight(args) != 0) {
        app_fail_line("❌ 运行前检查失败，未运行前端和推理\n");
        return -1;
    }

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
            app_fail_line("❌ 前端逐步调试失败，错误代码: %d\n", ret);
            return -1;
        }
    } else {
        print_separator("前端组件测试");
        ret = test_frontend_shared(args->audio_path, &share);
        if (ret == 0) {
            printf("✅ 前端测试完成\n");
        } else {
            app_fail_line("❌ 前端测试失败，错误代码: %d\n", ret);
            frontend_share_free(&share);
            return -1;
        }
    }
    print_separator("推理组件测试");
    ret = test_inference_component_shared(args->audio_path, args->model_path, &share);
    frontend_share_free(&share);
    if (ret != 0) {
        app_fail_line("❌ 推理测试失败，错误代码: %d\n", ret);
        return -1;
    }
    printf("✅ 推理测试完成\n");
    print_separator("所有测试完成");
    printf("🎉 VAD项目调试版本运行成功！\n");
    return 0;
}
