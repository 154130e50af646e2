// FRAMER: collects successive inputs into a sliding window of frames along one
// dimension and ends the pass over the layers until a window is complete.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <climits>
#include <cstdio>
#include <cstring>

#include "oru_op_common.h"
#include "oru_log.h"
#include "oru_op_streaming.h"
#include "oru_os.h"

namespace {

// How the input splits around the framed dimension: `outer` blocks, each of
// `entries` entries of `inner` elements along the framed dimension.
struct FramerGeometry {
    // Product of the dimensions stored outside the framed one. For an input of 2x3x4 in plain
    // memory order with dim_index 1, outer is 2, entries 3 and inner 4.
    uint64_t outer;
    // Frames brought by one call. It is above zero once framer_input_geometry succeeds, which the
    // modulo tests in framer_check_geometry depend on.
    uint64_t entries;
    uint64_t inner;
    uint32_t elem_bytes;
};

// Gives the window position of the first write after init or reset. With FRAMER_BLOCK the
// prefilled entries count as already collected, so fewer calls complete the first window.
int32_t framer_start_pos(const Framer *f)
{
    if (f->block_mode == FRAMER_BLOCK) {
        return f->prefilled_entries;
    }
    // Starting at the full mark makes the first ordinary call shift the window, so new frames
    // enter at the right end. With width 8 and stride 2 the first write goes to position 6.
    if (f->block_mode == FRAMER_NO_BLOCK_RIGHT) {
        return f->frame_width;
    }
    return 0;
}

// Splits the input by memory order rather than logical order, so one byte layout rule serves each
// dims form. Gives false for an unusable rank, a dim_index outside the rank, a dimension of zero
// or less, or an element size of zero.
bool framer_input_geometry(const Framer *f, const oru_tensor *input, FramerGeometry *g)
{
    const oru_tensor_offline *d = input->offline_tensor;
    const int32_t n = static_cast<int32_t>(oru_tensor_offline_get_ndim(d));
    // The memory positions are looked up in a five-entry inverse-slot array.
    if (!oru_tensor_offline_rank_is_usable(d) || f->dim_index < 0 || f->dim_index >= n) {
        return false;
    }
    // Indexed by memory position and holding the logical dimension found there; the loop below
    // searches it for dim_index.
    uint8_t inv[ORU_TENSOR_MAX_DIMS] = {};
    oru_tensor_offline_get_inv_slots(d, inv);
    int32_t pos = -1;
    for (int32_t p = 0; p < n; ++p) {
        if (inv[p] == f->dim_index) {
            pos = p;
        }
    }
    if (pos < 0) {
        return false;
    }
    g->outer = 1;
    g->inner = 1;
    for (int32_t p = 0; p < n; ++p) {
        // An entry outside the dims array falls back to dimension 0, which keeps the read in
        // bounds.
        const int32_t dim = d->dims[inv[p] < ORU_TENSOR_MAX_DIMS ? inv[p] : 0];
        if (dim <= 0) {
            return false;
        }
        if (p < pos) {
            g->outer *= static_cast<uint64_t>(dim);
        } else if (p > pos) {
            g->inner *= static_cast<uint64_t>(dim);
        }
    }
    g->entries = static_cast<uint64_t>(d->dims[f->dim_index]);
    g->elem_bytes = oru_op_tensor_elem_bytes(input);
    return g->elem_bytes != 0;
}

// The window's geometry against the layer's tensors: every write of forward
// must stay inside the window. Prints one line and gives 1 when it would not.
ORU_RESULT framer_check_geometry(const Framer *f)
{
    // Load and init both run these tests, and forward then relies on them for its offsets. The
    // window width, stride and prefilled count must already be in range, since they are cast to
    // unsigned and subtracted here.
    const oru_tensor *input = oru_op_layer_get_input(&f->base, 0);
    const oru_tensor *output = oru_op_layer_get_output(&f->base, 0);
    ORU_ENSURE(input != nullptr && output != nullptr && input->offline_tensor != nullptr &&
               output->offline_tensor != nullptr, ORU_FAIL,
               "Input or output tensor is null or invalid tensor layout.\n");
    ORU_ENSURE(oru_op_layer_ranks_usable(&f->base), ORU_FAIL, "Invalid tensor dimensions.\n");
    FramerGeometry g{};
    ORU_ENSURE(framer_input_geometry(f, input, &g), ORU_FAIL, "Invalid framer dim_index.\n");
    const int32_t layer = f->base.layer_index;
    if (oru_tensor_offline_get_data_type(input->offline_tensor) !=
        oru_tensor_offline_get_data_type(output->offline_tensor)) {
        printf("Framer layer %d: input and output element types differ\n", layer);
        return ORU_FAIL;
    }
    const uint64_t fw = static_cast<uint64_t>(f->frame_width);
    const uint64_t stride = static_cast<uint64_t>(f->stride);
    // The incremental path writes one entry per call at a wrapping position and never shifts, so
    // it needs no fit with the stride, only an entry count of 1.
    if ((f->base.flags & ORU_LAYER_FLAG_INCREMENTAL) == 0) {
        // With width 10, stride 4, start 2 and 2 entries per call, writes land at 2, 4, 6 and 8
        // and end exactly at 10. Each later shift frees 4 places, which two calls fill. A start of
        // 1 would leave 9 places, and the fifth write would run past the end.
        const uint64_t start = static_cast<uint64_t>(framer_start_pos(f));
        // Entries per call must fill the window exactly and fit in each move.
        ORU_ENSURE(g.entries <= stride && stride % g.entries == 0 && (fw - start) % g.entries == 0, ORU_FAIL,
                   "Framer layer %d: %llu entries per call do not fit window %d with stride %d from %llu\n", layer,
                   static_cast<unsigned long long>(g.entries), f->frame_width, f->stride,
                   static_cast<unsigned long long>(start));
    } else if (g.entries != 1) {
        printf("Incremental framer with accumulated dim larger than 1 is not supported.\n");
        return ORU_FAIL;
    }
    // Counted in elements. Forward steps through the output by this geometry alone, so the output
    // must hold exactly this many.
    const uint64_t window = g.outer * fw * g.inner;
    ORU_ENSURE(oru_tensor_offline_get_elements(output->offline_tensor) == window, ORU_FAIL,
               "Framer layer %d: output holds %u elements, window needs %llu\n", layer,
               oru_tensor_offline_get_elements(output->offline_tensor), static_cast<unsigned long long>(window));
    // A transposed window keeps its frames as columns, so the frame width has to be the length of
    // the output's last dimension.
    if (f->transpose != 0) {
        const oru_tensor_offline *od = output->offline_tensor;
        const uint32_t on = oru_tensor_offline_get_ndim(od);
        ORU_ENSURE(on != 0 && static_cast<uint64_t>(od->dims[on - 1]) == fw, ORU_FAIL,
                   "Framer layer %d: transposed output's last dimension is not the window of %d\n", layer,
                   f->frame_width);
    }
    return ORU_SUCCESS;
}

// Counts calls without overflowing: past the schedule's start only the
// position modulo the stride matters.
void advance_call_count(int32_t *count, int32_t start, int32_t stride)
{
    // The replacement keeps the phase of the count. With start 8 and stride 3 it becomes 10, and
    // the increment gives 11, a multiple of 3 past the start, just as the plain count would have
    // been.
    if (*count == INT32_MAX) {
        *count = start + (INT32_MAX - start) % stride;
    }
    ++*count;
}

// Reads a record of layout R (both versions share the window fields) and
// copies its window into the object; the record is returned for the fields
// the versions do not share.
template <typename R>
R framer_copy_window(Framer *f, const oru_op_layer_offline *head, R rec)
{
    // The by-value argument carries the type R for template deduction and doubles as the buffer.
    // Copying the bytes avoids relying on the record's alignment.
    memcpy(&rec, head, sizeof(rec));
    f->frame_width = rec.frame_width;
    f->stride = rec.stride;
    f->transpose = rec.transpose;
    f->block_mode = rec.block_mode;
    f->prefilled_entries = rec.prefilled_entries;
    return rec;
}

}  // namespace

uint32_t framer_online_size(const oru_op_layer_offline *, uint32_t)
{
    return ORU_OP_OBJECT_SIZE(Framer);
}

// Fills the object from the record, choosing the record layout by its version, and refuses an
// unknown version. The window fields are checked before the tensor geometry because that check
// computes with them.
ORU_RESULT framer_load(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    const oru_op_layer_offline *head = oru_op_get_record(layer, sizeof(Framer_Offline));
    if (head == nullptr) {
        return ORU_FAIL;
    }
    Framer *f = reinterpret_cast<Framer *>(layer);
    layer->size = static_cast<int16_t>(framer_online_size(head, 0));
    if (head->version == OFFLINE_LAYER_VERSION_1) {
        f->dim_index = framer_copy_window(f, head, Framer_Offline{}).dim_index;
    } else if (head->version == OFFLINE_LAYER_VERSION_0) {
        // This layout supplies no framed dimension to the object, so logical dimension 1 is used.
        framer_copy_window(f, head, Framer_Offline_Legacy{});
        f->dim_index = 1;
    } else {
        return ORU_FAIL;
    }
    // The shift keeps frame_width minus stride frames, computed unsigned in forward. A stride
    // above the width would wrap that difference, and a stride of zero would break the modulo
    // tests.
    ORU_ENSURE(f->frame_width > 0 && f->stride > 0 && f->stride <= f->frame_width, ORU_FAIL,
               "Framer layer %d: invalid window %d with stride %d\n", layer->layer_index, f->frame_width, f->stride);
    // The prefilled count matters only in this mode, where it becomes the starting position and
    // must lie within the window.
    ORU_ENSURE(f->block_mode != FRAMER_BLOCK ||
               (f->prefilled_entries >= 0 && f->prefilled_entries <= f->frame_width), ORU_FAIL,
               "Framer layer %d: %d prefilled entries outside window %d\n", layer->layer_index, f->prefilled_entries,
               f->frame_width);
    // The tensors' geometry is checked here when the layer has them; init
    // refuses a layer without them.
    if (oru_op_layer_get_input(layer, 0) != nullptr && oru_op_layer_get_output(layer, 0) != nullptr) {
        return framer_check_geometry(f);
    }
    return ORU_SUCCESS;
}

// Puts the window in its starting state and repeats the geometry check, since load skips it when a
// tensor is absent.
ORU_RESULT framer_init(oru_op_layer *layer)
{
    if (layer == nullptr) {
        return ORU_FAIL;
    }
    Framer *f = reinterpret_cast<Framer *>(layer);
    f->frame_pos = framer_start_pos(f);
    oru_tensor *input = oru_op_layer_get_input(layer, 0);
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    // Input and output must share a layout because forward derives the output offsets from the
    // input's geometry. Channel-sliced tensors are also refused when dimension 1 or 2 is framed.
    if (input == nullptr || output == nullptr || input->offline_tensor == nullptr || output->offline_tensor == nullptr ||
        !oru_tensor_offline_is_same_layout(input->offline_tensor, output->offline_tensor) ||
        (oru_tensor_offline_is_csf(input->offline_tensor) && (f->dim_index == 1 || f->dim_index == 2))) {
        printf("Input or output tensor is null or invalid tensor layout.\n");
        return ORU_FAIL;
    }
    ORU_ENSURE(f->transpose == 0 || input->offline_tensor->dims_form == ORU_DIMS_FORM_DEFAULT, ORU_FAIL,
               "unsupported layout for transposed framer %p\n", static_cast<void *>(layer));
    ORU_ENSURE(oru_op_layer_ranks_usable(layer), ORU_FAIL, "Invalid tensor dimensions.\n");
    ORU_ENSURE(f->dim_index >= 0 &&
               f->dim_index < static_cast<int32_t>(oru_tensor_offline_get_ndim(input->offline_tensor)), ORU_FAIL,
               "Invalid framer dim_index.\n");
    // A dimension of zero or less passes this test but is refused by framer_check_geometry just
    // below.
    ORU_ENSURE((layer->flags & ORU_LAYER_FLAG_INCREMENTAL) == 0 ||
               input->offline_tensor->dims[f->dim_index] <= 1, ORU_FAIL,
               "Incremental framer with accumulated dim larger than 1 is not supported.\n");
    const ORU_RESULT geometry = framer_check_geometry(f);
    if (geometry != ORU_SUCCESS) {
        return geometry;
    }
    // Frames that no call has written yet, such as the prefilled ones, must read as the output's
    // own zero value.
    oru_tensor_set_value(output, output->offline_tensor->zero);
    f->frame_index = 0;
    return ORU_SUCCESS;
}

// Picks the transposing copy kernel by the input's element type. A window that is not transposed
// is moved as raw bytes and can do without one.
ORU_RESULT framer_load2(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    if (input == nullptr || input->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    Framer *f = reinterpret_cast<Framer *>(layer);
    const uint32_t type = oru_tensor_offline_get_data_type(input->offline_tensor);
    switch (type) {
    case ORU_DATA_TYPE_S8:
        f->fptr._framer_copy_data = framer_copy_data_s8;
        break;
    case ORU_DATA_TYPE_S16:
        f->fptr._framer_copy_data = framer_copy_data_s16;
        break;
    case ORU_DATA_TYPE_S32:
        f->fptr._framer_copy_data = framer_copy_data_s32;
        break;
    default:
        printf("Invalid switch value: %d.\n", static_cast<int>(type));
        f->fptr._framer_copy_data = nullptr;
        // Only the transposed window is written through the kernel.
        return f->transpose != 0 ? ORU_FAIL : ORU_SUCCESS;
    }
    return ORU_SUCCESS;
}

// Adds one call's entries to the window and returns ORU_NEED_MORE while a blocking window is
// incomplete. The incremental path overwrites a ring in place; the ordinary path shifts old frames
// left and appends.
ORU_RESULT framer_forward(oru_op_layer *layer)
{
    const oru_tensor *input = oru_op_layer_get_input(layer, 0);
    const oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (input == nullptr || output == nullptr || input->data == nullptr || output->data == nullptr) {
        return ORU_FAIL;
    }
    Framer *f = reinterpret_cast<Framer *>(layer);
    FramerGeometry g{};
    if (!framer_input_geometry(f, input, &g)) {
        return ORU_FAIL;
    }
    const framer_copy_fn copy = f->fptr._framer_copy_data;
    ORU_ENSURE(f->transpose == 0 || copy != nullptr, ORU_FAIL,
               "Framer layer %d has no copy kernel\n", layer->layer_index);
    const size_t esz = g.elem_bytes;
    const size_t fw = static_cast<size_t>(f->frame_width);
    const size_t stride = static_cast<size_t>(f->stride);
    const size_t row = static_cast<size_t>(g.inner) * esz;  // one entry
    const size_t window = fw * row;                         // one outer step of the output
    // In a transposed window the elements of one entry lie frame_width elements apart, so this is
    // the step handed to the kernel.
    const int32_t step = f->frame_width;
    const uint8_t *in = input->data;
    uint8_t *out = output->data;

    if ((layer->flags & ORU_LAYER_FLAG_INCREMENTAL) != 0) {
        const size_t pos = static_cast<size_t>(f->frame_pos);
        // A negative position becomes a huge unsigned value, so this one test covers both ends.
        if (pos >= fw) {
            return ORU_FAIL;
        }
        for (uint64_t o = 0; o < g.outer; ++o) {
            uint8_t *win = out + o * window;
            const uint8_t *src = in + o * row;
            if (f->transpose != 0) {
                copy(win + pos * esz, src, static_cast<int32_t>(g.inner), step);
            } else {
                memscpy(win + pos * row, row, src, row);
            }
        }
        // The ring wraps here: with width 4, position 3 is followed by 0, where the oldest frame
        // is overwritten.
        f->frame_pos = static_cast<int32_t>((pos + 1) % fw);
        advance_call_count(&f->frame_index, f->frame_width, f->stride);
        // With width 4 and stride 2, calls 1 to 3 ask for more, call 4 succeeds, call 5 asks for
        // more and call 6 succeeds.
        if (f->block_mode == FRAMER_BLOCK &&
            (f->frame_index < f->frame_width || (f->frame_index - f->frame_width) % f->stride != 0)) {
            return ORU_NEED_MORE;
        }
        return ORU_SUCCESS;
    }

    const size_t entries = static_cast<size_t>(g.entries);
    size_t pos = static_cast<size_t>(f->frame_pos);
    // A full window gives up its oldest stride frames. With width 8, stride 2 and one entry per
    // call, position 8 becomes 6, frames 2 to 7 move to 0 to 5, and the next two calls fill 6 and
    // 7.
    if (pos == fw) {
        pos -= stride;
    }
    // Never write past the window, whatever the state says.
    ORU_ENSURE(f->frame_pos >= 0 && static_cast<size_t>(f->frame_pos) <= fw && pos + entries <= fw, ORU_FAIL,
               "Framer layer %d: position %d cannot take %zu entries\n", layer->layer_index, f->frame_pos, entries);
    // Taken from frame_pos because pos has already been lowered by the stride.
    const bool move = static_cast<size_t>(f->frame_pos) == fw;
    for (uint64_t o = 0; o < g.outer; ++o) {
        uint8_t *win = out + o * window;
        const uint8_t *src = in + o * entries * row;
        if (f->transpose == 0) {
            if (move) {
                // Source and destination overlap when the stride is under half the width, so this
                // must be a move. With a stride equal to the width it moves zero bytes.
                memsmove(win, (fw - stride) * row, win + stride * row, (fw - stride) * row);
            }
            // Has to follow the shift: until then these places still hold older frames that are
            // due to move left.
            memscpy(win + pos * row, entries * row, src, entries * row);
        } else {
            // The window is inner lines of fw columns; entries go down columns.
            if (move) {
                // Frames are columns here, so each line is shifted on its own by stride elements.
                for (uint64_t line = 0; line < g.inner; ++line) {
                    uint8_t *l = win + line * fw * esz;
                    memsmove(l, (fw - stride) * esz, l + stride * esz, (fw - stride) * esz);
                }
            }
            for (size_t a = 0; a < entries; ++a) {
                copy(win + (pos + a) * esz, src + a * row, static_cast<int32_t>(g.inner), step);
            }
        }
    }
    // May equal frame_width, which marks a complete window. The shift waits for the next call, so
    // later layers can still read the whole window after this one.
    f->frame_pos = static_cast<int32_t>(pos + entries);
    // Other modes succeed on each call, even while part of the window still holds its initial
    // value.
    if (f->frame_pos < f->frame_width && f->block_mode == FRAMER_BLOCK) {
        return ORU_NEED_MORE;
    }
    return ORU_SUCCESS;
}

// Restores the position, contents and call count that init set up, without repeating its checks.
// The kernel chosen by framer_load2 stays in place.
ORU_RESULT framer_reset(oru_op_layer *layer)
{
    oru_tensor *output = oru_op_layer_get_output(layer, 0);
    if (output == nullptr || output->offline_tensor == nullptr) {
        return ORU_FAIL;
    }
    Framer *f = reinterpret_cast<Framer *>(layer);
    f->frame_pos = framer_start_pos(f);
    oru_tensor_set_value(output, output->offline_tensor->zero);
    f->frame_index = 0;
    return ORU_SUCCESS;
}
