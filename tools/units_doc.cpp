// Writes docs/units.md from the unit descriptions of a source tree.
//   ugen-units-doc SOURCE_ROOT OUT.md
#include <cstdio>
#include <fstream>

#include "host/describe.h"

int main(int argc, char** argv) {
    // Exit codes: 2 for a usage or description error, 1 for a failed write, 0 on success.
    if (argc != 3) {
        std::fprintf(stderr, "usage: ugen-units-doc SOURCE_ROOT OUT.md\n");
        return 2;
    }
    try {
        const std::string page = host::referencePage(host::readSourceDescriptions(argv[1]));
        std::ofstream out(argv[2], std::ios::binary);
        out << page;
        // A failed open leaves the stream in a failed state, so this check also catches an
        // unopenable output path.
        if (!out.flush()) {
            std::fprintf(stderr, "ugen-units-doc: cannot write %s\n", argv[2]);
            return 1;
        }
    } catch (const host::DescriptionError& e) {
        std::fprintf(stderr, "ugen-units-doc: %s\n", e.what());
        return 2;
    }
    return 0;
}
