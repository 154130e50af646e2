// Operand transfers of the core model: the tensor interface for matrix,
// dot-product and convolution nodes, and the element-wise transfers built on
// the element-wise operand rules.
#pragma once

#include "kesu_elementwise_op.h"
#include "kesu_tensor_operand_io.h"

class Kesu_CoreOperandIO : public Kesu_TensorOperandIO {
public:
    // `fifo` is the core's 64-entry FIFO, the second operand of element-wise
    // nodes that take their weights from the local buffer.
    Kesu_CoreOperandIO(Kesu_MemPort &port, const u16 *fifo) : Kesu_TensorOperandIO(port), m_fifo(fifo) {}

    void set_loopback(const void *buf)
    {
        m_lb = static_cast<const u8 *>(buf);
        set_loopback_input(buf);
    }

    Kesu_RESULT read_input(Kesu_Operator &op, void *inputBuf) override;
    Kesu_RESULT read_weights(Kesu_Operator &op, void *wgtBuf) override;
    Kesu_RESULT read_bias_scales(Kesu_Operator &op, void *biasBuf, void *scaleBuf) override;
    Kesu_RESULT write_output(Kesu_Operator &op, const void *outputBuf) override;

    // Staging sizes of an element-wise node: packed input rows (before the
    // skip is removed), weights (16-bit values when they come from the local
    // buffer), one 32-bit word per kept column for biases and scales.
    static u32 elem_input_size(const Kesu_Elementwise_Op &op);
    static u32 elem_weight_size(const Kesu_Elementwise_Op &op);
    static u32 elem_output_size(const Kesu_Elementwise_Op &op);
    static u32 elem_bias_size(const Kesu_Elementwise_Op &op);
    static u32 elem_scale_size(const Kesu_Elementwise_Op &op);

private:
    const u16 *m_fifo;
    const u8 *m_lb = nullptr;
};
