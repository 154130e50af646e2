// The driver's glue to the simulated cores: the platform half of
// kesu_driver_platform.h, implemented on the simulated-core entry points.
#pragma once

#include <cstdint>

#include "kesu_derva_hw_simulator.h"

// The handle of simulated core `core` (0 or 1) from the last platform start,
// or null; for tools and tests that look inside a core.
kesu_derva_core_sim_ctx_t kesu_platform_sim_core(uint32_t core);
