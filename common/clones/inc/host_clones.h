// Per-instruction-set copies of hot loops: HOST_CLONES("arch=x86-64-v4",
// "default") before a function has the compiler build one copy for each
// instruction set named, and the loader pick the widest the processor has.
// Only GCC builds on x86-64 without the address or thread sanitizer make
// them (HOST_CLONES_BUILT is 1 there); clang builds (the fuzz targets) and
// the sanitizer builds take the one portable copy. Callers keep every copy
// exact: integer and element-wise operations give the same bits in any
// vector width.
#pragma once

#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define HOST_CLONES_BUILT 1
#define HOST_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define HOST_CLONES_BUILT 0
#define HOST_CLONES(...)
#endif
