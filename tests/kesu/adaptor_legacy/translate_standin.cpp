// Stand-in layer translation for the adaptor's legacy path: a zeroed HAL layer
// block carrying the layer index, of a HAL type chosen by the layer type (or
// the one the test set), logged and counted through the HAL fake.
#include <cstdlib>

#include "legacy_hal_fake.h"
#include "oru_adaptor_translate.h"

using namespace hal_legacy;

ORU_RESULT adaptor_translate_layer(adaptor_translate *t)
{
    legacy_fake::Call c;
    c.step = legacy_fake::Step::kTranslate;
    c.op = t->oru_layer->layer_index;
    c.a = t->disable_ubuf ? 1 : 0;
    if (legacy_fake::log_call(c)) {
        return ORU_FAIL;
    }
    auto *op = static_cast<kesu_hal_super_op *>(calloc(1, sizeof(kesu_hal_super_op)));
    if (op == nullptr) {
        return ORU_RESOURCE_FAILURE;
    }
    op->layer.layer_index = t->oru_layer->layer_index;
    t->hal_layer = &op->layer;
    t->size = sizeof(kesu_hal_super_op);
    int32_t type = legacy_fake::translate_type();
    if (type < 0) {
        switch (t->oru_layer->type) {
        case ORU_LAYER_TYPE_LSTM: type = KESU_HAL_LSTM; break;
        case ORU_LAYER_TYPE_GRU: type = KESU_HAL_GRU; break;
        case ORU_LAYER_TYPE_SUPERADD_v5: type = KESU_HAL_ADD_SUPER; break;
        case ORU_LAYER_TYPE_SUPERCONV_v5: type = KESU_HAL_CONVOLUTION_SUPER; break;
        default: type = KESU_HAL_GEMM_SUPER; break;
        }
    }
    t->type = static_cast<KESU_HAL_LAYER_TYPE>(type);
    legacy_fake::count_translation(1);
    return ORU_SUCCESS;
}

void adaptor_translate_deinit(adaptor_translate *t)
{
    if (t != nullptr && t->hal_layer != nullptr) {
        free(t->hal_layer);
        t->hal_layer = nullptr;
        legacy_fake::count_translation(-1);
    }
}
