// Encoder inference context: blocks of feature rows through the runtime client.
#include "oru_encoder.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Log lines by level: error above 0, info above 1, debug above 2 (each names its source line).
#define ENC_LOG(ctx, min_level, tag, step, fmt, ...)                                   \
    do {                                                                              \
        if ((ctx) != nullptr && (ctx)->log_level > (min_level)) {                     \
            printf("[" tag "] %s:%d " fmt, step, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                             \
    } while (0)
// With log_level 0, the value oru_encoder_init sets when verbose is off, no line of these three
// macros prints, errors included. Level 2 (verbose) prints errors and info; the debug lines need
// 3, which comes from oru_encoder_set_debug_level.
#define ENC_ERROR(ctx, step, fmt, ...) ENC_LOG(ctx, 0, "ERROR", step, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ENC_INFO(ctx, step, fmt, ...) ENC_LOG(ctx, 1, "INFO", step, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ENC_DEBUG(ctx, step, fmt, ...) ENC_LOG(ctx, 2, "DEBUG", step, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Each pointer is cleared after its release, so the context holds no dangling buffer while its
// remaining members are torn down. The client in ctx->vad is not touched here; oru_encoder_destroy
// ends it afterwards.
void free_buffers(oru_encoder_ctx_t *ctx)
{
    free(ctx->stream_rows);
    free(ctx->stream_last);
    free(ctx->stream_out);
    ctx->stream_rows = nullptr;
    ctx->stream_last = nullptr;
    ctx->stream_out = nullptr;
    // Zero marks the context as having no block buffers, which sends stream_inference down its
    // direct path instead of into the memory just freed.
    ctx->stream_block = 0;
    aligned_free(ctx->input_buffer);
    aligned_free(ctx->output_buffer);
    aligned_free(ctx->batch_output);
    aligned_free(ctx->q_input_buffer);
    aligned_free(ctx->q_output_buffer);
    ctx->input_buffer = nullptr;
    ctx->output_buffer = nullptr;
    ctx->batch_output = nullptr;
    ctx->q_input_buffer = nullptr;
    ctx->q_output_buffer = nullptr;
    ENC_DEBUG(ctx, "deallocate_buffers", "所有缓冲区已释放\n");
}

// Stops at the first failure and leaves what it already got in the context; oru_encoder_init then
// calls oru_encoder_destroy, which releases it. For 128 frames the float input takes 128 x 400 x 4
// = 204800 bytes and the float output 128 x 248 x 4 = 126976, both already multiples of 256.
int allocate_buffers(oru_encoder_ctx_t *ctx)
{
    const int frames = ctx->config.max_batch_frames;
    const size_t input_size = calculate_buffer_size(frames, ORU_ENCODER_INPUT_DIM, sizeof(float));
    const size_t output_size = calculate_buffer_size(frames, ORU_ENCODER_OUTPUT_DIM, sizeof(float));
    // The product is formed in 64 bits so that it cannot wrap before the range test. A count
    // beyond a 32-bit int becomes size 0, for which aligned_malloc returns NULL, so initialisation
    // fails instead of continuing with a short buffer.
    const long long q_frames = static_cast<long long>(frames) * ctx->config.context_frames;
    const size_t q_input_size =
        q_frames > 0x7FFFFFFF ? 0 : calculate_buffer_size(static_cast<int>(q_frames), ORU_ENCODER_INPUT_DIM, 2);
    const size_t q_output_size = calculate_buffer_size(frames, ORU_ENCODER_OUTPUT_DIM, 2);
    ENC_DEBUG(ctx, "allocate_buffers", "缓冲区大小计算: input=%zu, output=%zu, q_input=%zu, q_output=%zu\n",
              input_size, output_size, q_input_size, q_output_size);
    // The sizes are kept in 32-bit fields, so larger ones are refused before the casts. The two
    // output sizes need no test of their own: for the same frame count a row of 248 values never
    // takes more room than a row of 400.
    if (input_size > 0xFFFFFFFFu || q_input_size > 0xFFFFFFFFu) {
        ENC_ERROR(ctx, "allocate_buffers", "输入缓冲区分配失败\n");
        return -1;
    }
    ctx->input_size = static_cast<uint32_t>(input_size);
    ctx->output_size = static_cast<uint32_t>(output_size);
    ctx->q_input_size = static_cast<uint32_t>(q_input_size);
    ctx->q_output_size = static_cast<uint32_t>(q_output_size);
    ctx->input_buffer = static_cast<float *>(aligned_malloc(input_size, 256));
    if (ctx->input_buffer == nullptr) {
        ENC_ERROR(ctx, "allocate_buffers", "输入缓冲区分配失败\n");
        return -1;
    }
    ctx->output_buffer = static_cast<float *>(aligned_malloc(output_size, 256));
    if (ctx->output_buffer == nullptr) {
        ENC_ERROR(ctx, "allocate_buffers", "输出缓冲区分配失败\n");
        return -1;
    }
    ctx->q_input_buffer = static_cast<int16_t *>(aligned_malloc(q_input_size, 256));
    if (ctx->q_input_buffer == nullptr) {
        ENC_ERROR(ctx, "allocate_buffers", "量化输入缓冲区分配失败\n");
        return -1;
    }
    ctx->q_output_buffer = static_cast<int16_t *>(aligned_malloc(q_output_size, 256));
    if (ctx->q_output_buffer == nullptr) {
        ENC_ERROR(ctx, "allocate_buffers", "量化输出缓冲区分配失败\n");
        return -1;
    }
    ENC_DEBUG(ctx, "allocate_buffers", "所有缓冲区分配成功\n");
    return 0;
}

// The recording's whole-block buffers, for a model that keeps state between
// executions. 0 or -1.
int allocate_stream(oru_encoder_ctx_t *ctx)
{
    // Returning 0 here is success: stream_block stays 0 and blocks go straight to the client. The
    // client must already exist, because both the state query and the row count come from it.
    if (oru_vad_keeps_state(ctx->vad) == 0 || ctx->vad->block_rows <= 0) {
        return 0;
    }
    const size_t rows = static_cast<size_t>(ctx->vad->block_rows);
    ctx->stream_rows = static_cast<float *>(malloc(rows * ORU_ENCODER_INPUT_DIM * sizeof(float)));
    ctx->stream_last = static_cast<float *>(malloc(rows * ORU_ENCODER_INPUT_DIM * sizeof(float)));
    ctx->stream_out = static_cast<float *>(malloc(rows * ORU_ENCODER_OUTPUT_DIM * sizeof(float)));
    if (ctx->stream_rows == nullptr || ctx->stream_last == nullptr || ctx->stream_out == nullptr) {
        ENC_ERROR(ctx, "allocate_buffers", "输入缓冲区分配失败\n");
        return -1;
    }
    // Set only after all three allocations succeeded, so a stream_block above 0 implies that the
    // three buffers exist. The value is the model's own row count per execution, which may be
    // larger than max_batch_frames.
    ctx->stream_block = ctx->vad->block_rows;
    return 0;
}

// A new recording: no row before it.
void stream_restart(oru_encoder_ctx_t *ctx)
{
    // The buffers keep their old contents, but nothing reads them any more: with no pending rows
    // the next copy starts at row 0, and without a valid last block stream_restore resets the
    // model instead of replaying one.
    ctx->stream_pending = 0;
    ctx->stream_dirty = 0;
    ctx->stream_last_valid = 0;
}

// Puts the model's state back to where the last whole block left it: that
// block runs again (its output is dropped), or, before the first, the model
// is reset to the start of a recording. 0 or -1.
int stream_restore(oru_encoder_ctx_t *ctx)
{
    int ret = 0;
    if (ctx->stream_last_valid) {
        // The replay writes its output into stream_out, which the caller has not filled yet at
        // this point; the run that follows may overwrite it.
        ret = voxgate_into(ctx->vad, ctx->stream_last, ctx->stream_block, ctx->stream_out);
    } else {
        // The reset raises the client's restarted flag. Left set, it would make the next
        // stream_inference call take its rows for a new recording and drop the pending rows that
        // are about to be run again.
        ret = oru_vad_reset(ctx->vad);
        ctx->vad->restarted = 0;  // the same recording goes on from its start
    }
    // After a failed restore the mark stays, so the next attempt restores again before it runs any
    // rows.
    if (ret == 0) {
        ctx->stream_dirty = 0;
    }
    return ret;
}

// The inference of the next `num_frames` rows of the recording into `dest`.
// Rows are run in the model's whole blocks: a call that ends inside a block
// runs that block's rows so far (the model pads the rest), which leaves the
// padding in the model's window over past rows; the next call first restores
// the state and runs the block's rows again with the new ones. The rows are
// copied before any output is written (`dest` may lie over `features`).
// 0 or -1; after a failure the next call starts from the last whole block.
int stream_inference(oru_encoder_ctx_t *ctx, const float *features, int num_frames, float *dest)
{
    // Without state between executions there is nothing to restore or replay, so the rows go to
    // the client as they came.
    if (ctx->stream_block <= 0) {
        return voxgate_into(ctx->vad, features, num_frames, dest);
    }
    if (ctx->vad->restarted) {
        // The client was reset (by codeflow_batch or directly): a new recording.
        stream_restart(ctx);
        // Cleared once it has been acted on; otherwise each later call would throw away the
        // unfinished block and the recording would never get past its first one.
        ctx->vad->restarted = 0;
    }
    const int block = ctx->stream_block;
    const size_t in_row = ORU_ENCODER_INPUT_DIM;
    const size_t out_row = ORU_ENCODER_OUTPUT_DIM;
    int done = 0;
    // Example with a block of 128 and calls of 100 and then 60 rows. The first call runs 100 rows
    // and leaves them pending. The second takes 28, restores the state, runs all 128 rows and
    // hands out rows 100 to 127; its next pass runs the other 32 as the start of a new block and
    // leaves 32 pending.
    while (done < num_frames) {
        const int pending = ctx->stream_pending;
        // The smaller of the rows left in the call and the room left in the block. stream_pending
        // stays below the block size, because a full block sets it back to 0, so take is at least
        // 1 and the loop advances.
        const int take = num_frames - done < block - pending ? num_frames - done : block - pending;
        // The mark can also be set with no rows pending, after a whole block failed to run, so the
        // test does not depend on pending.
        if (ctx->stream_dirty && stream_restore(ctx) != 0) {
            return -1;
        }
        // New rows go behind the pending ones, which must stay in place because the run below
        // starts again from the block's first row.
        memcpy(ctx->stream_rows + static_cast<size_t>(pending) * in_row,
               features + static_cast<size_t>(done) * in_row, sizeof(float) * static_cast<size_t>(take) * in_row);
        const int rows = pending + take;
        // A whole block from its first row writes straight into `dest`.
        float *out = pending == 0 && take == block ? dest + static_cast<size_t>(done) * out_row : ctx->stream_out;
        // On failure stream_pending keeps its value, so the rows just copied do not count as part
        // of the block. The state may have moved by an unknown amount, hence the mark that forces
        // a restore first.
        if (voxgate_into(ctx->vad, ctx->stream_rows, rows, out) != 0) {
            ctx->stream_dirty = 1;
            return -1;
        }
        // The output for the pending rows was already delivered by earlier calls, so just the part
        // for the new rows is copied. With 100 pending and 28 taken, that is 28 rows starting at
        // row 100 of stream_out.
        if (out == ctx->stream_out) {
            memcpy(dest + static_cast<size_t>(done) * out_row, ctx->stream_out + static_cast<size_t>(pending) * out_row,
                   sizeof(float) * static_cast<size_t>(take) * out_row);
        }
        // A full block contains no padding, so the model's state is good as it stands and
        // stream_dirty stays clear. Swapping the two pointers keeps the finished block for
        // stream_restore without a copy, and the older block's memory collects the next rows.
        if (rows == block) {
            float *spare = ctx->stream_last;
            ctx->stream_last = ctx->stream_rows;
            ctx->stream_rows = spare;
            ctx->stream_last_valid = 1;
            ctx->stream_pending = 0;
        } else {
            // The rows stay in stream_rows for the next call, and the mark records that the model
            // has now seen padding after them.
            ctx->stream_pending = rows;
            ctx->stream_dirty = 1;
        }
        done += take;
    }
    return 0;
}

// The checks of one block: arguments, size and finite values.
int check_block(oru_encoder_ctx_t *ctx, const float *features, int num_frames)
{
    if (!ctx->initialized) {
        set_error_message(ctx, ORU_ENCODER_ERROR_NOT_INITIALIZED, "上下文未初始化");
        return ORU_ENCODER_ERROR_NOT_INITIALIZED;
    }
    // The count has to be checked before the values are: the scan below reads num_frames x 400
    // floats, 51200 for a block of 128. The limit also keeps the output within the context's
    // output buffer.
    int ret = validate_input_params(ctx, features, num_frames);
    if (ret != 0) {
        set_error_message(ctx, ret, "输入参数验证失败");
        return ret;
    }
    // Non-finite features are refused before they reach the model, where a streamed row would also
    // stay in the window that later rows depend on. The caller gets code 1, the same as for bad
    // arguments; the error text tells them apart.
    ret = validate_feature_data(features, static_cast<size_t>(num_frames) * ORU_ENCODER_INPUT_DIM);
    if (ret != 0) {
        set_error_message(ctx, ret, "特征数据验证失败");
        return ret;
    }
    return 0;
}

// Block steps: run the client on the rows, output into `dest` (num_frames x 248), statistics.
int run_block(oru_encoder_ctx_t *ctx, const float *features, int num_frames, float *dest, oru_encoder_result_t *result)
{
    ENC_INFO(ctx, "codeflow", "开始推理: %d帧\n", num_frames);
    const uint64_t start = get_timestamp_us();

    // The caller's rows are read where they lie: the client quantises them
    // straight into the model's input port, so the block is not copied into
    // a staging buffer first. Likewise the client dequantises the model's
    // output straight into `dest`, which is the context's output buffer for
    // one block and the caller-visible batch output for a batch, so the
    // output is written once.
    if (dest == nullptr) {
        set_error_message(ctx, ORU_ENCODER_ERROR_INVALID_INPUT, "无效参数");
        return ORU_ENCODER_ERROR_INVALID_INPUT;
    }

    // Set before the inference, while current_output_frames follows only on success, so after a
    // failed block the two counts may differ in the printed context information.
    ctx->current_input_frames = num_frames;
    ENC_DEBUG(ctx, "prepare_input_data", "输入特征复制完成: %d帧\n", num_frames);
    if (ctx->log_level > 2) {
        print_array_stats("输入特征", features, static_cast<size_t>(num_frames) * ORU_ENCODER_INPUT_DIM);
    }
    ENC_DEBUG(ctx, "prepare_input_data", "输入数据准备完成\n");
    ENC_DEBUG(ctx, "execute_inference", "开始执行oRU推理\n");

    if (stream_inference(ctx, features, num_frames, dest) != 0) {
        ENC_ERROR(ctx, "execute_inference", "oRU VAD推理失败\n");
        set_error_message(ctx, ORU_ENCODER_ERROR_INFERENCE, "oRU推理执行失败");
        return ORU_ENCODER_ERROR_INFERENCE;
    }
    ctx->current_output_frames = num_frames;
    ENC_DEBUG(ctx, "execute_inference", "oRU推理执行完成: %d帧\n", num_frames);
    if (ctx->log_level > 2) {
        print_array_stats("编码器输出", dest, static_cast<size_t>(num_frames) * ORU_ENCODER_OUTPUT_DIM);
    }
    ENC_DEBUG(ctx, "execute_inference", "oRU推理执行完成\n");

    // The result record is filled only after a successful inference; on an error return it still
    // holds whatever the caller had in it.
    result->data = dest;
    result->num_frames = num_frames;
    result->dims = ORU_ENCODER_OUTPUT_DIM;
    ENC_DEBUG(ctx, "process_output_data", "输出数据处理完成: %d帧 x %d维\n", num_frames, ORU_ENCODER_OUTPUT_DIM);
    ENC_DEBUG(ctx, "process_output_data", "输出数据处理完成\n");

    // This time goes to the statistics and the performance line. The time in the result is read
    // again further down, so it also covers that printing and the statistics update.
    const uint64_t elapsed = get_timestamp_us() - start;
    if (ctx->config.enable_perf_print) {
        // A block faster than the clock's resolution has no meaningful rate.
        const double fps = elapsed > 0 ? num_frames * 1e6 / static_cast<double>(elapsed) : 0.0;
        printf("[PERF] Inference: %llu us, Frames: %d, FPS: %.2f\n", static_cast<unsigned long long>(elapsed),
               num_frames, fps);
    }
    update_perf_stats(&ctx->perf, elapsed, num_frames);
    result->status = 0;
    result->elapsed_us = get_timestamp_us() - start;
    ENC_INFO(ctx, "codeflow", "推理完成: %d帧, 耗时: %llu微秒\n", num_frames,
             static_cast<unsigned long long>(result->elapsed_us));
    return 0;
}

}  // namespace

// The client comes first because allocate_stream asks it for its state and row count. Any failure
// after the context exists goes through oru_encoder_destroy, so the caller gets just NULL and
// cannot query the error text; with verbose set it has been printed.
oru_encoder_ctx_t *oru_encoder_init(const oru_encoder_config_t *config)
{
    if (config == nullptr || config->model_path == nullptr) {
        printf("错误：无效的配置参数\n");
        return nullptr;
    }
    // Zeroed memory is what lets oru_encoder_destroy run after a partial initialisation: pointers
    // not yet assigned are NULL. It also starts the stream counters as those of a new recording.
    oru_encoder_ctx_t *ctx = static_cast<oru_encoder_ctx_t *>(calloc(1, sizeof(oru_encoder_ctx_t)));
    if (ctx == nullptr) {
        printf("错误：上下文内存分配失败\n");
        return nullptr;
    }
    // A shallow copy: model_path still points to the caller's string, which must outlive the
    // context because oru_encoder_print_context_info prints it.
    ctx->config = *config;
    ctx->log_level = config->verbose ? 2 : 0;
    ENC_INFO(ctx, "oru_encoder_init", "开始初始化oRU编码器推理上下文\n");
    ENC_INFO(ctx, "oru_encoder_init", "模型路径: %s\n", config->model_path);
    ENC_INFO(ctx, "oru_encoder_init", "上下文帧数: %d\n", config->context_frames);
    ENC_INFO(ctx, "oru_encoder_init", "最大批处理帧数: %d\n", config->max_batch_frames);

    ctx->vad = oru_vad_init(config->model_path, config->context_frames, config->max_batch_frames);
    if (ctx->vad == nullptr) {
        set_error_message(ctx, ORU_ENCODER_ERROR_MODEL_INIT, "oRU VAD上下文初始化失败");
        oru_encoder_destroy(ctx);
        return nullptr;
    }
    // A scale of 0 or below leaves the client's own default in force.
    if (config->input_scale > 0.0f) {
        oru_vad_set_input_scale(ctx->vad, config->input_scale);
    }
    ENC_INFO(ctx, "oru_encoder_init", "oRU VAD上下文初始化成功\n");
    if (allocate_buffers(ctx) != 0 || allocate_stream(ctx) != 0) {
        set_error_message(ctx, ORU_ENCODER_ERROR_ALLOCATION, "缓冲区分配失败");
        oru_encoder_destroy(ctx);
        return nullptr;
    }
    ENC_INFO(ctx, "oru_encoder_init", "缓冲区分配成功\n");
    memset(&ctx->perf, 0, sizeof(ctx->perf));
    // Set last, so inference and the statistics calls refuse a context that is not complete.
    ctx->initialized = 1;
    ENC_INFO(ctx, "oru_encoder_init", "oRU编码器推理上下文初始化完成\n");
    return ctx;
}

// Does not reset the model, so successive calls continue one recording. The output goes to the
// context's output buffer, and the next call overwrites it there.
int codeflow(oru_encoder_ctx_t *ctx, const float *features, int num_frames, oru_encoder_result_t *result)
{
    if (ctx == nullptr || features == nullptr || result == nullptr) {
        if (ctx != nullptr) {
            set_error_message(ctx, ORU_ENCODER_ERROR_INVALID_INPUT, "无效参数");
        }
        return ORU_ENCODER_ERROR_INVALID_INPUT;
    }
    const int ret = check_block(ctx, features, num_frames);
    if (ret != 0) {
        return ret;
    }
    return run_block(ctx, features, num_frames, ctx->output_buffer, result);
}

// Restarts the recording, then checks and runs one block after another, each writing to its own
// rows of a single output array. A NULL into selects memory owned by the context. The caller's
// result is filled once all blocks have succeeded.
int codeflow_batch_into(oru_encoder_ctx_t *ctx, const float *features, int num_frames, float *into, oru_encoder_result_t *result)
{
    if (ctx == nullptr || features == nullptr || result == nullptr) {
        if (ctx != nullptr) {
            set_error_message(ctx, ORU_ENCODER_ERROR_INVALID_INPUT, "无效参数");
        }
        return ORU_ENCODER_ERROR_INVALID_INPUT;
    }
    if (!ctx->initialized) {
        set_error_message(ctx, ORU_ENCODER_ERROR_NOT_INITIALIZED, "上下文未初始化");
        return ORU_ENCODER_ERROR_NOT_INITIALIZED;
    }
    // A new recording: no row of the one before stands as its past (nor the
    // padding rows of that one's short last block).
    const int restarted = oru_encoder_start_recording(ctx);
    if (restarted != 0) {
        return restarted;
    }
    const int block = ctx->config.max_batch_frames;
    // One block needs no batch memory: without into, the result then points to the context's
    // output buffer and not to batch_output. A count of 0 or less also comes this way and is
    // refused by the block checks, though the recording has already been restarted.
    if (num_frames <= block) {
        return into == nullptr ? codeflow(ctx, features, num_frames, result) : codeflow_into(ctx, features, num_frames, into, result);
    }
    ENC_INFO(ctx, "codeflow_batch", "开始批量推理: %d帧, 批大小: %d\n", num_frames, block);
    if (into == nullptr) {  // the context keeps the output (as many lines as before: logs print lines)
        // Releases the output of the previous long batch, so a result pointer kept from it is no
        // longer valid.
        aligned_free(ctx->batch_output);
        ctx->batch_output = static_cast<float *>(aligned_malloc(static_cast<size_t>(num_frames) * ORU_ENCODER_OUTPUT_DIM * sizeof(float), 256));
    }
    float *const out = into != nullptr ? into : ctx->batch_output;
    if (out == nullptr) {
        set_error_message(ctx, ORU_ENCODER_ERROR_ALLOCATION, "批量推理输出缓冲区分配失败"); return ORU_ENCODER_ERROR_ALLOCATION; }
    const uint64_t start = get_timestamp_us();
    // Rounds up so that a remainder gets its own block. For 300 frames and a block of 128, 427 /
    // 128 gives 3 blocks, at offsets 0, 128 and 256 with 128, 128 and 44 frames.
    const int blocks = (num_frames + block - 1) / block;
    for (int b = 0; b < blocks; ++b) {
        const int offset = b * block;
        const int frames = num_frames - offset < block ? num_frames - offset : block;
        const float *rows = features + static_cast<size_t>(offset) * ORU_ENCODER_INPUT_DIM;
        // Values are checked block by block, so a NaN late in the recording is reported after the
        // earlier blocks have run and written their output. When into is the features array, those
        // rows are still intact: at offset 256 the output so far ends at float 63488 and the input
        // starts at 102400.
        int ret = check_block(ctx, rows, frames);
        if (ret != 0) {
            return ret;
        }
        oru_encoder_result_t part = {};
        // Each block's output lands in its rows of the batch output.
        float *dest = out + static_cast<size_t>(offset) * ORU_ENCODER_OUTPUT_DIM;
        ret = run_block(ctx, rows, frames, dest, &part);
        if (ret != 0) {
            return ret;
        }
        ENC_DEBUG(ctx, "codeflow_batch", "批次 %d/%d 完成: %d帧\n", b + 1, blocks, frames);
    }
    const uint64_t elapsed = get_timestamp_us() - start;
    result->data = out;
    result->num_frames = num_frames;
    result->dims = ORU_ENCODER_OUTPUT_DIM;
    result->status = 0;
    result->elapsed_us = elapsed;
    printf("✅ 批量推理完成: %d帧\n", num_frames);
    ENC_INFO(ctx, "codeflow_batch", "批量推理完成: %d帧, 总耗时: %llu微秒\n", num_frames,
             static_cast<unsigned long long>(elapsed));
    return 0;
}

// Only the model's state and the client's cache are reset at once; the stream counters follow with
// the next rows. The log level, the statistics and the outputs already returned stay as they are.
int oru_encoder_start_recording(oru_encoder_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return ORU_ENCODER_ERROR_INVALID_INPUT;
    }
    if (!ctx->initialized) {
        set_error_message(ctx, ORU_ENCODER_ERROR_NOT_INITIALIZED, "上下文未初始化");
        return ORU_ENCODER_ERROR_NOT_INITIALIZED;
    }
    // The client's reset marks the restart; the next streamed rows drop the
    // unfinished block and the last whole one (stream_inference).
    if (oru_vad_reset(ctx->vad) != 0) {
        set_error_message(ctx, ORU_ENCODER_ERROR_INFERENCE, "oRU状态重置失败");
        return ORU_ENCODER_ERROR_INFERENCE;
    }
    return 0;
}

// Also used for a context whose initialisation failed part way. The context itself is freed last,
// since the log macros and the other releases still read it. Result data held inside the context
// ends with it.
void oru_encoder_destroy(oru_encoder_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    ENC_INFO(ctx, "oru_encoder_destroy", "开始释放oRU编码器推理上下文\n");
    free_buffers(ctx);
    if (ctx->vad != nullptr) {
        printf("正在释放oRU VAD上下文...\n");
        oru_vad_destroy(ctx->vad);
        ctx->vad = nullptr;
        printf("oRU VAD上下文释放完成\n");
    }
    free(ctx);
    printf("oRU编码器推理上下文已释放\n");
}

// The pointer leads into the context: the numbers change with later blocks, and it is invalid
// after destruction.
const oru_encoder_perf_stats_t *oru_encoder_get_perf_stats(const oru_encoder_ctx_t *ctx)
{
    if (ctx == nullptr || !ctx->initialized) {
        return nullptr;
    }
    return &ctx->perf;
}

int oru_encoder_reset_perf_stats(oru_encoder_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return ORU_ENCODER_ERROR_INVALID_INPUT;
    }
    if (!ctx->initialized) {
        return ORU_ENCODER_ERROR_NOT_INITIALIZED;
    }
    memset(&ctx->perf, 0, sizeof(ctx->perf));
    ENC_INFO(ctx, "oru_encoder_reset_perf_stats", "性能统计已重置\n");
    return 0;
}

// The text lives in the context and is replaced by the next error. Success does not clear it, so
// it is meaningful only right after a call that returned an error.
const char *oru_encoder_get_last_error(const oru_encoder_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return "无效的上下文指针";
    }
    return ctx->last_error;
}

// Level 3 turns on the debug lines and also the input and output statistics in run_block, which
// scan all values of a block; verbose alone stops at 2.
int oru_encoder_set_debug_level(oru_encoder_ctx_t *ctx, int level)
{
    if (ctx == nullptr || level > 3) {
        return ORU_ENCODER_ERROR_INVALID_INPUT;
    }
    ctx->log_level = level;
    printf("调试级别设置为: %d\n", level);
    return 0;
}

void oru_encoder_print_context_info(const oru_encoder_ctx_t *ctx)
{
    if (ctx == nullptr) {
        printf("无效的上下文指针\n");
        return;
    }
    printf("\n=== oRU编码器推理上下文信息 ===\n");
    printf("初始化状态: %s\n", ctx->initialized ? "已初始化" : "未初始化");
    printf("模型路径: %s\n", ctx->config.model_path != nullptr ? ctx->config.model_path : "未设置");
    printf("上下文帧数: %d\n", ctx->config.context_frames);
    printf("最大批处理帧数: %d\n", ctx->config.max_batch_frames);
    // Both scales are the configured ones. A model input that reports its own scale is quantised
    // with that instead.
    printf("输入量化scale: %.10f\n", ctx->config.input_scale);
    printf("输出量化scale: %.10f\n", ctx->config.output_scale);
    printf("调试级别: %d\n", ctx->log_level);
    printf("\n=== 缓冲区信息 ===\n");
    printf("输入缓冲区大小: %zu 字节\n", static_cast<size_t>(ctx->input_size));
    printf("输出缓冲区大小: %zu 字节\n", static_cast<size_t>(ctx->output_size));
    printf("量化输入缓冲区大小: %zu 字节\n", static_cast<size_t>(ctx->q_input_size));
    printf("量化输出缓冲区大小: %zu 字节\n", static_cast<size_t>(ctx->q_output_size));
    printf("\n=== 当前状态 ===\n");
    printf("当前输入帧数: %d\n", ctx->current_input_frames);
    printf("当前输出帧数: %d\n", ctx->current_output_frames);
    if (ctx->initialized) {
        printf("\n=== 性能统计 ===\n");
        printf("总推理次数: %llu\n", static_cast<unsigned long long>(ctx->perf.total_inferences));
        printf("总推理时间: %llu 微秒\n", static_cast<unsigned long long>(ctx->perf.total_time_us));
        printf("总处理帧数: %llu\n", static_cast<unsigned long long>(ctx->perf.total_frames));
        printf("平均推理时间: %.2f 毫秒\n", ctx->perf.avg_time_ms);
        printf("处理速度: %.2f 帧/秒\n", ctx->perf.fps);
        printf("最近推理时间: %llu 微秒\n", static_cast<unsigned long long>(ctx->perf.last_time_us));
    }
    printf("================================\n");
}

int oru_encoder_validate_result(const oru_encoder_result_t *result, const char *reference_name, float tolerance)
{
    // At least one value is required, because the first one seeds the minimum and maximum and the
    // mean divides by the count. The tolerance is checked and printed, but no value is compared
    // against it.
    if (result == nullptr || reference_name == nullptr || tolerance < 0.0f || result->data == nullptr ||
        result->num_frames < 1 || result->dims < 1) {
        return 1;
    }
    printf("\n=== 开始验证推理结果 ===\n");
    printf("基准文件: %s\n", reference_name);
    printf("容差阈值: %.6f\n", tolerance);
    printf("结果形状: [%d, %d]\n", result->num_frames, result->dims);
    const size_t count = static_cast<size_t>(result->num_frames) * static_cast<size_t>(result->dims);
    double sum = 0.0;
    float lo = result->data[0];
    float hi = result->data[0];
    for (size_t i = 0; i < count; ++i) {
        const float v = result->data[i];
        // Tested before the comparisons, since a NaN compares false both ways and would slip past
        // the minimum and maximum unnoticed.
        if (!std::isfinite(v)) {
            printf("❌ 发现无效数据: NaN或Inf在位置 %zu\n", i);
            return 1;
        }
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        sum += v;
    }
    printf("结果统计:\n");
    printf("  最小值: %.6f\n", lo);
    printf("  最大值: %.6f\n", hi);
    printf("  平均值: %.6f\n", sum / static_cast<double>(count));
    printf("  总元素数: %zu\n", count);
    printf("前5个值: ");
    for (size_t i = 0; i < 5 && i < count; ++i) {
        printf("%.6f ", result->data[i]);
    }
    printf("\n");
    // Only the values' validity was checked; the reference file is not read.
    printf("ℹ️  数值有效性检查通过；未与基准文件比较（未读取基准数据）\n");
    printf("========================\n");
    return 0;
}

// Works in place, so a second call on the same rows would treat probabilities as logits.
// Subtracting the larger logit keeps both exponents at or below 0, so expf cannot overflow and the
// sum lies between 1 and 2. Logits 2 and 0 give 1 and about 0.135, hence about 0.88 and 0.12.
void apply_softmax_to_vad_logits(float *rows, int row_count, int row_length)
{
    // With fewer than two values per row, row[1] would belong to the next row or lie past the
    // array.
    if (rows == nullptr || row_count <= 0 || row_length < 2) {
        return;
    }
    for (int r = 0; r < row_count; ++r) {
        float *row = rows + static_cast<size_t>(r) * static_cast<size_t>(row_length);
        const float m = row[0] > row[1] ? row[0] : row[1];
        const float e0 = expf(row[0] - m);
        const float e1 = expf(row[1] - m);
        const float sum = e0 + e1;
        row[0] = e0 / sum;
        row[1] = e1 / sum;
    }
}

void set_error_message(oru_encoder_ctx_t *ctx, int code, const char *format, ...)
{
    if (ctx == nullptr || format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    // Text longer than the field is cut to 255 bytes plus the terminator. The code is not stored;
    // it appears in the log line only, and callers learn it from the return value.
    vsnprintf(ctx->last_error, sizeof(ctx->last_error), format, args);
    va_end(args);
    ENC_ERROR(ctx, "set_error_message", "Error %d: %s\n", code, ctx->last_error);
}

int validate_input_params(const oru_encoder_ctx_t *ctx, const float *features, int num_frames)
{
    if (ctx == nullptr || features == nullptr || num_frames <= 0) {
        return ORU_ENCODER_ERROR_INVALID_INPUT;
    }
    if (num_frames > ctx->config.max_batch_frames) {
        return ORU_ENCODER_ERROR_BATCH_TOO_LARGE;
    }
    return 0;
}

int codeflow_batch(oru_encoder_ctx_t *ctx, const float *features, int num_frames, oru_encoder_result_t *result)
{
    return codeflow_batch_into(ctx, features, num_frames, nullptr, result);
}

// Continues the current recording as codeflow does. A NULL into is an error here, whereas
// codeflow_batch_into takes it as a request for the context's own memory; the buffer must hold
// num_frames x 248 floats.
int codeflow_into(oru_encoder_ctx_t *ctx, const float *features, int num_frames, float *into,
                  oru_encoder_result_t *result)
{
    if (ctx == nullptr || features == nullptr || into == nullptr || result == nullptr) {
        if (ctx != nullptr) {
            set_error_message(ctx, ORU_ENCODER_ERROR_INVALID_INPUT, "无效参数");
        }
        return ORU_ENCODER_ERROR_INVALID_INPUT;
    }
    const int ret = check_block(ctx, features, num_frames);
    if (ret != 0) {
        return ret;
    }
    return run_block(ctx, features, num_frames, into, result);
}

