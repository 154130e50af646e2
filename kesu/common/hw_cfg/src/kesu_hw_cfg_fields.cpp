// Name lookup over the node configuration field table.
#include <cstring>

#include "DazevADOd_V6_config.h"

// Layout of the field table, checked once at compile time: every field inside
// the record, no two fields of one view overlapping, and the common fields plus
// every union group covering all 1024 bits.
static_assert(kesu_cfg_check::fields_well_formed(), "a field lies outside the record or has a bad group/view");
static_assert(kesu_cfg_check::views_tile_groups(), "fields overlap or leave a gap inside a view");
static_assert(kesu_cfg_check::record_fully_covered(), "common fields and groups do not tile the 1024 bits");

const char *kesu_cfg_field_name(uint32_t f) {
    return f < KESU_CFG_FIELD_COUNT ? kesu_cfg_fields[f].name : "";
}

int kesu_cfg_field_find(const char *name) {
    if (name == nullptr) return -1;
    for (uint32_t i = 0; i < KESU_CFG_FIELD_COUNT; i++)
        if (std::strcmp(kesu_cfg_fields[i].name, name) == 0) return (int)i;
    return -1;
}
