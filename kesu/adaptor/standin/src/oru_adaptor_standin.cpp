// The stand-in's one reply: a line naming what was asked, and
// ORU_MLA_NOT_AVAILABLE.
#include "oru_adaptor_standin.h"

#include <cstdio>

ORU_RESULT oru_adaptor_standin_refuse(const char *what)
{
    printf("Accelerator offload is not available in this build (%s)\n", what);
    return ORU_MLA_NOT_AVAILABLE;
}
