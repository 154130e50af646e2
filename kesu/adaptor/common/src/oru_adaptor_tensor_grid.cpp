// The element bytes of a tensor as the HAL's output checks take them.
#include "oru_adaptor_tensor_grid.h"

#include <algorithm>

bool oru_adaptor_element_grid(const oru_tensor_offline *t, kesu_hal_byte_grid *g)
{
    if (!oru_tensor_offline_type_is_known(t) || !oru_tensor_offline_rank_is_usable(t)) return false;
    const uint64_t bits = oru_tensor_offline_get_elem_size_in_bits(t);
    struct Level {
        uint64_t count, stride;
    };
    Level lv[ORU_TENSOR_MAX_DIMS + 1];
    uint32_t n = 0;
    uint32_t dims[ORU_TENSOR_MAX_DIMS] = {}, strides[ORU_TENSOR_MAX_DIMS] = {};
    if (oru_tensor_offline_is_csf(t)) {
        oru_tensor_offline_get_csf_dims(t, dims);
        oru_tensor_offline_get_csf_strides(t, strides);
        // The channels of a group lie packed at the element width.
        lv[n++] = {dims[CSF_TENSOR_DIM_C], 0};
        for (uint32_t d : {CSF_TENSOR_DIM_H, CSF_TENSOR_DIM_S, CSF_TENSOR_DIM_W, CSF_TENSOR_DIM_N})
            lv[n++] = {dims[d], strides[d]};
    } else {
        const uint32_t nd = oru_tensor_offline_get_ndim(t);
        uint32_t dense[ORU_TENSOR_MAX_DIMS] = {};
        oru_tensor_offline_get_strides(t, dense);
        oru_tensor_offline_get_non_csf_strides(t, strides);
        uint32_t inner = nd;
        for (uint32_t i = 0; i < nd; ++i) {
            if (t->dims[i] < 0) return false;
            lv[n++] = {static_cast<uint64_t>(t->dims[i]), strides[i]};
            if (t->dims[i] > 1 && (inner == nd || dense[i] < dense[inner])) inner = i;
        }
        // The dim of the smallest dense stride is packed at the element width.
        if (inner != nd) lv[inner].stride = 0;
    }
    for (uint32_t i = 0; i < n; ++i)
        if (lv[i].count == 0) return false;
    // Innermost first: the packed level, then by stride.
    std::sort(lv, lv + n, [](const Level &a, const Level &b) { return a.stride < b.stride; });
    uint32_t i = 0;
    uint64_t packed = 1;
    for (; i < n && lv[i].stride == 0; ++i) packed *= lv[i].count;
    uint64_t piece = (packed * bits + 7) / 8;
    *g = kesu_hal_byte_grid{0, piece, {1, 1, 1}, {0, 0, 0}};
    uint32_t level = 0;
    for (; i < n; ++i) {
        if (lv[i].count == 1) continue;
        if (level == 0 && lv[i].stride == piece) {
            g->piece = piece = piece * lv[i].count;  // contiguous: one longer piece
            continue;
        }
        if (level == 3 || lv[i].stride == 0) return false;
        g->count[level] = lv[i].count;
        g->stride[level++] = lv[i].stride;
    }
    // Elements laid over each other (rows a row stride shorter than a row
    // apart, a layout that gives two dims one place) leave no bytes between
    // them that are not the tensor's: every byte of it, as far as the caller
    // or a reader is handed it, counts. Nodes that follow that layout write
    // fewer bytes than the elements hold.
    if (kesu_hal_grid_overlaps(*g))
        *g = kesu_hal_byte_grid{0, oru_tensor_offline_get_size_in_bytes(t), {1, 1, 1}, {0, 0, 0}};
    return true;
}

uint64_t oru_adaptor_tensor_bytes(const oru_tensor_offline *t)
{
    const uint64_t dense = oru_tensor_offline_get_size_in_bytes(t);
    if (oru_tensor_offline_is_model_io(t)) return dense;
    if ((t->flags & ORU_TENSOR_FLAG_COMPRESSED) != 0 && (t->flags & ORU_TENSOR_FLAG_CONSTANT) != 0) return t->size;
    return std::max<uint64_t>(dense, t->size);
}
