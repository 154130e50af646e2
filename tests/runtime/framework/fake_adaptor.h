// A fake of the offload manager's driver connection, linked in place of the
// adaptor: the core query of the runtime sees the cores configured here.
#pragma once

#include <cstdint>

#include "oru_types.h"

struct FakeAdaptor {
    ORU_RESULT init_result = ORU_SUCCESS;
    ORU_RESULT count_result = ORU_SUCCESS;
    ORU_RESULT info_result = ORU_SUCCESS;
    uint32_t core_count = 2;
    oru_mla_core_info_ext_t cores[2] = {};
    int init_calls = 0;
    int deinit_calls = 0;
    int open_handles = 0;
};

extern FakeAdaptor g_fake_adaptor;

// Two cores with 64 KB of each TCM; forgets any earlier core query.
void fake_adaptor_reset();
