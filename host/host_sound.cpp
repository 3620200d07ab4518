// Sound files for the host: world buffers and the "signal" unit can take
// their samples from any file libsndfile reads.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "host/host.h"

namespace host {

namespace {

constexpr sf_count_t kChunkFrames = 65536;

std::string mib(size_t bytes) { return std::to_string(bytes / 1048576) + " MiB"; }

// Opens the file without blocking and refuses anything but a regular file
// (a named pipe or a device would block the read or never end).
int openRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw GraphError("cannot read sound file \"" + path + "\": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw GraphError("sound file \"" + path + "\" is not a regular file");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Reads every frame the file really holds, in chunks: the header's frame
// count is only a claim, so storage grows with what is decoded and never
// beyond `maxBytes` (nor beyond what a buffer can hold).
void readFrames(SNDFILE* f, const std::string& path, int channels, size_t maxBytes, SoundFile& s) {
    const size_t ch = static_cast<size_t>(channels);
    const size_t chunk = static_cast<size_t>(kChunkFrames) * ch;
    const size_t cap = std::min(maxBytes / sizeof(float), static_cast<size_t>(INT32_MAX / 2));
    const auto tooLarge = [&] {
        return GraphError("sound file \"" + path + "\" decodes to more than the limit of " + mib(cap * sizeof(float)));
    };
    size_t used = 0;
    for (;;) {
        if (s.data.size() - used < chunk) {
            const size_t want = std::min(std::max(used + chunk, s.data.size() * 2), cap / ch * ch);
            if (want < used + ch) {
                // Full: anything more in the file is over the limit.
                std::vector<float> probe(ch);
                if (sf_readf_float(f, probe.data(), 1) > 0) throw tooLarge();
                break;
            }
            s.data.resize(want);
        }
        const sf_count_t room = static_cast<sf_count_t>((s.data.size() - used) / ch);
        const sf_count_t got = sf_readf_float(f, s.data.data() + used, std::min(room, kChunkFrames));
        if (got <= 0) break;  // the end, or a truncated file: keep what was read
        used += static_cast<size_t>(got) * ch;
    }
    s.data.resize(used);
    s.data.shrink_to_fit();
    s.frames = static_cast<long long>(used / ch);
}

}  // namespace

SoundFile readSoundFile(const std::string& path, size_t maxBytes) {
    const int fd = openRegularFile(path);
    SF_INFO info{};
    SNDFILE* f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!f) throw GraphError("cannot read sound file \"" + path + "\": " + sf_strerror(nullptr));
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{f};
    if (info.channels < 1) throw GraphError("sound file \"" + path + "\" has no channels");
    if (info.channels > 65536) throw GraphError("sound file \"" + path + "\" has too many channels");
    SoundFile s;
    s.channels = info.channels;
    s.sampleRate = info.samplerate;
    try {
        readFrames(f, path, info.channels, maxBytes, s);
    } catch (const std::bad_alloc&) {
        throw GraphError("sound file \"" + path + "\" is too large for memory");
    }
    return s;
}

void prepareHostParams(const std::string& type, Params& params, size_t maxBytes) {
    if (type != "signal") return;
    auto file = params.find("file");
    if (file == params.end()) return;
    const std::string* path = std::get_if<std::string>(&file->second);
    if (!path) throw GraphError("params.file: expected a file name");
    if (params.count("data")) throw GraphError("params: give either data or file, not both");
    const double ch = paramNumber(params, "channel", 0.0);
    SoundFile s;
    try {
        s = readSoundFile(*path, maxBytes);
    } catch (const GraphError& e) {
        throw GraphError(std::string("params.file: ") + e.what());
    }
    if (!(ch >= 0 && ch < s.channels && ch == std::floor(ch)))
        throw GraphError("params.channel: must be a whole number from 0 to " + std::to_string(s.channels - 1) +
                         " (the file has " + std::to_string(s.channels) + " channel" +
                         (s.channels == 1 ? "" : "s") + ")");
    // One channel kept as doubles beside the file's samples until they go.
    if (static_cast<size_t>(s.frames) * (sizeof(double) + sizeof(float) * static_cast<size_t>(s.channels)) > maxBytes)
        throw GraphError("params.file: sound file \"" + *path + "\" decodes to more than the memory limit (" +
                         mib(maxBytes) + ")");
    const size_t c = static_cast<size_t>(ch);
    std::vector<double> data(static_cast<size_t>(s.frames));
    for (size_t i = 0; i < data.size(); ++i) data[i] = s.data[i * static_cast<size_t>(s.channels) + c];
    params.erase("file");
    params.erase("channel");
    params["data"] = std::move(data);
    params["fileRate"] = s.sampleRate;  // for a caller that brings the samples to its own rate
}

}  // namespace host
