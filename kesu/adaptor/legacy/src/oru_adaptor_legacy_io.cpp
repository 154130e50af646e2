// Legacy path: binding a layer's buffers again, before a run (model I/O) and
// after a new scratch buffer (every buffer and the process scratch).
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>
#include <cstring>

#include "oru_adaptor_legacy_internal.h"
#include "oru_layer_records.h"
#include "oru_log.h"

using namespace hal_legacy;

namespace {

// Most buffers one side of a re-binding record names (the LSTM's inputs).
constexpr int kMaxBufs = 6;

const oru_tensor_online *input_at(const oru_op_layer *layer, int32_t i)
{
    if (layer->input_tensors == nullptr || i < 0 || i >= layer->input_count) {
        return nullptr;
    }
    return layer->input_tensors[i];
}

const oru_tensor_online *output_at(const oru_op_layer *layer, int32_t i)
{
    if (layer->output_tensors == nullptr || i < 0 || i >= layer->output_count) {
        return nullptr;
    }
    return layer->output_tensors[i];
}

bool has_flag(const oru_tensor_online *t, uint32_t flag)
{
    return t != nullptr && t->offline_tensor != nullptr && (t->offline_tensor->flags & flag) != 0;
}

bool is_activation(const oru_tensor_online *t)
{
    return has_flag(t, ORU_TENSOR_FLAG_ACTIVATION);
}

// The buffers of one re-binding record.
struct IoSet {
    const oru_tensor_online *in[kMaxBufs] = {};
    const oru_tensor_online *wgt = nullptr;
    const oru_tensor_online *out[kMaxBufs] = {};
    uint8_t n_in = 0;
    uint8_t n_out = 0;
};

// Entry `n` of a side: its tensor, which must exist unless optional.
bool put(const oru_tensor_online **side, uint8_t *count, const oru_tensor_online *t, bool optional)
{
    side[(*count)++] = t;
    return t != nullptr || optional;
}

// The recurrent layers' table of buffers; false for a missing required one.
bool recurrent_set(const oru_op_layer *layer, IoSet *set)
{
    bool ok = true;
    if (layer->type == ORU_LAYER_TYPE_LSTM) {
        for (int32_t i : {0, 1, 2, 8}) {
            ok = put(set->in, &set->n_in, input_at(layer, i), false) && ok;
        }
        ok = put(set->in, &set->n_in, input_at(layer, 5), true) && ok;
        ok = put(set->in, &set->n_in, input_at(layer, 6), true) && ok;
        ok = put(set->out, &set->n_out, output_at(layer, 0), false) && ok;
        for (int32_t i : {9, 10, 11}) {
            ok = put(set->out, &set->n_out, input_at(layer, i), false) && ok;
        }
        put(set->out, &set->n_out, nullptr, true);
        return ok;
    }
    for (int32_t i : {0, 1, 3}) {
        ok = put(set->in, &set->n_in, input_at(layer, i), false) && ok;
    }
    ok = put(set->in, &set->n_in, input_at(layer, 5), true) && ok;
    ok = put(set->out, &set->n_out, output_at(layer, 0), false) && ok;
    for (int32_t i : {6, 7, 8}) {
        ok = put(set->out, &set->n_out, input_at(layer, i), false) && ok;
    }
    return ok;
}

// The buffers of a layer after a new scratch buffer, by layer type.
bool full_set(const oru_op_layer *layer, IoSet *set)
{
    if (layer->type == ORU_LAYER_TYPE_LSTM || layer->type == ORU_LAYER_TYPE_GRU) {
        return recurrent_set(layer, set);
    }
    const oru_tensor_online *in = input_at(layer, 0);
    const oru_tensor_online *wgt = input_at(layer, 1);
    if (layer->type == ORU_LAYER_TYPE_MATMUL) {
        const auto *mm = reinterpret_cast<const Matmul *>(layer);
        in = mm->gemm_info.activation;
        wgt = mm->gemm_info.weight;
    } else if (layer->type == ORU_LAYER_TYPE_SUPERGEMM_v5 && has_flag(in, ORU_TENSOR_FLAG_CONSTANT)) {
        const oru_tensor_online *t = in;
        in = wgt;
        wgt = t;
    }
    set->wgt = is_activation(wgt) ? wgt : nullptr;
    const bool ok_in = put(set->in, &set->n_in, in, false);
    const bool ok_out = put(set->out, &set->n_out, output_at(layer, 0), false);
    return ok_in && ok_out;
}

// The address the translation gave the nodes (an activation's data less its
// front skip; a constant's data as it lies, whatever skips its descriptor
// records). Both re-bindings, before a run and after a new scratch buffer,
// send it, so a run reads what the applied op was planned on.
void *address(const oru_tensor_online *t)
{
    return t != nullptr ? adaptor_node_data(t) : nullptr;
}

struct IoRecord {
    void *in[kMaxBufs] = {};
    void *wgt[1] = {};
    void *out[kMaxBufs] = {};
    kesu_hal_update_in_out_buffers bufs{};
};

void build_record(const adaptor_op_ctx_legacy_t *octx, const IoSet &set, IoRecord *rec)
{
    for (uint8_t i = 0; i < set.n_in; ++i) {
        rec->in[i] = address(set.in[i]);
    }
    for (uint8_t i = 0; i < set.n_out; ++i) {
        rec->out[i] = address(set.out[i]);
    }
    rec->wgt[0] = address(set.wgt);
    memset(&rec->bufs, 0, sizeof(rec->bufs));
    rec->bufs.op_idx = octx->link_info.op_idx;
    rec->bufs.num_in_bufs = set.n_in;
    rec->bufs.num_wgt_bufs = set.wgt != nullptr ? 1 : 0;
    rec->bufs.num_out_bufs = set.n_out;
    rec->bufs.in_tensor_data_buf = rec->in;
    rec->bufs.wgt_tensor_data_buf = rec->wgt;
    rec->bufs.out_tensor_data_buf = rec->out;
}

ORU_RESULT update_io_buffers(oru_op_layer *layer, adaptor_op_ctx_legacy_t *octx)
{
    ORU_ENSURE(layer != nullptr && octx != nullptr, ORU_FAIL, "Invalid layer or Kesu context\n");
    IoSet set;
    if (!full_set(layer, &set)) {
        return ORU_FAIL;
    }
    IoRecord rec;
    build_record(octx, set, &rec);
    return kesu_hal_op_reinit(oru_adaptor_op_ctx_get_head(octx)->hal_handle, NPU_HAL_UPDATE_OP_IN_OUT_BUFFERS,
                              &rec.bufs) == hal_legacy::HAL_SUCCESS
               ? ORU_SUCCESS
               : ORU_FAIL;
}

}  // namespace

bool is_input_swap_required(const oru_op_layer *layer, const oru_tensor_online *input0,
                            const oru_tensor_online *input1)
{
    if (layer == nullptr || input0 == nullptr || input1 == nullptr) {
        return false;
    }
    if (layer->type == ORU_LAYER_TYPE_SUPERGEMM_v5) {
        return has_flag(input0, ORU_TENSOR_FLAG_CONSTANT);
    }
    if (layer->type == ORU_LAYER_TYPE_MATMUL) {
        const auto *mm = reinterpret_cast<const Matmul *>(layer);
        return input1 == mm->gemm_info.activation && input0 == mm->gemm_info.weight;
    }
    return false;
}

oru_adaptor_legacy_run_io oru_adaptor_legacy_run_io_of(const oru_op_layer *layer)
{
    oru_adaptor_legacy_run_io io = {0, 1};
    if (is_input_swap_required(layer, input_at(layer, 0), input_at(layer, 1))) {
        io = {1, 0};
    }
    // The recurrent ops re-bind their input and output only: their weights
    // stay where they were bound at apply, activation or not.
    const bool recurrent = layer->type == ORU_LAYER_TYPE_LSTM || layer->type == ORU_LAYER_TYPE_GRU;
    if (recurrent || !is_activation(input_at(layer, io.wgt))) {
        io.wgt = -1;
    }
    return io;
}

namespace {

bool is_port(const oru_tensor_online *t)
{
    return t != nullptr && t->offline_tensor != nullptr && oru_tensor_offline_is_model_io(t->offline_tensor);
}

// A port's data is the caller's buffer, bound at each run. The nodes take an
// activation at its data less its front skip (adaptor_node_data), bytes the
// caller's buffer does not hold: a port bound to a node must have none.
ORU_RESULT check_port_front_skip(const oru_op_layer *layer, const oru_tensor_online *t, const char *side, int32_t i)
{
    const uint32_t skip = is_port(t) ? adaptor_node_front_skip(t->offline_tensor) : 0;
    ORU_ENSURE(skip == 0, ORU_FAIL,
               "Layer %u: its %s %d is model port tensor %u with a front skip of %u bytes, which the caller's buffer "
               "does not hold before the data\n",
               static_cast<unsigned>(layer->layer_index), side, static_cast<int>(i),
               static_cast<unsigned>(t->offline_tensor->index), static_cast<unsigned>(skip));
    return ORU_SUCCESS;
}

}  // namespace

ORU_RESULT oru_adaptor_legacy_check_port_slots(const oru_op_layer *layer)
{
    const oru_adaptor_legacy_run_io io = oru_adaptor_legacy_run_io_of(layer);
    for (int32_t i = 0; i < layer->input_count; ++i) {
        const oru_tensor_online *t = input_at(layer, i);
        ORU_ENSURE(i == io.in || i == io.wgt || !is_port(t), ORU_FAIL,
                   "Layer %u (type %u) names model port tensor %u as its input %d, which the accelerator does not "
                   "bind to the caller's buffer at each run\n",
                   static_cast<unsigned>(layer->layer_index), static_cast<unsigned>(layer->type),
                   static_cast<unsigned>(t->offline_tensor->index), static_cast<int>(i));
        if (check_port_front_skip(layer, t, "input", i) != ORU_SUCCESS) {
            return ORU_FAIL;
        }
    }
    if (check_port_front_skip(layer, output_at(layer, 0), "output", 0) != ORU_SUCCESS) {
        return ORU_FAIL;
    }
    for (int32_t i = 1; i < layer->output_count; ++i) {
        const oru_tensor_online *t = output_at(layer, i);
        ORU_ENSURE(!is_port(t), ORU_FAIL,
                   "Layer %u (type %u) names model port tensor %u as its output %d, which the accelerator does not "
                   "bind to the caller's buffer at each run\n",
                   static_cast<unsigned>(layer->layer_index), static_cast<unsigned>(layer->type),
                   static_cast<unsigned>(t->offline_tensor->index), static_cast<int>(i));
    }
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_update_io_buffer_legacy(adaptor_ctx_t *handle, oru_op_layer *layer)
{
    adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    ORU_ENSURE(handle != nullptr && octx != nullptr && octx->hal_handle != nullptr, ORU_FAIL,
               "Invalid layer or layer Kesu context\n");
    IoSet set;
    const oru_adaptor_legacy_run_io io = oru_adaptor_legacy_run_io_of(layer);
    const oru_tensor_online *in = input_at(layer, io.in);
    const oru_tensor_online *out = output_at(layer, 0);
    if (in == nullptr || out == nullptr) {
        return ORU_FAIL;
    }
    put(set.in, &set.n_in, in, false);
    put(set.out, &set.n_out, out, false);
    set.wgt = io.wgt >= 0 ? input_at(layer, io.wgt) : nullptr;
    IoRecord rec;
    build_record(octx, set, &rec);
    ORU_ENSURE(kesu_hal_op_reinit_io_bufs(oru_adaptor_op_ctx_get_head(octx)->hal_handle, &rec.bufs) == hal_legacy::HAL_SUCCESS,
               ORU_FAIL, "Error updating io buffer for layer %u\n", static_cast<unsigned>(layer->layer_index));
    return ORU_SUCCESS;
}

ORU_RESULT oru_adaptor_reinit_layer_legacy(adaptor_ctx_t *handle, oru_op_layer *layer, void *scratch)
{
    adaptor_op_ctx_legacy_t *octx = oru_adaptor_legacy_op_ctx(layer);
    ORU_ENSURE(handle != nullptr && octx != nullptr, ORU_FAIL,
               "Invalid adaptor handle, oru layer, or layer Kesu context\n");
    if (!oru_adaptor_legacy_op_initialised(octx)) {
        return ORU_SUCCESS;
    }
    const ORU_RESULT ret = update_io_buffers(layer, octx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "Error updating io buffers for layer %u\n",
               static_cast<unsigned>(layer->layer_index));
    if (is_op_linked(octx) || scratch == nullptr) {
        return ORU_SUCCESS;
    }
    kesu_hal_update_scratch update;
    update.scratch_mem = oru_adaptor_legacy_scratch_addr(scratch);
    update.scratch_size = octx->mem_req.scratch_size;
    return kesu_hal_op_reinit(octx->hal_handle, NPU_HAL_UPDATE_PROCESS_SCRATCH_MEM, &update) == hal_legacy::HAL_SUCCESS
               ? ORU_SUCCESS
               : ORU_FAIL;
}
