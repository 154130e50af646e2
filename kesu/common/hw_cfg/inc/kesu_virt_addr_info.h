// The per-node record kept beside each node configuration of a job.
//
// The HAL fills one record per node with the node's buffer addresses (virtual)
// and chains the records in the order the nodes run; the driver's translation
// walks the chain and writes the physical forms into the configurations. It
// lives in this lowest layer so that the HAL and the driver share one
// definition without the driver including the HAL.
//
// An in-memory record: natural layout, full-width host pointers for the
// configuration and the chain; buffer addresses are 32-bit device addresses
// (accelerator memory lies below 4 GB).
#pragma once

#include <cstdint>

#include "DazevADOd_V6_config.h"

// Cache maintenance a node needs (2 bits per buffer kind).
inline constexpr uint8_t KESU_CACHE_CLEAN_WEIGHT_SHIFT = 0;
inline constexpr uint8_t KESU_CACHE_CLEAN_INPUT_SHIFT = 2;
inline constexpr uint8_t KESU_CACHE_CLEAN_OUTPUT_SHIFT = 4;
inline constexpr uint8_t KESU_CACHE_CLEAN_HW_CFG_SHIFT = 6;

typedef struct kesu_config_virt_addr_info_t {
    uint8_t flags;              // kesu_cache_clean_t bits: maintenance before each run
    uint8_t init_flags;         // kesu_cache_clean_t bits: maintenance at initialisation
    uint8_t config_repeat_cnt;  // the node's repeat count
    uint8_t flags_copied;       // bit 0
    uint32_t outputAddr;        // device byte addresses, 0 = none
    uint32_t inputAddr;
    uint32_t weightAddr;
    uint32_t biasAddr;            // multiple of 32
    uint32_t batchNormParamAddr;  // multiple of 32
    uint32_t coprocWrAddr;        // the node's coprocessor packet, or 0
    uint32_t outputSize;
    uint32_t inputSize;
    uint32_t weightSize;
    Kesu_HW_Config_V6 *config_ptr;                          // 64-byte aligned
    struct kesu_config_virt_addr_info_t *next_virt_addr_info_ptr;  // next node of the job, or none
} kesu_config_virt_addr_info_t;
typedef kesu_config_virt_addr_info_t kesu_config_virt_addr_info;
