// Helpers shared by the node configuration accessors: raw field access, the
// operation-type families, and the checked encoders that refuse a value the
// record cannot hold.
#pragma once

#include "accmem.h"
#include "kesu_hal_log.h"
#include "kesu_hw_cfg_intf.h"

namespace hw_cfg_access {

inline uint32_t rd(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get_bits(cfg, f); }
inline int64_t rds(const Kesu_HW_Config_V6 *cfg, kesu_cfg_field f) { return kesu_cfg_field_get(cfg, f); }
inline void wr(hw_cfg_t cfg, kesu_cfg_field f, int64_t v) { kesu_cfg_field_set(cfg, f, v); }

inline bool type_is_gemm(uint32_t t) { return t < 4; }
inline bool type_is_conv(uint32_t t) { return kesu_op_is_windowed(t); }
inline bool type_is_elemwise(uint32_t t) { return kesu_op_is_elemwise(t); }
inline uint32_t op_type(const Kesu_HW_Config_V6 *cfg) { return rd(cfg, KESU_CFG_operationType); }

inline HAL_RESULT refuse_unit(const char *what, uint32_t unit) {
    kesu_hal_err("Invalid %s - not multiple of %u. Cannot be encoded in CFG without data loss.\n", what, unit);
    return HAL_FAIL;
}

// A value (already in the field's units) too large for its field.
inline HAL_RESULT refuse_range(const char *what, uint64_t value, kesu_cfg_field f) {
    kesu_hal_err("Invalid %s - %llu does not fit in %u bits. Cannot be encoded in CFG without data loss.\n", what,
                 (unsigned long long)value, (unsigned)kesu_cfg_fields[f].width);
    return HAL_FAIL;
}

inline HAL_RESULT refuse_null(const char *fn) {
    kesu_hal_err("%s: no value given", fn);
    return HAL_FAIL;
}

// Stores `bytes / unit` in an unsigned field after checking the unit and the
// field's width.
inline HAL_RESULT set_scaled(hw_cfg_t cfg, kesu_cfg_field f, uint64_t bytes, uint32_t unit, const char *what) {
    if (bytes % unit != 0) return refuse_unit(what, unit);
    const uint64_t enc = bytes / unit;
    if (!kesu_cfg_field_fits(f, (int64_t)enc)) return refuse_range(what, enc, f);
    wr(cfg, f, (int64_t)enc);
    return HAL_SUCCESS;
}

// A buffer address: a multiple of `unit`, below 4 GB (checked conversion).
inline HAL_RESULT set_address(hw_cfg_t cfg, kesu_cfg_field f, uint64_t addr, uint32_t unit, const char *what) {
    if (addr % unit != 0) return refuse_unit(what, unit);
    uint32_t a32 = 0;
    if (accmem_addr_to_addr32(addr, &a32) != 0) return HAL_FAIL;
    return set_scaled(cfg, f, a32, unit, what);
}

}  // namespace hw_cfg_access
