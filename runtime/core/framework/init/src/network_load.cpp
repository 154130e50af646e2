// Building the instance's network in persistent memory at apply.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include <cstdio>

#include "oru_mem_plan.h"
#include "oru_log.h"
#include "oru_model_parser.h"

// do_apply calls this once the context lies in the persistent buffer. The first failure returns at
// once and undoes nothing; a later apply finds the context already moved and runs all these steps
// again from the start, so each must bear being repeated.
ORU_RESULT load_network(brell_ctx_t *ctx)
{
    ORU_ENSURE(ctx != nullptr, ORU_FAIL, "load_network - NULL passed\n");
    ORU_ENSURE(ctx->oru_model.oru_header != nullptr, ORU_FAIL, "load_network - NULL passed\n");
    // A floating-point model is refused before anything is built.
    ORU_ENSURE((ctx->oru_model.oru_header->model_flag & ORU_MODEL_FLAG_FLOAT) == 0, ORU_INVALID_MODEL,
               "Error: Floating model, fixed point runtime!\n");
    ORU_RESULT ret = assign_memory_online_layers(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to parse the oru layers\n");
    ret = assign_memory_online_tensors(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to parse the oru online tensors\n");
    ret = initialize_online_tensors(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to initialize the oru online tensors\n");
    ret = duplicate_hw_cfgs(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to copy the hw_cfgs\n");
    // The planned size of the online layer section is passed along, so it must come from the same
    // plan that placed the section.
    ret = load_oru_layers(ctx, get_oru_mem_section_size(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                                        ORU_PERSISTENT_MEM_SECTION_ONLINE_LAYER));
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to load oru layers\n");
    ret = initialize_io_tensor(ctx);
    ORU_ENSURE(ret == ORU_SUCCESS, ret, "fail to initialize network i/o tensors\n");
    return ORU_SUCCESS;
}
