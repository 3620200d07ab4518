// Running the built ugen-render from a test: both streams captured apart.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace render_support {

namespace fs = std::filesystem;

inline const std::string kRenderer = UGEN_BINARY_DIR "/bin/ugen-render";

struct Result {
    int code = -1;
    std::string out, err;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts the renderer with `dir` as its working directory (files a patch
// writes by itself land there), its streams going to dir/.stdout and
// dir/.stderr; `prepare` runs in the child just before exec (resource
// limits, signal dispositions, an alarm that turns a hang into a failure).
inline pid_t startIn(const fs::path& dir, const std::vector<std::string>& args,
                     const std::function<void()>& prepare = {}) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (!std::freopen(".stdout", "w", stdout) || !std::freopen(".stderr", "w", stderr)) _exit(126);
    if (prepare) prepare();
    std::vector<char*> argv{const_cast<char*>(kRenderer.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kRenderer.c_str(), argv.data());
    _exit(127);
}

// The exit code (128 + signal when killed) and both streams of a renderer
// started by startIn, whose wait status is `status`; the stream files go.
inline Result collect(const fs::path& dir, int status) {
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(dir / ".stdout");
    r.err = slurp(dir / ".stderr");
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    return r;
}

// Runs the renderer to its end; see startIn.
inline Result renderIn(const fs::path& dir, const std::vector<std::string>& args,
                       const std::function<void()>& prepare = {}) {
    const pid_t pid = startIn(dir, args, prepare);
    int status = 0;
    waitpid(pid, &status, 0);
    return collect(dir, status);
}

}  // namespace render_support
