// Sound files for the host: world buffers and the "signal" unit can take
// their samples from any file libsndfile reads.
#include <sndfile.h>

#include <climits>
#include <cmath>
#include <new>

#include "host/host.h"

namespace host {

SoundFile readSoundFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw GraphError("cannot read sound file \"" + path + "\": " + sf_strerror(nullptr));
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{f};
    if (info.channels < 1) throw GraphError("sound file \"" + path + "\" has no channels");
    if (info.frames < 0 || info.frames > static_cast<sf_count_t>(INT32_MAX / 2) / info.channels)
        throw GraphError("sound file \"" + path + "\" is too large");
    SoundFile s;
    s.channels = info.channels;
    s.frames = static_cast<long long>(info.frames);
    s.sampleRate = info.samplerate;
    try {
        s.data.assign(static_cast<size_t>(s.frames) * static_cast<size_t>(s.channels), 0.0f);
    } catch (const std::bad_alloc&) {
        throw GraphError("sound file \"" + path + "\" is too large for memory");
    }
    sf_count_t got = s.frames > 0 ? sf_readf_float(f, s.data.data(), info.frames) : 0;
    if (got < 0) got = 0;
    // A short read (truncated file) keeps what was read: the rest stays 0.
    s.frames = static_cast<long long>(got) < s.frames ? static_cast<long long>(got) : s.frames;
    s.data.resize(static_cast<size_t>(s.frames) * static_cast<size_t>(s.channels));
    return s;
}

void prepareHostParams(const std::string& type, Params& params) {
    if (type != "signal") return;
    auto file = params.find("file");
    if (file == params.end()) return;
    const std::string* path = std::get_if<std::string>(&file->second);
    if (!path) throw GraphError("params.file: expected a file name");
    if (params.count("data")) throw GraphError("params: give either data or file, not both");
    const double ch = paramNumber(params, "channel", 0.0);
    SoundFile s;
    try {
        s = readSoundFile(*path);
    } catch (const GraphError& e) {
        throw GraphError(std::string("params.file: ") + e.what());
    }
    if (!(ch >= 0 && ch < s.channels && ch == std::floor(ch)))
        throw GraphError("params.channel: must be a whole number from 0 to " + std::to_string(s.channels - 1) +
                         " (the file has " + std::to_string(s.channels) + " channel" +
                         (s.channels == 1 ? "" : "s") + ")");
    const size_t c = static_cast<size_t>(ch);
    std::vector<double> data(static_cast<size_t>(s.frames));
    for (size_t i = 0; i < data.size(); ++i) data[i] = s.data[i * static_cast<size_t>(s.channels) + c];
    params["data"] = std::move(data);
}

}  // namespace host
