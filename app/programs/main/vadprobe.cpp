// vadprobe: frontend test (or step-by-step frontend debug), then the encoder
// inference and post-processing into speech segments.
#include "vadprobe.h"

int main(int argc, char** argv)
{
    return vadprobe_main(argc, argv);
}
