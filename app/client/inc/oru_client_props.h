// Property ids and records of the Oru API that the runtime client uses
// (buffer sizes, tensor and port information, client performance settings),
// with the two element types the client's ports may have.
#pragma once

#include "oru_api.h"
#include "oru_property.h"
#include "oru_tensor.h"

#define ORU_ELEMENT_TYPE_FLOAT32 ORU_DATA_TYPE_FLOAT32
#define ORU_ELEMENT_TYPE_S16 ORU_DATA_TYPE_S16
