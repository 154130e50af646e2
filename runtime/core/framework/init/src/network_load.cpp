// Building the instance's network in persistent memory at apply.
#include <cstdio>

#include "oru_mem_plan.h"
#include "oru_model_parser.h"

ORU_RESULT load_network(brell_ctx_t *ctx)
{
    if (ctx == nullptr) {
        printf("load_network - NULL passed\n");
        return ORU_FAIL;
    }
    if (ctx->oru_model.oru_header == nullptr) {
        printf("load_network - NULL passed\n");
        return ORU_FAIL;
    }
    if ((ctx->oru_model.oru_header->model_flag & ORU_MODEL_FLAG_FLOAT) != 0) {
        printf("Error: Floating model, fixed point runtime!\n");
        return ORU_INVALID_MODEL;
    }
    ORU_RESULT ret = assign_memory_online_layers(ctx);
    if (ret != ORU_SUCCESS) {
        printf("fail to parse the oru layers\n");
        return ret;
    }
    ret = assign_memory_online_tensors(ctx);
    if (ret != ORU_SUCCESS) {
        printf("fail to parse the oru online tensors\n");
        return ret;
    }
    ret = initialize_online_tensors(ctx);
    if (ret != ORU_SUCCESS) {
        printf("fail to initialize the oru online tensors\n");
        return ret;
    }
    ret = duplicate_hw_cfgs(ctx);
    if (ret != ORU_SUCCESS) {
        printf("fail to copy the hw_cfgs\n");
        return ret;
    }
    ret = load_oru_layers(ctx, get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                                        ORU_PERSISTENT_MEM_SECTION_ONLINE_LAYER));
    if (ret != ORU_SUCCESS) {
        printf("fail to load oru layers\n");
        return ret;
    }
    ret = initialize_io_tensor(ctx);
    if (ret != ORU_SUCCESS) {
        printf("fail to initialize network i/o tensors\n");
        return ret;
    }
    return ORU_SUCCESS;
}
