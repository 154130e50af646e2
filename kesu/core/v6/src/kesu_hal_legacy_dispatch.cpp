// The per-type dispatch table of the online-configured HAL.
#include "kesu_hal_legacy_dispatch.h"

namespace hal_legacy {
namespace {

// One row per type. Configurators add their entries to their type's row.
constexpr kesu_hal_configurator row(KESU_HAL_LAYER_TYPE t) { return kesu_hal_configurator{t, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}; }

constexpr kesu_hal_legacy_dispatch_t build_default() {
    kesu_hal_legacy_dispatch_t d{};
    for (uint32_t t = 0; t < KESU_HAL_TYPE_MAX; t++) d.rows[t] = row((KESU_HAL_LAYER_TYPE)t);
    return d;
}

constexpr bool rows_in_place(const kesu_hal_legacy_dispatch_t &d) {
    for (uint32_t t = 0; t < KESU_HAL_TYPE_MAX; t++)
        if ((uint32_t)d.rows[t].type != t) return false;
    return true;
}

constexpr kesu_hal_legacy_dispatch_t kDefault = build_default();
static_assert(rows_in_place(kDefault), "every row sits at its layer type");

const kesu_hal_legacy_dispatch_t *g_table = &kDefault;

}  // namespace

const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_default_table(void) { return &kDefault; }

const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_dispatch(void) { return g_table; }

const kesu_hal_legacy_dispatch_t *kesu_hal_legacy_set_dispatch(const kesu_hal_legacy_dispatch_t *table) {
    const kesu_hal_legacy_dispatch_t *old = g_table;
    g_table = table ? table : &kDefault;
    return old;
}

const kesu_hal_configurator *kesu_hal_legacy_row(uint32_t type) {
    return type < KESU_HAL_TYPE_MAX ? &g_table->rows[type] : nullptr;
}

bool kesu_hal_is_conv_set(uint32_t t) {
    return t == KESU_HAL_CONVOLUTION_SUPER || t == KESU_HAL_CONVTRANSPOSE_SUPER || t == KESU_HAL_MAX_POOL_SUPER ||
           t == KESU_HAL_AVERAGE_POOL_SUPER || t == KESU_HAL_CV_FLIP || t == KESU_HAL_CV_SCALING ||
           t == KESU_HAL_CV_ROTATE;
}

bool kesu_hal_is_elemwise_set(uint32_t t) {
    return t == KESU_HAL_ADD_SUPER || t == KESU_HAL_SUB_SUPER || t == KESU_HAL_MUL_SUPER || t == KESU_HAL_MIN_SUPER ||
           t == KESU_HAL_MAX_SUPER || t == KESU_HAL_DIAG_GEMM;
}

}  // namespace hal_legacy
