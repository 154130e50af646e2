// Tensor lists and tensor arithmetic over 80-byte descriptors.
//
// Slot rule: with n = ndim and S[k] the nibble k of dims_form, dim i of an
// n-dim tensor owns slot S[5 - n + i]; a dim with a larger slot lies further
// inside in memory. Byte results are computed in bits and rounded once with
// (bits + 4) / 8. A descriptor with more than five dims has no elements and all
// its strides are 0.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "oru_tensor.h"
#include "oru_log.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kMaxDims = ORU_TENSOR_MAX_DIMS;

// ndim when it is usable for indexing dims, else -1.
int32_t usable_ndim(const oru_tensor_offline *t)
{
    const uint32_t n = oru_tensor_offline_get_ndim(t);
    return n <= kMaxDims ? static_cast<int32_t>(n) : -1;
}

// Slot of dim i of an n-dim tensor.
uint32_t slot_of_dim(const oru_tensor_offline *t, int32_t n, int32_t i)
{
    return oru_tensor_offline_get_slot(t, static_cast<uint32_t>(5 - n + i));
}

uint32_t bits_to_bytes(uint64_t bits)
{
    return static_cast<uint32_t>((bits + 4) / 8);
}

// width x product of dims[j] over the dims whose slot exceeds `slot`, in bytes.
uint32_t stride_for_slot(const oru_tensor_offline *t, int32_t n, uint32_t slot)
{
    uint64_t bits = oru_tensor_offline_get_elem_size_in_bits(t);
    for (int32_t j = 0; j < n; ++j) {
        if (slot_of_dim(t, n, j) > slot) {
            bits *= static_cast<uint32_t>(t->dims[j]);
        }
    }
    return bits_to_bytes(bits);
}

// dims[i] when 0 <= i < 5, else 0.
int32_t dim_or_zero(const oru_tensor_offline *t, int32_t i)
{
    return (i >= 0 && i < static_cast<int32_t>(kMaxDims)) ? t->dims[i] : 0;
}

}  // namespace

// ---- lists -------------------------------------------------------------------

oru_list_interface_t *oru_list_init(oru_list_interface_t *list, uint32_t count, uint32_t elem_size, uint8_t *data)
{
    if (list == nullptr) {
        return nullptr;
    }
    list->count = count;
    list->elem_size = elem_size;
    list->data = data;
    list->padding_pointer_data = nullptr;
    return list;
}

uint64_t oru_list_calculate_total_size(uint32_t count, uint32_t elem_size)
{
    return static_cast<uint64_t>(count) * elem_size + sizeof(oru_list_interface_t);
}

static uint8_t *list_element_address(const oru_list_interface_t *list, uint32_t index)
{
    return list->data + static_cast<uint64_t>(index) * list->elem_size;
}

oru_tensor_online online_tensor_list_get_element(const oru_list_interface_t *list, uint32_t index)
{
    oru_tensor_online t;
    memcpy(&t, list_element_address(list, index), sizeof(t));
    return t;
}

oru_tensor_online *online_tensor_list_get_element_ptr(const oru_list_interface_t *list, uint32_t index)
{
    return reinterpret_cast<oru_tensor_online *>(list_element_address(list, index));
}

oru_tensor_offline offline_tensor_list_get_element(const oru_list_interface_t *list, uint32_t index)
{
    oru_tensor_offline t;
    memcpy(&t, list_element_address(list, index), sizeof(t));
    return t;
}

oru_tensor_offline *offline_tensor_list_get_element_ptr(const oru_list_interface_t *list, uint32_t index)
{
    return reinterpret_cast<oru_tensor_offline *>(list_element_address(list, index));
}

oru_tensor_online *online_tensor_ptr_list_get_element(const oru_list_interface_t *list, uint32_t index)
{
    return *online_tensor_ptr_list_get_element_ptr(list, index);
}

oru_tensor_online **online_tensor_ptr_list_get_element_ptr(const oru_list_interface_t *list, uint32_t index)
{
    return reinterpret_cast<oru_tensor_online **>(list_element_address(list, index));
}

// ---- sizes -------------------------------------------------------------------

uint32_t oru_tensor_offline_get_elements(const oru_tensor_offline *t)
{
    const int32_t n = usable_ndim(t);
    if (n < 0) {
        return 0;
    }
    uint32_t elements = 1;
    for (int32_t i = 0; i < n; ++i) {
        elements *= static_cast<uint32_t>(t->dims[i]);
    }
    return elements;
}

bool oru_tensor_offline_elements_fit(const oru_tensor_offline *t)
{
    const int32_t n = usable_ndim(t);
    if (n < 0) {
        return false;
    }
    uint64_t elements = 1;
    for (int32_t i = 0; i < n; ++i) {
        if (t->dims[i] < 0) {
            return false;
        }
        elements *= static_cast<uint64_t>(t->dims[i]);
        if (elements > UINT32_MAX) {
            return false;
        }
    }
    return true;
}

namespace {

// Bits of an element of the type table's `data_type`; 0 for a type not in it.
uint32_t elem_bits_of(uint32_t data_type)
{
    switch (data_type) {
    case ORU_DATA_TYPE_FLOAT32:
    case ORU_DATA_TYPE_S32:
    case ORU_DATA_TYPE_U32:
        return 32;
    case ORU_DATA_TYPE_U8:
    case ORU_DATA_TYPE_S8:
        return 8;
    case ORU_DATA_TYPE_U16:
    case ORU_DATA_TYPE_S16:
        return 16;
    case ORU_DATA_TYPE_64_A:
    case ORU_DATA_TYPE_64_B:
        return 64;
    case ORU_DATA_TYPE_S4:
    case ORU_DATA_TYPE_U4:
        return 4;
    default:
        return 0;
    }
}

}  // namespace

uint32_t oru_tensor_offline_get_elem_size_in_bits(const oru_tensor_offline *t)
{
    const uint32_t bits = elem_bits_of(oru_tensor_offline_get_data_type(t));
    if (bits == 0) {
        printf("Unsupported data type\n");
    }
    return bits;
}

bool oru_tensor_offline_type_is_known(const oru_tensor_offline *t)
{
    return elem_bits_of(oru_tensor_offline_get_data_type(t)) != 0;
}

uint64_t oru_tensor_offline_get_size_in_bits(const oru_tensor_offline *t)
{
    return static_cast<uint64_t>(oru_tensor_offline_get_elem_size_in_bits(t)) * oru_tensor_offline_get_elements(t);
}

uint64_t oru_tensor_offline_get_size_in_bytes(const oru_tensor_offline *t)
{
    return (oru_tensor_offline_get_size_in_bits(t) + 4) / 8;
}

// The bytes a tensor takes from its data address: its recorded size, or its
// dims' rows when they take more. A compressed activation takes the same
// (never its recorded size alone, which may be 0); whether the streams its
// writers store fit those bytes is judged for each writer, whose nodes' reach
// counts the room their largest streams may need. A compressed constant is
// the stream the model holds, its recorded size (the weight readers are
// bounded by it).
uint64_t oru_tensor_offline_get_extent(const oru_tensor_offline *d)
{
    const uint64_t recorded = d->size;
    if ((d->flags & ORU_TENSOR_FLAG_COMPRESSED) != 0 && (d->flags & ORU_TENSOR_FLAG_CONSTANT) != 0) {
        return recorded;
    }
    // A matrix whose rows overlap (a row stride shorter than a row: a view
    // of a sliding window) spans its rows' reach, which the recorded size
    // must hold, not its dense size.
    const uint32_t n = oru_tensor_offline_get_ndim(d);
    const uint64_t row_stride = static_cast<uint64_t>(oru_tensor_offline_get_row_stride(d)) * 8;
    if (row_stride != 0 && n == 2 && !oru_tensor_offline_is_csf(d) && d->dims[0] > 0 && d->dims[1] > 0) {
        const uint64_t row = static_cast<uint64_t>(d->dims[1]) * oru_tensor_offline_get_elem_size_in_bits(d) / 8;
        if (row_stride < row) {
            const uint64_t span = static_cast<uint64_t>(d->dims[0] - 1) * row_stride + row;
            return span > recorded ? span : recorded;
        }
    }
    const uint64_t dense = oru_tensor_offline_get_size_in_bytes(d);
    return dense > recorded ? dense : recorded;
}

// Tensor flags of the accelerator's data formats (weight metadata in front of
// the data, reformatted or compressed data): their recorded size is the
// format's, not the dims'.
constexpr uint32_t kFormattedDataFlags = ORU_TENSOR_FLAG_COMPRESSED | 0x1000000u | 0x8000000u | 0x10000000u;

// No row or slice stride, no skipped bytes in its rows, not channel-sliced,
// dims whose sizes can be formed and an element type of the table: plain
// elements of such a tensor take exactly its dims' bytes from its data
// address, and a recorded size past them (rounded up to an alignment) is room
// that no plain reader or writer touches.
bool oru_tensor_offline_has_dense_layout(const oru_tensor_offline *d)
{
    return d->stride_info == 0 && oru_tensor_offline_get_front_skip_cnt(d) == 0 &&
           oru_tensor_offline_get_back_skip_cnt(d) == 0 && !oru_tensor_offline_is_csf(d) &&
           oru_tensor_offline_elements_fit(d) && oru_tensor_offline_type_is_known(d);
}

// A dense layout that holds plain elements: no data format either.
bool oru_tensor_offline_is_dense(const oru_tensor_offline *d)
{
    return (d->flags & kFormattedDataFlags) == 0 && oru_tensor_offline_has_dense_layout(d);
}

void oru_tensor_offline_expand_dims(const oru_tensor_offline *t, uint32_t ndim, int32_t *dims_out)
{
    const int32_t n = usable_ndim(t);
    for (uint32_t j = 0; j < ndim; ++j) {
        // Right-aligned: output position j takes dim n - ndim + j.
        const int64_t i = static_cast<int64_t>(n) - ndim + j;
        dims_out[j] = (n >= 0 && i >= 0) ? t->dims[i] : 1;
    }
}

// ---- strides -----------------------------------------------------------------

uint32_t oru_tensor_offline_get_stride(const oru_tensor_offline *t, int32_t slot_index)
{
    ORU_ENSURE(t != nullptr, 0, "tensor is NULL\n");
    const int32_t n = usable_ndim(t);
    if (n < 0) {
        return 0;
    }
    const int32_t slot = slot_index + (5 - n);
    return stride_for_slot(t, n, slot < 0 ? 0 : static_cast<uint32_t>(slot));
}

void oru_tensor_offline_get_strides(const oru_tensor_offline *t, uint32_t *strides)
{
    const int32_t n = usable_ndim(t);
    if (n < 0) {
        for (uint32_t i = 0; i < kMaxDims; ++i) {
            strides[i] = 0;
        }
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        strides[i] = stride_for_slot(t, n, slot_of_dim(t, n, i));
    }
}

void oru_tensor_offline_get_broadcast_strides(const oru_tensor_offline *t, uint32_t ndim, uint32_t *strides)
{
    if (t == nullptr || ndim == 0) {
        return;
    }
    uint32_t own[kMaxDims] = {0, 0, 0, 0, 0};
    oru_tensor_offline_get_strides(t, own);
    const int32_t n = usable_ndim(t);
    for (uint32_t k = 1; k <= ndim; ++k) {
        const int64_t i = static_cast<int64_t>(n) - k;
        if (n < 0 || i < 0 || t->dims[i] == 1) {
            strides[ndim - k] = 0;
        } else {
            strides[ndim - k] = own[i];
        }
    }
}

int32_t oru_tensor_offline_get_non_csf_row_dim_idx(const oru_tensor_offline *t)
{
    const int32_t n = static_cast<int32_t>(oru_tensor_offline_get_ndim(t));
    if (n <= 2) {
        return static_cast<int32_t>(oru_tensor_offline_get_slot(t, 3)) + n - 5;
    }
    return n - 1;
}

int32_t oru_tensor_offline_get_gemm_roi_row_dim(const oru_tensor_offline *t)
{
    const int32_t n = static_cast<int32_t>(oru_tensor_offline_get_ndim(t));
    return static_cast<int32_t>(oru_tensor_offline_get_slot(t, 3)) + n - 5;
}

void oru_tensor_offline_get_non_csf_strides(const oru_tensor_offline *t, uint32_t *strides)
{
    oru_tensor_offline_get_strides(t, strides);
    const uint32_t row_stride = oru_tensor_offline_get_row_stride(t);
    if (row_stride != 0) {
        const int32_t idx = oru_tensor_offline_get_non_csf_row_dim_idx(t);
        if (idx >= 0 && idx < static_cast<int32_t>(kMaxDims)) {
            strides[idx] = row_stride * 8;
        }
    }
}

void oru_tensor_offline_get_csf_dims(const oru_tensor_offline *t, uint32_t *dims_out)
{
    const int32_t n = static_cast<int32_t>(oru_tensor_offline_get_ndim(t));
    const int32_t c = static_cast<int32_t>(oru_tensor_offline_get_csf_group(t));
    dims_out[CSF_TENSOR_DIM_C] = static_cast<uint32_t>(c);
    dims_out[CSF_TENSOR_DIM_N] = n <= 3 ? 1u : static_cast<uint32_t>(dim_or_zero(t, n - 4));
    dims_out[CSF_TENSOR_DIM_W] = n == 0 ? 1u : static_cast<uint32_t>(dim_or_zero(t, n - 1));
    dims_out[CSF_TENSOR_DIM_H] = n <= 1 ? 1u : static_cast<uint32_t>(dim_or_zero(t, n - 2));
    if (c == 0) {
        dims_out[CSF_TENSOR_DIM_S] = 1;
    } else if (n <= 2) {
        dims_out[CSF_TENSOR_DIM_S] = static_cast<uint32_t>(1 / c);
    } else {
        dims_out[CSF_TENSOR_DIM_S] = static_cast<uint32_t>(dim_or_zero(t, n - 3) / c);
    }
}

void oru_tensor_offline_get_csf_strides(const oru_tensor_offline *t, uint32_t *strides)
{
    const int32_t n = usable_ndim(t);
    if (n < 0) {
        for (uint32_t i = 0; i < kMaxDims; ++i) {
            strides[i] = 0;
        }
        return;
    }
    auto clamp0 = [](int32_t v) { return v < 0 ? 0 : v; };
    const uint64_t width = oru_tensor_offline_get_elem_size_in_bits(t);
    const uint64_t c = oru_tensor_offline_get_csf_group(t);
    strides[CSF_TENSOR_DIM_N] =
        oru_tensor_offline_get_stride(t, clamp0(static_cast<int32_t>(oru_tensor_offline_get_slot(t, 1)) + n - 5));
    strides[CSF_TENSOR_DIM_W] =
        oru_tensor_offline_get_stride(t, clamp0(static_cast<int32_t>(oru_tensor_offline_get_slot(t, 4)) + n - 5));
    strides[CSF_TENSOR_DIM_C] =
        oru_tensor_offline_get_stride(t, clamp0(static_cast<int32_t>(oru_tensor_offline_get_slot(t, 2)) + n - 5));
    strides[CSF_TENSOR_DIM_H] = bits_to_bytes(c * width);
    const uint64_t h = n <= 1 ? 1u : static_cast<uint32_t>(t->dims[n - 2]);
    strides[CSF_TENSOR_DIM_S] = bits_to_bytes(h * width * c);
    if (t->stride_info != 0) {
        const uint32_t row_stride = oru_tensor_offline_get_row_stride(t);
        const uint32_t slice_stride = oru_tensor_offline_get_slice_stride(t);
        if (row_stride != 0) {
            strides[CSF_TENSOR_DIM_W] = row_stride * 8;
        }
        if (slice_stride != 0) {
            strides[CSF_TENSOR_DIM_S] = slice_stride * 8;
        }
        strides[CSF_TENSOR_DIM_N] = n == 0 ? strides[CSF_TENSOR_DIM_W]
                                           : strides[CSF_TENSOR_DIM_W] * static_cast<uint32_t>(t->dims[n - 1]);
    }
}

void oru_tensor_offline_get_inv_slots(const oru_tensor_offline *t, uint8_t *inv_slots)
{
    if (t == nullptr) {
        printf("tensor is NULL\n");
        return;
    }
    // A dim's memory position is the rank of its slot among the tensor's own
    // (dims in one slot in dim order), as the strides order them: a form
    // whose slots are not the last n still names each position once, so a
    // walk over the positions visits every dim once.
    const int32_t n = usable_ndim(t);
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t slot = slot_of_dim(t, n, i);
        int32_t pos = 0;
        for (int32_t j = 0; j < n; ++j) {
            const uint32_t other = slot_of_dim(t, n, j);
            pos += (other < slot || (other == slot && j < i)) ? 1 : 0;
        }
        inv_slots[pos] = static_cast<uint8_t>(i);
    }
}

// ---- shape and layout tests ------------------------------------------------

uint32_t oru_tensor_offline_memory_order(const oru_tensor_offline *t, uint32_t d, int32_t *order)
{
    const int32_t n = usable_ndim(t);
    if (n < 0 || d > kMaxDims) {
        return 0;
    }
    uint32_t slots[kMaxDims];
    int32_t dims[kMaxDims];
    uint32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (t->dims[i] != 1 && static_cast<uint32_t>(i) + d >= static_cast<uint32_t>(n)) {
            slots[count] = slot_of_dim(t, n, i);
            dims[count] = static_cast<int32_t>(static_cast<uint32_t>(i) + d - static_cast<uint32_t>(n));
            ++count;
        }
    }
    // Insertion sort by slot, outermost (smallest slot) first; dims in one
    // slot keep their dim order.
    for (uint32_t i = 1; i < count; ++i) {
        for (uint32_t j = i; j > 0 && slots[j - 1] > slots[j]; --j) {
            const uint32_t s = slots[j];
            slots[j] = slots[j - 1];
            slots[j - 1] = s;
            const int32_t k = dims[j];
            dims[j] = dims[j - 1];
            dims[j - 1] = k;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        order[i] = dims[i];
    }
    return count;
}

bool oru_tensor_offline_same_order(const oru_tensor_offline *t, const oru_tensor_offline *ref)
{
    if (t == nullptr || ref == nullptr || usable_ndim(t) < 0 || usable_ndim(ref) < 0) {
        return false;
    }
    const uint32_t d = oru_tensor_offline_get_ndim(ref);
    int32_t ot[kMaxDims];
    int32_t orf[kMaxDims];
    const uint32_t nt = oru_tensor_offline_memory_order(t, d, ot);
    const uint32_t nr = oru_tensor_offline_memory_order(ref, d, orf);
    if (nt != nr) {
        return false;
    }
    for (uint32_t i = 0; i < nt; ++i) {
        if (ot[i] != orf[i]) {
            return false;
        }
    }
    return true;
}

bool oru_tensor_offline_in_dims_order(const oru_tensor_offline *t)
{
    if (t == nullptr || usable_ndim(t) < 0) {
        return false;
    }
    int32_t order[kMaxDims];
    const uint32_t count = oru_tensor_offline_memory_order(t, oru_tensor_offline_get_ndim(t), order);
    for (uint32_t i = 1; i < count; ++i) {
        if (order[i - 1] > order[i]) {
            return false;
        }
    }
    return true;
}


int oru_tensor_offline_is_same_shape(const oru_tensor_offline *a, const oru_tensor_offline *b)
{
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    const int32_t na = usable_ndim(a);
    const int32_t nb = usable_ndim(b);
    if (na < 0 || nb < 0) {
        return 0;
    }
    const oru_tensor_offline *longer = na >= nb ? a : b;
    const oru_tensor_offline *shorter = na >= nb ? b : a;
    const int32_t nl = na >= nb ? na : nb;
    const int32_t ns = na >= nb ? nb : na;
    for (int32_t i = 0; i < nl; ++i) {
        const int32_t j = i - (nl - ns);
        if (j < 0) {
            if (longer->dims[i] != 1) {
                return 0;
            }
        } else if (longer->dims[i] != shorter->dims[j]) {
            return 0;
        }
    }
    return 1;
}

int oru_tensor_offline_is_same_layout(const oru_tensor_offline *a, const oru_tensor_offline *b)
{
    return (a != nullptr && b != nullptr && a->dims_form == b->dims_form) ? 1 : 0;
}

// ---- fills -------------------------------------------------------------------

namespace {

// Writes `len` elements of `value` (of `elem` bytes) at `dst`: single elements
// up to 8-byte alignment, then aligned 8-byte groups, then the tail.
template <typename T>
void fill_elements(T *dst, T value, uint32_t len)
{
    while (len > 0 && (reinterpret_cast<uintptr_t>(dst) & 7u) != 0) {
        *dst++ = value;
        --len;
    }
    constexpr uint32_t per_group = 8 / sizeof(T);
    T pattern_elems[per_group];
    for (uint32_t i = 0; i < per_group; ++i) {
        pattern_elems[i] = value;
    }
    uint64_t pattern;
    memcpy(&pattern, pattern_elems, sizeof(pattern));
    while (len >= per_group) {
        memcpy(dst, &pattern, sizeof(pattern));
        dst += per_group;
        len -= per_group;
    }
    while (len > 0) {
        *dst++ = value;
        --len;
    }
}

void fill_tensor_data(const oru_tensor_offline *t, uint8_t *data, int32_t value)
{
    if (t == nullptr || data == nullptr) {
        return;
    }
    const uint32_t elements = oru_tensor_offline_get_elements(t);
    switch (oru_tensor_offline_get_data_type(t)) {
    case ORU_DATA_TYPE_S8:
        memset(data, value & 0xFF, elements);
        break;
    case ORU_DATA_TYPE_S16:
        q_vector_set_s16(reinterpret_cast<int16_t *>(data), static_cast<int16_t>(value), elements);
        break;
    case ORU_DATA_TYPE_S32:
        q_vector_set_s32(reinterpret_cast<int32_t *>(data), value, elements);
        break;
    default:
        break;
    }
}

}  // namespace

void q_vector_set_s16(int16_t *data, int16_t value, uint32_t len)
{
    if (data != nullptr) {
        fill_elements(data, value, len);
    }
}

void q_vector_set_s32(int32_t *data, int32_t value, uint32_t len)
{
    if (data != nullptr) {
        fill_elements(data, value, len);
    }
}

void oru_tensor_offline_set_value(oru_tensor_offline *t, int32_t value)
{
    if (t == nullptr) {
        return;
    }
    // The descriptor's own 8-byte pointer slot.
    const uint64_t address = (static_cast<uint64_t>(t->padding_pointer_data) << 32) | t->data;
    fill_tensor_data(t, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address)), value);
}

void oru_tensor_set_value(oru_tensor *t, int32_t value)
{
    if (t == nullptr) {
        return;
    }
    fill_tensor_data(t->offline_tensor, t->data, value);
}

int64_t dims_size(int32_t ndim, const int32_t *dims)
{
    uint64_t size = 1;  // unsigned: a wrapping product is defined behaviour
    for (int32_t i = 0; i < ndim; ++i) {
        size *= static_cast<uint64_t>(static_cast<int64_t>(dims[i]));
    }
    return static_cast<int64_t>(size);
}

bool oru_tensor_ranks_are_usable(oru_tensor *const *tensors, int32_t count)
{
    if (tensors == nullptr) {
        return true;
    }
    for (int32_t i = 0; i < count; ++i) {
        const oru_tensor *t = tensors[i];
        if (t != nullptr && t->offline_tensor != nullptr && !oru_tensor_offline_rank_is_usable(t->offline_tensor)) {
            return false;
        }
    }
    return true;
}
