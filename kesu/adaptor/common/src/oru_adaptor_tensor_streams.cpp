// Whether a tensor flagged compressed holds streams or plain elements, from
// the layers that write it.
#include "oru_adaptor_tensor_streams.h"

#include <cstring>
#include <vector>

#include "kesu_hal_metadata.h"
#include "kesu_hal_node_spans.h"
#include "kesu_hw_cfg_intf.h"
#include "oru_hw_layer.h"
#include "oru_layer.h"

namespace {

// Whether a precompiled op stores compressed streams: one of its nodes that
// stores its output compresses it. An op whose metadata cannot be checked
// counts as storing streams; the adaptor refuses it when it loads the op.
bool op_stores_streams(const oru_model_info *model, const oru_op_layer_offline *rec)
{
    if (rec->size < static_cast<int32_t>(sizeof(oru_op_layer_hw_offline)) || model->oru_hal_meta_section == nullptr ||
        model->oru_hw_cfgs_section == nullptr) {
        return true;
    }
    oru_op_layer_hw_offline hw;
    memcpy(&hw, rec, sizeof(hw));
    const kesu_hal_section_t meta = {model->oru_hal_meta_section, model->oru_hal_meta_section + model->hal_meta_size};
    const kesu_hal_section_t cfgs = {model->oru_hw_cfgs_section, model->oru_hw_cfgs_section + model->oru_hw_cfgs_size};
    kesu_hal_op_src_t src;
    kesu_hal_op_meta_view_t view;
    if (kesu_hal_op_src_locate(&meta, hw.offset_to_hal_op_meta, &cfgs, hw.offset_to_hw_cfgs, hw.num_hw_cfgs, &src) !=
            HAL_SUCCESS ||
        kesu_hal_op_meta_check(&src, &view) != HAL_SUCCESS) {
        return true;
    }
    for (uint32_t i = 0; i < src.num_hw_cfgs; ++i) {
        const Kesu_HW_Config_V6 *cfg = src.first_cfg + i;
        if (kesu_cfg_field_get_bits(cfg, KESU_CFG_out_cmprs_en) != 0 && kesu_hal_node_stores_output(cfg)) {
            return true;
        }
    }
    return false;
}

// Records layer `rec` as a writer in `w`: plain for a host operator or an op
// whose nodes store no stream, stream for an op whose nodes store streams; a
// layer translated for the legacy HAL counts as neither.
void note_writer(const oru_model_info *model, const oru_op_layer_offline *rec, oru_adaptor_tensor_writers *w)
{
    if (rec->type == ORU_LAYER_TYPE_HW_JOB) {
        (op_stores_streams(model, rec) ? w->stream_writer : w->plain_writer) = rec->layer_index;
    } else if (!oru_layer_is_offloaded(rec->flags, rec->type)) {
        w->plain_writer = rec->layer_index;
    }
}

// Calls `each(rec, io)` for every layer record that has its LAYER_IO entry.
template <typename Each>
void for_each_layer(const oru_model_info *model, Each each)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(oru_section_graph_first_layer(model->oru_graph));
    uint64_t pos = 0;
    for (uint32_t i = 0; i < model->oru_graph->layer_num; ++i) {
        const auto *rec = reinterpret_cast<const oru_op_layer_offline *>(bytes + pos);
        pos += static_cast<uint64_t>(rec->size);
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
        if (io != nullptr) {
            each(rec, io);
        }
    }
}

bool has_layers(const oru_model_info *model)
{
    return model != nullptr && model->oru_graph != nullptr && model->oru_layer_io != nullptr;
}

}  // namespace

oru_adaptor_tensor_writers oru_adaptor_find_tensor_writers(const oru_model_info *model, const oru_tensor_offline *d)
{
    oru_adaptor_tensor_writers w = {-1, -1};
    if (d == nullptr || !has_layers(model)) {
        return w;
    }
    for_each_layer(model, [&](const oru_op_layer_offline *rec, const oru_op_layer_io *io) {
        bool writes = false;
        for (uint32_t k = 0; k < io->output_count && !writes; ++k) {
            writes = io->index[io->input_count + k] == static_cast<int32_t>(d->index);
        }
        if (writes) {
            note_writer(model, rec, &w);
        }
    });
    return w;
}

void oru_adaptor_find_compressed_tensor_writers(const oru_model_info *model, oru_adaptor_tensor_writers *out,
                                                uint32_t count)
{
    std::vector<uint8_t> flagged(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = {-1, -1};
    }
    if (!has_layers(model)) {
        return;
    }
    for (uint32_t i = 0; i < model->offline_tensor_list.count; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        if (d->index < count && (d->flags & ORU_TENSOR_FLAG_COMPRESSED) != 0) {
            flagged[d->index] = 1;
        }
    }
    for_each_layer(model, [&](const oru_op_layer_offline *rec, const oru_op_layer_io *io) {
        // The layer's kind of writer, worked out once, when it writes a
        // flagged tensor.
        oru_adaptor_tensor_writers kind = {-1, -1};
        bool known = false;
        for (uint32_t k = 0; k < io->output_count; ++k) {
            const int32_t id = io->index[io->input_count + k];
            if (id < 0 || static_cast<uint32_t>(id) >= count || flagged[static_cast<uint32_t>(id)] == 0) {
                continue;
            }
            if (!known) {
                note_writer(model, rec, &kind);
                known = true;
            }
            oru_adaptor_tensor_writers &w = out[static_cast<uint32_t>(id)];
            w.plain_writer = kind.plain_writer >= 0 ? kind.plain_writer : w.plain_writer;
            w.stream_writer = kind.stream_writer >= 0 ? kind.stream_writer : w.stream_writer;
        }
    });
}

bool oru_adaptor_tensor_holds_streams(const oru_model_info *model, const oru_tensor_offline *d)
{
    if (d == nullptr || (d->flags & ORU_TENSOR_FLAG_COMPRESSED) == 0) {
        return false;
    }
    if (model != nullptr && model->tensor_streams != nullptr && d->index < model->offline_tensor_list.count) {
        return model->tensor_streams[d->index] != 0;
    }
    return oru_adaptor_find_tensor_writers(model, d).plain_writer < 0;
}
