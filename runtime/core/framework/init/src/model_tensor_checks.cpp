// Checks of the tensor descriptors against what the layers and the model's
// I/O list make of them, made once at parse for every path that may run the
// model (host operators, nodes planned at load, precompiled nodes): a model
// that one path would run and another refuse, or run with other bytes, is
// refused here with the reason.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "oru_adaptor_tensor_streams.h"
#include "oru_log.h"
#include "oru_model_parser.h"
#include "oru_records_slots.h"

namespace {

// A layer of a type with a fixed tensor order names no tensor past the
// positions its type defines: no path reads such a tensor, so the layer
// would run as if it were absent (a bias moved past the chain's positions
// would be dropped without a word).
ORU_RESULT validate_layer_slots(const oru_model_info *model)
{
    return for_each_record(model, [&](const oru_op_layer_offline *rec) {
        const oru_layer_slots *slots = oru_layer_slots_of(rec->type);
        const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
        if (slots == nullptr || io == nullptr) {
            return ORU_SUCCESS;  // the loader refuses a layer without its entry
        }
        for (uint32_t k = slots->inputs; k < io->input_count; ++k) {
            ORU_ENSURE(io->index[k] < 0, ORU_INVALID_MODEL,
                       "Layer %d (type %u) names tensor %d as its input %u; its type defines %u inputs\n",
                       rec->layer_index, rec->type, io->index[k], k, slots->inputs);
        }
        for (uint32_t k = slots->outputs; k < io->output_count; ++k) {
            const int32_t id = io->index[io->input_count + k];
            ORU_ENSURE(id < 0, ORU_INVALID_MODEL,
                       "Layer %d (type %u) names tensor %d as its output %u; its type defines %u outputs\n",
                       rec->layer_index, rec->type, id, k, slots->outputs);
        }
        return ORU_SUCCESS;
    });
}

// Every descriptor's dims form an element count: none negative, their
// product within the 32 bits every size and stride of the tensor is formed
// in (a rank above 5 counts no elements). Checked before any layer or the
// adaptor's translation reads the dims: a count that wraps would give them a
// tensor other than the one described, one whose dims may even wrap back to
// its recorded size.
ORU_RESULT validate_tensor_dims(const oru_model_info *model)
{
    for (uint32_t i = 0; i < model->offline_tensor_list.count; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        const uint32_t n = oru_tensor_offline_get_ndim(d);
        if (n > 5 || oru_tensor_offline_elements_fit(d)) {
            continue;
        }
        printf("Tensor %u has dims [", static_cast<unsigned>(d->index));
        for (uint32_t k = 0; k < n; ++k) {
            printf(k == 0 ? "%d" : ", %d", d->dims[k]);
        }
        printf("] whose element count does not fit 32 bits\n");
        return ORU_INVALID_MODEL;
    }
    return ORU_SUCCESS;
}

// A dense tensor's recorded size is the bytes of its dims at its element
// size, 4-bit data rounded up to whole bytes, and at most rounded up further
// to the tensor's buffer alignment. A larger record means that the dims or
// the element type were changed after the data was laid out for others, and
// the paths that run the model read that data differently.
// (A record smaller than the dims is left to the relocation, which binds
// the dims' extent and refuses it when it leaves the tensor's home.)
ORU_RESULT validate_tensor_sizes(const oru_model_info *model)
{
    for (uint32_t i = 0; i < model->offline_tensor_list.count; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        if (d->mem_offset == ORU_TENSOR_NO_DATA || !oru_tensor_offline_is_dense(d)) {
            continue;
        }
        const uint64_t dense = oru_tensor_offline_get_size_in_bytes(d);
        const uint64_t align = oru_tensor_offline_get_padding_size(d) > 1 ? oru_tensor_offline_get_padding_size(d) : 1;
        const uint64_t most = (dense + align - 1) / align * align;
        ORU_ENSURE(d->size <= most, ORU_INVALID_MODEL,
                   "Tensor %u records %u bytes; its dims hold %llu bytes of element type %u\n",
                   static_cast<unsigned>(d->index), d->size, static_cast<unsigned long long>(dense),
                   oru_tensor_offline_get_data_type(d));
    }
    return ORU_SUCCESS;
}

// Every tensor the model's I/O list names is marked as a model input or
// output (activation flag with one of the two I/O flags): the accelerator
// paths bind the caller's buffers anew at each run only to marked tensors,
// and hand the mark to the nodes, while the host operators read whatever
// buffer the list binds. An unmarked one would be read or written at its
// home by one path and in the caller's buffer by the other.
ORU_RESULT validate_model_io_marks(const oru_model_info *model)
{
    const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, -1);
    if (io == nullptr) {
        return ORU_SUCCESS;  // the I/O lists refuse a model without the entry
    }
    // Descriptor numbers are distinct and below the total (checked with the
    // tensor metadata): one table from number to descriptor serves every
    // port, however many ports name one tensor.
    const uint32_t total = model->offline_tensor_list.count;
    auto *by_number = static_cast<const oru_tensor_offline **>(calloc(total == 0 ? 1 : total, sizeof(void *)));
    ORU_ENSURE(by_number != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate the model I/O check\n");
    for (uint32_t i = 0; i < total; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        if (d->index < total) {
            by_number[d->index] = d;
        }
    }
    ORU_RESULT ret = ORU_SUCCESS;
    for (uint32_t k = 0; k < static_cast<uint32_t>(io->input_count) + io->output_count; ++k) {
        const int32_t id = io->index[k];
        const oru_tensor_offline *d = id >= 0 && static_cast<uint32_t>(id) < total ? by_number[id] : nullptr;
        if (d == nullptr || oru_tensor_offline_is_model_io(d)) {
            continue;
        }
        const bool input = k < io->input_count;
        printf("Tensor %d is the model's %s %u but not marked as one (flags 0x%x)\n", id, input ? "input" : "output",
               input ? k : k - io->input_count, d->flags);
        ret = ORU_INVALID_MODEL;
        break;
    }
    free(by_number);
    return ret;
}

// A model input or output is bound to the caller's buffer, which is held
// to the bytes of the tensor's dims at its element type (the tensor
// information gives the caller the same figure): a type the runtime does not
// know has no element size, so the port would be sized 0 while the layers
// read or write the tensor's bytes.
ORU_RESULT validate_model_io_types(const oru_model_info *model)
{
    for (uint32_t i = 0; i < model->offline_tensor_list.count; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        ORU_ENSURE(!oru_tensor_offline_is_model_io(d) || oru_tensor_offline_type_is_known(d), ORU_INVALID_MODEL,
                   "Tensor %u is a model %s of element type %u, which has no element size\n",
                   static_cast<unsigned>(d->index), (d->flags & ORU_TENSOR_FLAG_MODEL_IO_A) != 0 ? "input" : "output",
                   oru_tensor_offline_get_data_type(d));
    }
    return ORU_SUCCESS;
}

// Whether a layer reads input `k` as compressed streams: the nodes of an
// accelerator layer decode their first input when it is flagged compressed
// (the precompiled nodes that ask for it, and the legacy translation of the
// element-wise, softmax, layer-norm, matrix and convolution-family types); a
// constant input of an accelerator layer carries its own weight format. A
// host operator decodes nothing, nor do the recurrent translations, nor any
// layer its activation inputs past the first.
bool decodes_compressed_input(const oru_op_layer_offline *rec, uint32_t k, const oru_tensor_offline *d)
{
    const bool accelerator = rec->type == ORU_LAYER_TYPE_HW_JOB || oru_layer_is_offloaded(rec->flags, rec->type);
    if (!accelerator) {
        return false;
    }
    if ((d->flags & ORU_TENSOR_FLAG_CONSTANT) != 0) {
        return true;
    }
    if (k != 0) {
        return false;
    }
    switch (rec->type) {
    case ORU_LAYER_TYPE_HW_JOB:
    case ORU_LAYER_TYPE_SUPERADD_v5:
    case ORU_LAYER_TYPE_SUPERSUB_v5:
    case ORU_LAYER_TYPE_SUPERMUL_v5:
    case ORU_LAYER_TYPE_SUPERMIN:
    case ORU_LAYER_TYPE_SUPERMAX:
    case ORU_LAYER_TYPE_SOFTMAX:
    case ORU_LAYER_TYPE_LAYERNORM_v5:
    case ORU_LAYER_TYPE_SUPERGEMM_v5:
    case ORU_LAYER_TYPE_MATMUL:
    case ORU_LAYER_TYPE_SUPERCONV_v5:
    case ORU_LAYER_TYPE_SUPERDECONV_v5:
    case ORU_LAYER_TYPE_SUPERMAXPOOL_v5:
    case ORU_LAYER_TYPE_SUPERAVGPOOL_v5:
    case ORU_LAYER_TYPE_GLOBAL_AVERAGE_POOL:
    case ORU_LAYER_TYPE_DIRECTPP:
    case ORU_LAYER_TYPE_SUPERSCALE:
        return true;
    default:
        return false;
    }
}

// A tensor flagged compressed holds streams whose bytes only a decoder can
// read, unless a layer writes it plain (a host operator, or an op whose nodes
// store plain rows): then it holds plain elements, which every reader reads
// as such (oru_adaptor_tensor_holds_streams, the one answer the translation,
// the precompiled nodes and the tensor information follow too). A layer that
// takes a tensor holding streams as plain elements (a host operator, or an
// accelerator layer at a position its nodes do not decode) would compute on
// the stream bytes and return success with other results; and a tensor that
// one layer writes as streams and another as plain elements holds bytes no
// reader can take for either.
// `table` (count entries, zeroed) gets 1 for each tensor that holds streams.
ORU_RESULT validate_compressed_tensor_users(const oru_model_info *model, uint8_t *table)
{
    const uint32_t total = model->offline_tensor_list.count;
    // Every flagged tensor's writers, found in one walk of the layers.
    std::vector<oru_adaptor_tensor_writers> writers(total);
    oru_adaptor_find_compressed_tensor_writers(model, writers.data(), total);
    // The descriptors by number that hold streams; NULL for the others.
    std::vector<const oru_tensor_offline *> streams(total, nullptr);
    ORU_RESULT ret = ORU_SUCCESS;
    bool any = false;
    for (uint32_t i = 0; i < total && ret == ORU_SUCCESS; ++i) {
        const oru_tensor_offline *d = offline_tensor_list_get_element_ptr(&model->offline_tensor_list, i);
        if (d->index >= total || (d->flags & ORU_TENSOR_FLAG_COMPRESSED) == 0) {
            continue;
        }
        const oru_adaptor_tensor_writers w = writers[d->index];
        if (w.plain_writer >= 0 && w.stream_writer >= 0) {
            printf("Tensor %u, flagged compressed, is written as plain elements by layer %d and as compressed "
                   "streams by layer %d\n",
                   static_cast<unsigned>(d->index), w.plain_writer, w.stream_writer);
            ret = ORU_INVALID_MODEL;
        } else if (w.plain_writer < 0) {
            streams[d->index] = d;
            table[d->index] = 1;
            any = true;
        }
    }
    if (ret == ORU_SUCCESS && any) {
        ret = for_each_record(model, [&](const oru_op_layer_offline *rec) {
            const oru_op_layer_io *io = get_layer_io(model->oru_layer_io, rec->layer_index);
            if (io == nullptr) {
                return ORU_SUCCESS;  // the loader refuses a layer without its entry
            }
            for (uint32_t k = 0; k < io->input_count; ++k) {
                const int32_t id = io->index[k];
                const oru_tensor_offline *d =
                    id >= 0 && static_cast<uint32_t>(id) < total ? streams[static_cast<uint32_t>(id)] : nullptr;
                ORU_ENSURE(d == nullptr || decodes_compressed_input(rec, k, d), ORU_INVALID_MODEL,
                           "Layer %d (type %u) reads tensor %d, flagged compressed, as its input %u, which it takes "
                           "as plain elements: it cannot decode the streams\n",
                           rec->layer_index, rec->type, id, k);
            }
            return ORU_SUCCESS;
        });
    }
    return ret;
}

}  // namespace

ORU_RESULT validate_model_tensors(brell_ctx_t *ctx)
{
    const oru_model_info *model = &ctx->oru_model;
    ORU_RESULT ret = validate_tensor_dims(model);
    if (ret == ORU_SUCCESS) {
        ret = validate_layer_slots(model);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_tensor_sizes(model);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_model_io_marks(model);
    }
    if (ret == ORU_SUCCESS) {
        ret = validate_model_io_types(model);
    }
    if (ret == ORU_SUCCESS) {
        // The table every reader of a flagged tensor asks
        // (oru_adaptor_tensor_holds_streams), made here once.
        const uint32_t total = model->offline_tensor_list.count;
        ORU_ENSURE(ctx->oru_parser != nullptr, ORU_FAIL, "invalid brell_ctx - no parser\n");
        auto *table = static_cast<uint8_t *>(calloc(total == 0 ? 1 : total, 1));
        ORU_ENSURE(table != nullptr, ORU_RESOURCE_FAILURE, "Failed to allocate the compressed tensor check\n");
        ret = validate_compressed_tensor_users(model, table);
        free(ctx->oru_parser->tensor_streams);
        ctx->oru_parser->tensor_streams = table;
        ctx->oru_model.tensor_streams = ret == ORU_SUCCESS ? table : nullptr;
    }
    return ret;
}
