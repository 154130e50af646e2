// Stand-in for the layer translators until they are built: every layer is
// refused as not runnable on the accelerator, so a legacy model with
// accelerator layers is refused while its memory is planned.
#include <cstdio>

#include "oru_adaptor_translate.h"

ORU_RESULT adaptor_translate_layer(adaptor_translate *translation)
{
    printf("Accelerator layer %d needs the legacy offload path's layer translation, which is not available\n",
           translation == nullptr || translation->oru_layer == nullptr
               ? -1
               : static_cast<int>(translation->oru_layer->layer_index));
    return ORU_MLA_NOT_AVAILABLE;
}

void adaptor_translate_deinit(adaptor_translate *translation)
{
    if (translation != nullptr) {
        translation->hal_layer = nullptr;
    }
}
