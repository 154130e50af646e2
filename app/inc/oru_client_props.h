// Property ids and records of the Oru API that the runtime client uses:
// buffer sizes, tensor and port information, client performance settings.
//
// Integration note: these records belong to the runtime's property table; once
// the runtime publishes them in its own headers this file reduces to an
// include of that header.
#pragma once

#include <cstdint>

#include "oru_api.h"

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

// Description of one model input, output or online tensor.
typedef struct oru_tensor_info_t {
    uint32_t index;            // in
    uint32_t input_or_output;  // in: 0 model input, 1 model output, 2 online tensor
    void *address;
    uint16_t element_type;
    uint16_t flags;            // bit 0: compressed
    uint32_t num_dims;
    uint32_t dims[5];
    uint32_t stride[5];
    uint32_t tensor_size;
    uint32_t aligned_size;
    uint32_t alignment;
    float scale;
    int16_t zero;
} oru_tensor_info_t;

typedef struct oru_ports_info_t {
    uint32_t input_or_output;  // in
    uint32_t size;             // out: port count
} oru_ports_info_t;

typedef enum oru_client_priority {
    ORU_CLIENT_PRIORITY_DEFAULT = 0,
    ORU_CLIENT_PRIORITY_LOW = 1,
    ORU_CLIENT_PRIORITY_MEDIUM = 2,
    ORU_CLIENT_PRIORITY_HIGH = 3,
} oru_client_priority;

typedef struct oru_client_perf_config_t {
    uint32_t ftrt_ratio;
    uint32_t fps;
    oru_client_priority priority;
    uint32_t flags;            // bit 0: non-real-time client
} oru_client_perf_config_t;

// Element types of tensors.
#define ORU_ELEMENT_TYPE_FLOAT32 1
#define ORU_ELEMENT_TYPE_S16 5
