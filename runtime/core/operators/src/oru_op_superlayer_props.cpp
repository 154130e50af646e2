// The fused layers' props record: reading it from a layer record, choosing
// the accumulator, and its validation against the layer's tensors.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_op_superlayer_props.h"

#include <cstdio>
#include <cstring>

#include "oru_log.h"
#include "oru_op_common.h"
#include "oru_op_postproc_shared.h"
#include "oru_records_slots.h"

using oru_postproc::common_channels;
using oru_postproc::pool_geometry_matches;

namespace {

// Memory slot of dim i of an n-dim tensor: a larger slot lies further inside.
uint32_t dim_slot(const oru_tensor_offline *t, uint32_t n, uint32_t i)
{
    return oru_tensor_offline_get_slot(t, 5u - n + i);
}

// Extent of the innermost dimension with more than one element (1 when there
// is none, 0 for an unusable descriptor).
int32_t innermost_extent(const oru_tensor_offline *t)
{
    const uint32_t n = oru_tensor_offline_get_ndim(t);
    if (n > ORU_TENSOR_MAX_DIMS) {
        return 0;
    }
    int32_t extent = 1;
    int32_t best_slot = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t slot = static_cast<int32_t>(dim_slot(t, n, i));
        if (t->dims[i] != 1 && slot > best_slot) {
            best_slot = slot;
            extent = t->dims[i];
        }
    }
    return extent;
}

// A channel vector of `count` elements is applied cyclically to the tensor's
// values; it means one value per channel only when it has one element or when
// the channels (the innermost dimension) have exactly `count` elements.
bool honours_channel_vector(const oru_tensor *t, uint32_t count)
{
    if (count <= 1 || t == nullptr || t->offline_tensor == nullptr) {
        return true;
    }
    if (oru_tensor_offline_is_csf(t->offline_tensor)) {
        return false;
    }
    return static_cast<uint32_t>(innermost_extent(t->offline_tensor)) == count;
}

// The pooling walk assumes channels innermost, then the middle axis, then the
// outer axis, then the batch: true when the tensor's layout stores its
// non-trivial dimensions in that order.
bool pool_layout_ok(const oru_tensor_offline *t)
{
    const uint32_t n = oru_tensor_offline_get_ndim(t);
    if (n > ORU_TENSOR_MAX_DIMS || oru_tensor_offline_is_csf(t)) {
        return false;
    }
    // Rank of each dim in the required order: C 0 (innermost), H 1, W 2, batch 3.
    auto rank = [&](uint32_t i) -> int32_t {
        const int32_t back = static_cast<int32_t>(n) - 1 - static_cast<int32_t>(i);
        return back == 2 ? 0 : (back == 1 ? 1 : (back == 0 ? 2 : 3));
    };
    for (uint32_t a = 0; a < n; ++a) {
        for (uint32_t b = 0; b < n; ++b) {
            if (t->dims[a] == 1 || t->dims[b] == 1 || rank(a) >= rank(b)) {
                continue;
            }
            // a must lie further inside than b.
            if (dim_slot(t, n, a) <= dim_slot(t, n, b)) {
                return false;
            }
        }
    }
    return true;
}

// 1 element or a count dividing n (a count of 0 never passes).
bool count_divides(const oru_tensor *t, uint32_t n)
{
    const uint32_t c = oru_op_tensor_elements(t);
    return c == 1 || (c != 0 && n % c == 0);
}

// Both the output and the accumulator must take the vector per channel.
bool vector_layout_ok(const oru_tensor *output, const oru_tensor *output32, const oru_tensor *vec)
{
    if (vec == nullptr) {
        return true;
    }
    const uint32_t c = oru_op_tensor_elements(vec);
    return honours_channel_vector(output, c) && honours_channel_vector(output32, c);
}

const char *const kLayoutText = "Sorry, currently we only supports NDC/NWHC/NHWC formats";

}  // namespace

// ---- props -------------------------------------------------------------------

ORU_RESULT superlayer_props_read(const oru_op_layer_offline *record, uint32_t offset, SuperLayerProps *props)
{
    if (record == nullptr || props == nullptr || record->size < 0 ||
        static_cast<uint64_t>(record->size) < static_cast<uint64_t>(offset) + sizeof(SuperLayerProps)) {
        return ORU_FAIL;
    }
    memcpy(props, reinterpret_cast<const uint8_t *>(record) + offset, sizeof(SuperLayerProps));
    return ORU_SUCCESS;
}

oru_tensor *superlayer_pick_accumulator(oru_tensor *output32, oru_tensor *output, const SuperLayerProps *props)
{
    if (output32 != nullptr) {
        return output32;
    }
    const bool pooling = props != nullptr && superlayer_props_inline_pooling_mode(props) != INLINE_POOL_NONE;
    if (output != nullptr && oru_op_tensor_data_type(output) == ORU_DATA_TYPE_S32 && !pooling) {
        return output;
    }
    return nullptr;
}

// ---- validation ----------------------------------------------------------------

ORU_RESULT check_superlayer_mode(const SuperLayerProps *props, const oru_tensor *output, const oru_tensor *output32,
                                 const oru_tensor *scale_0, const oru_tensor *scale_1, const oru_tensor *bias)
{
    ORU_ENSURE(props != nullptr, ORU_INVALID_PARAMETER, "SuperLayerProps is empty\n");
    ORU_ENSURE(output != nullptr && output->offline_tensor != nullptr, ORU_FAIL, "output is empty\n");
    ORU_ENSURE(output32 != nullptr && output32->offline_tensor != nullptr, ORU_FAIL, "output32 is empty\n");
    ORU_ENSURE(oru_op_tensor_data_type(output32) == ORU_DATA_TYPE_S32, ORU_FAIL, "Invalid output32 tensor.\n");
    const uint32_t n = oru_op_tensor_elements(output);
    const uint32_t mode = superlayer_props_dequant_mode(props);
    const uint32_t act = superlayer_props_activation_type(props);
    const bool prelu = act == ORU_FUSED_ACTIVATION_PRELU || act == ORU_FUSED_ACTIVATION_PRELU_PROG;

    const ORU_RESULT types = check_superlayer_tensor_types(bias, scale_0, scale_1);
    if (types != ORU_SUCCESS) {
        return types;
    }
    if (bias != nullptr) {
        // The bias is added per channel in every mode.
        ORU_ENSURE(count_divides(bias, n), ORU_INVALID_PARAMETER, "invalide channel size for BN\n");
        ORU_ENSURE(vector_layout_ok(output, output32, bias), ORU_FAIL, "%s\n", kLayoutText);
    }
    if (mode == DEQUANT_MODE_BN) {
        ORU_ENSURE(scale_1 != nullptr, ORU_INVALID_PARAMETER, "empty SCALE_1 for BN\n");
        ORU_ENSURE(count_divides(scale_1, n), ORU_INVALID_PARAMETER, "invalide channel size of SCALE_1 for BN\n");
        ORU_ENSURE(oru_tensor_offline_get_ndim(output->offline_tensor) != 2 ||
                   output->offline_tensor->dims_form == ORU_DIMS_FORM_DEFAULT, ORU_FAIL,
                   "%s\n", kLayoutText);
    }
    if (mode == DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM) {
        ORU_ENSURE(scale_0 != nullptr && scale_1 != nullptr, ORU_INVALID_PARAMETER,
                   "scale_0 or scale_1 is not set for per-channel asymmetrically quantizatized weight\n");
        ORU_ENSURE(count_divides(scale_1, n), ORU_INVALID_PARAMETER, "invalide channel size of SCALE_1 for BN\n");
    }
    if (mode == DEQUANT_MODE_BN || mode == DEQUANT_MODE_BN_AND_WEIGHTMEAN_PERCHANNEL_ASYM) {
        ORU_ENSURE(!prelu, ORU_FAIL, "Cannot support BN and Prelu in the same pipeline\n");
        // Batch normalisation scales and biases per channel together.
        ORU_ENSURE(vector_layout_ok(output, output32, scale_1), ORU_FAIL, "%s\n", kLayoutText);
        ORU_ENSURE(common_channels(scale_1, bias) != 0, ORU_INVALID_PARAMETER,
                   "invalide channel size of SCALE_1 for BN\n");
    } else if (prelu) {
        ORU_ENSURE(scale_0 != nullptr && scale_1 != nullptr, ORU_INVALID_PARAMETER,
                   "empty SCALE_0 or SCALE_1 for per-channel Quant\n");
        ORU_ENSURE(count_divides(scale_0, n), ORU_INVALID_PARAMETER,
                   "invalide channel size of SCALE_0 for per-channel Quant\n");
        ORU_ENSURE(count_divides(scale_1, n) && common_channels(scale_0, scale_1) != 0, ORU_INVALID_PARAMETER,
                   "invalide channel size of SCALE_1 for per-channel Quant\n");
        ORU_ENSURE(vector_layout_ok(output, output32, scale_0) && vector_layout_ok(output, output32, scale_1), ORU_FAIL,
                   "%s\n", kLayoutText);
    }
    if ((act == ORU_FUSED_ACTIVATION_SWISH || act == ORU_FUSED_ACTIVATION_GELU ||
         act == ORU_FUSED_ACTIVATION_HARDSWISH) &&
        props->non_linear_inQ != props->non_linear_outQ) {
        printf("Invalid gelu/swish/hardswish Input/output Q factor: %d, %d, they need to be same\n",
               props->non_linear_inQ, props->non_linear_outQ);
        return ORU_INVALID_PARAMETER;
    }
    const uint32_t pool = superlayer_props_inline_pooling_mode(props);
    if (pool != INLINE_POOL_NONE) {
        const uint32_t out_type = oru_op_tensor_data_type(output);
        if (pool == INLINE_POOL_MAX || output32 == output ||
            (out_type != ORU_DATA_TYPE_S8 && out_type != ORU_DATA_TYPE_S16 && out_type != ORU_DATA_TYPE_S32)) {
            puts("Inline pooling mode not supported");
            return ORU_INVALID_PARAMETER;
        }
        ORU_ENSURE(pool_layout_ok(output->offline_tensor) && pool_layout_ok(output32->offline_tensor), ORU_FAIL,
                   "%s\n", kLayoutText);
        ORU_ENSURE(pool_geometry_matches(output32->offline_tensor, output->offline_tensor, pool), ORU_INVALID_PARAMETER,
                   "Inline pooling geometry mismatch\n");
    }
    // The chain walks the accumulator and the output by the packed strides of
    // their dims forms, and (without pooling) maps accumulator element i to
    // output element i: both must lie packed, in one order. (Counts that
    // differ are each layer type's geometry to refuse, with its own line.)
    ORU_ENSURE(oru_op_tensor_packed_layout(output) && oru_op_tensor_packed_layout(output32), ORU_FAIL,
               "The accumulator or the output has a row stride or channel slices the post-processing chain does not "
               "follow\n");
    ORU_ENSURE(output32 == output || superlayer_props_inline_pooling_mode(props) != INLINE_POOL_NONE ||
               oru_op_tensor_elements(output) != oru_op_tensor_elements(output32) ||
               oru_op_tensors_same_order(output, output32), ORU_FAIL,
               "The accumulator and the output store their elements in different orders\n");
    return ORU_SUCCESS;
}
