// Property ids of oru_set_property / oru_get_property and the record each id
// takes. Ids not listed here are answered with ORU_UNSUPPORTED_PROP.
#pragma once

#include <cstdint>

#include "oru_types.h"

// Public ids.
typedef enum ORU_PROP {
    ORU_PROP_SCRATCH_MEM = 0,
    ORU_PROP_PERSISTENT_MEM = 1,
    ORU_PROP_TENSOR_INFO = 2,
    ORU_PROP_PORTS_NUM = 3,
    ORU_PROP_ORURT_INFO = 4,
    ORU_PROP_MODEL_ALIGNMENT = 5,
    ORU_PROP_MODEL_META_INFO = 6,
    ORU_PROP_CLIENT_PERF_CFG = 7,
    ORU_PROP_MLA_CORE_INFO = 8,
    ORU_PROP_MLA_NUM = 9,
    ORU_PROP_MLA_AFFINITY = 10,
    ORU_PROP_LOG_LEVEL = 11,
    ORU_PROP_MODEL_NAME = 12,
    ORU_PROP_PAUSE_EXECUTION = 13,
    ORU_PROP_RESUME_EXECUTION = 14,
} ORU_PROP;

// Get-only ids kept for older clients (14 is not handled).
typedef enum ORU_PROP_LEGACY {
    ORU_PROP_LEGACY_TENSOR_SIZE_INFO = 13,
    ORU_PROP_LEGACY_REGISTER_BUFFER = 14,
    ORU_PROP_LEGACY_MLA_OFFLOAD_SUMMARY = 15,
} ORU_PROP_LEGACY;

// Internal ids used by tools.
typedef enum ORU_INT_PROP {
    ORU_INT_PROP_MEMORY_INFO = 0x40000064,
    ORU_INT_PROP_MLA_WORKLOAD_INFO = 0x40000065,
    ORU_INT_PROP_MLA_LAYER_OFFLOAD_INFO = 0x40000066,
    ORU_INT_PROP_LAYER_INFO = 0x40000067,
    ORU_INT_PROP_MLA_CLOCK_INFO = 0x40000068,
    ORU_INT_PROP_KESU_DEBUG_FEATURES = 0x40000069,
    ORU_INT_PROP_DUMP_TENSOR_INFO = 0x4000006a,
    ORU_INT_PROP_DISABLE_UBUF = 0x4000006b,
    ORU_INT_PROP_MLA_CORE_INFO_EXT = 0x4000006c,
    ORU_INT_PROP_MODEL_PLATFORM_INFO = 0x4000006d,
    ORU_INT_PROP_CYCLE_TABLE = 0x4000006e,
    ORU_INT_PROP_CORE0_UBUF_SIZE = 0x4000006f,
} ORU_INT_PROP;

// Values of oru_tensor_info_t.input_or_output.
typedef enum ORU_TENSOR_DIRECTION {
    ORU_TENSOR_MODEL_INPUT = 0,
    ORU_TENSOR_MODEL_OUTPUT = 1,
    ORU_TENSOR_ONLINE = 2,
} ORU_TENSOR_DIRECTION;

// Bit 0 of oru_tensor_info_t.flags: the tensor's data is compressed.
#define ORU_TENSOR_INFO_FLAG_COMPRESSED 0x1u

// Id 2: description of a model input or output port, or of any online tensor.
typedef struct oru_tensor_info_t {
    uint32_t index;            // in
    uint32_t input_or_output;  // in: ORU_TENSOR_DIRECTION
    void *address;             // the bound data
    uint16_t element_type;
    uint16_t flags;
    uint32_t num_dims;
    uint32_t dims[5];
    uint32_t stride[5];        // bytes
    uint32_t tensor_size;      // bytes
    uint32_t aligned_size;
    uint32_t alignment;
    float scale;               // step size / 2^Q
    int16_t zero;
} oru_tensor_info_t;

// Legacy id 13.
typedef struct oru_tensor_size_info_t {
    uint32_t index;
    uint32_t input_or_output;
    uint32_t size;
} oru_tensor_size_info_t;

// Id 3.
typedef struct oru_ports_info_t {
    uint32_t input_or_output;  // in
    uint32_t size;             // out: number of ports
} oru_ports_info_t;

// Id 4.
typedef struct oru_rt_info_t {
    oru_version_t version;
    uint32_t flags;
} oru_rt_info_t;

// Id 6.
typedef struct oru_model_meta_info_t {
    uint32_t model_type;
    uint32_t target_type;
    uint32_t kesu_ver;
    uint32_t model_size;
    uint32_t layer_count;
    uint32_t compressed_model;
    uint32_t fallback_enabled;
    uint32_t scratch_io;
} oru_model_meta_info_t;

typedef enum oru_client_priority {
    ORU_CLIENT_PRIORITY_DEFAULT = 0,
    ORU_CLIENT_PRIORITY_LOW = 1,
    ORU_CLIENT_PRIORITY_MEDIUM = 2,
    ORU_CLIENT_PRIORITY_HIGH = 3,
} oru_client_priority;

// Bit 0 of oru_client_perf_config_t.flags.
#define ORU_CLIENT_PERF_FLAG_NON_REAL_TIME 0x1u

// Id 7.
typedef struct oru_client_perf_config_t {
    uint32_t ftrt_ratio;
    uint32_t fps;
    oru_client_priority priority;
    uint32_t flags;
} oru_client_perf_config_t;

// Id 8.
typedef struct oru_mla_core_info_t {
    uint32_t id;  // in
    uint32_t version;
    uint32_t mac;
} oru_mla_core_info_t;

// Legacy id 15.
typedef struct oru_mla_offload_summary_t {
    uint32_t offload_cnt;
    uint32_t reject_cnt;
} oru_mla_offload_summary_t;

// Internal id 0x40000064.
typedef struct oru_memory_footprint_info_t {
    uint32_t model_buf_size;
    uint32_t scratch_total;
    uint32_t persistent_total;
    uint32_t scratch_tensor;
    uint32_t adaptor_scratch_mem;
    uint32_t persistent_tensor;
    uint32_t adaptor_persistent_mem;
    uint32_t runtime_ctx_mem;
} oru_memory_footprint_info_t;

// Internal id 0x40000065.
typedef struct oru_mla_workload_info_t {
    uint32_t mla_cycles;
} oru_mla_workload_info_t;

// Internal id 0x40000066.
typedef struct oru_mla_offload_info_t {
    uint32_t index;  // in: layer-list position
    uint32_t layer_type;
    uint32_t is_offloaded : 1;
    uint32_t is_linked : 1;
    uint32_t is_loopback : 1;
    uint32_t is_first_merged_op : 1;
    uint32_t reserved : 28;
    uint32_t merged_group;
} oru_mla_offload_info_t;

// Internal id 0x40000067.
typedef struct oru_layer_info_t {
    uint32_t index;  // in
    uint32_t type;
    uint32_t is_offloaded : 1;
    uint32_t reserved : 31;
} oru_layer_info_t;

// Internal id 0x40000068.
typedef struct oru_mla_clock_info_t {
    uint32_t core_clk_freq_hz;
    uint32_t pemra_clk_freq_hz;
    uint32_t hw_sched_clk_freq_hz;
    uint32_t ddr_freq_khz;
    uint8_t num_clk_freq;
    uint32_t noc_clock_freq_hz[10];
} oru_mla_clock_info_t;

// Internal id 0x4000006a.
typedef struct oru_dump_tensor_info_t {
    uint16_t index;  // in: online tensor number
    int32_t dims[5];
    uint32_t ndims;
    int data_type;
    uint8_t is_data_compressed;
    uint32_t dims_form;
    uint32_t slice_stride;  // bytes
    uint32_t row_stride;    // bytes
    uint8_t *data;
} oru_dump_tensor_info_t;

// Internal id 0x4000006d (TCM sizes in KB).
typedef struct oru_model_platform_info_t {
    uint16_t input_tcm_size;
    uint16_t weight_tcm_size;
    uint16_t output_tcm_size;
} oru_model_platform_info_t;

// Internal id 0x4000006e: pointers into the model's VOTING_CYCLES section.
typedef struct oru_offline_cycle_table_info_t {
    uint8_t num_bu_count;
    uint8_t num_mac_count;
    float *bu_data;
    float *cycles_data;
    uint32_t *mac_data;
} oru_offline_cycle_table_info_t;

// Internal id 0x40000069.
typedef struct oru_kesu_debug_feature_cfg_t {
    uint8_t cache_sim_en : 1;
    uint8_t unused : 7;
} oru_kesu_debug_feature_cfg_t;

// The runtime's own answers.
#define ORU_RUNTIME_INFO_FLAGS 7u
#define ORU_MODEL_ALIGNMENT 256u
