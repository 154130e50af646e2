// The runtime instance context and the records it holds.
#pragma once

#include <cstdint>

#include "oru_adaptor_ctx.h"
#include "oru_layer.h"
#include "oru_model_info.h"
#include "oru_tensor.h"
#include "oru_types.h"

struct oru_batch_info_t;
struct oruh_manager_t;

typedef enum ORU_MEM_BUFFER_TYPE {
    ORU_MEM_BUFFER_TYPE_SCRATCH = 0,
    ORU_MEM_BUFFER_TYPE_PERSISTENT = 1,
    ORU_MEM_BUFFER_TYPE_MODEL = 2,
    ORU_MEM_BUFFER_TYPE_NUM = 3,
} ORU_MEM_BUFFER_TYPE;

typedef enum ORU_SCRATCH_MEM_SECTION {
    ORU_SCRATCH_MEM_SECTION_RUNTIME_TENSOR = 0,
    ORU_SCRATCH_MEM_SECTION_ADAPTOR_TENSOR = 1,
    ORU_SCRATCH_MEM_SECTION_NUM = 2,
} ORU_SCRATCH_MEM_SECTION;

typedef enum ORU_PERSISTENT_MEM_SECTION {
    ORU_PERSISTENT_MEM_SECTION_PERSISTENT_TENSOR = 0,
    ORU_PERSISTENT_MEM_SECTION_ONLINE_LAYER = 1,
    ORU_PERSISTENT_MEM_SECTION_INPUT_TENSOR = 2,
    ORU_PERSISTENT_MEM_SECTION_OUTPUT_TENSOR = 3,
    ORU_PERSISTENT_MEM_SECTION_BRELL_CTX = 4,
    ORU_PERSISTENT_MEM_SECTION_ADAPTOR_STATIC_MEM = 5,
    ORU_PERSISTENT_MEM_SECTION_RELOCATION_BUFFER_ARRAY = 6,
    ORU_PERSISTENT_MEM_SECTION_ONLINE_TENSOR = 7,
    ORU_PERSISTENT_MEM_SECTION_DUPLICATED_HW_CFG = 8,
    ORU_PERSISTENT_MEM_SECTION_NUM = 9,
} ORU_PERSISTENT_MEM_SECTION;

// The memory plan of the scratch and persistent buffers.
typedef struct oru_mem_config_t {
    uint16_t *scratch_start_alignment;      // [ORU_SCRATCH_MEM_SECTION_NUM], planning only
    uint16_t *persistent_start_alignment;   // [ORU_PERSISTENT_MEM_SECTION_NUM], planning only
    uint16_t *scratch_size_alignment;       // planning only
    uint16_t *persistent_size_alignment;    // planning only
    uint32_t scratch_mem_section_size[ORU_SCRATCH_MEM_SECTION_NUM];
    uint32_t persistent_mem_section_size[ORU_PERSISTENT_MEM_SECTION_NUM];
    uint32_t scratch_mem_section_offset[ORU_SCRATCH_MEM_SECTION_NUM];
    uint32_t persistent_mem_section_offset[ORU_PERSISTENT_MEM_SECTION_NUM];
} oru_mem_config_t;

typedef struct brell_debug_info_t {
    struct oru_batch_info_t *batches;
    uint32_t batch_count;
} brell_debug_info_t;

// Instance flags (brell_ctx_t.flags).
#define BRELL_FLAG_NO_LAYER_LINKING 0x4u
#define BRELL_FLAG_USES_MLA 0x8u
#define BRELL_FLAG_FORCE_OUTPUT_WRITE_BACK 0x20u
#define BRELL_FLAG_NO_CACHE_OPT 0x40u
#define BRELL_FLAG_MODEL_OWNER 0x80u
#define BRELL_FLAG_ALLOC_COPROC 0x200u
#define BRELL_FLAG_ADAPTOR_LAYERS 0x400u
#define BRELL_FLAG_NO_ASYNC 0x800u

// Instance status (brell_ctx_t.status_flags).
#define BRELL_STATUS_LPI_CLIENT 0x1u
#define BRELL_STATUS_IN_PERSISTENT 0x2u
// A reset of the instance failed: layer state is partly reset, so nothing
// runs until a reset of every layer succeeds.
#define BRELL_STATUS_RESET_FAILED 0x4u
// Re-binding the layers to a new scratch buffer failed after apply: some
// layers use the new buffer, some the old, so nothing runs until a new
// scratch buffer is bound in full.
#define BRELL_STATUS_SCRATCH_UNBOUND 0x8u
#define BRELL_STATUS_INITIALISED 0x10000000u
#define BRELL_STATUS_APPLIED 0x20000000u
#define BRELL_STATUS_EXECUTED 0x40000000u

typedef struct brell_ctx_t {
    oru_model_info oru_model;                 // first member: its first word is the header pointer
    oru_parser_instance_t *oru_parser;
    bool is_new_path;
    oru_list_interface_t *model_input_tensors;  // elements: oru_tensor_online*
    oru_list_interface_t *model_output_tensors; // elements: oru_tensor_online*
    oru_relocation_table *relocation_table;
    oru_list_interface_t *online_tensors;       // elements: oru_tensor_online
    uint8_t **relocation_buffer_array;
    uint32_t status_flags;
    oru_op_layerList *layers;
    int32_t cur_layer_index;
    oru_event_config_t event_cfg;
    ORU_LOG_LEVEL log_level;
    uint32_t execution_count;
    const char *model_name;
    adaptor_ctx_t adaptor_handle;
    uint32_t flags;
    oru_memory_info_t user_buffer[ORU_MEM_BUFFER_TYPE_NUM];
    oru_memory_info_t oru_mem_buffer[ORU_MEM_BUFFER_TYPE_NUM];
    oru_mem_config_t mem_cfg;
    struct oruh_manager_t *handle_manager;
    oru_err_info_t err_info;
    brell_debug_info_t brell_debug_info;
    oru_mla_affinity_t default_affinity;
} brell_ctx_t;

// Records the last failure of an instance (NULL ctx is ignored).
void store_err_info(brell_ctx_t *ctx, uint16_t err_code, uint32_t line_number, const char *file_name);

// Size and address of a planned section of the scratch or persistent buffer:
// 0 and NULL for an empty section, an unknown section or another buffer type.
uint32_t get_oru_mem_section_size(const brell_ctx_t *ctx, uint32_t buffer_type, uint32_t section);
uint8_t *get_oru_mem_section_addr(const brell_ctx_t *ctx, uint32_t buffer_type, uint32_t section);

// The instance's node configurations: its private copy (persistent section 8)
// once set up when it does not own the model, else the model's HW_CFGS.
uint8_t *brell_get_hw_cfg(const brell_ctx_t *ctx);
uint8_t *brell_get_hal_meta(const brell_ctx_t *ctx);
uint8_t *brell_get_voting_cycles(const brell_ctx_t *ctx);
