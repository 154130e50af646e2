// One failure line of the client library on standard output.
#pragma once

#include <cstdio>

#define KESU_CLIENT_LOG(...)     \
    do {                         \
        printf(__VA_ARGS__);     \
        printf("\n");            \
        fflush(stdout);          \
    } while (0)

#include <cstdint>

// True when no accelerator buffer is registered (kesu_set_buffer_info) or
// `addr` lies inside one of them.
bool kesu_client_addr_registered(uint64_t addr);
