// Stand-in of the offload adaptor for a build without the accelerator
// offload path (CMake option ORU_ADAPTOR_STANDIN, on until the offload path is
// built; the stand-in is removed with the option when it lands).
//
// Host-only models never reach these entries. A model that needs the
// accelerator is refused with ORU_MLA_NOT_AVAILABLE when the runtime first
// tries to open the driver client. Each entry is a file of its own, so that a
// program or test supplying some entries itself links without the stand-in's
// definitions of those (a static library member is only pulled in for a
// symbol still undefined); nothing here is a weak symbol.
#pragma once

#include "oru_result.h"

// Prints "Accelerator offload is not available in this build (<what>)" and
// returns ORU_MLA_NOT_AVAILABLE.
ORU_RESULT oru_adaptor_standin_refuse(const char *what);
