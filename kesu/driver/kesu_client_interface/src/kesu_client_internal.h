// One failure line of the client library on standard output.
#pragma once

#include <cstdio>

#define KESU_CLIENT_LOG(...)     \
    do {                         \
        printf(__VA_ARGS__);     \
        printf("\n");            \
        fflush(stdout);          \
    } while (0)

// Check and return in one statement: when `cond` does not hold, prints one
// KESU_CLIENT_LOG line with printf's arguments and returns `code` from the
// calling function. The message's arguments are evaluated only on failure.
#define KESU_CLIENT_ENSURE(cond, code, ...) \
    do {                                    \
        if (!(cond)) {                      \
            KESU_CLIENT_LOG(__VA_ARGS__);   \
            return (code);                  \
        }                                   \
    } while (0)

#include <cstdint>

// True when no accelerator buffer is registered (kesu_set_buffer_info) or
// `addr` lies inside one of them.
bool kesu_client_addr_registered(uint64_t addr);
