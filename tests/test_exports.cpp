// Every built plug-in exports exactly api_version, load and server_type.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;

// Runs nm on each .so in the plugin directory and keeps the last field of each output line as a
// symbol name. That set must be exactly the three entry points.
TEST(Exports, EveryPluginExportsExactlyTheThreeEntryPoints) {
    int checked = 0;
    for (auto& e : fs::directory_iterator(UGEN_PLUGIN_DIR)) {
        if (e.path().extension() != ".so") continue;
        std::string cmd = "nm -D --defined-only '" + e.path().string() + "'";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::set<std::string> names;
        char line[4096];
        while (fgets(line, sizeof line, p)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
            auto sp = s.rfind(' ');
            names.insert(sp == std::string::npos ? s : s.substr(sp + 1));
        }
        // A nonzero status means nm itself failed, and the failure message shows the command.
        ASSERT_EQ(pclose(p), 0) << cmd;
        EXPECT_EQ(names, (std::set<std::string>{"api_version", "load", "server_type"})) << e.path();
        ++checked;
    }
    // Without this check, an empty plugin directory would pass with nothing checked.
    EXPECT_GE(checked, 1);
}
