// Operand transfers of one node between the accelerator's memory and the
// core's staging buffers.
//
// Kesu_MemPort is the one road by which transfers touch simulated memory: the
// host port copies directly (host addresses serve as accelerator addresses);
// a test port can watch every byte a transfer touches.
//
// Kesu_OperandIO is the contract of the four transfers a node needs. The
// matrix form serves GEMM and dot-product nodes whose operands are stored
// uncompressed and whose input does not come from a loop-back; every other
// node is refused with a message, never half-read.
#pragma once

#include <cstddef>

#include "kesu_operator.h"

// Weights of an operator as stored (after decompression): `rows` rows of
// `cols` samples, of which `front_skip` at the start and `skip` in all are
// dropped; convolution kernels stored with a full input slice per pixel
// (`subslice`) carry `src_kernel_padding` samples after each kernel.
struct Kesu_WeightShape {
    u32 rows = 0, cols = 0, front_skip = 0, skip = 0;
    u16 src_kernel_padding = 0;
    bool subslice = false;
};
// False for an operator whose weights are not read as rows (element-wise
// nodes, convolution-family nodes without weights).
bool kesu_weight_shape(const Kesu_Operator &op, Kesu_WeightShape &s);

class Kesu_MemPort {
public:
    virtual ~Kesu_MemPort() = default;
    virtual void read(void *dst, const u8 *src, size_t bytes) = 0;
    virtual void write(u8 *dst, const void *src, size_t bytes) = 0;
};

class Kesu_HostMemPort : public Kesu_MemPort {
public:
    void read(void *dst, const u8 *src, size_t bytes) override;
    void write(u8 *dst, const void *src, size_t bytes) override;
};

class Kesu_OperandIO {
public:
    virtual ~Kesu_OperandIO() = default;
    // Input activations into the input staging buffer, local layout.
    virtual Kesu_RESULT read_input(Kesu_Operator &op, void *inputBuf) = 0;
    // Weights into the weight staging buffer (at the operator's weight offset).
    virtual Kesu_RESULT read_weights(Kesu_Operator &op, void *wgtBuf) = 0;
    // Biases and scales into their staging buffers (at the operator's bias offset).
    virtual Kesu_RESULT read_bias_scales(Kesu_Operator &op, void *biasBuf, void *scaleBuf) = 0;
    // The local output (post-processed samples) to the node's output in memory.
    virtual Kesu_RESULT write_output(Kesu_Operator &op, const void *outputBuf) = 0;
};

class Kesu_MatrixOperandIO : public Kesu_OperandIO {
public:
    explicit Kesu_MatrixOperandIO(Kesu_MemPort &port) : m_port(port) {}

    Kesu_RESULT read_input(Kesu_Operator &op, void *inputBuf) override;
    Kesu_RESULT read_weights(Kesu_Operator &op, void *wgtBuf) override;
    Kesu_RESULT read_bias_scales(Kesu_Operator &op, void *biasBuf, void *scaleBuf) override;
    Kesu_RESULT write_output(Kesu_Operator &op, const void *outputBuf) override;

    // The matrix moves themselves, from or to any place through any port: the
    // node's memory through the node's port, or a decompressed copy (or a
    // compression scratch) through a host port.
    //   Input rows of `src`, `stride` bytes apart (0: rows back to back).
    static Kesu_RESULT read_input_rows(Kesu_Operator &op, void *inputBuf, const u8 *src, u64 stride,
                                       Kesu_MemPort &port);
    //   Weights at `src` as stored; `decompressed` weights lie packed (no row or
    //   group stride).
    static Kesu_RESULT read_weight_rows(Kesu_Operator &op, void *wgtBuf, const u8 *src, bool decompressed,
                                        Kesu_MemPort &port);
    //   Output rows to `dst`, `stride` bytes apart (0: rows back to back).
    static Kesu_RESULT write_output_rows(Kesu_Operator &op, const void *outputBuf, u8 *dst, u64 stride,
                                         Kesu_MemPort &port);

    // Samples per output row and output rows of a matrix operator (false for
    // other operators), and the bytes one output row occupies in memory.
    static bool output_shape(const Kesu_Operator &op, u32 &rows, u32 &samples);
    static u64 output_row_bytes(const Kesu_Operator &op);

protected:
    Kesu_MemPort &m_port;
};
