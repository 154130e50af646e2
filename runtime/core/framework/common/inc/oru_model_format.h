// The .oru model file: header, section table and the records of the sections
// the runtime reads. All integers are little-endian; offsets are from the
// first byte of the start code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oru_layer.h"
#include "oru_tensor.h"

// "oru2" read as a little-endian 32-bit word.
#define ORU_MODEL_START_CODE 0x3275726Fu

#define ORU_MODEL_FLAG_FLOAT 0x4u
#define ORU_PLATFORM_FLAG_USES_MLA 0x1u
#define ORU_PLATFORM_FLAG_ADAPTOR_LAYERS 0x2u

typedef struct oru_model_header {
    uint32_t start_code;
    uint32_t format_version;
    uint32_t compiler_version;   // byte 8 minor, byte 10 major
    uint16_t model_flag;
    uint16_t platform_flag;
    uint32_t model_size;
    uint32_t scratch_mem_size;
    uint32_t persistent_mem_size;
    uint32_t section_num;
    uint8_t model_target;
    uint8_t kesu_version;
    uint8_t original_model_type;
    uint8_t padding;
    uint32_t model_name_string_id;
} oru_model_header;

static_assert(sizeof(oru_model_header) == 40, "model header is 40 bytes");
static_assert(offsetof(oru_model_header, compiler_version) == 8);
static_assert(offsetof(oru_model_header, model_flag) == 12);
static_assert(offsetof(oru_model_header, platform_flag) == 14);
static_assert(offsetof(oru_model_header, model_size) == 16);
static_assert(offsetof(oru_model_header, scratch_mem_size) == 20);
static_assert(offsetof(oru_model_header, persistent_mem_size) == 24);
static_assert(offsetof(oru_model_header, section_num) == 28);
static_assert(offsetof(oru_model_header, model_target) == 32);
static_assert(offsetof(oru_model_header, kesu_version) == 33);
static_assert(offsetof(oru_model_header, original_model_type) == 34);
static_assert(offsetof(oru_model_header, model_name_string_id) == 36);

typedef struct oru_section_header {
    uint32_t type;
    uint32_t data_size;
    uint32_t data_offset;
    uint32_t padding_bubble;
} oru_section_header;

static_assert(sizeof(oru_section_header) == 16, "section header is 16 bytes");
static_assert(offsetof(oru_section_header, data_size) == 4);
static_assert(offsetof(oru_section_header, data_offset) == 8);

typedef enum oru_section_type {
    ORU_SECTION_TYPE_EXEC_TABLE = 0,
    ORU_SECTION_TYPE_TENSOR_META = 1,
    ORU_SECTION_TYPE_TENSOR_DATA = 2,
    ORU_SECTION_TYPE_STRING = 3,
    ORU_SECTION_TYPE_GRAPH = 4,
    ORU_SECTION_TYPE_LAYER_IO = 5,
    ORU_SECTION_TYPE_RELOCATION = 6,
    ORU_SECTION_TYPE_INIT = 7,
    ORU_SECTION_TYPE_RESET = 8,
    ORU_SECTION_TYPE_RUNTIME_INFO = 9,
    ORU_SECTION_TYPE_INTEGRITY = 10,
    ORU_SECTION_TYPE_HAL_META = 11,
    ORU_SECTION_TYPE_HW_CFGS = 12,
    ORU_SECTION_TYPE_VOTING_CYCLES = 13,
    ORU_SECTION_TYPE_PLATFORM_INFO = 14,
    ORU_SECTION_TYPE_DEBUG = 15,
    ORU_SECTION_TYPE_NUM = 16,
} oru_section_type;

// EXEC_TABLE: layer_num, then layer_num int16 layer indices in execution order.
typedef struct oru_section_exec_table {
    uint32_t layer_num;
    int16_t layer_id[];
} oru_section_exec_table;

// TENSOR_META: a 32-byte head, then `total` descriptors grouped by kind.
typedef struct oru_section_tensor_meta {
    uint32_t total;
    uint32_t tensor_start[ORU_TENSOR_TYPE_NUM];
    uint32_t tensor_count[ORU_TENSOR_TYPE_NUM];
    uint32_t padding;
} oru_section_tensor_meta;

static_assert(sizeof(oru_section_tensor_meta) == 32, "TENSOR_META head is 32 bytes");

static inline oru_tensor_offline *oru_section_tensor_meta_descriptors(oru_section_tensor_meta *meta)
{
    return reinterpret_cast<oru_tensor_offline *>(reinterpret_cast<uint8_t *>(meta) + sizeof(oru_section_tensor_meta));
}

// STRING: string_num items {offset from the section start, length}, then the text blob.
typedef struct oru_string_item {
    uint32_t string_offset;
    uint32_t string_len;
} oru_string_item;

typedef struct oru_section_string {
    uint32_t string_num;
    uint32_t clob_size;
    oru_string_item items[];
} oru_section_string;

static_assert(sizeof(oru_section_string) == 8);

// GRAPH: layer_num, padding, then the layer records back to back.
typedef struct oru_section_graph {
    uint32_t layer_num;
    uint32_t padding_bubble;
} oru_section_graph;

static_assert(sizeof(oru_section_graph) == 8);

static inline oru_op_layer_offline *oru_section_graph_first_layer(oru_section_graph *graph)
{
    return reinterpret_cast<oru_op_layer_offline *>(reinterpret_cast<uint8_t *>(graph) + sizeof(oru_section_graph));
}

// LAYER_IO: entry_count offsets (from the section start) of oru_op_layer_io entries;
// entry 0 is the model's own inputs and outputs, entry i + 1 layer i.
typedef struct oru_section_layer_io {
    uint32_t entry_count;
    uint32_t offsets[];
} oru_section_layer_io;

typedef struct oru_op_layer_io {
    uint16_t input_count;
    uint16_t output_count;
    int16_t index[];       // inputs first, then outputs; -1 = absent
} oru_op_layer_io;

static_assert(sizeof(oru_op_layer_io) == 4);

// RELOCATION: a head, then the relocation table.
typedef struct oru_section_relocation {
    uint32_t count;
    uint32_t input_id_offset;
    uint32_t output_id_offset;
} oru_section_relocation;

static_assert(sizeof(oru_section_relocation) == 12);

typedef struct oru_relocation_ref {
    uint32_t buf_id;
    uint32_t buf_offset;
} oru_relocation_ref;

typedef struct oru_relocation_entry {
    oru_relocation_ref rel_loc;
    oru_relocation_ref rel_value;
} oru_relocation_entry;

static_assert(sizeof(oru_relocation_entry) == 16);
static_assert(offsetof(oru_relocation_entry, rel_value) == 8);

typedef struct oru_relocation_table {
    uint32_t count;
    oru_relocation_entry entries[];
} oru_relocation_table;

static_assert(sizeof(oru_relocation_table) == 4);

// PLATFORM_INFO (12 bytes): what the model was compiled for; TCM sizes in KB.
typedef struct oru_section_platform_info {
    uint8_t model_target;
    uint8_t kesu_version;
    uint16_t mac_count;
    uint16_t input_tcm_size;
    uint16_t weight_tcm_size;
    uint16_t output_tcm_size;
    uint16_t ubuf_size;
} oru_section_platform_info;

static_assert(sizeof(oru_section_platform_info) == 12, "PLATFORM_INFO is 12 bytes");
static_assert(offsetof(oru_section_platform_info, mac_count) == 2);
static_assert(offsetof(oru_section_platform_info, input_tcm_size) == 4);
static_assert(offsetof(oru_section_platform_info, ubuf_size) == 10);
