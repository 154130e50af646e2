// The typed worker of one vision node: reads the node's input rows into a
// padded three-dimensional tensor, applies the sub-operation (copy, mirrors,
// transposes, or a 16-phase polyphase filter along columns or rows) and
// writes the result rows to the output buffer.
//
// Template parameters, in order: the element type of both tensors and of all
// arithmetic (s32 or u32), the input element, the output element and the
// weight element. Input and weight bytes are sign- or zero-extended by their
// own type; an output element keeps the low 8 bits or all 32. Sums wrap
// modulo 2^32 without rounding, shifting or saturation.
#pragma once

#include <cstring>
#include <vector>

#include "kesu_CVOp_3Dtensor.h"
#include "kesu_cv_op.h"

template <typename process_type, typename in_data_type, typename out_data_type, typename weight_data_type>
class Kesu_CV_Op_Impl {
    static_assert(sizeof(in_data_type) == 1 && sizeof(weight_data_type) == 1, "8-bit inputs and weights");
    static_assert(sizeof(out_data_type) == 1 || sizeof(out_data_type) == 4, "8- or 32-bit outputs");

public:
    Kesu_CV_Op_Impl(u32 Yi, u32 Xi, u32 Ci, u32 Yo, u32 Xo, u32 Co, u16 pad_bottom, u16 pad_top, u16 pad_left,
                    u16 pad_right, s16 pad_value, u16 Kx, u16 Ky, u8 rpt_pad_on)
        : m_Xi(Xi), m_Yi(Yi), m_Ci(Ci), m_Xo(Xo), m_Yo(Yo), m_Co(Co),
          m_tensor_in(u32(pad_top) + Yi + pad_bottom, u32(pad_left) + Xi + pad_right, Ci), m_tensor_out(Yo, Xo, Co),
          m_pad_bottom(pad_bottom), m_pad_top(pad_top), m_pad_left(pad_left), m_pad_right(pad_right), m_Kx(Kx),
          m_Ky(Ky), m_pad_value(pad_value), m_rpt_pad_on(rpt_pad_on)
    {
    }

    // Fills the padded input tensor from m_Yi rows `row_stride` bytes apart.
    void read_with_row_stride(const in_data_type *buffer, u32 row_stride)
    {
        const auto *base = reinterpret_cast<const u8 *>(buffer);
        const process_type pad = static_cast<process_type>(static_cast<s32>(m_pad_value));
        const u32 rows = m_tensor_in.rows(), cols = m_tensor_in.cols();
        for (u32 ty = 0; ty < rows; ty++) {
            // Edge-repeat padding builds every row from an input row; constant
            // padding fills the top and bottom rows with the pad value.
            const bool pad_row = ty < m_pad_top || ty >= m_pad_top + m_Yi;
            if (pad_row && !m_rpt_pad_on) {
                for (u32 tx = 0; tx < cols; tx++)
                    for (u32 c = 0; c < m_Ci; c++) m_tensor_in(ty, tx, c) = pad;
                continue;
            }
            const u32 r = ty < m_pad_top ? 0 : (ty >= m_pad_top + m_Yi ? m_Yi - 1 : ty - m_pad_top);
            const auto *row = reinterpret_cast<const in_data_type *>(base + size_t(r) * row_stride);
            for (u32 tx = 0; tx < cols; tx++) {
                const bool pad_col = tx < m_pad_left || tx >= m_pad_left + m_Xi;
                const u32 x = tx < m_pad_left ? 0 : (tx >= m_pad_left + m_Xi ? m_Xi - 1 : tx - m_pad_left);
                for (u32 c = 0; c < m_Ci; c++) {
                    m_tensor_in(ty, tx, c) = (pad_col && !m_rpt_pad_on)
                                                 ? pad
                                                 : static_cast<process_type>(row[size_t(x) * m_Ci + c]);
                }
            }
        }
    }

    // Writes the top-left m_Yo x m_Xo x m_Co part of the result.
    void write_with_row_stride(out_data_type *buffer, u32 row_stride) const
    {
        auto *base = reinterpret_cast<u8 *>(buffer);
        for (u32 y = 0; y < m_Yo; y++) {
            auto *row = reinterpret_cast<out_data_type *>(base + size_t(y) * row_stride);
            for (u32 x = 0; x < m_Xo; x++)
                for (u32 c = 0; c < m_Co; c++) {
                    const u32 v = static_cast<u32>(m_tensor_out(y, x, c));
                    const out_data_type o = static_cast<out_data_type>(v);  // low bits: no saturation
                    std::memcpy(&row[size_t(x) * m_Co + c], &o, sizeof o);
                }
        }
    }

    // Output column `out_idx` of horizontal scaling from the kernel placed at
    // input column `in_idx`; a kernel that would run past the right edge
    // keeps the last one that fits.
    void apply_kernel_x(int out_idx, int in_idx, const weight_data_type *kernels, u8 phase)
    {
        const u32 bound = u32(m_pad_left) + m_pad_right + m_Xi - m_Kx;  // unsigned, as the hardware compares
        if (static_cast<u32>(in_idx) <= bound) m_center_adjusted = static_cast<u32>(in_idx), m_phase = phase;
        const weight_data_type *w = kernels + 4 * size_t(m_phase);
        const kesu_cv_gslice dst = m_tensor_out.get_col_gslice(static_cast<u32>(out_idx), false);
        const u32 taps = m_Kx == 0 ? 1 : m_Kx;
        for (u32 t = 0; t < taps; t++) accumulate(dst, m_tensor_in.get_col_copy(m_center_adjusted + t, weight(w[t])), t);
    }

    // Output row `out_idx` of vertical scaling, likewise over rows.
    void apply_kernel_y(int out_idx, int in_idx, const weight_data_type *kernels, u8 phase)
    {
        const u32 bound = u32(m_pad_top) + m_pad_bottom + m_Yi - m_Ky;
        if (static_cast<u32>(in_idx) <= bound) m_center_adjusted = static_cast<u32>(in_idx), m_phase = phase;
        const weight_data_type *w = kernels + 4 * size_t(m_phase);
        const kesu_cv_gslice dst = m_tensor_out.get_row_gslice(static_cast<u32>(out_idx), false);
        const u32 taps = m_Ky == 0 ? 1 : m_Ky;
        for (u32 t = 0; t < taps; t++) accumulate(dst, m_tensor_in.get_row_copy(m_center_adjusted + t, weight(w[t])), t);
    }

    u32 Process(const void *inputPtr, const void *wgtPtr, void *outputPtr, u32 row_stride_in_local,
                u32 row_stride_out_local, CV_OP_TYPE_T op_param, const std::vector<u32> &kernel_centers,
                const std::vector<u8> &kernel_phases)
    {
        read_with_row_stride(static_cast<const in_data_type *>(inputPtr), row_stride_in_local);
        const auto *kernels = static_cast<const weight_data_type *>(wgtPtr);
        m_center_adjusted = 0, m_phase = 0;
        switch (op_param) {
        case LR_FLIP: m_tensor_in.flip_lr(); break;
        case TB_FLIP: m_tensor_in.flip_tb(); break;
        case LR_TB_FLIP: m_tensor_in.flip_lr().flip_tb(); break;
        case ROT_TRANSPOSE: m_tensor_in.transpose(); break;
        case ROT_CW_90: m_tensor_in.transpose().flip_lr(); break;
        case ROT_CCW_90: m_tensor_in.transpose().flip_tb(); break;
        case SCALE_HORIZONTAL:
            for (u32 i = 0; i < m_Xo; i++)
                apply_kernel_x(static_cast<int>(i), static_cast<int>(kernel_centers.at(i)), kernels, kernel_phases.at(i));
            break;
        case SCALE_VERTICAL:
            for (u32 i = 0; i < m_Yo; i++)
                apply_kernel_y(static_cast<int>(i), static_cast<int>(kernel_centers.at(i)), kernels, kernel_phases.at(i));
            break;
        default: break;
        }
        if (op_param != SCALE_HORIZONTAL && op_param != SCALE_VERTICAL) m_tensor_out = m_tensor_in;
        write_with_row_stride(static_cast<out_data_type *>(outputPtr), row_stride_out_local);
        return 0;
    }

    const three_d_tensor<process_type> &tensor_in() const { return m_tensor_in; }
    const three_d_tensor<process_type> &tensor_out() const { return m_tensor_out; }

private:
    static process_type weight(weight_data_type w) { return static_cast<process_type>(static_cast<s32>(w)); }

    // Adds one tap's scaled line to the output line; the first tap sets it.
    void accumulate(const kesu_cv_gslice &dst, const std::vector<process_type> &src, u32 tap)
    {
        if (src.size() != dst.size()) throw std::runtime_error("Matrix subscript out of bounds");
        const auto &data = m_tensor_out.data();
        std::vector<process_type> line(dst.size());
        dst.for_each([&](size_t k, size_t at) { line[k] = tap == 0 ? src[k] : kesu_cv_wrap_add(data[at], src[k]); });
        m_tensor_out.scatter(dst, line);
    }

    u32 m_Xi, m_Yi, m_Ci;
    u32 m_Xo, m_Yo, m_Co;
    three_d_tensor<process_type> m_tensor_in;
    three_d_tensor<process_type> m_tensor_out;
    u16 m_pad_bottom, m_pad_top, m_pad_left, m_pad_right;
    u16 m_Kx, m_Ky;
    s16 m_pad_value;
    u8 m_rpt_pad_on;
    // Carried from line to line within one Process: the last kernel that fit.
    u32 m_center_adjusted = 0;
    u8 m_phase = 0;
};
