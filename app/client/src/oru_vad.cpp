// Runtime client for the speech-activity encoder model.
#include "oru_vad.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accmem.h"
#include "oru_model_format.h"
#include "oru_quantize.h"

namespace {

// Loads a model file into the oRU runtime and runs blocks of feature frames through it, giving
// float encoder output. Initialisation reads the model, hands the runtime its working memory,
// applies the settings, then gives each port a buffer and builds one batch description over those
// buffers. A run stacks context around each frame, writes input port 0 in its element type,
// executes that batch and dequantises output port 0. The context owns the buffers and is changed
// by each run, so runs on one context must not overlap. Failures are printed and returned, and a
// single release routine can undo a partly finished set-up.
constexpr size_t kAlign = ORU_VAD_BUFFER_ALIGNMENT;

size_t round_up(size_t size, size_t align)
{
    // Integer division drops the remainder after the sum has been pushed past the next multiple:
    // with an align of 256, 1000 becomes 1255 / 256 = 4 units, so 1024, and 1024 stays 1024. The
    // align must not be zero.
    return (size + align - 1) / align * align;
}

// A zero-filled low-memory buffer of `size` rounded up to 256 bytes.
uint8_t *alloc_runtime_buffer(size_t size)
{
    // Null also stands for an empty request, so a caller for whom zero is legitimate must test for
    // it first, as setup_caller_buffer does. A port that reports no size at all therefore fails
    // its set-up.
    if (size == 0) {
        return nullptr;
    }
    return static_cast<uint8_t *>(accmem_alloc(round_up(size, kAlign), kAlign));
}

size_t element_bytes(uint32_t element_type)
{
    // Zero marks a type the client cannot feed. oru_vad_check_ports turns it into an error before
    // oru_vad_init divides by this size.
    switch (element_type) {
    case ORU_ELEMENT_TYPE_FLOAT32:
        return sizeof(float);
    case ORU_ELEMENT_TYPE_S16:
        return sizeof(int16_t);
    default:
        return 0;
    }
}

// Frees the port buffers and records of one direction.
void free_ports(oru_tensor_info_t *&tensors, uint32_t count)
{
    // The pointer is taken by reference and cleared at the end, so a second call, or one for a
    // direction that was never set up, stops here.
    if (tensors == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        accmem_free(tensors[i].address);
        tensors[i].address = nullptr;
    }
    free(tensors);
    tensors = nullptr;
}

// Asks for the caller buffer of one kind and hands it over when the model needs one.
int setup_caller_buffer(oru_vad_ctx_t *ctx, uint32_t prop, uint8_t **buffer, uint32_t *size)
{
    // The kind only selects the wording of the messages; the steps are the same for scratch and
    // persistent memory.
    const bool scratch = prop == ORU_PROP_SCRATCH_MEM;
    oru_memory_info_t info = {nullptr, 0, ORU_MEM_TYPE_DDR};
    if (oru_get_property(ctx->handle, prop, &info) != ORU_SUCCESS) {
        fprintf(stderr, scratch ? "[错误] 获取scratch内存信息失败\n" : "[错误] 获取persistent内存信息失败\n");
        return -1;
    }
    *size = info.memory_size;
    // A model that needs no such memory is a success: the buffer stays null and the runtime is not
    // handed anything.
    if (info.memory_size == 0) {
        return 0;
    }
    *buffer = alloc_runtime_buffer(info.memory_size);
    // The pointer already sits in a field of the context, so the failure paths from here on need
    // not free it; release_context does.
    if (*buffer == nullptr) {
        fprintf(stderr, scratch ? "[错误] scratch缓冲区分配失败\n" : "[错误] persistent缓冲区分配失败\n");
        return -1;
    }
    // The runtime is told the size it asked for, not the rounded size that was allocated.
    oru_memory_info_t set = {*buffer, info.memory_size, ORU_MEM_TYPE_DDR};
    if (oru_set_property(ctx->handle, prop, &set) != ORU_SUCCESS) {
        fprintf(stderr, scratch ? "[错误] 设置scratch缓冲区失败\n" : "[错误] 设置persistent缓冲区失败\n");
        return -1;
    }
    return 0;
}

// Queries the ports of one direction and gives each a buffer.
int setup_ports(oru_vad_ctx_t *ctx, uint32_t direction)
{
    // Direction 0 means the input ports and anything else the output ports, as the branch on it
    // below shows; oru_vad_init passes 0 and 1.
    oru_ports_info_t ports = {direction, 0};
    if (oru_get_property(ctx->handle, ORU_PROP_PORTS_NUM, &ports) != ORU_SUCCESS) {
        fprintf(stderr, "[错误] 获取端口信息失败\n");
        return -1;
    }
    oru_tensor_info_t *tensors = nullptr;
    if (ports.size > 0) {
        tensors = static_cast<oru_tensor_info_t *>(calloc(ports.size, sizeof(oru_tensor_info_t)));
        if (tensors == nullptr) {
            fprintf(stderr, "[错误] 获取端口信息失败\n");
            return -1;
        }
    }
    // The array goes into the context before any port is queried, so that an early return in the
    // loop leaves it where release_context can find it. Records not reached yet still hold the
    // null address given by calloc.
    if (direction == 0) {
        ctx->input_tensors = tensors;
        ctx->num_inputs = ports.size;
    } else {
        ctx->output_tensors = tensors;
        ctx->num_outputs = ports.size;
    }
    for (uint32_t i = 0; i < ports.size; ++i) {
        oru_tensor_info_t *t = &tensors[i];
        // Index and direction say which port is being asked about, so they must be filled in
        // before the query.
        t->index = i;
        t->input_or_output = direction;
        if (oru_get_property(ctx->handle, ORU_PROP_TENSOR_INFO, t) != ORU_SUCCESS) {
            fprintf(stderr, "[错误] 获取张量 %u-%u 信息失败\n", direction, i);
            // The runtime has had this record in its hands, and free_ports frees whatever address
            // it finds there; clearing it makes sure that only buffers allocated here are freed.
            t->address = nullptr;
            return -1;
        }
        // The buffer covers the aligned size and never less than the tensor itself.
        const size_t bytes = t->aligned_size > t->tensor_size ? t->aligned_size : t->tensor_size;
        t->address = alloc_runtime_buffer(bytes);
        if (t->address == nullptr) {
            fprintf(stderr, "[错误] 张量 %u-%u 缓冲区分配失败\n", direction, i);
            return -1;
        }
        printf("  张量 %u-%u: 大小=%u字节, 对齐大小=%u字节, 维度=%u, 元素类型=%u\n", direction, i, t->tensor_size,
               t->aligned_size, t->num_dims, static_cast<unsigned>(t->element_type));
        printf("           量化参数: scale=%.6f, zero_point=%d\n", t->scale, t->zero);
    }
    return 0;
}

int build_batch(oru_vad_ctx_t *ctx)
{
    // A direction without ports skips calloc, which may return null for a zero count; the test
    // below also looks at the counts, so such a null is not taken for a failure.
    if (ctx->num_inputs > 0) {
        ctx->batch.inputs = static_cast<oru_buffer_info_t *>(calloc(ctx->num_inputs, sizeof(oru_buffer_info_t)));
    }
    if (ctx->num_outputs > 0) {
        ctx->batch.outputs = static_cast<oru_buffer_info_t *>(calloc(ctx->num_outputs, sizeof(oru_buffer_info_t)));
    }
    if ((ctx->num_inputs > 0 && ctx->batch.inputs == nullptr) ||
        (ctx->num_outputs > 0 && ctx->batch.outputs == nullptr)) {
        fprintf(stderr, "[错误] batch_info缓冲区分配失败\n");
        return -1;
    }
    ctx->batch.num_inputs = ctx->num_inputs;
    ctx->batch.num_outputs = ctx->num_outputs;
    // Each entry points at the buffer of the port itself. The description is built once, after
    // setup_ports, and serves each later run: fill_input_port writes and run_voxgate reads the
    // same addresses. Replacing a port buffer would mean rebuilding it.
    for (uint32_t i = 0; i < ctx->num_inputs; ++i) {
        const oru_tensor_info_t &t = ctx->input_tensors[i];
        ctx->batch.inputs[i] = {i, t.address, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR};
    }
    for (uint32_t i = 0; i < ctx->num_outputs; ++i) {
        const oru_tensor_info_t &t = ctx->output_tensors[i];
        ctx->batch.outputs[i] = {i, t.address, t.aligned_size, t.element_type, ORU_MEM_TYPE_DDR};
    }
    return 0;
}

// Frees everything the context holds; ends the instance first so the runtime
// never keeps pointers into freed memory.
void release_context(oru_vad_ctx_t *ctx, bool verbose)
{
    // The handle is null when oru_init failed, and then there is no instance to end.
    if (ctx->handle != nullptr) {
        if (verbose) {
            printf("释放oRU句柄...\n");
        }
        const ORU_RESULT ret = oru_deinit(ctx->handle);
        // A failed deinit is reported but does not stop the release; the memory below is freed
        // either way.
        if (ret != ORU_SUCCESS) {
            fprintf(stderr, "[错误] oRU句柄释放失败 (错误码: %d)\n", static_cast<int>(ret));
        } else if (verbose) {
            printf("oRU句柄已释放\n");
        }
        ctx->handle = nullptr;
    }
    if (verbose) {
        printf("释放输入张量缓冲区 (%u个)...\n", ctx->num_inputs);
    }
    free_ports(ctx->input_tensors, ctx->num_inputs);
    if (verbose) {
        printf("输入张量缓冲区释放完成\n");
        printf("释放输出张量缓冲区 (%u个)...\n", ctx->num_outputs);
    }
    free_ports(ctx->output_tensors, ctx->num_outputs);
    if (verbose) {
        printf("输出张量缓冲区释放完成\n");
    }
    free(ctx->batch.inputs);
    free(ctx->batch.outputs);
    // Clears the port counts together with the two pointers just freed.
    ctx->batch = {};
    if (verbose) {
        printf("释放上下文缓存...\n");
    }
    free(ctx->context_cache);
    ctx->context_cache = nullptr;
    free(ctx->input_staging);
    ctx->input_staging = nullptr;
    if (verbose) {
        printf("释放持久缓冲区...\n");
    }
    accmem_free(ctx->persistent_buffer);
    ctx->persistent_buffer = nullptr;
    if (verbose) {
        printf("释放临时缓冲区...\n");
    }
    accmem_free(ctx->scratch_buffer);
    ctx->scratch_buffer = nullptr;
    if (verbose) {
        printf("释放模型缓冲区...\n");
    }
    accmem_free(ctx->model_buffer);
    ctx->model_buffer = nullptr;
    if (verbose) {
        printf("释放上下文结构体...\n");
    }
    // The context goes last because the steps before it read their pointers and counts from it.
    // The caller's own pointer is dangling afterwards.
    free(ctx);
}

void print_input_shape(int num_frames, int context_frames, int dim)
{
    // The total is that of one stacked row, not of the block: 3 context frames of 80 values print
    // 240 whatever the number of frames.
    printf("  准备oRU输入: %d帧 x %d上下文 x %d维 = %d总维度\n", num_frames, context_frames, dim,
           context_frames * dim);
}

// Writes the stacked rows of one block into input port 0, quantising them for
// an s16 port, and zeroes the rest of the port so a short block never carries
// the previous block's frames.
int fill_input_port(oru_vad_ctx_t *ctx, const float *features, int num_frames)
{
    const oru_tensor_info_t &port = ctx->input_tensors[0];
    const size_t row_values = static_cast<size_t>(ctx->context_frames) * static_cast<size_t>(ctx->input_dim);
    const size_t values = row_values * static_cast<size_t>(num_frames);
    // The same larger-of-two rule that setup_ports used for the allocation, so clearing the tail
    // reaches the end of the port's data and does not run past the buffer.
    const size_t port_bytes = port.aligned_size > port.tensor_size ? port.aligned_size : port.tensor_size;
    size_t used = 0;
    // A float port takes the stacked rows directly, without the staging buffer, which oru_vad_init
    // allocates only for an s16 port.
    if (port.element_type == ORU_ELEMENT_TYPE_FLOAT32) {
        if (prepare_oru_input(features, num_frames, ctx->context_frames, ctx->input_dim, ctx->context_cache,
                              static_cast<float *>(port.address)) != 0) {
            return -1;
        }
        used = values * sizeof(float);
    } else {
        // Rows of one frame are the feature rows themselves: they are
        // quantised where they lie instead of being staged first.
        const float *rows = features;
        // The conditions repeat the argument checks of prepare_oru_input, since this path does not
        // call it. Arguments that fail them fall through to that call, which refuses them.
        if (ctx->context_frames == 1 && features != nullptr && num_frames > 0 && ctx->input_dim > 0) {
            print_input_shape(num_frames, ctx->context_frames, ctx->input_dim);
        } else if (prepare_oru_input(features, num_frames, ctx->context_frames, ctx->input_dim,
                                     ctx->context_cache, ctx->input_staging) != 0) {
            return -1;
        } else {
            rows = ctx->input_staging;
        }
        // The model's own scale wins; the one set through oru_vad_set_input_scale counts only when
        // the port reports none.
        const float scale = port.scale > 0.0f ? port.scale : ctx->input_scale;
        int16_t *q = static_cast<int16_t *>(port.address);
        if (quantize_float32_to_int16(rows, q, values, scale) != 0) {
            return -1;
        }
        // The quantiser knows no zero point, so it is added afterwards, in 32 bits and clamped:
        // 32760 with a zero point of 10 gives 32770 and is stored as 32767 instead of wrapping to
        // a negative value.
        if (port.zero != 0) {
            for (size_t i = 0; i < values; ++i) {
                const int32_t v = static_cast<int32_t>(q[i]) + port.zero;
                q[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
            }
        }
        used = values * sizeof(int16_t);
    }
    if (used < port_bytes) {
        memset(static_cast<uint8_t *>(port.address) + used, 0, port_bytes - used);
    }
    return 0;
}

}  // namespace

namespace {

// Reads the model file at `path` into a new low-memory buffer. Every failure
// prints the client's line and a second one that names the file and the
// reason. 0 or -1.
int read_model_file(const char *path, uint8_t **buffer, size_t *size)
{
    if (path == nullptr || buffer == nullptr || size == nullptr) {
        fprintf(stderr, "[错误] %s\n", "无法打开模型文件");
        return -1;
    }
    *buffer = nullptr;
    *size = 0;
    // A directory opens for reading on this system and then reads as an
    // endless or empty file: it is named for what it is instead.
    struct stat st;
    // Stays null while nothing is wrong; otherwise it holds the reason for the second message.
    const char *why = nullptr;
    if (stat(path, &st) != 0) {
        why = strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = "是一个目录，不是模型文件";
    }
    if (why != nullptr) {
        fprintf(stderr, "[错误] %s\n", "无法打开模型文件");
        fprintf(stderr, "[错误] 模型文件 %s: %s\n", path, why);
        return -1;
    }
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        // The text is fetched before anything is printed, because fprintf may itself change errno.
        why = strerror(errno);
        fprintf(stderr, "[错误] %s\n", "无法打开模型文件");
        fprintf(stderr, "[错误] 模型文件 %s: %s\n", path, why);
        return -1;
    }
    // Starts at -1 so that a failed seek and a failed ftell, which also returns -1, end in the
    // same branch.
    long file_size = -1;
    if (fseek(f, 0, SEEK_END) == 0) {
        file_size = ftell(f);
    }
    // The runtime takes a 32-bit model size; an empty file holds no model.
    if (file_size <= 0 || static_cast<unsigned long>(file_size) > 0xFFFFFFFFul || fseek(f, 0, SEEK_SET) != 0) {
        fprintf(stderr, "[错误] 模型文件读取不完整\n");
        if (file_size == 0) {
            fprintf(stderr, "[错误] 模型文件 %s: 文件为空 (0 字节)\n", path);
        } else if (file_size > 0) {
            fprintf(stderr, "[错误] 模型文件 %s: 大小 %ld 字节，超过模型的上限 4 GB\n", path, file_size);
        } else {
            fprintf(stderr, "[错误] 模型文件 %s: 无法取得文件大小 (%s)\n", path, strerror(errno));
        }
        fclose(f);
        return -1;
    }
    const size_t bytes = static_cast<size_t>(file_size);
    // The data stays in a local until it is complete. The outputs were set to null and 0 above, so
    // a caller never sees a buffer from a failed read.
    uint8_t *data = alloc_runtime_buffer(bytes);
    if (data == nullptr) {
        fprintf(stderr, "[错误] 模型缓冲区内存分配失败\n");
        fclose(f);
        return -1;
    }
    // With an element size of 1 the return value is a byte count and can be compared and printed
    // as such.
    const size_t got = fread(data, 1, bytes, f);
    if (got != bytes) {
        fprintf(stderr, "[错误] 模型文件读取不完整\n");
        fprintf(stderr, "[错误] 模型文件 %s: 只读到 %zu / %zu 字节\n", path, got, bytes);
        accmem_free(data);
        fclose(f);
        return -1;
    }
    fclose(f);
    *buffer = data;
    *size = bytes;
    return 0;
}

}  // namespace

int load_oru_model(const char *path, uint8_t **buffer, size_t *size)
{
    // On success the buffer belongs to the caller, who gives it back with accmem_free, as
    // release_context does.
    if (read_model_file(path, buffer, size) != 0) {
        return -1;
    }
    printf("[信息] 成功加载模型: %s (大小: %zu 字节)\n", path, *size);
    return 0;
}

int oru_vad_check_model_file(const char *path)
{
    // The whole file is loaded but no runtime instance is made, so a file can be checked without
    // oru_init. The buffer is freed at the end whatever the outcome.
    uint8_t *data = nullptr;
    size_t bytes = 0;
    if (read_model_file(path, &data, &bytes) != 0) {
        return -1;
    }
    // The runtime looks for the model's start code at every multiple of four
    // bytes; the header must follow whole and the model it sizes must fit.
    int result = -1;
    size_t at = 0;
    // The bound covers the whole word, so a tail shorter than four bytes is not read: in a file of
    // 10 bytes the words at 0 and 4 are tried, and the scan stops at 8 because 12 is more than 10.
    while (at + sizeof(uint32_t) <= bytes) {
        uint32_t word = 0;
        memcpy(&word, data + at, sizeof(word));
        if (word == ORU_MODEL_START_CODE) {
            break;
        }
        at += sizeof(uint32_t);
    }
    // This holds exactly when the loop ran out without a match, since leaving by the break means
    // that a whole word fitted at this place. The subtractions in the branches below can therefore
    // not wrap.
    if (at + sizeof(uint32_t) > bytes) {
        fprintf(stderr, "[错误] 模型文件 %s 不是oRU模型: 找不到模型起始码 \"oru2\"\n", path);
    } else if (bytes - at < sizeof(oru_model_header)) {
        fprintf(stderr, "[错误] 模型文件 %s 不完整: 模型头需要 %zu 字节，文件中只有 %zu 字节\n", path,
                sizeof(oru_model_header), bytes - at);
    } else {
        oru_model_header header;
        memcpy(&header, data + at, sizeof(header));
        // The size counts from the start code, not from the start of the file: with 1000 bytes and
        // the code at 8, a model of up to 992 bytes fits. Bytes after the model are accepted.
        if (header.model_size > bytes - at) {
            fprintf(stderr, "[错误] 模型文件 %s 不完整: 模型大小为 %u 字节，文件中只有 %zu 字节\n", path,
                    header.model_size, bytes - at);
        } else {
            result = 0;
        }
    }
    accmem_free(data);
    return result;
}

int oru_vad_check_ports(const oru_tensor_info_t *input, const oru_tensor_info_t *output, int rows,
                        int input_values, int output_dim)
{
    // oru_vad_init passes null for a direction in which the model has no port.
    if (input == nullptr || output == nullptr) {
        fprintf(stderr, "[错误] 模型缺少输入或输出端口\n");
        return -1;
    }
    if (rows <= 0 || input_values <= 0 || output_dim <= 0) {
        fprintf(stderr, "[错误] 端口检查参数无效\n");
        return -1;
    }
    const size_t in_elem = element_bytes(input->element_type);
    if (in_elem == 0) {
        fprintf(stderr, "[错误] 输入端口0元素类型%u不受支持 (需要float32或s16)\n",
                static_cast<unsigned>(input->element_type));
        return -1;
    }
    // Widened before multiplying, so that large arguments do not wrap in 32 bits. As an example,
    // 100 rows of 80 values need 16000 bytes as s16 and 32000 as float32.
    const uint64_t in_need = static_cast<uint64_t>(rows) * static_cast<uint64_t>(input_values) * in_elem;
    // Compared with the tensor's own size, not the aligned one, so padding does not count as room
    // for rows.
    if (input->tensor_size < in_need) {
        fprintf(stderr, "[错误] 输入端口0大小%u字节不足一个批次 (需要%llu字节)\n", input->tensor_size,
                static_cast<unsigned long long>(in_need));
        return -1;
    }
    // run_voxgate reads the output buffer as int16_t, so no other type may pass, although the
    // input side also takes float32.
    if (output->element_type != ORU_ELEMENT_TYPE_S16) {
        fprintf(stderr, "[错误] 输出端口0元素类型%u不受支持 (需要s16)\n", static_cast<unsigned>(output->element_type));
        return -1;
    }
    const uint64_t out_need = static_cast<uint64_t>(rows) * static_cast<uint64_t>(output_dim) * sizeof(int16_t);
    if (output->tensor_size < out_need) {
        fprintf(stderr, "[错误] 输出端口0大小%u字节不足一个批次 (需要%llu字节)\n", output->tensor_size,
                static_cast<unsigned long long>(out_need));
        return -1;
    }
    return 0;
}

oru_vad_ctx_t *oru_vad_init(const char *model_path, int context_frames, int max_batch_frames)
{
    if (model_path == nullptr || context_frames <= 0 || max_batch_frames <= 0) {
        fprintf(stderr, "[错误] oRU VAD初始化参数无效\n");
        return nullptr;
    }
    // The zero fill matters: release_context can run after any later failure because fields not
    // reached yet are null or 0.
    oru_vad_ctx_t *ctx = static_cast<oru_vad_ctx_t *>(calloc(1, sizeof(oru_vad_ctx_t)));
    if (ctx == nullptr) {
        fprintf(stderr, "[错误] 上下文内存分配失败\n");
        return nullptr;
    }
    ctx->input_dim = ORU_VAD_INPUT_DIM;
    ctx->output_dim = ORU_VAD_OUTPUT_DIM;
    ctx->context_frames = context_frames;
    ctx->cache_frames = context_frames;
    ctx->max_batch_frames = max_batch_frames;
    ctx->cache_valid = 0;
    ctx->input_scale = ORU_VAD_DEFAULT_INPUT_SCALE;

    size_t model_size = 0;
    if (load_oru_model(model_path, &ctx->model_buffer, &model_size) != 0) {
        // Nothing but the context exists yet, because a failed load leaves no buffer behind, so a
        // plain free is enough here.
        free(ctx);
        return nullptr;
    }
    // The narrowing loses nothing: the loader refuses files above 0xFFFFFFFF bytes.
    ctx->model_size = static_cast<uint32_t>(model_size);

    oru_memory_info_t model = {ctx->model_buffer, ctx->model_size, ORU_MEM_TYPE_DDR};
    ORU_RESULT ret = oru_init(&ctx->handle, &model, ORU_INIT_FLAG_NO_ASYNC);
    if (ret != ORU_SUCCESS) {
        fprintf(stderr, "[错误] oRU初始化失败 (错误码: %d)\n", static_cast<int>(ret));
        // Keeps release_context from calling oru_deinit on an instance that was never created.
        ctx->handle = nullptr;
        release_context(ctx, false);
        return nullptr;
    }
    const uint64_t row_values = static_cast<uint64_t>(context_frames) * ORU_VAD_INPUT_DIM;
    // From here on a flag carries failure forward: each step runs only while it is true, and one
    // exit below releases what was built.
    bool ok = setup_caller_buffer(ctx, ORU_PROP_SCRATCH_MEM, &ctx->scratch_buffer, &ctx->scratch_size) == 0 &&
              setup_caller_buffer(ctx, ORU_PROP_PERSISTENT_MEM, &ctx->persistent_buffer, &ctx->persistent_size) == 0;
    if (ok) {
        oru_client_perf_config_t perf = {10, 1, ORU_CLIENT_PRIORITY_DEFAULT, 0};
        ret = oru_set_property(ctx->handle, ORU_PROP_CLIENT_PERF_CFG, &perf);
        if (ret != ORU_SUCCESS) {
            fprintf(stderr, "[错误] 设置客户端性能配置失败 (错误码: %d)\n", static_cast<int>(ret));
            ok = false;
        }
    }
    if (ok) {
        // Both cores may take the work; the binding is hard as the client asks.
        oru_mla_affinity_t affinity = {0x3u, ORU_MLA_AFFINITY_HARD};
        ret = oru_set_property(ctx->handle, ORU_PROP_MLA_AFFINITY, &affinity);
        // Unlike the other settings, a refused affinity is only a warning; the flag stays true and
        // the set-up goes on.
        if (ret != ORU_SUCCESS) {
            fprintf(stderr, "[警告] 设置MLA亲和性失败 (错误码: %d)，继续执行\n", static_cast<int>(ret));
        } else {
            printf("[信息] MLA亲和性设置成功\n");
        }
        // Comes after the memory, performance and affinity properties have been set and before the
        // ports are queried; a new property belongs above this call.
        ret = oru_apply(ctx->handle);
        if (ret != ORU_SUCCESS) {
            fprintf(stderr, "[错误] oRU应用配置失败 (错误码: %d)\n", static_cast<int>(ret));
            ok = false;
        }
    }
    if (ok) {
        ctx->context_cache = static_cast<float *>(calloc(static_cast<size_t>(row_values), sizeof(float)));
        if (ctx->context_cache == nullptr) {
            fprintf(stderr, "[错误] 上下文缓存分配失败\n");
            ok = false;
        }
    }
    ok = ok && setup_ports(ctx, 0) == 0 && setup_ports(ctx, 1) == 0;
    if (ok) {
        // Only port 0 of each direction is checked and used by the runs, though setup_ports gives
        // buffers to the others too.
        const oru_tensor_info_t *in = ctx->num_inputs > 0 ? &ctx->input_tensors[0] : nullptr;
        const oru_tensor_info_t *out = ctx->num_outputs > 0 ? &ctx->output_tensors[0] : nullptr;
        ok = oru_vad_check_ports(in, out, max_batch_frames, static_cast<int>(row_values), ORU_VAD_OUTPUT_DIM) == 0;
        if (ok) {
            // The check has just passed, so the element size is not zero and both quotients are at
            // least max_batch_frames. The smaller port sets the limit: room for 120 input rows and
            // 100 output rows gives blocks of up to 100.
            const uint64_t in_rows = in->tensor_size / (row_values * element_bytes(in->element_type));
            const uint64_t out_rows = out->tensor_size / (ORU_VAD_OUTPUT_DIM * sizeof(int16_t));
            const uint64_t rows = in_rows < out_rows ? in_rows : out_rows;
            ctx->block_rows = rows > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(rows);
            if (in->element_type == ORU_ELEMENT_TYPE_S16) {
                // Sized by block_rows and not by max_batch_frames, because run_voxgate accepts
                // blocks up to the former.
                ctx->input_staging =
                    static_cast<float *>(malloc(static_cast<size_t>(ctx->block_rows) * row_values * sizeof(float)));
                if (ctx->input_staging == nullptr) {
                    fprintf(stderr, "[错误] 上下文缓存分配失败\n");
                    ok = false;
                }
            }
        }
    }
    // Must follow setup_ports, whose buffer addresses it copies.
    ok = ok && build_batch(ctx) == 0;
    if (!ok) {
        release_context(ctx, false);
        return nullptr;
    }
    printf("oRU VAD推理上下文初始化成功\n");
    printf("  上下文帧数: %d\n", ctx->context_frames);
    printf("  输入特征维度: %d\n", ctx->input_dim);
    printf("  输出特征维度: %d\n", ctx->output_dim);
    printf("  Scratch缓冲区大小: %zu字节\n", static_cast<size_t>(ctx->scratch_size));
    printf("  Persistent缓冲区大小: %zu字节\n", static_cast<size_t>(ctx->persistent_size));
    return ctx;
}

int oru_vad_set_input_scale(oru_vad_ctx_t *ctx, float scale)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (ctx == nullptr || !(scale > 0.0f)) {
        return -1;
    }
    ctx->input_scale = scale;
    return 0;
}

int prepare_oru_input(const float *features, int num_frames, int context_frames, int dim, const float *cache,
                      float *dest)
{
    // The destination's size cannot be checked here: it must hold num_frames * context_frames *
    // dim floats. A null cache is allowed.
    if (features == nullptr || dest == nullptr || num_frames <= 0 || context_frames <= 0 || dim <= 0) {
        return -1;
    }
    print_input_shape(num_frames, context_frames, dim);
    // An odd window is centred: 5 frames give 2 before and 2 after. An even one leans forward: 4
    // give half = 1, so 1 before and 2 after.
    const int half = (context_frames - 1) / 2;
    const size_t d = static_cast<size_t>(dim);
    float *out = dest;
    for (int t = 0; t < num_frames; ++t) {
        for (int j = 0; j < context_frames; ++j) {
            int r = t - half + j;
            const float *src;
            // Past the end of the block the last frame is repeated: with 3 frames and a window of
            // 3, the row for frame 2 is made of frames 1, 2 and 2.
            if (r >= num_frames) {
                src = features + static_cast<size_t>(num_frames - 1) * d;
            } else if (r < 0) {
                src = cache != nullptr ? cache + static_cast<size_t>(context_frames - 1 + r) * d : features;
            } else {
                src = features + static_cast<size_t>(r) * d;
            }
            memcpy(out, src, d * sizeof(float));
            out += d;
        }
    }
    return 0;
}

// One block: stacks, executes and dequantises into `dst` (num_frames x 248).
// `alloc_failure`, when set, is the line voxgate reports after the execution
// for a result it could not allocate. 0 or -1.
static int run_voxgate(oru_vad_ctx_t *ctx, const float *features, int num_frames, float *dst,
                       const char *alloc_failure)
{
    // The destination is not checked here. voxgate_into tests it beforehand, and voxgate passes a
    // failure text whenever it has none.
    if (ctx == nullptr || features == nullptr || num_frames <= 0 || ctx->num_inputs == 0 ||
        ctx->num_outputs == 0) {
        fprintf(stderr, "[错误] VAD推理：无效参数\n");
        return -1;
    }
    // The ports hold block_rows frames; a longer block would overrun them.
    if (num_frames > ctx->block_rows) {
        fprintf(stderr, "[错误] VAD推理：帧数%d超过端口容量%d\n", num_frames, ctx->block_rows);
        return -1;
    }
    if (fill_input_port(ctx, features, num_frames) != 0) {
        fprintf(stderr, "[错误] 准备输入数据失败\n");
        return -1;
    }
    memcpy(ctx->context_cache, features + static_cast<size_t>(num_frames - 1) * ORU_VAD_INPUT_DIM,
           sizeof(float) * ORU_VAD_INPUT_DIM);
    ctx->cache_valid = 1;

    printf("开始执行oRU推理...\n");
    const ORU_RESULT ret = oru_execute(ctx->handle, &ctx->batch, 1);
    if (ret != ORU_SUCCESS) {
        fprintf(stderr, "[错误] oRU推理失败 (错误码: %d)\n", static_cast<int>(ret));
        return -1;
    }
    printf("oRU推理完成\n");
    // In this case there is no destination to write to, so the function has to return before the
    // dequantising loops.
    if (alloc_failure != nullptr) {
        fprintf(stderr, "%s", alloc_failure);
        return -1;
    }
    const size_t count = static_cast<size_t>(num_frames) * ORU_VAD_OUTPUT_DIM;
    const oru_tensor_info_t &out = ctx->output_tensors[0];
    const int16_t *q = static_cast<const int16_t *>(out.address);
    printf("🔍 量化参数调试:\n");
    printf("  模型输出scale: %.10f\n", out.scale);
    printf("  模型输出zero_point: %d\n", out.zero);
    printf("  前5个量化值: ");
    for (size_t i = 0; i < 5 && i < count; ++i) {
        printf("%d ", q[i]);
    }
    printf("\n");
    // A scale that is not positive means the model gave no usable parameters; the other branch
    // then uses the fixed scale and leaves the zero point out.
    if (out.scale > 0.0f) {
        printf("  使用模型量化参数进行反量化\n");
        for (size_t i = 0; i < count; ++i) {
            // The zero point is removed in 32 bits before scaling: with scale 0.5 and zero point
            // 10, a stored 14 becomes 0.5 * 4 = 2.0.
            dst[i] = out.scale * static_cast<float>(static_cast<int32_t>(q[i]) - out.zero);
        }
    } else {
        printf("  ⚠️  模型未提供量化参数，尝试推导正确的scale\n");
        printf("  使用固定scale: %.10f\n", ORU_VAD_FIXED_OUTPUT_SCALE);
        int positive = 0;
        int negative = 0;
        int zeros = 0;
        // Each limit starts at the opposite end of the 16-bit range, so the first value replaces
        // both. These figures are only printed and do not change the scale.
        int qmin = 32767;
        int qmax = -32768;
        for (size_t i = 0; i < count; ++i) {
            const int v = q[i];
            positive += v > 0;
            negative += v < 0;
            zeros += v == 0;
            qmin = v < qmin ? v : qmin;
            qmax = v > qmax ? v : qmax;
        }
        printf("  量化值分布分析:\n");
        printf("    正值: %d, 负值: %d, 零值: %d\n", positive, negative, zeros);
        printf("    量化值范围: [%d, %d]\n", qmin, qmax);
        for (size_t i = 0; i < count; ++i) {
            dst[i] = static_cast<float>(q[i]) * ORU_VAD_FIXED_OUTPUT_SCALE;
        }
    }
    printf("  前5个反量化值: ");
    for (size_t i = 0; i < 5 && i < count; ++i) {
        printf("%.6f ", dst[i]);
    }
    printf("\n");
    printf("VAD结果准备完成：\n");
    printf("  帧数: %d\n", num_frames);
    printf("  输出维度: %d\n", ORU_VAD_OUTPUT_DIM);
    printf("  数据大小: %zu字节\n", count * sizeof(float));
    return 0;
}

oru_vad_result_t *voxgate(oru_vad_ctx_t *ctx, const float *features, int num_frames)
{
    // The record and its output buffer are made up front so that the block
    // dequantises straight into them; the allocation failure is reported
    // where it always was, after the execution.
    oru_vad_result_t *result = static_cast<oru_vad_result_t *>(calloc(1, sizeof(oru_vad_result_t)));
    float *output = nullptr;
    // Without a positive frame count no buffer is made. The failure text chosen below is then not
    // printed, as run_voxgate refuses the count before it executes anything.
    if (result != nullptr && num_frames > 0) {
        output = static_cast<float *>(malloc(static_cast<size_t>(num_frames) * ORU_VAD_OUTPUT_DIM * sizeof(float)));
    }
    // The record is tested first, because the output is null as well when the record could not be
    // allocated.
    const char *failure = result == nullptr   ? "[错误] VAD结果内存分配失败\n"
                          : output == nullptr ? "[错误] VAD结果编码器输出缓冲区分配失败\n"
                                              : nullptr;
    if (run_voxgate(ctx, features, num_frames, output, failure) != 0) {
        // Either pointer may be null here, which free accepts.
        free(output);
        free(result);
        return nullptr;
    }
    // The record now owns the output, and the caller releases both with oru_vad_free_result. The
    // other pointers stay null from calloc.
    result->encoder_output = output;
    result->num_frames = num_frames;
    return result;
}

int oru_vad_reset(oru_vad_ctx_t *ctx)
{
    if (ctx == nullptr || ctx->handle == nullptr) {
        fprintf(stderr, "[错误] VAD重置：无效参数\n");
        return -1;
    }
    oru_layer_reset_t reset = {ORU_RESET_FLAG_ALL_LAYERS, 0};
    const ORU_RESULT ret = oru_reset(ctx->handle, &reset);
    // Returns before the cache is touched, so a failed reset leaves the context's own fields as
    // they were.
    if (ret != ORU_SUCCESS) {
        fprintf(stderr, "[错误] oRU重置失败 (错误码: %d)\n", static_cast<int>(ret));
        return -1;
    }
    // No frame of the recording before stands in the context cache either:
    // zeroed, as at creation.
    if (ctx->context_cache != nullptr) {
        // The same extent as the allocation in oru_vad_init, where cache_frames was set from
        // context_frames.
        memset(ctx->context_cache, 0,
               static_cast<size_t>(ctx->cache_frames) * static_cast<size_t>(ctx->input_dim) * sizeof(float));
    }
    ctx->cache_valid = 0;
    ctx->restarted = 1;
    return 0;
}

int oru_vad_keeps_state(const oru_vad_ctx_t *ctx)
{
    // The header is read from the model buffer the context still holds, and the size test keeps
    // the copy inside it. A zero answer covers an unusable context as well as a model without
    // persistent memory.
    if (ctx == nullptr || ctx->model_buffer == nullptr || ctx->model_size < sizeof(oru_model_header)) {
        return 0;
    }
    oru_model_header header;
    memcpy(&header, ctx->model_buffer, sizeof(header));
    return header.persistent_mem_size != 0 ? 1 : 0;
}

int voxgate_into(oru_vad_ctx_t *ctx, const float *features, int num_frames, float *dst)
{
    // Tested here because run_voxgate does not do it. The caller's buffer must hold num_frames *
    // ORU_VAD_OUTPUT_DIM floats.
    if (dst == nullptr) {
        fprintf(stderr, "[错误] VAD推理：无效参数\n");
        return -1;
    }
    return run_voxgate(ctx, features, num_frames, dst, nullptr);
}

void oru_vad_free_result(oru_vad_result_t *result)
{
    if (result == nullptr) {
        return;
    }
    free(result->encoder_output);
    free(result->vad_probs);
    free(result);
}

void oru_vad_deinit(oru_vad_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    printf("开始释放oRU VAD上下文资源...\n");
    release_context(ctx, true);
    printf("oRU VAD推理上下文已释放\n");
}

void oru_vad_destroy(oru_vad_ctx_t *ctx)
{
    // Has the same effect as oru_vad_deinit, including freeing the context itself, so only one of
    // the two may be called for a context.
    oru_vad_deinit(ctx);
}

void print_oru_vad_result(const oru_vad_result_t *result)
{
    if (result == nullptr || result->encoder_output == nullptr) {
        fprintf(stderr, "[错误] 打印VAD结果：无效参数\n");
        return;
    }
    printf("\nVAD结果摘要:\n");
    printf("  总帧数: %d\n", result->num_frames);
    printf("  编码器输出: 可用\n");
    // A result fresh from voxgate has neither probabilities nor segments, so both lines report
    // them as not computed.
    printf(result->vad_probs != nullptr ? "  VAD概率: 可用\n" : "  VAD概率: 未计算（需要后处理）\n");
    printf(result->segments != nullptr ? "  语音段: 可用\n" : "  语音段: 未计算（需要后处理）\n");
}
