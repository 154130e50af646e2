// The operand transfers of the simulated core for matrix and dot-product
// nodes, with everything the plain matrix moves leave out: input from the
// previous node's output looped back inside the core, BFMC v3 compressed
// input, DBNC or BFMC v3 compressed weights and BFMC v3 compressed output.
//
// Compressed operands are staged whole (their footprint) through the memory
// port, decoded or encoded on host copies and moved into place by the plain
// matrix moves, so every byte a node touches in memory still passes the port
// and stays inside the node's footprint.
//
// The element-wise helpers below carry the rules of element-wise operand
// transfers that the element-wise operator builds on.
#pragma once

#include <functional>

#include "kesu_conv_op.h"
#include "kesu_operand_io.h"

// A port that passes on only the transfers inside [base, base + limit) and
// remembers any other: a refused read leaves its destination zero, a refused
// write writes nothing. Transfers of a node's staged copy go through it, so
// that a node asking for more than was staged fails instead of reaching past
// the copy.
class Kesu_BoundedMemPort : public Kesu_MemPort {
public:
    Kesu_BoundedMemPort(Kesu_MemPort &inner, const u8 *base, u64 limit) : m_inner(inner), m_base(base), m_limit(limit)
    {
    }
    void read(void *dst, const u8 *src, size_t bytes) override;
    void write(u8 *dst, const void *src, size_t bytes) override;
    bool refused() const { return m_refused; }

private:
    bool inside(const u8 *at, size_t bytes) const;

    Kesu_MemPort &m_inner;
    const u8 *m_base;
    u64 m_limit;
    bool m_refused = false;
};

// Prints "<func>: operation type <type> <what>" as the operand transfers'
// refusals do.
void kesu_operand_refusal(const char *func, const char *what, u32 type);

// Runs `transfer(port)` through a port bounded to [base, base + limit): when
// the bound refused any of its transfers, the line `func`, `what` and
// KESU_MEMORY_BOUND_ERROR; otherwise what the transfer returned.
template <typename Transfer>
Kesu_RESULT kesu_bounded_transfer(Kesu_MemPort &inner, const u8 *base, u64 limit, const Kesu_Operator &op,
                                  const char *func, const char *what, Transfer &&transfer)
{
    Kesu_BoundedMemPort bounded(inner, base, limit);
    const Kesu_RESULT rc = transfer(bounded);
    if (rc != KESU_SUCCESS) return rc;
    if (bounded.refused()) {
        kesu_operand_refusal(func, what, op.operationType);
        return KESU_MEMORY_BOUND_ERROR;
    }
    return KESU_SUCCESS;
}

// The bytes of weights, and of output, the node walker stages for the node
// (its weight and output footprints, Kesu_Util::opMemSizes).
u32 kesu_weight_footprint(const Kesu_Operator &op);
u32 kesu_output_footprint(const Kesu_Operator &op);

class Kesu_TensorOperandIO : public Kesu_MatrixOperandIO {
public:
    explicit Kesu_TensorOperandIO(Kesu_MemPort &port) : Kesu_MatrixOperandIO(port) {}

    // The previous node's output, already cast to this node's input layout,
    // when the previous node looped its output back: the input is then read
    // from it, not from memory (even when the node asks for decompression).
    // Null (the default) reads the input from memory.
    void set_loopback_input(const void *loopbackBuf) { m_loopback = static_cast<const u8 *>(loopbackBuf); }
    // The operand pointers are the node walker's copies, each holding exactly
    // the node's footprint: weight reads past the weight footprint,
    // convolution input reads past the input footprint and output transfers
    // past the output footprint are then refused and fail the node. Off (the
    // default), the pointers address memory itself.
    void set_staged_copies(bool on) { m_staged = on; }
    bool staged_copies() const { return m_staged; }

    Kesu_RESULT read_input(Kesu_Operator &op, void *inputBuf) override;
    Kesu_RESULT read_weights(Kesu_Operator &op, void *wgtBuf) override;
    // Biases and scales of every operator: one 32-bit word per channel, read
    // no further than the node's bias and scale footprints (the words of
    // padding channels that memory does not hold stage as 0).
    Kesu_RESULT read_bias_scales(Kesu_Operator &op, void *biasBuf, void *scaleBuf) override;
    Kesu_RESULT write_output(Kesu_Operator &op, const void *outputBuf) override;

protected:
    // Runs `write(port)`, the output transfers of `op`. With staged copies
    // the port passes only transfers inside the output footprint, and one
    // outside fails the node with KESU_MEMORY_BOUND_ERROR.
    template <typename Write>
    Kesu_RESULT write_in_footprint(const Kesu_Operator &op, Write &&write)
    {
        if (!m_staged) return write(m_port);
        return kesu_bounded_transfer(m_port, op.outputBuf, kesu_output_footprint(op), op, "write_output",
                                     "output extends past its footprint", write);
    }

    // Writes the node's output as BFMC v3 streams (one per row, or one for
    // the whole tensor with packed rows): `fill` writes the `rows` plain rows
    // of `row` bytes, `stride` apart, into a zeroed host scratch through the
    // port it is handed; the rows are then encoded, each stream in the room
    // the output's footprint gives it (up to the next stream, the last one to
    // the end of the footprint), and the whole footprint is written: streams,
    // their padding and zeros up to the next stream. A stream that does not
    // fit fails the node with a line and nothing written.
    Kesu_RESULT write_compressed_rows(Kesu_Operator &op, u32 rows, u64 row, u64 stride,
                                      const std::function<Kesu_RESULT(u8 *, Kesu_MemPort &)> &fill);

    // Decodes the node's compressed weights (DBNC, mode 1, or BFMC v3, mode
    // 2, of its `compr_wgt_size_bytes` stored bytes) into a plain copy of
    // packed rows back to back, held by the operator's allocator. A stream
    // that is refused, or that decodes to fewer than `needed` bytes, fails
    // the node with a line.
    Kesu_RESULT decode_weights(Kesu_Operator &op, u64 needed, const u8 *&decoded);

    // Reads the node's input as BFMC v3 streams (one per row at row x
    // `stride`, or one for the whole tensor with packed rows) of `rows` plain
    // rows of `row` bytes: the streams are decoded into a plain copy laid out
    // as memory would hold the rows, `stride` apart, and `read` moves the rows
    // from that copy through the port it is handed, bounded to the copy. A
    // row's stream is decoded until the first `used` bytes of the row (those
    // up to its last sample the node keeps) exist; one that ends before
    // fails the node with a line.
    Kesu_RESULT read_compressed_rows(Kesu_Operator &op, u32 rows, u64 row, u64 used, u64 stride,
                                     const std::function<Kesu_RESULT(const u8 *, Kesu_MemPort &)> &read);

private:

    // Decodes a compressed convolution input (row or channel-slice streams)
    // into a plain copy laid out as memory, then reads it as a plain input.
    Kesu_RESULT read_compressed_conv_input(Kesu_Conv_Op &op, u8 *inputBuf);

    const u8 *m_loopback = nullptr;
    bool m_staged = false;
};

// ---- element-wise operand rules -------------------------------------------

// Geometry of an element-wise output: N rows of K samples of which K_skip are
// skipped (front_K_skip at the start of the row), written row_stride bytes
// apart (0: rows of K samples back to back).
struct Kesu_ElemOutGeometry {
    u32 N = 0, K = 0, K_skip = 0, front_K_skip = 0;
    u8 w = 8, wl = 8;  // external and local widths
    u64 row_stride = 0;
    bool is_signed = false;
};

// Writes the kept samples of each row after its front skip. The bytes of a
// row before the skip and the low bits of a byte the skip ends in keep what
// memory held (a row that starts inside a byte is read, merged and written
// back); the bits after the last kept sample in its byte are written as 0,
// like the rest of a packed row's last byte.
Kesu_RESULT kesu_elem_write_rows(const Kesu_ElemOutGeometry &g, u8 *dst, const u8 *src, Kesu_MemPort &port);

// Copies the second operand of an element-wise node with the local buffer on:
// `rows` 16-bit entries of the core's 64-entry reciprocal FIFO; rows past the
// FIFO get 0. Returns the bytes written (2 x rows).
u32 kesu_elem_read_local_fifo(u8 *dst, const u16 fifo[64], u32 rows);

// Which weights an element-wise node reads: rows x columns samples. A node
// with the constant flag reads nothing (its weight word is the constant, not
// an address), whatever its broadcast flags say.
struct Kesu_ElemWeightShape {
    u32 rows = 0, columns = 0;
};
Kesu_ElemWeightShape kesu_elem_weight_shape(u8 type, u32 N, u32 K, bool const_enable, bool local_buf_en,
                                            bool broadcast_en, bool rpt_row);
