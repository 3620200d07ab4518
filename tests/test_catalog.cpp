// The unit catalogue drives the hostile, no-allocation, benchmark and fuzz
// runs; a type missing from it would silently skip all four.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "catalog/unit_catalog.h"

namespace {

using Key = std::pair<std::string, std::string>;  // library, type

std::set<Key> catalogued() {
    std::set<Key> keys;
    for (const auto& e : catalog::all()) keys.insert({e.library, e.type});
    return keys;
}

std::string libraryName(const host::LibraryInfo& lib) {
    return std::filesystem::path(lib.path).stem().string();
}

}  // namespace

TEST(UnitCatalog, HoldsEveryTypeEveryBuiltPluginRegisters) {
    const auto libraries = host::loadAllPlugins(UGEN_PLUGIN_DIR);
    ASSERT_FALSE(libraries.empty());
    const std::set<Key> keys = catalogued();
    for (const auto* lib : libraries)
        for (const auto& type : lib->unitTypes)
            EXPECT_TRUE(keys.count({libraryName(*lib), type}))
                << type << " (" << libraryName(*lib) << ") has no entry in catalog/unit_catalog.h";
}

TEST(UnitCatalog, NamesOnlyTypesTheirLibraryRegisters) {
    for (const auto& [library, type] : catalogued()) {
        // A private build may hold only some of the libraries.
        if (!std::filesystem::exists(std::string(UGEN_PLUGIN_DIR) + "/" + library + ".so")) continue;
        const auto& lib = host::loadPlugin(library, UGEN_PLUGIN_DIR);
        EXPECT_NE(std::find(lib.unitTypes.begin(), lib.unitTypes.end(), type), lib.unitTypes.end())
            << library << " registers no " << type;
    }
}
