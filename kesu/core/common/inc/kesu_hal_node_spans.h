// How far past its buffer address each access of one accelerator node
// reaches: the operand rules of GEMM, dot-product, element-wise (softmax and
// layer norm included) and convolution-family nodes, read from the node's
// configuration alone. Both HAL paths bound their buffers with these.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "DazevADOd_V6_config.h"
#include "kesu_hw_cfg_types.h"

// The buffers of a node, in binding order of an op's offsets.
enum : uint32_t {
    KESU_HAL_BUF_IN = 0,
    KESU_HAL_BUF_WGT = 1,
    KESU_HAL_BUF_OUT = 2,
    KESU_HAL_BUF_BIAS = 3,
    KESU_HAL_BUF_PP = 4,
    KESU_HAL_NUM_BUFS = 5,
};

// How far past its buffer address each access of one node reaches, in bytes,
// over all its repetitions (KESU_HAL_BUF_ order; 0 where it has no access).
typedef struct {
    uint64_t span[KESU_HAL_NUM_BUFS];
} kesu_hal_buf_span;

// Spans of a GEMM, dot-product, element-wise (softmax and layer-norm nodes
// included) or convolution-family node; HAL_UNSUPPORTED_FEATURE for the other
// node types and for the forms the rules do not cover (a scaling kernel with
// strides or inline pooling).
HAL_RESULT kesu_hal_node_spans(const Kesu_HW_Config_V6 *cfg, kesu_hal_buf_span *spans);
// False for a node whose output loops back into the core without being stored.
bool kesu_hal_node_stores_output(const Kesu_HW_Config_V6 *cfg);
// Whether the node after `prev` in a chain takes its input from the core,
// where `prev` loops its output back, instead of from memory (none: `prev`
// is null, the first node).
bool kesu_hal_node_input_looped_back(const Kesu_HW_Config_V6 *prev);
// The bytes each access of a node moves between memory and the core, over
// all its repetitions: its spans, without the input when the node before it
// in its chain (`prev`, null for none) loops its output back into the core
// (the node reads no input from memory then). Every check of how far a node
// reaches into memory goes through this.
HAL_RESULT kesu_hal_node_mem_spans(const Kesu_HW_Config_V6 *cfg, const Kesu_HW_Config_V6 *prev,
                                   kesu_hal_buf_span *spans);
// A node that a GEMM or element-wise record describes (GEMM, dot-product and
// element-wise nodes other than softmax and layer norm).
bool kesu_hal_node_is_matrix(const Kesu_HW_Config_V6 *cfg);
// A convolution-family node that stores its output but keeps no bytes of it
// (no output rows, columns or channels left after its pooling and padding).
bool kesu_hal_node_stores_nothing(const Kesu_HW_Config_V6 *cfg);
// Whether the node has the buffer at all (the weight unless the element-wise
// constant replaces it, the bias when enabled, post-processing parameters when set).
bool kesu_hal_node_has_buf(const Kesu_HW_Config_V6 *cfg, uint32_t buf);
// Input samples per row as stored: a dropped half still takes its place in memory.
uint64_t kesu_hal_node_in_samples(const Kesu_HW_Config_V6 *cfg);

// The channel slices of a node's compressed input: how many, how far apart
// and the row stride they must fit in (bytes).
typedef struct {
    uint64_t slices;
    uint64_t slice_stride;
    uint64_t row_stride;
} kesu_hal_cmpr_slices;

// Whether a convolution-family node that decompresses a channel-sliced input
// of two or more slices, one stream per slice (rows not packed), keeps its
// slices inside its rows: each slice's stream starts at its slice's place in
// the row and ends where the next slice or the next row begins, so the slices
// must lie a non-zero stride apart and span at most the row stride. True for
// every other node. `geo`, when given, receives the values compared.
bool kesu_hal_node_cmpr_slices_fit(const Kesu_HW_Config_V6 *cfg, kesu_hal_cmpr_slices *geo);

// Bytes laid out as pieces of `piece` bytes, the piece (i, j, k) at
// first + i * stride[0] + j * stride[1] + k * stride[2] for i < count[0],
// j < count[1], k < count[2]. It describes both what a node stores (rows,
// channel slices, repetitions) and the element bytes of a tensor.
typedef struct {
    uint64_t first;
    uint64_t piece;
    uint64_t count[3];
    uint64_t stride[3];
} kesu_hal_byte_grid;

// The bytes a node stores into its output buffer, from its output address,
// over all its repetitions. False for a node that stores no plain rows: its
// output loops back without being stored, or it writes a compressed or packed
// stream whose length depends on the data (only its reach is known then).
// The output span of kesu_hal_node_spans is the end of this grid for every
// node that stores plain rows, except an element-wise node whose input skip
// counts leave out samples: it stores only the kept samples of each row, its
// span is the whole rows the core stages.
bool kesu_hal_node_out_grid(const Kesu_HW_Config_V6 *cfg, kesu_hal_byte_grid *grid);
// The plain bytes a node that writes its output as compressed streams, one
// per row (or per channel slice), encodes, laid out as plain rows would be:
// each stream starts at its row's (or slice's) place. What it writes there
// depends on the data. False for a node that writes no such streams (plain
// rows, packed rows as one stream, rows of a circular buffer).
bool kesu_hal_node_stream_grid(const Kesu_HW_Config_V6 *cfg, kesu_hal_byte_grid *grid);
// The compressed units a node writes as streams (its output flagged
// compressed), as the room rules of kesu_hw_rows.h take them: `rows` rows of
// `row` plain bytes, `stride` apart (0: back to back), one stream each or one
// for all (`packed`); for a convolution-family node one stream per channel
// slice (`slices`: `row` is a slice's bytes, `stride` the least room a slice
// has before the next slice or row), per row of slices or for the whole
// output. `stream` is the largest stream one unit can need and `run` the
// bytes from the output address that one run of the node may take;
// `repeats` further runs write `repeat_stride` bytes on, and `room` is the
// bytes all runs take. `rows_fit`: every unit's largest stream fits before
// the next unit (the last its own room); `fit`: that, and each run's streams
// end before the next run's begin. Whatever the data.
typedef struct {
    uint64_t rows, row, stride, stream, run, repeats, repeat_stride, room;
    bool packed, slices, rows_fit, fit;
} kesu_hal_stream_rows;
// False (and `rows` cleared) for a node that writes no compressed streams:
// its output is plain or loops back, or the cores store it plain whatever
// the flag (a GEMM node of the matrix form, a rotation).
bool kesu_hal_node_stream_rows(const Kesu_HW_Config_V6 *cfg, kesu_hal_stream_rows *rows);
// The bytes a matrix or element-wise node (softmax and layer norm aside)
// reads from its input or weight buffer (`buf`), from the buffer's address:
// its plain rows, over all its repetitions. False where the rows are not
// plain (a compressed stream, interleaved or compressed weights), where the
// node reads no such buffer, and for the other node types.
bool kesu_hal_node_read_grid(const Kesu_HW_Config_V6 *cfg, uint32_t buf, kesu_hal_byte_grid *grid);
// One past the last byte of a grid (0 for an empty one).
uint64_t kesu_hal_grid_end(const kesu_hal_byte_grid &grid);
// Whether two pieces of a grid share a byte (a level stepping by less than
// the levels inside it span, onto bytes a piece already has).
bool kesu_hal_grid_overlaps(const kesu_hal_byte_grid &grid);
// The index differences kesu_hal_grid_overlaps has tried on this thread so
// far: the work its answers took, which a test bounds.
uint64_t kesu_hal_grid_overlap_steps(void);

// The bytes an op's nodes write into one buffer: grids added at their
// offsets, then the first byte of a wanted grid that none of them wrote.
// Rows a stride apart are kept as their pattern (first row, row bytes,
// stride, count); patterns of the same rows, stride and phase that overlap
// or follow on are one pattern, and the check walks the rows of all
// patterns in address order at once: its work grows with the distinct rows
// written and wanted, not with rows times nodes.
class kesu_hal_cover {
public:
    // Adds the grid's bytes, moved by `at`. False when the grid has more
    // pieces than a check can walk (the cover is then unknown).
    bool add(uint64_t at, const kesu_hal_byte_grid &grid);
    // Whether every byte of `want` was added; *gap receives the first that
    // was not.
    bool covers(const kesu_hal_byte_grid &want, uint64_t *gap);
    // The rows covers(want) walks: the cover's distinct rows and those of
    // want that no written pattern holds whole (0 when none is left).
    uint64_t walk_cost(const kesu_hal_byte_grid &want);

    // `count` pieces of `len` bytes, the i-th at begin + i * stride (stride
    // above len when count > 1: pieces that meet are one longer piece).
    struct Run {
        uint64_t begin, len, stride, count;
    };

private:
    void join_runs();
    std::vector<Run> runs_;
    uint64_t pieces_ = 0;
    bool joined_ = true;
};
