// Instance-context helpers: error info, planned sections and the model
// sections an instance hands to the adaptor and the HAL.
// Failure lines print the system's own texts, kept word for word (spelling included).
#include "brell_ctx.h"
#include "oru_log.h"

#include <cstdio>

// Lookups resolve to one of two places: planned sections are a base address plus an offset from
// the context's memory configuration, while model sections come from pointers or an index made by
// the parser. The hardware configuration can come from either, depending on the instance's state.
// A null context yields null or 0, and recording an error on one does nothing. A new error
// overwrites the last, and its file name is kept as a pointer, so that string must outlive the
// record.
void store_err_info(brell_ctx_t *ctx, uint16_t err_code, uint32_t line_number, const char *file_name)
{
    if (ctx == nullptr) {
        return;
    }
    ctx->err_info.err_code = err_code;
    ctx->err_info.line_number = line_number;
    ctx->err_info.file_name = file_name;
}

uint32_t get_oru_mem_section_size(const brell_ctx_t *ctx, uint32_t buffer_type, uint32_t section)
{
    if (ctx == nullptr) {
        return 0;
    }
    if (buffer_type == ORU_MEM_BUFFER_TYPE_SCRATCH) {
        ORU_ENSURE(section < ORU_SCRATCH_MEM_SECTION_NUM, 0, "Failed at getting size of scratch mem section\n");
        return ctx->mem_cfg.scratch_mem_section_size[section];
    }
    if (buffer_type == ORU_MEM_BUFFER_TYPE_PERSISTENT) {
        ORU_ENSURE(section < ORU_PERSISTENT_MEM_SECTION_NUM, 0, "Failed at getting size of persistent mem section\n");
        return ctx->mem_cfg.persistent_mem_section_size[section];
    }
    printf("Failed at getting size of oru memory section, only scratch and persistent memory are supported\n");
    return 0;
}

// A null result covers a section of size 0 as well as a buffer with no address.
uint8_t *get_oru_mem_section_addr(const brell_ctx_t *ctx, uint32_t buffer_type, uint32_t section)
{
    if (ctx == nullptr) {
        return nullptr;
    }
    uint32_t size = 0;
    uint32_t offset = 0;
    if (buffer_type == ORU_MEM_BUFFER_TYPE_SCRATCH) {
        ORU_ENSURE(section < ORU_SCRATCH_MEM_SECTION_NUM, nullptr,
                   "Failed at getting address of scratch mem section\n");
        size = ctx->mem_cfg.scratch_mem_section_size[section];
        offset = ctx->mem_cfg.scratch_mem_section_offset[section];
    } else if (buffer_type == ORU_MEM_BUFFER_TYPE_PERSISTENT) {
        ORU_ENSURE(section < ORU_PERSISTENT_MEM_SECTION_NUM, nullptr,
                   "Failed at getting address of persistent mem section\n");
        size = ctx->mem_cfg.persistent_mem_section_size[section];
        offset = ctx->mem_cfg.persistent_mem_section_offset[section];
    } else {
        printf("Failed at getting address of oru memory section, only scratch and persistent memory are supported\n");
        return nullptr;
    }
    // Only the two kinds accepted above reach this index. With a base of 0x1000 and an offset of
    // 0x200, the result is 0x1200.
    uint8_t *base = static_cast<uint8_t *>(ctx->oru_mem_buffer[buffer_type].addr);
    if (size == 0 || base == nullptr) {
        return nullptr;
    }
    return base + offset;
}

uint8_t *brell_get_hw_cfg(const brell_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return nullptr;
    }
    // Both conditions must hold: before initialisation, even an instance that does not own the
    // model reads the model's section. Once switched, a null from the persistent lookup is
    // returned as is, with no fallback to the model.
    if ((ctx->status_flags & BRELL_STATUS_INITIALISED) != 0 && (ctx->flags & BRELL_FLAG_MODEL_OWNER) == 0) {
        return get_oru_mem_section_addr(ctx, ORU_MEM_BUFFER_TYPE_PERSISTENT,
                                        ORU_PERSISTENT_MEM_SECTION_DUPLICATED_HW_CFG);
    }
    return ctx->oru_model.oru_hw_cfgs_section;
}

uint8_t *brell_get_hal_meta(const brell_ctx_t *ctx)
{
    return ctx == nullptr ? nullptr : ctx->oru_model.oru_hal_meta_section;
}

uint8_t *brell_get_voting_cycles(const brell_ctx_t *ctx)
{
    // The model info has no pointer for this section, so the lookup needs the parser's index.
    if (ctx == nullptr || ctx->oru_parser == nullptr) {
        return nullptr;
    }
    return oru_model_parser_get_section_addr(ctx->oru_parser, ORU_SECTION_TYPE_VOTING_CYCLES);
}
