// Patch fuzzer: feeds arbitrary text to the renderer's patch reader and graph
// builder. Every input must end either in a PatchError / GraphError (the
// renderer's exit 2 with a message) or in a normal, short run; any other
// exception or a crash is a defect. Commands are not delivered (a fuzzed
// "createfile" would write files anywhere).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/host.h"
#include "host/render/patch.h"
#include "host/render/session.h"

namespace {

std::string gPath;

void runPatch(const render::Patch& patch) {
    const long long perBlock = static_cast<long long>(patch.options.blockSize) *
                               static_cast<long long>(patch.units.size() + patch.buffers.size() + 1);
    if (perBlock > (1 << 22)) return;  // large but legal: not what this target is for
    std::unique_ptr<host::Engine> built;
    try {
        built = render::buildEngine(patch);
        built->construct();
        if (!patch.graphs.empty()) built->setThreads(2);  // the workers too
    } catch (const render::PatchError&) {
        return;
    } catch (const host::GraphError&) {
        return;
    }
    host::Engine& engine = *built;
    const long long blocks = std::min<long long>(patch.blocks, 4);
    for (long long b = 0; b < blocks; ++b) {
        engine.runBlock();
        for (const auto& r : patch.records) (void)engine.output(r.unit, r.output)[0];
    }
    engine.destroy();
    if (engine.pool().liveBlocks() != 0) {
        std::fprintf(stderr, "pool blocks not released after the run\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* d = std::getenv("UGEN_FUZZ_PLUGINS");
    host::loadAllPlugins(d && *d ? d : UGEN_PLUGIN_DIR);
    gPath = (std::filesystem::temp_directory_path() / ("ugen-fuzz-patch-" + std::to_string(getpid()) + ".json")).string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(gPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    render::Patch patch;
    try {
        const nlohmann::json doc = render::readPatchJson(gPath);
        patch = render::parsePatch(doc, ".", {});
    } catch (const render::PatchError& e) {
        if (std::string(e.what()).empty()) std::abort();  // every error carries a message
        return 0;
    }
    runPatch(patch);
    return 0;
}
