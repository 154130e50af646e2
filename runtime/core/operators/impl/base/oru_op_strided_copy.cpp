// The nested strided copy behind TRANSPOSE, SLICE and PAD: inner levels that
// are contiguous on both sides become one run, the rest is walked like an
// odometer, with a typed copy for single 1-, 2- and 4-byte elements.
#include <cstring>

#include "oru_op_layout.h"

namespace {

// Going through a local T by memcpy means neither pointer has to be aligned for T, while the fixed
// size still lets the compiler emit a plain load and store.
template <typename T>
void copy_one(uint8_t *dst, const uint8_t *src)
{
    T v;
    memcpy(&v, src, sizeof(T));
    memcpy(dst, &v, sizeof(T));
}

// kRun picks the copy at compile time; 0 stands for any other length, and only then is run read.
// Every level count must be at least 1, because a run is copied before any count is looked at.
template <uint64_t kRun>
void walk(uint8_t *dst, const uint8_t *src, const oru_copy_level *levels, uint32_t n, uint64_t run)
{
    uint64_t idx[ORU_TENSOR_MAX_DIMS * 2] = {};
    while (true) {
        if constexpr (kRun == 1) {
            *dst = *src;
        } else if constexpr (kRun == 2) {
            copy_one<uint16_t>(dst, src);
        } else if constexpr (kRun == 4) {
            copy_one<uint32_t>(dst, src);
        } else {
            memcpy(dst, src, run);
        }
        // Advance the odometer from the innermost level.
        uint32_t k = n;
        // With counts {2, 3} the inner index steps 0, 1, 2; the next step reaches 3, so the inner
        // level rewinds to 0 and the outer one moves on. When the outermost level wraps too, the
        // walk is over.
        while (k > 0) {
            --k;
            src += levels[k].in_stride;
            dst += levels[k].out_stride;
            if (++idx[k] < levels[k].count) {
                break;
            }
            // By now the stride has been added count times, so taking off count * stride puts both
            // pointers back at the start of this level.
            src -= static_cast<int64_t>(levels[k].count) * levels[k].in_stride;
            dst -= static_cast<int64_t>(levels[k].count) * levels[k].out_stride;
            idx[k] = 0;
            if (k == 0) {
                return;
            }
        }
        // Without levels the loop above never runs, so the single run is the whole copy and the
        // walk has to end here.
        if (n == 0) {
            return;
        }
    }
}

// Lowest and highest byte (exclusive) a walk touches, relative to its base.
void span(const oru_copy_level *levels, uint32_t n, bool in_side, uint64_t run, int64_t *lo, int64_t *hi)
{
    int64_t low = 0;
    int64_t high = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const int64_t s = in_side ? levels[k].in_stride : levels[k].out_stride;
        // The last index is count - 1, so a zero count would wrap; the caller returns before that
        // can happen. A count of 4 with stride -2 reaches -6, which with a run of 2 gives the
        // range [-6, 2).
        const int64_t reach = s * static_cast<int64_t>(levels[k].count - 1);
        if (reach < 0) {
            low += reach;
        } else {
            high += reach;
        }
    }
    *lo = low;
    *hi = high + static_cast<int64_t>(run);
}

}  // namespace

// Levels run from outermost to innermost, with strides and offsets in bytes. Both byte ranges are
// checked before the first write, so a false return leaves dst untouched.
bool oru_op_strided_copy(uint8_t *dst, uint64_t dst_size, int64_t dst_offset, const uint8_t *src, uint64_t src_size,
                         int64_t src_offset, const oru_copy_level *levels, uint32_t level_count, uint64_t elem)
{
    if (dst == nullptr || src == nullptr || level_count > ORU_TENSOR_MAX_DIMS * 2) {
        return false;
    }
    for (uint32_t k = 0; k < level_count; ++k) {
        if (levels[k].count == 0) {
            return true;  // nothing to copy
        }
    }
    // Merge inner levels that continue the run on both sides.
    uint64_t run = elem;
    uint32_t n = level_count;
    // With elem 2, an inner level of 3 at stride 2 makes a run of 6, and a next level of 4 at
    // stride 6 makes 24. Merging stops at the first level with a gap or a reversed stride on
    // either side.
    while (n > 0 && levels[n - 1].in_stride == static_cast<int64_t>(run) &&
           levels[n - 1].out_stride == static_cast<int64_t>(run)) {
        run *= levels[n - 1].count;
        --n;
    }
    int64_t lo = 0;
    int64_t hi = 0;
    span(levels, n, true, run, &lo, &hi);
    // As hi is never below lo, a start that is not negative also keeps the end from turning into a
    // huge unsigned value in the cast.
    if (src_offset + lo < 0 || static_cast<uint64_t>(src_offset + hi) > src_size) {
        return false;
    }
    span(levels, n, false, run, &lo, &hi);
    if (dst_offset + lo < 0 || static_cast<uint64_t>(dst_offset + hi) > dst_size) {
        return false;
    }
    dst += dst_offset;
    src += src_offset;
    switch (run) {
    case 1:
        walk<1>(dst, src, levels, n, run);
        break;
    case 2:
        walk<2>(dst, src, levels, n, run);
        break;
    case 4:
        walk<4>(dst, src, levels, n, run);
        break;
    default:
        walk<0>(dst, src, levels, n, run);
        break;
    }
    return true;
}

// The counts come from counted, the strides from in and out. Null first arrays read as 0 and a
// null in_step as 1; the return value is the number of levels written.
uint32_t oru_op_layout_levels(const oru_tensor_offline *counted, const oru_tensor_offline *in,
                              const oru_tensor_offline *out, const int32_t *in_first, const int32_t *in_step,
                              const int32_t *out_first, oru_copy_level *levels, int64_t *src_offset,
                              int64_t *dst_offset)
{
    const uint32_t rank = oru_tensor_offline_get_ndim(in);
    const uint64_t elem = oru_tensor_offline_get_elem_size_in_bits(in) / 8u;
    auto at = [](const int32_t *v, int32_t d) -> int64_t { return (v != nullptr && d >= 0) ? v[d] : 0; };
    *src_offset = 0;
    *dst_offset = 0;
    uint32_t n = 0;
    if (oru_tensor_offline_is_csf(in)) {
        uint32_t dims[CSF_TENSOR_DIM_NUM] = {};
        uint32_t in_st[CSF_TENSOR_DIM_NUM] = {};
        uint32_t out_st[CSF_TENSOR_DIM_NUM] = {};
        oru_tensor_offline_get_csf_dims(counted, dims);
        oru_tensor_offline_get_csf_strides(in, in_st);
        oru_tensor_offline_get_csf_strides(out, out_st);
        in_st[CSF_TENSOR_DIM_C] = static_cast<uint32_t>(elem);
        out_st[CSF_TENSOR_DIM_C] = static_cast<uint32_t>(elem);
        // Channels per slice; 1 replaces 0 so that the division below is defined. With 8 per
        // slice, a first channel of 16 becomes slice 2.
        const int64_t group = dims[CSF_TENSOR_DIM_C] != 0 ? dims[CSF_TENSOR_DIM_C] : 1;
        const int32_t r = static_cast<int32_t>(rank);
        // Logical dimension of each level; the slice level takes C in slices.
        const int32_t logical[CSF_TENSOR_DIM_NUM] = {r - 4, r - 1, r - 3, r - 2, -1};
        for (uint32_t k = 0; k < CSF_TENSOR_DIM_NUM; ++k) {
            const int64_t div = k == CSF_TENSOR_DIM_S ? group : 1;
            levels[n++] = {dims[k], in_st[k], out_st[k]};
            *src_offset += at(in_first, logical[k]) / div * in_st[k];
            *dst_offset += at(out_first, logical[k]) / div * out_st[k];
        }
        return n;
    }
    uint8_t inv[ORU_TENSOR_MAX_DIMS] = {};
    uint32_t in_st[ORU_TENSOR_MAX_DIMS] = {};
    uint32_t out_st[ORU_TENSOR_MAX_DIMS] = {};
    oru_tensor_offline_get_inv_slots(in, inv);
    oru_tensor_offline_get_strides(in, in_st);
    oru_tensor_offline_get_strides(out, out_st);
    // Levels follow the input's slot order, and out strides are looked up by the same dimension d,
    // so a permuted output simply shows up as different strides.
    for (uint32_t p = 0; p < rank && p < ORU_TENSOR_MAX_DIMS; ++p) {
        const int32_t d = inv[p];
        // The step is 64-bit so that its product with the unsigned stride stays signed: step -1
        // with stride 4 gives -4. The start offset uses the plain stride.
        const int64_t step = in_step != nullptr ? in_step[d] : 1;
        levels[n++] = {static_cast<uint64_t>(static_cast<uint32_t>(counted->dims[d])), step * in_st[d], out_st[d]};
        *src_offset += at(in_first, d) * in_st[d];
        *dst_offset += at(out_first, d) * out_st[d];
    }
    return n;
}
