// Tensor descriptors of the model file, online tensors, counted lists and the
// tensor arithmetic shared by the loader, the memory planner, the execution
// loop, the operators and the offload adaptor.
#pragma once

#include <cstddef>
#include <cstdint>

#define ORU_TENSOR_MAX_DIMS 5

// The 80-byte descriptor of one tensor, as stored in the TENSOR_META section.
// Sub-word fields are packed into the words at offsets 12, 16, 60 and 64 and
// are read only through the accessors below. The `data` word and the word
// after it form one opaque 8-byte pointer slot that the runtime never uses:
// data is bound through oru_tensor_online.
typedef struct oru_tensor_offline {
    uint32_t unused[2];           // 0
    uint32_t flags;               // 8
    uint32_t dim_info;            // 12: ndim 0-3, front_skip_cnt 4-7, back_skip_cnt 8-11
    uint32_t stride_info;         // 16: slice_stride 0-15, row_stride 16-31 (8-byte units)
    uint32_t dims_form;           // 20: slot nibbles 0-4, channel group size nibble 5
    int32_t dims[ORU_TENSOR_MAX_DIMS]; // 24
    uint32_t mem_offset;          // 44: 0xFFFFFFFF = no data
    uint32_t data;                // 48: low half of the opaque pointer slot
    uint32_t padding_pointer_data; // 52: high half of the opaque pointer slot
    uint32_t size;                // 56
    uint32_t type_info;           // 60: elem_size 0-3, data_type 4-11, padding_size 12-27
    uint32_t step_info;           // 64: step_size_q 0-7
    int32_t step_size;            // 68
    int16_t zero;                 // 72
    int16_t min;                  // 74
    int16_t max;                  // 76
    uint16_t index;               // 78
} oru_tensor_offline;

static_assert(sizeof(oru_tensor_offline) == 80, "tensor descriptor is 80 bytes");
static_assert(offsetof(oru_tensor_offline, flags) == 8);
static_assert(offsetof(oru_tensor_offline, dim_info) == 12);
static_assert(offsetof(oru_tensor_offline, stride_info) == 16);
static_assert(offsetof(oru_tensor_offline, dims_form) == 20);
static_assert(offsetof(oru_tensor_offline, dims) == 24);
static_assert(offsetof(oru_tensor_offline, mem_offset) == 44);
static_assert(offsetof(oru_tensor_offline, data) == 48);
static_assert(offsetof(oru_tensor_offline, padding_pointer_data) == 52);
static_assert(offsetof(oru_tensor_offline, size) == 56);
static_assert(offsetof(oru_tensor_offline, type_info) == 60);
static_assert(offsetof(oru_tensor_offline, step_info) == 64);
static_assert(offsetof(oru_tensor_offline, step_size) == 68);
static_assert(offsetof(oru_tensor_offline, zero) == 72);
static_assert(offsetof(oru_tensor_offline, min) == 74);
static_assert(offsetof(oru_tensor_offline, max) == 76);
static_assert(offsetof(oru_tensor_offline, index) == 78);

#define ORU_TENSOR_NO_DATA 0xFFFFFFFFu

// Tensor flags.
#define ORU_TENSOR_FLAG_CONSTANT 0x1u
#define ORU_TENSOR_FLAG_ACTIVATION 0x4u
#define ORU_TENSOR_FLAG_UBUF 0x8u
#define ORU_TENSOR_FLAG_PERSISTENT 0x80u
#define ORU_TENSOR_FLAG_COMPRESSED 0x20000u
#define ORU_TENSOR_FLAG_DUMP 0x80000u
#define ORU_TENSOR_FLAG_MODEL_IO_A 0x40000000u
#define ORU_TENSOR_FLAG_MODEL_IO_B 0x80000000u

// Element type codes (data_type).
typedef enum ORU_DATA_TYPE {
    ORU_DATA_TYPE_FLOAT32 = 1,
    ORU_DATA_TYPE_U8 = 2,
    ORU_DATA_TYPE_S8 = 3,
    ORU_DATA_TYPE_U16 = 4,
    ORU_DATA_TYPE_S16 = 5,
    ORU_DATA_TYPE_S32 = 6,
    ORU_DATA_TYPE_64_A = 7,
    ORU_DATA_TYPE_U32 = 12,
    ORU_DATA_TYPE_64_B = 13,
    ORU_DATA_TYPE_S4 = 14,
    ORU_DATA_TYPE_U4 = 15,
} ORU_DATA_TYPE;

// Kinds of tensors in TENSOR_META, in the order the descriptors are grouped.
typedef enum oru_tensor_type {
    ORU_TENSOR_TYPE_CONSTANT = 0,
    ORU_TENSOR_TYPE_SCRATCH = 1,
    ORU_TENSOR_TYPE_PERSISTENT = 2,
    ORU_TENSOR_TYPE_NUM = 3,
} oru_tensor_type;

// Layouts (dims_form) named by the layers.
#define ORU_DIMS_FORM_DEFAULT 0x43210u
#define ORU_DIMS_FORM_NWHC 0x23410u
#define ORU_DIMS_FORM_NHWC 0x32410u
#define ORU_DIMS_FORM_NCWH 0x34210u
#define ORU_DIMS_FORM_CSF4 0x423410u
#define ORU_DIMS_FORM_CSF8 0x823410u

// Positions of a channel-sliced dims or strides record.
typedef enum CSF_TENSOR_DIM {
    CSF_TENSOR_DIM_N = 0,
    CSF_TENSOR_DIM_W = 1,
    CSF_TENSOR_DIM_S = 2,
    CSF_TENSOR_DIM_H = 3,
    CSF_TENSOR_DIM_C = 4,
    CSF_TENSOR_DIM_NUM = 5,
} CSF_TENSOR_DIM;

// A tensor at run time: its descriptor in the model and its bound data.
typedef struct oru_tensor_online {
    oru_tensor_offline *offline_tensor;
    uint8_t *data;
} oru_tensor_online;

typedef oru_tensor_online oru_tensor;

// Counted list; in a caller buffer the elements follow the head directly.
typedef struct oru_list_interface_t {
    uint32_t count;
    uint32_t elem_size;
    uint8_t *data;
    void *padding_pointer_data;
} oru_list_interface_t;

// ---- descriptor field accessors --------------------------------------------
static inline uint32_t oru_tensor_offline_get_ndim(const oru_tensor_offline *t) { return t->dim_info & 0xFu; }
static inline uint32_t oru_tensor_offline_get_front_skip_cnt(const oru_tensor_offline *t) { return (t->dim_info >> 4) & 0xFu; }
static inline uint32_t oru_tensor_offline_get_back_skip_cnt(const oru_tensor_offline *t) { return (t->dim_info >> 8) & 0xFu; }
static inline uint32_t oru_tensor_offline_get_slice_stride(const oru_tensor_offline *t) { return t->stride_info & 0xFFFFu; }
static inline uint32_t oru_tensor_offline_get_row_stride(const oru_tensor_offline *t) { return t->stride_info >> 16; }
static inline uint32_t oru_tensor_offline_get_elem_size(const oru_tensor_offline *t) { return t->type_info & 0xFu; }
static inline uint32_t oru_tensor_offline_get_data_type(const oru_tensor_offline *t) { return (t->type_info >> 4) & 0xFFu; }
static inline uint32_t oru_tensor_offline_get_padding_size(const oru_tensor_offline *t) { return (t->type_info >> 12) & 0xFFFFu; }
static inline uint32_t oru_tensor_offline_get_step_size_q(const oru_tensor_offline *t) { return t->step_info & 0xFFu; }
// Nibble k (0-4) of dims_form: the slot of right-aligned position k.
static inline uint32_t oru_tensor_offline_get_slot(const oru_tensor_offline *t, uint32_t k) { return (t->dims_form >> (4 * k)) & 0xFu; }
// Nibble 5 of dims_form: the channel group size of the channel-sliced layout.
static inline uint32_t oru_tensor_offline_get_csf_group(const oru_tensor_offline *t) { return (t->dims_form >> 20) & 0xFu; }

static inline void oru_tensor_offline_set_ndim(oru_tensor_offline *t, uint32_t v) { t->dim_info = (t->dim_info & ~0xFu) | (v & 0xFu); }
static inline void oru_tensor_offline_set_row_stride(oru_tensor_offline *t, uint32_t v) { t->stride_info = (t->stride_info & 0xFFFFu) | (v << 16); }
static inline void oru_tensor_offline_set_slice_stride(oru_tensor_offline *t, uint32_t v) { t->stride_info = (t->stride_info & 0xFFFF0000u) | (v & 0xFFFFu); }
static inline void oru_tensor_offline_set_data_type(oru_tensor_offline *t, uint32_t v) { t->type_info = (t->type_info & ~0xFF0u) | ((v & 0xFFu) << 4); }

// A model input or output: activation bit with either model-I/O bit.
static inline bool oru_tensor_offline_is_model_io(const oru_tensor_offline *t)
{
    return (t->flags & ORU_TENSOR_FLAG_ACTIVATION) != 0 &&
           (t->flags & (ORU_TENSOR_FLAG_MODEL_IO_A | ORU_TENSOR_FLAG_MODEL_IO_B)) != 0;
}

// A descriptor whose rank can index its dims, slots and strides: at most
// ORU_TENSOR_MAX_DIMS. The 4-bit ndim field can hold up to 15, and every walk
// over dims, slots or strides by ndim relies on this bound.
static inline bool oru_tensor_offline_rank_is_usable(const oru_tensor_offline *t)
{
    return oru_tensor_offline_get_ndim(t) <= ORU_TENSOR_MAX_DIMS;
}

// A channel-sliced tensor (dims_form 0x423410 or 0x823410).
static inline bool oru_tensor_offline_is_csf(const oru_tensor_offline *t)
{
    return t->dims_form == ORU_DIMS_FORM_CSF4 || t->dims_form == ORU_DIMS_FORM_CSF8;
}

// ---- lists -------------------------------------------------------------------
oru_list_interface_t *oru_list_init(oru_list_interface_t *list, uint32_t count, uint32_t elem_size, uint8_t *data);
uint64_t oru_list_calculate_total_size(uint32_t count, uint32_t elem_size);
oru_tensor_online online_tensor_list_get_element(const oru_list_interface_t *list, uint32_t index);
oru_tensor_online *online_tensor_list_get_element_ptr(const oru_list_interface_t *list, uint32_t index);
oru_tensor_offline offline_tensor_list_get_element(const oru_list_interface_t *list, uint32_t index);
oru_tensor_offline *offline_tensor_list_get_element_ptr(const oru_list_interface_t *list, uint32_t index);
oru_tensor_online *online_tensor_ptr_list_get_element(const oru_list_interface_t *list, uint32_t index);
oru_tensor_online **online_tensor_ptr_list_get_element_ptr(const oru_list_interface_t *list, uint32_t index);

// ---- tensor arithmetic ---------------------------------------------------------
uint32_t oru_tensor_offline_get_elements(const oru_tensor_offline *t);
// True when the rank is usable, no dim is negative and the element count fits
// 32 bits, the width oru_tensor_offline_get_elements counts in.
bool oru_tensor_offline_elements_fit(const oru_tensor_offline *t);
uint32_t oru_tensor_offline_get_elem_size_in_bits(const oru_tensor_offline *t);
// True for an element type of the type table: one whose width
// oru_tensor_offline_get_elem_size_in_bits gives (it prints a line for the others).
bool oru_tensor_offline_type_is_known(const oru_tensor_offline *t);
uint64_t oru_tensor_offline_get_size_in_bits(const oru_tensor_offline *t);
uint64_t oru_tensor_offline_get_size_in_bytes(const oru_tensor_offline *t);
// The bytes the tensor takes from its data address, which the runtime
// bound-checks when it binds the tensor (see the definition).
uint64_t oru_tensor_offline_get_extent(const oru_tensor_offline *t);
// True for a tensor whose elements, when plain, lie densely in the order of
// its dims and take its dims' bytes, nothing past them (see the definition).
bool oru_tensor_offline_has_dense_layout(const oru_tensor_offline *t);
// The same for a tensor of no data format (compressed streams, weight
// formats): its bytes are its dims' plain elements.
bool oru_tensor_offline_is_dense(const oru_tensor_offline *t);
void oru_tensor_offline_expand_dims(const oru_tensor_offline *t, uint32_t ndim, int32_t *dims_out);
uint32_t oru_tensor_offline_get_stride(const oru_tensor_offline *t, int32_t slot_index);
void oru_tensor_offline_get_strides(const oru_tensor_offline *t, uint32_t *strides);
void oru_tensor_offline_get_broadcast_strides(const oru_tensor_offline *t, uint32_t ndim, uint32_t *strides);
int32_t oru_tensor_offline_get_non_csf_row_dim_idx(const oru_tensor_offline *t);
int32_t oru_tensor_offline_get_gemm_roi_row_dim(const oru_tensor_offline *t);
void oru_tensor_offline_get_non_csf_strides(const oru_tensor_offline *t, uint32_t *strides);
void oru_tensor_offline_get_csf_dims(const oru_tensor_offline *t, uint32_t *dims_out);
void oru_tensor_offline_get_csf_strides(const oru_tensor_offline *t, uint32_t *strides);
void oru_tensor_offline_get_inv_slots(const oru_tensor_offline *t, uint8_t *inv_slots);
// The dims of t with more than one element, right-aligned to rank d (d at
// most 5), in memory order, outermost first, as dim indexes of that rank;
// returns their number (0 for a rank past 5).
uint32_t oru_tensor_offline_memory_order(const oru_tensor_offline *t, uint32_t d, int32_t *order);
// True when t stores its elements in the same order as ref: the same dims
// with more than one element, right-aligned to ref's rank, in the same
// memory order. False for a NULL descriptor or a rank past 5.
bool oru_tensor_offline_same_order(const oru_tensor_offline *t, const oru_tensor_offline *ref);
// True when t stores its elements in the order of its dims (the last dim
// innermost), as a tensor of the default dims form does: dims of one element
// may lie anywhere. False for a NULL descriptor or a rank past 5.
bool oru_tensor_offline_in_dims_order(const oru_tensor_offline *t);
int oru_tensor_offline_is_same_shape(const oru_tensor_offline *a, const oru_tensor_offline *b);
int oru_tensor_offline_is_same_layout(const oru_tensor_offline *a, const oru_tensor_offline *b);
void oru_tensor_offline_set_value(oru_tensor_offline *t, int32_t value);
void oru_tensor_set_value(oru_tensor *t, int32_t value);

void q_vector_set_s16(int16_t *data, int16_t value, uint32_t len);
void q_vector_set_s32(int32_t *data, int32_t value, uint32_t len);

int64_t dims_size(int32_t ndim, const int32_t *dims);

// True when every tensor of an array of `count` tensor pointers that has a
// descriptor has a usable rank (oru_tensor_offline_rank_is_usable). NULL
// entries and tensors without a descriptor are left to the caller's own
// checks; a NULL array or a count of 0 or less holds no tensor.
bool oru_tensor_ranks_are_usable(oru_tensor *const *tensors, int32_t count);
