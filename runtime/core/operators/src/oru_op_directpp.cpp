// DIRECTPP: the input widened into the accumulator, then the post-processing
// chain. Failure lines print the system's own texts, kept word for word.
#include "oru_op_directpp.h"

#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_postproc.h"
#include "oru_os.h"
#include "q_vector_lib.h"

namespace {

// The DIRECTPP input widens into the accumulator by element type.
bool directpp_input_type_ok(uint32_t type)
{
    // These are the types the switch in directpp_forward handles; a type added to one has to be
    // added to the other.
    return type == ORU_DATA_TYPE_U8 || type == ORU_DATA_TYPE_S8 || type == ORU_DATA_TYPE_U16 ||
           type == ORU_DATA_TYPE_S16 || type == ORU_DATA_TYPE_S32;
}

// Gives null when the layer has no record or a shorter one, so the callers must test the result
// before they read props.
const DirectPP_Offline *directpp_record(const oru_op_layer *layer)
{
    return reinterpret_cast<const DirectPP_Offline *>(oru_op_get_record(layer, sizeof(DirectPP_Offline)));
}

}  // namespace

uint32_t directpp_online_size(const oru_op_layer_offline *record, uint32_t input_count)
{
    (void)record;
    (void)input_count;
    return ORU_OP_OBJECT_SIZE(oru_op_layer);
}

ORU_RESULT directpp_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    // The size does not depend on the record, so it can be set before the record is checked.
    layer->size = static_cast<int16_t>(directpp_online_size(layer->offline_layer_ptr, 0));
    ORU_ENSURE(directpp_record(layer) != nullptr, ORU_FAIL, "DIRECTPP record is too short\n");
    return ORU_SUCCESS;
}

ORU_RESULT directpp_init(oru_op_layer *layer)
{
    ORU_ENSURE(oru_op_layer_init_base(layer) == ORU_SUCCESS, ORU_FAIL, "Input or output tensor is null.\n");
    // An offloaded layer is done once its tensors exist; its accumulator, mode and element counts
    // are not checked here.
    if ((layer->flags & ORU_LAYER_FLAG_OFFLOAD) != 0) {
        return ORU_SUCCESS;
    }
    const DirectPP_Offline *rec = directpp_record(layer);
    ORU_ENSURE(rec != nullptr, ORU_FAIL, "DIRECTPP record is too short\n");
    SuperLayerProps props;
    // The properties are copied to a local, so the calls below get a pointer to the copy and not
    // into the record.
    memcpy(&props, &rec->props, sizeof(props));
    oru_tensor *input = oru_op_layer_get_input(layer, DIRECTPP_INPUT);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    // directpp_forward picks its accumulator with the same call, so what is checked here is what
    // gets written there.
    oru_tensor *acc = superlayer_pick_accumulator(oru_op_layer_get_input(layer, DIRECTPP_OUTPUT32), output, &props);
    ORU_ENSURE(acc != nullptr, ORU_FAIL, "Output32 tensor is null.\n");
    if (check_superlayer_mode(&props, output, acc, oru_op_layer_get_input(layer, DIRECTPP_SCALE_0),
                              oru_op_layer_get_input(layer, DIRECTPP_SCALE_1),
                              oru_op_layer_get_input(layer, DIRECTPP_BIAS)) != ORU_SUCCESS) {
        puts("Unsupported superlayer.");
        return ORU_FAIL;
    }
    // The input is widened value by value into the accumulator, which the
    // chain then reads as the output's values.
    const bool pooling = superlayer_props_inline_pooling_mode(&props) != INLINE_POOL_NONE;
    // Input and accumulator must match value for value. Only pooling lets the output count differ:
    // 64 accumulated values for an output of 16 pass with pooling and fail without it.
    ORU_ENSURE(directpp_input_type_ok(oru_op_tensor_data_type(input)) &&
               oru_op_tensor_elements(input) == oru_op_tensor_elements(acc) &&
               (pooling || oru_op_tensor_elements(acc) == oru_op_tensor_elements(output)), ORU_FAIL,
               "Invalid DIRECTPP input: type %u, %u elements for an accumulator of %u and an output of %u\n",
               oru_op_tensor_data_type(input), oru_op_tensor_elements(input), oru_op_tensor_elements(acc),
               oru_op_tensor_elements(output));
    return ORU_SUCCESS;
}

// Widens the input into the accumulator and hands that to apply_pp, which gets the output and the
// scale and bias tensors. The record is read again on each run, as init stores nothing from it in
// the layer.
ORU_RESULT directpp_forward(oru_op_layer *layer)
{
    oru_tensor *input = oru_op_layer_get_input(layer, DIRECTPP_INPUT);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    const DirectPP_Offline *rec = directpp_record(layer);
    if (!oru_op_tensor_usable(input) || !oru_op_tensor_usable(output) || rec == nullptr) {
        return ORU_FAIL;
    }
    SuperLayerProps props;
    memcpy(&props, &rec->props, sizeof(props));
    oru_tensor *acc = superlayer_pick_accumulator(oru_op_layer_get_input(layer, DIRECTPP_OUTPUT32), output, &props);
    if (!oru_op_tensor_usable(acc)) {
        return ORU_FAIL;
    }
    const uint32_t n = oru_op_tensor_elements(input);
    // Bounds the widening below, which writes n int32 values to the accumulator. A larger
    // accumulator is accepted here, while init asks for equal counts.
    ORU_ENSURE(n <= oru_op_tensor_elements(acc), ORU_FAIL, "DIRECTPP input is larger than its accumulator\n");
    int32_t *dst = reinterpret_cast<int32_t *>(acc->data);
    const int32_t len = static_cast<int32_t>(n);
    switch (oru_op_tensor_data_type(input)) {
    // The input widens by its element width alone: 8- and 16-bit elements,
    // unsigned ones included, are sign-extended (a u8 200 becomes -56).
    case ORU_DATA_TYPE_S8:
    case ORU_DATA_TYPE_U8:
        q_vector_conv_x8_x32_default(reinterpret_cast<const int8_t *>(input->data), dst, len);
        break;
    case ORU_DATA_TYPE_S16:
    case ORU_DATA_TYPE_U16:
        q_vector_conv_x16_x32_default(reinterpret_cast<const int16_t *>(input->data), dst, len);
        break;
    case ORU_DATA_TYPE_S32:
        // The accumulator may share the input's memory. The s32 values are then already in place
        // and the copy is skipped.
        if (input->data != acc->data) {
            // Both sizes are in bytes, the first being the room in the accumulator and the second
            // the amount to copy.
            memscpy(dst, static_cast<size_t>(oru_op_tensor_elements(acc)) * 4u, input->data, static_cast<size_t>(n) * 4u);
        }
        break;
    // Returning here leaves the accumulator unwritten and the chain is not run.
    default:
        printf("Invalid DIRECTPP input data type %u\n", oru_op_tensor_data_type(input));
        return ORU_FAIL;
    }
    const bool pooling = superlayer_props_inline_pooling_mode(&props) != INLINE_POOL_NONE;
    // The last argument is the number of values to process. With pooling that is the accumulator's
    // count, because the output's count may differ from the number of values read.
    return apply_pp(output, acc, oru_op_layer_get_input(layer, DIRECTPP_SCALE_0),
                    oru_op_layer_get_input(layer, DIRECTPP_SCALE_1), oru_op_layer_get_input(layer, DIRECTPP_BIAS),
                    &props, 0, 0, pooling ? oru_op_tensor_elements(acc) : oru_op_tensor_elements(output));
}
