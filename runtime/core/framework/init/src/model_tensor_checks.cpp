// Checks of the tensor descriptors against what the layers and the model's
// I/O list make of them, made once at parse for every path that may run the
// model (host operators, nodes planned at load, precompiled nodes): a model
// that one path would run and another refuse, or run with other bytes, is
// refused here with the reason.
#include <cstdio>
#include <cstdlib>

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

}  // namespace

ORU_RESULT validate_model_tensors(const brell_ctx_t *ctx)
{
    const oru_model_info *model = &ctx->oru_model;
    return validate_layer_slots(model);
}
