// A network of fused matrix products ("dense" layers: a product into a 32-bit
// accumulator, bias, then the post-processing chain) and the two model files
// made from it: the host twin, whose layers run on the host operators, and the
// accelerator model, whose layers are precompiled accelerator jobs (HW_JOB
// layers with their HAL metadata, node configurations and voting table).
//
// Both files carry the same constants (weights and biases in the host's row
// layout) and the same input and output ports; only the layers differ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oru_model_writer.h"
#include "vad_mlp.h"

namespace vadmodel {

// Element types of the model's tensors.
enum ElemType : uint32_t { kElemU8 = 2, kElemS8 = 3, kElemU16 = 4, kElemS16 = 5, kElemS32 = 6 };

uint32_t elem_bytes(uint32_t type);

// One fused matrix product: out[n][m] = pp(sum_k x[n][k] w[m][k] + bias[m]).
struct DenseLayer {
    uint32_t M = 0;                    // output columns
    uint32_t wgt_type = kElemS8;
    std::vector<uint8_t> weights;      // M rows of K elements, little-endian
    QScale wgt_scale;
    std::vector<int32_t> bias;         // M values in accumulator units
    QScale acc_scale;
    std::vector<uint8_t> props;        // the 40-byte fused-layer properties record
    uint32_t out_type = kElemS16;
    QScale out_scale;
    int16_t out_zero = 0;              // the output's zero point (the chain's quantisation offset)
    // Rows of its input the layer sees at once: 1, the row alone; P > 1, the
    // row and the P - 1 rows before it (oldest first, across executions),
    // through a FRAMER that keeps the previous block's last rows in front of
    // the new block in a persistent window. K is then P x the input's width.
    uint32_t past_rows = 1;
};

struct DenseNet {
    std::string name;
    uint32_t rows = 0;                 // rows per execution
    uint32_t K = 0;                    // input row length
    uint32_t in_type = kElemS16;
    QScale in_scale;
    int16_t in_zero = 0;
    std::vector<DenseLayer> layers;
};

// Layer type codes of the two files.
constexpr uint32_t kLayerSuperGemmV5 = 76;
constexpr uint32_t kLayerHwJob = 72;
constexpr uint32_t kLayerFramer = 23;

// What every form refuses, with one line on stderr and the reason: an empty
// product; a window of no rows (past_rows 0); weights other than M x K x P
// elements of the weight type, a bias other than M values, a properties
// record other than 40 bytes; a tensor dim, size, offset or buffer size its
// field in the file cannot hold (signed 32-bit dims, 32-bit sizes and
// offsets), all formed in 64 bits.
//
// The host twin: per layer a fused matrix product (type 76) with its weights,
// bias and a scratch accumulator. 0, or -1 with one line on stderr (and the
// reason in *why when given) for a network the host operators cannot run as
// written: besides the above, a window of more than one row per execution
// over input rows that are no multiple of 8 bytes or more than 65535 x 8
// bytes long (its view's row stride is 16 bits of 8-byte units; a view of one
// row is written packed), operands other than s8 and s16, or a model output
// other than s8, u8, s16, u16 and s32 (the types the post-processing writes).
int host_model_desc(const DenseNet& net, oru_model_writer::ModelDesc* desc, std::string* why = nullptr);
// The same as a value: for a network refused above, a description that
// write_model refuses with the reason (no model is written from it).
oru_model_writer::ModelDesc host_model_desc(const DenseNet& net);

// The accelerator model: per layer a HW_JOB layer planned by plan_gemm_op.
// 0, or -1 with one line on stderr (and the reason in *why when given) for a
// network every form refuses (above) or a layer that cannot be compiled for
// the accelerator.
int accel_model_desc(const DenseNet& net, oru_model_writer::ModelDesc* desc, std::string* why = nullptr);

// The legacy accelerator model: the host twin's tensors and layers, every
// layer flagged for the offload adaptor, without precompiled sections (no
// HAL_META, HW_CFGS or VOTING_CYCLES): the adaptor translates the layers and
// the HAL plans their nodes when the model is loaded. 0, or -1 with one line
// on stderr (and the reason in *why when given) when the accelerator cannot
// run it as the host twin does: a network the host twin (host_model_desc) or
// the accelerator model (accel_model_desc) refuses, or input, weight or
// output rows that are no multiple of 16 bytes, as the HAL's load-time
// planner asks of every product (one row per execution may end its output
// row 8 bytes past a multiple of 16, from 8 columns up).
int legacy_model_desc(const DenseNet& net, oru_model_writer::ModelDesc* desc, std::string* why = nullptr);
// The same as a value: for a network refused above, a description that
// write_model refuses with the reason.
oru_model_writer::ModelDesc legacy_model_desc(const DenseNet& net);

// ---- Compiling one layer for the accelerator -----------------------------------

struct GemmShape {
    uint32_t N = 0, K = 0, M = 0;
    uint32_t in_type = kElemS16, wgt_type = kElemS8, out_type = kElemS16;
    bool bias = true;
    std::vector<uint8_t> props;        // 40 bytes
    // Bytes from one input row's start to the next's; 0: rows back to back.
    // Below K's bytes the rows overlap (a window over past rows).
    uint32_t in_row_stride = 0;
};

// How the planner cut the product (for the README's table and the tests).
struct GemmPlan {
    uint32_t rows_per_node = 0, row_blocks = 0;
    uint32_t cols_per_split = 0, col_splits = 0;
    uint32_t in_stride = 0, wgt_stride = 0, out_stride = 0;  // bytes; 0: rows packed
};

// The GEMM_SUPER op of one layer: its GEMM record and one node configuration
// per (column split, row block), the splits chosen the way the offline
// compiler does for the accelerator's buffer sizes (see README.md). 0, or -1
// with the reason in *why when the layer must stay on the host.
int plan_gemm_op(const GemmShape& shape, oru_model_writer::HalOpSpec* op, GemmPlan* plan, std::string* why);

// The VOTING_CYCLES table of a network: cycles per second each core needs to
// run `rows_per_second` rows in real time, at four bus-utilisation steps.
oru_model_writer::VotingCycles voting_cycles(const DenseNet& net, double rows_per_second);

}  // namespace vadmodel
