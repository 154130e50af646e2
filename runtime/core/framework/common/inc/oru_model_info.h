// The parsed model: the section pointers and counts an instance keeps
// (oru_model_info), the heap section index (oru_parser_instance_t), and the
// section accessors used by the operators, the adaptor and the HAL.
#pragma once

#include <cstdint>

#include "oru_model_format.h"
#include "oru_tensor.h"
#include "oru_types.h"

typedef struct oru_model_info {
    oru_model_header *oru_header;                 // first word: the model start
    oru_section_graph *oru_graph;
    oru_section_tensor_meta *tensors_meta;
    oru_section_exec_table *oru_exec_table;
    oru_section_layer_io *oru_layer_io;
    uint8_t *oru_runtime_blob;                    // RUNTIME_INFO
    oru_section_relocation *oru_relocation_section;
    oru_section_string *oru_string_section;
    uint8_t *oru_hal_meta_section;
    uint8_t *oru_hw_cfgs_section;
    oru_section_platform_info *platform_info;
    uint32_t offline_layer_size;                  // GRAPH size - 8
    uint32_t tensor_meta_size;
    uint32_t oru_runtime_blob_size;
    uint32_t oru_hw_cfgs_size;
    oru_tensor_offline *tensors[ORU_TENSOR_TYPE_NUM]; // first descriptor of each kind
    uint32_t tensor_count[ORU_TENSOR_TYPE_NUM];
    uint8_t *tensor_data_start;
    uint32_t tensor_data_size;
    oru_list_interface_t offline_tensor_list;     // over the TENSOR_META descriptors
    // Sizes of the remaining recorded sections, kept for bound checks.
    uint32_t exec_table_size;
    uint32_t layer_io_size;
    uint32_t string_section_size;
    uint32_t relocation_section_size;
    uint32_t hal_meta_size;
    uint32_t platform_info_size;
    // Per descriptor index, 1 when the tensor holds compressed streams
    // (oru_adaptor_tensor_holds_streams); made at load, owned by the parser
    // instance, NULL before.
    const uint8_t *tensor_streams;
} oru_model_info;

// Section index: address and size of each section type (NULL and 0 when absent).
typedef struct oru_parser_instance_t {
    oru_model_header *oru_header;
    uint8_t *section_addr[ORU_SECTION_TYPE_NUM];
    uint32_t section_size[ORU_SECTION_TYPE_NUM];
    uint8_t *tensor_streams;  // the table oru_model_info.tensor_streams points at
} oru_parser_instance_t;

uint8_t *oru_model_parser_get_section_addr(const oru_parser_instance_t *parser, uint32_t type);
uint32_t oru_model_parser_get_section_size(const oru_parser_instance_t *parser, uint32_t type);
// The RUNTIME_INFO address ("Parser is null" and NULL for a NULL parser).
uint8_t *oru_model_parser_get_model_ctx(const oru_parser_instance_t *parser);
void oru_model_parser_free(oru_parser_instance_t *parser);

// True when the model carries HAL_META, HW_CFGS and VOTING_CYCLES: the adaptor's
// precompiled-configuration path.
bool oru_model_parser_is_new_path(const oru_parser_instance_t *parser);

// LAYER_IO accessors. layer_index -1 is the model's own inputs and outputs.
// The section has been checked when the model was parsed: entries lie inside it.
oru_op_layer_io *get_layer_io(const oru_section_layer_io *layer_io, int32_t layer_index);
int32_t get_layer_input_tensor_count(const oru_model_info *model, int32_t layer_index);
int32_t get_layer_output_tensor_count(const oru_model_info *model, int32_t layer_index);
int32_t get_layer_nth_input_tensor_id(const oru_model_info *model, int32_t layer_index, int32_t n);
int32_t get_layer_nth_output_tensor_id(const oru_model_info *model, int32_t layer_index, int32_t n);

void get_compiler_version(const oru_model_header *header, uint32_t *major, uint32_t *minor);
oru_version_t get_runtime_version(void);
