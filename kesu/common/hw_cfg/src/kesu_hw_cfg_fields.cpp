// Name lookup over the node configuration field table.
#include <cstring>

#include "DazevADOd_V6_config.h"

const char *kesu_cfg_field_name(uint32_t f) {
    return f < KESU_CFG_FIELD_COUNT ? kesu_cfg_fields[f].name : "";
}

int kesu_cfg_field_find(const char *name) {
    if (name == nullptr) return -1;
    for (uint32_t i = 0; i < KESU_CFG_FIELD_COUNT; i++)
        if (std::strcmp(kesu_cfg_fields[i].name, name) == 0) return (int)i;
    return -1;
}
