// The buffers a legacy layer's nodes may touch, handed to the HAL's reach
// check after the op is planned: every input and output tensor of the layer
// (from the address the HAL was given, its front skip included, for the
// bytes the tensor occupies) and the op's process scratch.
#include "kesu_hal_legacy_reach.h"
#include "oru_adaptor_legacy_internal.h"
#include "oru_adaptor_tensor_grid.h"

namespace {

void add_tensor(const oru_tensor *t, const char *name, bool written, hal_legacy::kesu_hal_reach_region *regions,
                uint32_t *n)
{
    if (t == nullptr || t->data == nullptr || t->offline_tensor == nullptr) return;
    const oru_tensor_offline *d = t->offline_tensor;
    uint64_t skip = 0;
    // The caller's buffer of a model input or output starts at its data.
    if ((d->flags & ORU_TENSOR_FLAG_ACTIVATION) != 0 && !oru_tensor_offline_is_model_io(d))
        skip = oru_tensor_offline_get_front_skip_cnt(d);
    const uint64_t data = reinterpret_cast<uintptr_t>(t->data);
    regions[*n] = {data - skip, skip + oru_adaptor_tensor_bytes(d), name, written, {}};
    // An output's element bytes must all be written by the op's nodes. The
    // compressed flag does not exempt it: the HAL's walk judges plain rows as
    // plain elements and a node's compressed streams on the plain bytes they
    // encode. Nor does the tensor's unified-buffer flag alone: the nodes keep
    // the output there only inside a unified-buffer session, and the HAL's
    // walk leaves unjudged what nodes store into the buffer.
    kesu_hal_byte_grid elems;
    if (written && oru_adaptor_element_grid(d, &elems)) {
        elems.first += skip;
        regions[*n].elems = elems;
    }
    ++*n;
}

}  // namespace

ORU_RESULT oru_adaptor_legacy_check_reach(const oru_op_layer *layer, hal_legacy::kesu_hal_t op, const void *scratch,
                                          uint32_t scratch_size)
{
    // Layers have at most a few dozen tensors; the names say which one.
    static const char *const kInputNames[] = {"input 0", "input 1", "input 2", "input 3", "input 4", "input 5",
                                              "input 6", "input 7", "input 8", "input 9", "input 10", "input 11",
                                              "input 12", "input 13", "input 14", "input 15"};
    static const char *const kOutputNames[] = {"output 0", "output 1", "output 2", "output 3"};
    constexpr uint32_t kMaxIn = sizeof(kInputNames) / sizeof(kInputNames[0]);
    constexpr uint32_t kMaxOut = sizeof(kOutputNames) / sizeof(kOutputNames[0]);
    hal_legacy::kesu_hal_reach_region regions[kMaxIn + kMaxOut + 1];
    uint32_t n = 0;
    const int32_t ins = oru_op_layer_get_input_count(layer), outs = oru_op_layer_get_output_count(layer);
    for (int32_t i = 0; i < ins && static_cast<uint32_t>(i) < kMaxIn; ++i)
        add_tensor(oru_op_layer_get_input(layer, i), kInputNames[i], false, regions, &n);
    for (int32_t i = 0; i < outs && static_cast<uint32_t>(i) < kMaxOut; ++i)
        add_tensor(oru_op_layer_get_output(layer, i), kOutputNames[i], true, regions, &n);
    if (scratch != nullptr && scratch_size != 0)
        regions[n++] = {reinterpret_cast<uintptr_t>(scratch), scratch_size, "process scratch", true, {}};
    return hal_legacy::kesu_hal_op_check_reach_legacy(op, regions, n) == hal_legacy::HAL_SUCCESS ? ORU_SUCCESS
                                                                                                  : ORU_FAIL;
}
