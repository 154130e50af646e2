// Writes a few valid models as the fuzz corpus's seeds.
#include <cstdio>
#include <string>

#include "oru_model_writer.h"

namespace mw = oru_model_writer;

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    for (int variant = 0; variant < 4; ++variant) {
        mw::ModelDesc d;
        d.model_name = "seed";
        d.strings = {"a", "bc"};
        for (int i = 0; i < 4; ++i) {
            mw::TensorSpec t;
            t.kind = static_cast<mw::TensorKind>(i % 3);
            t.dims = {1, 2 + i, 3};
            t.dims_form = variant == 1 ? 0x823410u : 0x43210u;
            t.data_type = static_cast<uint32_t>(2 + i);
            t.flags = i == 0 ? 0x1u : (i == 2 ? 0x80u : 0x40000004u);
            t.row_stride = static_cast<uint32_t>(variant);
            d.tensors.push_back(t);
        }
        d.tensor_data = std::vector<uint8_t>(64, 1);
        d.layers.resize(static_cast<size_t>(1 + variant));
        for (size_t l = 0; l < d.layers.size(); ++l) {
            d.layers[l].type = static_cast<uint32_t>(20 + l);
            d.layers[l].inputs = {static_cast<int16_t>(l % 4), -1};
            d.layers[l].outputs = {static_cast<int16_t>((l + 1) % 4)};
            d.layers[l].body = std::vector<uint8_t>(4 * l, 0x33);
        }
        d.model_inputs = {1};
        d.model_outputs = {3};
        if (variant == 2) {
            d.relocation = mw::Relocation{5, 6, {mw::RelocationEntry{3, 1, 4, 0}}};
        }
        if (variant == 3) {
            d.kesu_version = 6;
            d.platform_info = mw::PlatformInfo{0, 6, 256, 16, 16, 16, 64};
        }
        d.runtime_info_size = 64;
        const mw::ModelImage img = mw::write_model(d);
        const std::string path = dir + "/seed" + std::to_string(variant) + ".oru";
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr) {
            return 1;
        }
        fwrite(img.bytes.data(), 1, img.bytes.size(), f);
        fclose(f);
    }
    return 0;
}
