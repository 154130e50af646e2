// Stand-in entry of a build without the offload path (oru_adaptor_standin.h).
#include "oru_adaptor_offload_manager.h"
#include "oru_adaptor_standin.h"

ORU_RESULT oru_adaptor_update_io_buffer(adaptor_ctx_t *, oru_op_layer *)
{
    return oru_adaptor_standin_refuse("I/O update");
}
