// A layer's nodes planned once while the model is loaded: the HAL's sizing
// (requirements) does not write the nodes, so a rule that only the node
// writer applies (a row stride, a field's range, a combination of flags)
// would otherwise refuse the layer only at oru_apply. The plan goes into
// memory of its own, which is released at once; the tensors' addresses are
// not needed for it (they are bound when the layer is initialised). The
// node configurations hold 32-bit addresses of one another, so the memory
// lies below 4 GB, as the op's own static memory does.
#include <cstdio>
#include <cstring>

#include "accmem.h"
#include "oru_adaptor_legacy_internal.h"
#include "oru_log.h"

ORU_RESULT oru_adaptor_legacy_trial_plan(const adaptor_ctx_t *handle, oru_op_layer *layer)
{
    ORU_ENSURE(handle != nullptr && layer != nullptr, ORU_FAIL, "Invalid adaptor handle or oru layer\n");
    const unsigned index = static_cast<unsigned>(layer->layer_index);
    adaptor_translate translation;
    ORU_RESULT ret = oru_adaptor_legacy_translate(handle, layer, false, &translation);
    if (ret != ORU_SUCCESS) {
        adaptor_translate_deinit(&translation);
        return ret;
    }
    // The sizing the layer's initialisation asks for (one core layout).
    hal_legacy::kesu_hal_op_req op_req;
    memset(&op_req, 0, sizeof(op_req));
    void *driver = handle->ctx_common.driver_handle;
    if (kesu_hal_get_req(translation.hal_layer, translation.type, &op_req, driver, nullptr) != hal_legacy::HAL_SUCCESS) {
        adaptor_translate_deinit(&translation);
        printf("Error getting layer %u memory requirements\n", index);
        return ORU_FAIL;
    }
    const size_t size = (static_cast<size_t>(op_req.static_mem_size) + ORU_ADAPTOR_LEGACY_STATIC_ALIGN - 1) /
                        ORU_ADAPTOR_LEGACY_STATIC_ALIGN * ORU_ADAPTOR_LEGACY_STATIC_ALIGN;
    void *mem = size != 0 ? accmem_alloc(size, ORU_ADAPTOR_LEGACY_STATIC_ALIGN) : nullptr;
    if (size != 0 && mem == nullptr) {
        adaptor_translate_deinit(&translation);
        printf("Error allocating hal static memory for layer %u\n", index);
        return ORU_RESOURCE_FAILURE;
    }
    if (mem != nullptr) memset(mem, 0, size);
    hal_legacy::kesu_hal_t op = nullptr;
    const hal_legacy::HAL_RESULT sts =
        kesu_hal_op_init_legacy(&op, translation.hal_layer, translation.type, mem, &op_req, nullptr, driver);
    accmem_free(mem);
    adaptor_translate_deinit(&translation);
    ORU_ENSURE(sts == hal_legacy::HAL_SUCCESS, ORU_FAIL, "Error in kesu_hal_op_init_legacy for layer %u\n", index);
    return ORU_SUCCESS;
}
