// write_load_models DIR: writes the load models at the sizes the load
// benchmark and the load tests use into DIR, one file each, for load_files
// and for comparing two builds' verdicts on them.
#include <cstdio>
#include <fstream>
#include <string>

#include "load_models.h"
#include "oru_model_writer.h"

namespace {

namespace mw = oru_model_writer;

bool write(const std::string &dir, const char *name, const mw::ModelDesc &d)
{
    const mw::ModelImage image = mw::write_model(d);
    if (image.bytes.empty()) {
        fprintf(stderr, "%s: %s\n", name, image.error.c_str());
        return false;
    }
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: write_load_models DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    ok &= write(dir, "chain_16000.oru", load_models::chain(16000));
    ok &= write(dir, "alias_255.oru", load_models::alias(256));
    ok &= write(dir, "ports_10500x65535.oru", load_models::ports(10500, 65535));
    ok &= write(dir, "persistent_declared_256M.oru", load_models::persistent_at_end(256u << 20));
    ok &= write(dir, "relocated_4700x30000.oru", load_models::relocated_chain(4700, 30000));
    ok &= write(dir, "hw_jobs_16000_on_65535_lists.oru", load_models::hw_jobs_on_one_op(16000, 65535));
    ok &= write(dir, "gemm_1x1023x1023.oru", load_models::strided_gemm(1, 1023, 1023));
    ok &= write(dir, "gemm_6x1023x1023.oru", load_models::strided_gemm(6, 1023, 1023));
    ok &= write(dir, "gemm_1x2x4.oru", load_models::strided_gemm(1, 2, 4));
    return ok ? 0 : 1;
}
