// The stand-in of the Oru API (see client_fake_oru.h).
#include "client_fake_oru.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "accmem.h"
#include "oru_api.h"
#include "oru_model_format.h"

FakeOru g_fake_oru;

namespace {

struct FakeSlot {
    int id;
};
// Only the address of this object matters: it is the non-null handle that each successful init
// returns, so two inits yield the same handle.
FakeSlot g_slot = {1};

uint32_t element_size(uint16_t type)
{
    // Any type other than float32 and s16 counts as one byte per element.
    return type == ORU_ELEMENT_TYPE_FLOAT32 ? 4 : (type == ORU_ELEMENT_TYPE_S16 ? 2 : 1);
}

// Default model: output row r, column c = input row r, column 0 (as a whole
// number) plus c, written as s16.
void default_execute(const oru_batch_info_t &batch)
{
    const oru_tensor_info_t &in = g_fake_oru.inputs[0];
    const oru_tensor_info_t &out = g_fake_oru.outputs[0];
    const uint32_t in_cols = in.dims[1];
    // The smaller row count keeps the loop inside both buffers when the two ports differ in rows.
    const uint32_t rows = in.dims[0] < out.dims[0] ? in.dims[0] : out.dims[0];
    const uint32_t out_cols = out.dims[1];
    // Written as s16 without looking at the port's type, so a test with another output type must
    // supply its own execute hook.
    int16_t *q = static_cast<int16_t *>(batch.outputs[0].addr);
    for (uint32_t r = 0; r < rows; ++r) {
        float first = 0.0f;
        if (in.element_type == ORU_ELEMENT_TYPE_FLOAT32) {
            first = static_cast<const float *>(batch.inputs[0].addr)[r * in_cols];
        } else {
            first = static_cast<const int16_t *>(batch.inputs[0].addr)[r * in_cols];
        }
        for (uint32_t c = 0; c < out_cols; ++c) {
            // The cast to int drops the fraction before the column is added: an input of 2.7 gives
            // 2, 3, 4 and so on along the row.
            q[r * out_cols + c] = static_cast<int16_t>(static_cast<int>(first) + static_cast<int>(c));
        }
    }
}

}  // namespace

// The default ports take 128 * 400 * 4 = 204800 bytes in and 128 * 248 * 2 = 63488 bytes out.
FakeOru::FakeOru()
    : inputs{fake_port(0, ORU_ELEMENT_TYPE_FLOAT32, 128, 400)},
      outputs{fake_port(1, ORU_ELEMENT_TYPE_S16, 128, 248, 1.0f, 0)}
{
}

void FakeOru::reset()
{
    *this = FakeOru();
}

oru_tensor_info_t fake_port(uint32_t direction, uint16_t element_type, uint32_t rows, uint32_t cols, float scale,
                            int16_t zero)
{
    // Zeroed first, so index and address stay 0 here; oru_get_property sets the index when the
    // port is queried.
    oru_tensor_info_t t = {};
    t.input_or_output = direction;
    t.element_type = element_type;
    t.num_dims = 2;
    t.dims[0] = rows;
    t.dims[1] = cols;
    t.tensor_size = rows * cols * element_size(element_type);
    // Rounds up to the next multiple of 64: 100 bytes become 163 / 64 * 64 = 128, while 128 stays
    // 128.
    t.aligned_size = (t.tensor_size + 63) / 64 * 64;
    t.alignment = 64;
    t.scale = scale;
    t.zero = zero;
    return t;
}

std::string write_fake_model(const std::string &path, size_t bytes)
{
    // If the file cannot be opened the path is still returned, so the caller notices only on
    // reading it. With bytes at 0 an empty file is left.
    FILE *f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        if (bytes > 0) {
            std::vector<uint8_t> data(bytes, 0x5A);
            // A model's start code and its size, so that vadprobe's check of
            // the file before the frontend passes; the rest (the persistent
            // size among it) stays filler for the stand-in API.
            if (bytes >= 40) {
                const uint32_t start = ORU_MODEL_START_CODE;
                const uint32_t size = static_cast<uint32_t>(bytes);
                memcpy(data.data() + offsetof(oru_model_header, start_code), &start, sizeof(start));
                memcpy(data.data() + offsetof(oru_model_header, model_size), &size, sizeof(size));
            }
            fwrite(data.data(), 1, data.size(), f);
        }
        fclose(f);
    }
    return path;
}

ORU_RESULT oru_init(oruh_t *handle, oru_memory_info_t *model, uint32_t init_flags)
{
    if (handle == nullptr || model == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    *handle = nullptr;
    // A scripted failure leaves the handle null and records nothing, so inits counts successes
    // only.
    if (g_fake_oru.init_result != ORU_SUCCESS) {
        return g_fake_oru.init_result;
    }
    g_fake_oru.inits++;
    // The address is kept, not the contents, so that deinit can check that the caller still holds
    // the model buffer.
    g_fake_oru.model_addr = model->addr;
    g_fake_oru.model_size_told = model->memory_size;
    g_fake_oru.init_flags = init_flags;
    *handle = reinterpret_cast<oruh_t>(&g_slot);
    return ORU_SUCCESS;
}

ORU_RESULT oru_deinit(oruh_t handle)
{
    if (handle == nullptr) {
        return ORU_INVALID_HANDLE;
    }
    // The instance still owns these buffers: each must still be allocated.
    for (void *p : {g_fake_oru.model_addr, g_fake_oru.scratch_addr, g_fake_oru.persistent_addr}) {
        // A size of 0 is taken to mean that the buffer has been freed. Buffers never handed over
        // are null and skipped; each freed one counts separately, so one deinit can add up to
        // three.
        if (p != nullptr && accmem_size(p) == 0) {
            g_fake_oru.deinit_after_free++;
        }
    }
    g_fake_oru.deinits++;
    // Forgotten here so that a later deinit does not check buffers of an earlier instance.
    g_fake_oru.scratch_addr = nullptr;
    g_fake_oru.persistent_addr = nullptr;
    return ORU_SUCCESS;
}

ORU_RESULT oru_apply(oruh_t handle)
{
    if (handle == nullptr) {
        return ORU_INVALID_HANDLE;
    }
    // Counted before the scripted result is returned, so failed applies count too.
    g_fake_oru.applies++;
    return g_fake_oru.apply_result;
}

ORU_RESULT oru_set_property(oruh_t handle, uint32_t property_id, void *record)
{
    if (handle == nullptr || record == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    // Noted before the switch, so the list keeps the call order and includes ids that are then
    // refused.
    g_fake_oru.set_ids.push_back(property_id);
    switch (property_id) {
    case ORU_PROP_SCRATCH_MEM:
    case ORU_PROP_PERSISTENT_MEM: {
        auto *info = static_cast<oru_memory_info_t *>(record);
        const uint32_t need = property_id == ORU_PROP_SCRATCH_MEM ? g_fake_oru.scratch_size : g_fake_oru.persistent_size;
        // A larger buffer is accepted, one a single byte short is refused, and a null address is
        // refused even when the needed size is 0.
        if (info->addr == nullptr || info->memory_size < need) {
            return ORU_RESOURCE_FAILURE;
        }
        (property_id == ORU_PROP_SCRATCH_MEM ? g_fake_oru.scratch_addr : g_fake_oru.persistent_addr) = info->addr;
        if (property_id == ORU_PROP_SCRATCH_MEM) {
            g_fake_oru.scratch_size_set = info->memory_size;
        }
        return ORU_SUCCESS;
    }
    case ORU_PROP_CLIENT_PERF_CFG:
        // Copied before the scripted result is returned, so a test can inspect the settings even
        // when the call reports failure.
        g_fake_oru.perf = *static_cast<oru_client_perf_config_t *>(record);
        return g_fake_oru.perf_result;
    case ORU_PROP_MLA_AFFINITY:
        g_fake_oru.affinity = *static_cast<oru_mla_affinity_t *>(record);
        return g_fake_oru.affinity_result;
    default:
        return ORU_UNSUPPORTED_PROP;
    }
}

ORU_RESULT oru_get_property(oruh_t handle, uint32_t property_id, void *record)
{
    if (handle == nullptr || record == nullptr) {
        return ORU_INVALID_PARAMETER;
    }
    switch (property_id) {
    case ORU_PROP_SCRATCH_MEM:
        // Only the size is filled in; the caller allocates that much and hands the address back
        // through oru_set_property.
        static_cast<oru_memory_info_t *>(record)->memory_size = g_fake_oru.scratch_size;
        return ORU_SUCCESS;
    case ORU_PROP_PERSISTENT_MEM:
        static_cast<oru_memory_info_t *>(record)->memory_size = g_fake_oru.persistent_size;
        return ORU_SUCCESS;
    case ORU_PROP_PORTS_NUM: {
        auto *ports = static_cast<oru_ports_info_t *>(record);
        // The direction is an input the caller sets in the record: 0 asks for the inputs, any
        // other value for the outputs.
        ports->size = static_cast<uint32_t>(ports->input_or_output == 0 ? g_fake_oru.inputs.size()
                                                                        : g_fake_oru.outputs.size());
        return ORU_SUCCESS;
    }
    case ORU_PROP_TENSOR_INFO: {
        auto *t = static_cast<oru_tensor_info_t *>(record);
        const auto &list = t->input_or_output == 0 ? g_fake_oru.inputs : g_fake_oru.outputs;
        // With two ports, index 2 fails here and the record is left untouched.
        if (t->index >= list.size()) {
            return ORU_FAIL;
        }
        // Saved because the copy below overwrites the whole record: ports made by fake_port carry
        // index 0, so a query for port 1 would otherwise come back as port 0.
        const uint32_t index = t->index;
        const uint32_t dir = t->input_or_output;
        *t = list[index];
        t->index = index;
        t->input_or_output = dir;
        t->address = nullptr;
        return ORU_SUCCESS;
    }
    default:
        return ORU_UNSUPPORTED_PROP;
    }
}

ORU_RESULT oru_reset(oruh_t handle, oru_layer_reset_t *reset_info)
{
    if (handle == nullptr || reset_info == nullptr || reset_info->flags != ORU_RESET_FLAG_ALL_LAYERS) {
        return ORU_INVALID_PARAMETER;
    }
    g_fake_oru.resets++;
    return g_fake_oru.reset_result;
}

ORU_RESULT oru_execute(oruh_t handle, oru_batch_info_t *batches, uint32_t batch_count)
{
    if (handle == nullptr || batches == nullptr || batch_count != 1) {
        return ORU_INVALID_PARAMETER;
    }
    // Counts every well-formed call, including those that then return a scripted failure.
    g_fake_oru.executes++;
    if (g_fake_oru.execute_result != ORU_SUCCESS) {
        return g_fake_oru.execute_result;
    }
    const oru_batch_info_t &batch = batches[0];
    const oru_tensor_info_t &in = g_fake_oru.inputs[0];
    const uint32_t esize = element_size(in.element_type);
    const auto *bytes = static_cast<const uint8_t *>(batch.inputs[0].addr);
    int nonzero = 0;
    for (uint32_t r = 0; r < in.dims[0]; ++r) {
        // Compares raw bytes, so one test serves each element type; the break counts a row once
        // however many values it holds. A float of -0.0 counts as nonzero, since its sign bit is
        // set.
        for (uint32_t b = 0; b < in.dims[1] * esize; ++b) {
            if (bytes[r * in.dims[1] * esize + b] != 0) {
                nonzero++;
                break;
            }
        }
    }
    g_fake_oru.nonzero_input_rows.push_back(nonzero);
    if (in.element_type == ORU_ELEMENT_TYPE_S16) {
        const auto *q = static_cast<const int16_t *>(batch.inputs[0].addr);
        // Copies the samples, tensor_size / 2 of them, so they outlast the caller's reuse of its
        // buffer.
        g_fake_oru.last_s16_input.assign(q, q + in.tensor_size / 2);
    }
    // The input has been recorded by now, so a test's own hook replaces only the computation of
    // the output.
    if (g_fake_oru.execute) {
        g_fake_oru.execute(batch);
    } else {
        default_execute(batch);
    }
    return ORU_SUCCESS;
}
