// Small helpers shared by the rule files: raw field reads and type families.
#pragma once

#include "kesu_hw_cfg_rules.h"

namespace kesu_rules {

inline uint32_t rd(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }
inline void wr(hw_cfg_t cfg, kesu_cfg_field f, int64_t v) { kesu_cfg_field_set(cfg, f, v); }
inline uint32_t type_of(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_operationType); }

inline bool in_set(uint32_t t, std::initializer_list<uint32_t> set) {
    for (uint32_t v : set)
        if (v == t) return true;
    return false;
}
// Element-wise family: add, multiply, subtract, diagonal GEMM, minimum, maximum.
inline bool is_ew(uint32_t t) { return kesu_op_is_elemwise(t); }
// Types whose input is a channel-sliced tensor: the convolution family with
// direct post-processing.
inline bool is_tensor_in(uint32_t t) { return kesu_op_is_tensor_in(t); }
// Producers of a tensor output.
inline bool is_tensor_out(uint32_t t) { return in_set(t, {4, 5, 6, 12, 14, 15, 16, 17}); }

// Input width and height of a convolution-family node.
inline uint32_t in_w(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_in_x) + 1u; }
inline uint32_t in_h(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_in_y) + 1u; }
inline uint32_t in_ch(const Kesu_HW_Config_V6 *cfg) { return kesu_hal_decode_in_channels(rd(cfg, KESU_CFG_in_channels)); }

// Width used by the loopback checks for an operand's width code: the storage
// width (3-bit data is stored as 4, 6-bit as 8, 10- and 12-bit as 16), which is
// two to the power of the code for 4-, 8-, 16- and 32-bit data.
inline uint32_t storage_bits(uint32_t code) { return round_bitwidth(hw_cfg_get_bw(code)); }

}  // namespace kesu_rules
