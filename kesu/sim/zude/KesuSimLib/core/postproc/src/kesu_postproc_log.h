// Error lines of post-processing: "ZUDE: ERROR: <function>:<line> <text>".
#pragma once

#include <cstdio>

#define KESU_PP_ERROR(func, ...)                               \
    do {                                                       \
        std::printf("ZUDE: ERROR: %s:%d ", (func), __LINE__);  \
        std::printf(__VA_ARGS__);                              \
        std::fflush(stdout);                                   \
    } while (0)
