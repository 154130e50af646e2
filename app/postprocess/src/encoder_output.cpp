// Loaders of the stored encoder-output file.
#include "encoder_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Loads a stored float32 array into heap memory and hands it to the caller through an
// encoder_output_t record. The archive entry only rewrites the file name and checks that the raw
// file exists, then passes control to the raw loader, which does the reading. The raw loader
// accepts exactly one file size, so the shape comes from constants and not from the file. The
// buffer belongs to the caller after a successful load and goes back through the free function.
int load_raw_encoder_output(const char* path, encoder_output_t* output) {
    if (path == nullptr || output == nullptr) {
        fprintf(stderr, "[ERROR] Loader: invalid parameters\n");
        return -1;
    }
    // Cleared before the first file operation, so the failure returns below leave an empty record.
    // The old pointer is overwritten without being freed, so a record that still owns a buffer
    // must be released before it is loaded again.
    output->data = nullptr;
    output->frames = 0;
    output->dims = 0;

    printf("🔄 加载原始二进制文件: %s\n", path);
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "[ERROR] Cannot open file: %s (error: %s)\n", path, strerror(errno));
        return -1;
    }

    // Stays -1 when seeking fails; ftell also reports failure as -1, so one test covers both.
    long file_size = -1;
    if (fseek(f, 0, SEEK_END) == 0) {
        file_size = ftell(f);
    }
    printf("  文件大小: %ld 字节\n", file_size);
    printf("  期望数据: %d帧 × %d维 = %d个float32 (%zu字节)\n", ENCODER_OUTPUT_FRAMES, ENCODER_OUTPUT_DIMS,
           ENCODER_OUTPUT_VALUES, ENCODER_OUTPUT_BYTES);
    // The sign is tested first because a cast of -1 to size_t would turn it into a huge positive
    // number.
    if (file_size < 0 || static_cast<size_t>(file_size) != ENCODER_OUTPUT_BYTES) {
        fprintf(stderr, "[ERROR] File size mismatch, expected %zu bytes, actual %ld bytes\n", ENCODER_OUTPUT_BYTES,
                file_size);
        fclose(f);
        return -1;
    }
    // Measuring left the position at the end of the file; without going back, fread would return 0
    // bytes.
    if (fseek(f, 0, SEEK_SET) != 0) {
        fprintf(stderr, "[ERROR] Cannot open file: %s (error: %s)\n", path, strerror(errno));
        fclose(f);
        return -1;
    }

    float* data = static_cast<float*>(malloc(ENCODER_OUTPUT_BYTES));
    if (data == nullptr) {
        fprintf(stderr, "[ERROR] Memory allocation failed\n");
        fclose(f);
        return -1;
    }
    // With an element size of 1 the result is a byte count, comparable with the expected size. The
    // bytes are used as floats without any swapping, so the host must share the file's byte order.
    size_t got = fread(data, 1, ENCODER_OUTPUT_BYTES, f);
    fclose(f);
    if (got != ENCODER_OUTPUT_BYTES) {
        fprintf(stderr, "[ERROR] Incomplete data read, expected %zu bytes, actual read %zu bytes\n",
                ENCODER_OUTPUT_BYTES, got);
        free(data);
        return -1;
    }

    // The record is filled only after a complete read, so a short file cannot leave a partly
    // filled buffer with the caller.
    output->data = data;
    output->frames = ENCODER_OUTPUT_FRAMES;
    output->dims = ENCODER_OUTPUT_DIMS;

    float min_val = data[0];
    float max_val = data[0];
    double sum = 0.0;
    for (int i = 0; i < ENCODER_OUTPUT_VALUES; ++i) {
        float v = data[i];
        if (v < min_val) min_val = v;
        if (v > max_val) max_val = v;
        sum += v;
    }
    printf("[INFO] Data loaded successfully:\n");
    printf("  形状: [%d, %d]\n", output->frames, output->dims);
    printf("  数值范围: [%.6f, %.6f]\n", min_val, max_val);
    printf("  平均值: %.6f\n", sum / ENCODER_OUTPUT_VALUES);
    // An unusual range only prints a warning; the load still succeeds and the data stays in the
    // record.
    if (min_val < -0.1f || max_val > 1.0f) {
        printf("⚠️  数值范围异常，请检查数据格式\n");
    }
    return 0;
}

// Returns the raw loader's result, so the ownership rules of that function apply. The early
// failures here return before the record is touched, so callers should start from an empty one.
int load_npz_encoder_output(const char* name, encoder_output_t* output) {
    if (name == nullptr || output == nullptr) {
        fprintf(stderr, "[ERROR] Loader: invalid parameters\n");
        return -1;
    }
    // The archive itself is never opened: the raw twin beside it is read.
    char raw_name[ENCODER_OUTPUT_NAME_MAX];
    size_t len = strlen(name);
    if (len >= sizeof(raw_name)) {
        fprintf(stderr, "[ERROR] File name too long: %zu characters (at most %zu)\n", len, sizeof(raw_name) - 1);
        return -1;
    }
    // Copies the terminator too, which strstr needs.
    memcpy(raw_name, name, len + 1);
    char* ext = strstr(raw_name, ".npz");
    if (ext != nullptr) {
        // Five bytes are the new extension and its terminator, so anything after the match is cut
        // off: "a.npz.bak" becomes "a.raw".
        memcpy(ext, ".raw", 5);
    } else {
        // Appending needs four more characters and the terminator: a name of 1019 characters gives
        // 1023 and just fits in 1024 bytes, one of 1020 is refused.
        if (len + 4 >= sizeof(raw_name)) {
            fprintf(stderr, "[ERROR] File name too long: %zu characters (at most %zu)\n", len + 4,
                    sizeof(raw_name) - 1);
            return -1;
        }
        memcpy(raw_name + len, ".raw", 5);
    }

    printf("🔄 尝试加载对应的原始文件: %s\n", raw_name);
    // Opened just to print the conversion help when the file is absent; the raw loader opens it
    // again by name.
    FILE* probe = fopen(raw_name, "rb");
    if (probe == nullptr) {
        fprintf(stderr, "[ERROR] Raw file not found: %s\n", raw_name);
        fprintf(stderr, "请运行以下命令转换NPZ文件:\n");
        fprintf(stderr, "  python3 python/convert_npz_to_raw.py\n");
        if (ext != nullptr) {
            // The converter's arguments for this archive (the command above
            // converts the bundled recording's).
            fprintf(stderr, "  python3 python/convert_npz_to_raw.py %s %s\n", name, raw_name);
        }
        // The converter needs the archive, which no clone of the project
        // holds: what a clone can do instead.
        fprintf(stderr,
                "No .npz archive is part of the project's tree; it holds the bundled stored output\n"
                "python/ref_result/sa1_oru_encoder_output.raw. Without an archive:\n"
                "  git checkout -- python/ref_result/sa1_oru_encoder_output.raw  (restores the bundled one)\n"
                "  ./build/tools/encout/encout %s --from WAV [MODEL]  (the encoder's output for a recording of\n"
                "    644 frames; testsrc/sa1.wav gives the bundled one)\n",
                raw_name);
        return -1;
    }
    fclose(probe);
    printf("[INFO] Found raw file, loading directly\n");
    return load_raw_encoder_output(raw_name, output);
}

// For heap buffers from the loaders only, not for a record that points at memory owned elsewhere.
// The cleared pointer makes a second call harmless.
void free_encoder_output(encoder_output_t* output) {
    if (output == nullptr) {
        return;
    }
    free(output->data);
    output->data = nullptr;
    output->frames = 0;
    output->dims = 0;
}
