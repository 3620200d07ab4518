#include "host/render/soundfile.h"

#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/splitmix.h"

namespace render {
namespace {

struct Container {
    const char* ext;
    int major;
    const char* name;
    const char* defaultBits;
    std::vector<const char*> bits;  // accepted --bits values; empty: lossy, --bits ignored
};

const std::vector<Container>& containers() {
    static const std::vector<Container> table = {
        {".wav", SF_FORMAT_WAV, "WAV", "float", {"16", "24", "32", "float"}},
        {".w64", SF_FORMAT_W64, "W64", "float", {"16", "24", "32", "float"}},
        {".caf", SF_FORMAT_CAF, "CAF", "float", {"16", "24", "32", "float"}},
        {".aiff", SF_FORMAT_AIFF, "AIFF", "24", {"16", "24", "32", "float"}},
        {".aif", SF_FORMAT_AIFF, "AIFF", "24", {"16", "24", "32", "float"}},
        {".flac", SF_FORMAT_FLAC, "FLAC", "24", {"16", "24"}},
        {".ogg", SF_FORMAT_OGG, "Ogg Vorbis", "", {}},
    };
    return table;
}

const Container* containerOf(const std::string& ext) {
    for (const auto& c : containers())
        if (ext == c.ext) return &c;
    return nullptr;
}

// Triangular noise in (-1, 1) least significant bits: the difference of two uniform values.
double tpdf(uint64_t& state) {
    const double a = static_cast<double>(host::splitmix64(state) >> 11) * 0x1.0p-53;
    const double b = static_cast<double>(host::splitmix64(state) >> 11) * 0x1.0p-53;
    return a - b;
}

int subtypeOf(const std::string& bits) {
    if (bits == "16") return SF_FORMAT_PCM_16;
    if (bits == "24") return SF_FORMAT_PCM_24;
    if (bits == "32") return SF_FORMAT_PCM_32;
    return SF_FORMAT_FLOAT;
}

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void putLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// libsndfile writes a float WAV's fmt chunk without the size of its
// extension (cbSize), which the format asks of every non-PCM encoding and
// common tools warn about ("header missing extended part of fmt chunk").
// Adds it as 0, taking the two bytes from the PEAK chunk that follows
// (which becomes padding), so the samples stay where they are. Expects the
// layout libsndfile writes, fmt (16) fact PEAK data, and leaves any other
// alone.
bool addFormatExtensionSize(const std::string& path, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return error = std::strerror(errno), false;
    unsigned char h[64];
    const size_t got = std::fread(h, 1, sizeof h, f);
    const bool expected = got >= 56 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 &&
                          le32(h + 16) == 16 && h[20] == 3 && h[21] == 0 && std::memcmp(h + 36, "fact", 4) == 0 &&
                          le32(h + 40) == 4 && std::memcmp(h + 48, "PEAK", 4) == 0 && le32(h + 52) >= 2 &&
                          le32(h + 52) % 2 == 0;
    bool ok = true;
    if (expected) {
        const uint32_t peak = le32(h + 52);
        std::vector<unsigned char> out;
        auto put = [&](const void* p, size_t n) {
            const auto* b = static_cast<const unsigned char*>(p);
            out.insert(out.end(), b, b + n);
        };
        auto put32 = [&](uint32_t v) {
            unsigned char b[4];
            putLe32(b, v);
            put(b, 4);
        };
        put("fmt ", 4);
        put32(18);
        put(h + 20, 16);               // the format as written
        out.insert(out.end(), 2, 0);   // cbSize: no extension
        put(h + 36, 12);               // fact, two bytes on
        put("JUNK", 4);                // where PEAK was, two bytes shorter
        put32(peak - 2);
        out.insert(out.end(), peak - 2, 0);
        ok = std::fseek(f, 12, SEEK_SET) == 0 && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    }
    if (std::fclose(f) != 0) ok = false;
    if (!ok) error = std::string("cannot finish the WAV header: ") + std::strerror(errno);
    return ok;
}

std::string plural(long long n, const char* one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); }

}  // namespace

bool isSoundExtension(const std::string& ext) { return containerOf(ext) != nullptr; }

SoundWriter::SoundWriter(const std::string& path, const SoundFormat& format, std::vector<std::string> labels)
    : path_(path), dither_(format.dither), channels_(format.channels), labels_(std::move(labels)) {
    const Container* c = containerOf(format.ext);
    if (!c) throw std::runtime_error("unknown sound-file format " + format.ext);
    SF_INFO info{};
    info.samplerate = format.sampleRate;
    info.channels = format.channels;
    if (c->bits.empty()) {
        lossy_ = true;
        info.format = c->major | SF_FORMAT_VORBIS;
    } else {
        const std::string bits = format.bits.empty() ? c->defaultBits : format.bits;
        bool ok = false;
        for (const char* b : c->bits) ok = ok || bits == b;
        if (!ok) {
            std::string accepted;
            for (const char* b : c->bits) accepted += (accepted.empty() ? "" : ", ") + std::string(b);
            throw std::runtime_error(std::string(c->name) + " takes --bits " + accepted);
        }
        bits_ = bits == "float" ? 0 : std::stoi(bits);
        int major = c->major;
        if (major == SF_FORMAT_WAV) {
            // The extensible header for integer samples but 16-bit PCM in one
            // or two channels; float samples in the plain IEEE-float form
            // (its header finished at close), which common tools read without
            // a warning in any number of channels. Plain WAV holds at most
            // 4 GiB of data, longer renders use RF64.
            const double bytes = static_cast<double>(format.frames) * format.channels * (bits_ ? bits_ / 8 : 4);
            if (bytes >= 4294967295.0 - 65536)
                major = SF_FORMAT_RF64;
            else if (bits_ == 0)
                floatWav_ = true;
            else if (bits_ != 16 || format.channels > 2)
                major = SF_FORMAT_WAVEX;
        }
        info.format = major | subtypeOf(bits);
    }
    if (!sf_format_check(&info)) throw std::runtime_error(std::string(c->name) + " cannot hold this sample format");
    f_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f_) throw std::runtime_error(sf_strerror(nullptr));
    if (floatWav_) sf_command(f_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_TRUE);  // the room addFormatExtensionSize takes
    const size_t n = static_cast<size_t>(format.channels);
    clipped_.assign(n, 0);
    nan_.assign(n, 0);
    inf_.assign(n, 0);
}

SoundWriter::~SoundWriter() {
    if (f_) sf_close(f_);
}

void SoundWriter::write(const float* frames, long long count) {
    if (failed_ || count <= 0) return;
    if (bits_)
        writeInteger(frames, count);
    else
        writeFloat(frames, count);
}

// Scaled to the integer range, dithered, rounded and clamped; NaN becomes 0
// and an infinity full scale.
void SoundWriter::writeInteger(const float* frames, long long count) {
    const size_t n = static_cast<size_t>(count) * static_cast<size_t>(channels_);
    ints_.resize(n);
    const double scale = std::ldexp(1.0, bits_ - 1);
    const int shift = 32 - bits_;
    for (size_t i = 0; i < n; ++i) {
        const size_t ch = i % static_cast<size_t>(channels_);
        const double x = frames[i];
        double q = 0;
        if (std::isnan(x)) {
            ++nan_[ch];
        } else {
            if (std::isinf(x)) ++inf_[ch];
            else if (std::fabs(x) > 1) ++clipped_[ch];
            q = std::floor(x * scale + (dither_ ? tpdf(noise_) : 0.0) + 0.5);
            q = std::min(std::max(q, -scale), scale - 1);
        }
        ints_[i] = static_cast<int32_t>(static_cast<int64_t>(q) * (int64_t{1} << shift));
    }
    if (sf_writef_int(f_, ints_.data(), count) != count) failed_ = true;
}

// Float formats keep every value; a lossy encoder gets NaN as 0 and
// infinities as full scale, and counts what lies beyond it.
void SoundWriter::writeFloat(const float* frames, long long count) {
    const size_t n = static_cast<size_t>(count) * static_cast<size_t>(channels_);
    const float* out = frames;
    if (lossy_) floats_.assign(frames, frames + n);
    for (size_t i = 0; i < n; ++i) {
        const size_t ch = i % static_cast<size_t>(channels_);
        const float x = frames[i];
        if (std::isnan(x)) {
            ++nan_[ch];
            if (lossy_) floats_[i] = 0;
        } else if (std::isinf(x)) {
            ++inf_[ch];
            if (lossy_) floats_[i] = x > 0 ? 1.0f : -1.0f;
        } else if (lossy_ && std::fabs(x) > 1) {
            ++clipped_[ch];
        }
    }
    if (lossy_) out = floats_.data();
    if (sf_writef_float(f_, out, count) != count) failed_ = true;
}

bool SoundWriter::close(std::string& error) {
    if (failed_) error = sf_strerror(f_);
    const int r = sf_close(f_);
    f_ = nullptr;
    if (!failed_ && r != 0) {
        error = sf_error_number(r);
        failed_ = true;
    }
    if (!failed_ && floatWav_ && !addFormatExtensionSize(path_, error)) failed_ = true;
    return !failed_;
}

std::vector<std::string> SoundWriter::findings() const {
    std::vector<std::string> lines;
    const bool keeps = !bits_ && !lossy_;  // a float format holds NaN and infinities as they are
    for (size_t c = 0; c < clipped_.size(); ++c) {
        const std::string& label = c < labels_.size() ? labels_[c] : std::to_string(c);
        if (clipped_[c]) lines.push_back("clipped " + plural(clipped_[c], "sample") + " in " + label);
        if (nan_[c])
            lines.push_back(plural(nan_[c], "NaN value") + " in " + label + (keeps ? " written as NaN" : " written as 0"));
        if (inf_[c])
            lines.push_back(plural(inf_[c], "infinite value") + " in " + label +
                            (keeps ? " written as infinities" : " written as full scale"));
    }
    return lines;
}

}  // namespace render
