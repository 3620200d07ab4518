// One fuzz case for a single unit: the unit type and rate, the world it runs
// in (block size, pool, random state, buffers) and what feeds each input.
// The byte format is read front to back; running out of bytes reads zeros,
// so every byte string is a valid case. The writer produces the same format
// for the seed corpus.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace fuzzcase {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    uint8_t u8() { return pos_ < n_ ? p_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    float f32() {
        const uint32_t w = u32();
        float f;
        std::memcpy(&f, &w, sizeof f);
        return f;
    }

private:
    const uint8_t* p_;
    size_t n_, pos_ = 0;
};

class Writer {
public:
    void u8(unsigned v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(unsigned v) { u8(v & 0xff), u8((v >> 8) & 0xff); }
    void u32(uint32_t v) { u16(v & 0xffff), u16(v >> 16); }
    void f32(float f) {
        uint32_t w;
        std::memcpy(&w, &f, sizeof w);
        u32(w);
    }
    std::vector<uint8_t> bytes;
};

// Values that break arithmetic and conversions; code 255 reads a raw float,
// codes 128..254 are the small integers -8..118.
inline float special(uint8_t code) {
    static const float table[] = {
        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, -1.0f, 1.0f, 0.5f, 1e-40f,
        std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        2147483648.0f, -2147483648.0f, 4.0e9f, 1e30f, -1e30f, 16777217.0f, 44100.0f, 0.999999f, 1e-7f,
        -0.5f, 1e6f, 65536.0f, 4294967295.0f, 0.25f, 20000.0f, -2.0f};
    return table[code % (sizeof table / sizeof table[0])];
}
inline float readValue(Reader& r) {
    const uint8_t code = r.u8();
    if (code == 255) return r.f32();
    if (code >= 128) return static_cast<float>(static_cast<int>(code) - 136);
    return special(code);
}
// Always writes the exact float.
inline void writeValue(Writer& w, float v) {
    w.u8(255);
    w.f32(v);
}

struct BufferCase {
    bool local = false;
    int channels = 1, frames = 0, coord = 0;
    bool noLock = false;
    enum Content : uint8_t { Zeros, Pattern, Hostile, Raw } content = Zeros;
    std::vector<float> raw;  // Raw: repeated over the buffer
};

struct InputCase {
    // Fft: the host's fft of a noise into world buffer values[0] (so the
    // input carries that buffer's number in the blocks with a new frame);
    // Ring: a DNoiseRing pulled on demand, its inputs taken from values.
    enum Kind : uint8_t {
        Const, AudioSignal, ControlSignal, Noise, Sine, Impulse, ControlImpulse, Sequence, Fft, Ring, kKinds
    };
    Kind kind = Const;
    std::vector<float> values;  // Const and the sources' parameter: values[0]; signals and sequences: all
};

struct UnitCase {
    uint8_t type = 0;  // index into the sorted list of plug-in unit types
    uint8_t rate = 2;
    int blockSize = 64;
    int blocks = 3;
    uint8_t pool = 0;      // index into poolSizes()
    uint8_t failAt = 255;  // the unit's allocate call made to fail; 255 none
    uint8_t random = 0;    // 0 the default state, 1 all zero, 2 the words below
    uint32_t words[3] = {0, 0, 0};
    int outputs = 1;
    uint8_t sampleRate = 0;  // index into sampleRateOf()
    int verbosity = 0;
    std::vector<BufferCase> buffers;
    std::vector<InputCase> inputs;
};

constexpr size_t kMaxBufferSamples = size_t(1) << 18;
constexpr int kMaxInputs = 48, kMaxOutputs = 48, kMaxBuffers = 4, kMaxValues = 16;

inline size_t poolSize(uint8_t code) {
    static const size_t sizes[] = {size_t(16) << 20, 0, 16, 256, 4096, 65536, size_t(1) << 20, size_t(4) << 20};
    return sizes[code % (sizeof sizes / sizeof sizes[0])];
}

inline double sampleRateOf(uint8_t code) {
    static const double rates[] = {48000, 44100, 1, 8000, 96000, 192000, 1e9, 0.001, 22050.5, 3};
    return rates[code % (sizeof rates / sizeof rates[0])];
}

inline int blockSizeOf(uint8_t code) {
    static const int table[] = {64, 1, 2, 3, 16, 63, 128, 256};
    return code < 8 ? table[code] : 1 + code % 256;
}
inline uint8_t blockSizeCode(int n) {
    static const int table[] = {64, 1, 2, 3, 16, 63, 128, 256};
    for (uint8_t i = 0; i < 8; ++i)
        if (table[i] == n) return i;
    return static_cast<uint8_t>(n - 1);  // 9..255 read back as n
}

inline UnitCase read(const uint8_t* data, size_t size) {
    Reader r(data, size);
    UnitCase c;
    c.type = r.u8();
    c.rate = r.u8() % 4;
    c.blockSize = blockSizeOf(r.u8());
    c.blocks = 1 + r.u8() % 4;
    c.pool = r.u8();
    c.failAt = r.u8();
    c.random = r.u8() % 3;
    if (c.random == 2)
        for (auto& w : c.words) w = r.u32();
    c.outputs = r.u8() % (kMaxOutputs + 1);
    const int nb = r.u8() % (kMaxBuffers + 1);
    size_t total = 0;
    for (int i = 0; i < nb; ++i) {
        BufferCase b;
        const uint8_t flags = r.u8();
        b.local = flags & 1;
        b.noLock = flags & 2;
        b.coord = (flags >> 2) % 4;
        b.content = static_cast<BufferCase::Content>((flags >> 4) % 4);
        b.channels = 1 + r.u8() % 128;
        b.frames = r.u16() % 4097;
        if (total + static_cast<size_t>(b.channels) * b.frames > kMaxBufferSamples) b.frames = 0;
        total += static_cast<size_t>(b.channels) * b.frames;
        if (b.content == BufferCase::Raw) {
            const int n = 1 + r.u8() % kMaxValues;
            for (int k = 0; k < n; ++k) b.raw.push_back(readValue(r));
        }
        c.buffers.push_back(std::move(b));
    }
    const int ni = r.u8() % (kMaxInputs + 1);
    for (int i = 0; i < ni; ++i) {
        InputCase in;
        const uint8_t head = r.u8();
        in.kind = static_cast<InputCase::Kind>((head & 15) % InputCase::kKinds);
        const int n = (in.kind == InputCase::AudioSignal || in.kind == InputCase::ControlSignal ||
                       in.kind == InputCase::Sequence || in.kind == InputCase::Ring)
                          ? 1 + (head >> 4) % kMaxValues
                          : 1;
        for (int k = 0; k < n; ++k) in.values.push_back(readValue(r));
        c.inputs.push_back(std::move(in));
    }
    // Read last, so shorter cases keep their meaning.
    c.sampleRate = r.u8();
    c.verbosity = static_cast<int>(r.u8() % 5) - 1;
    return c;
}

inline std::vector<uint8_t> write(const UnitCase& c) {
    Writer w;
    w.u8(c.type);
    w.u8(c.rate);
    w.u8(blockSizeCode(c.blockSize));
    w.u8(static_cast<unsigned>(c.blocks - 1));
    w.u8(c.pool);
    w.u8(c.failAt);
    w.u8(c.random);
    if (c.random == 2)
        for (auto word : c.words) w.u32(word);
    w.u8(static_cast<unsigned>(c.outputs));
    w.u8(static_cast<unsigned>(c.buffers.size()));
    for (const auto& b : c.buffers) {
        w.u8((b.local ? 1u : 0u) | (b.noLock ? 2u : 0u) | (static_cast<unsigned>(b.coord) << 2) |
             (static_cast<unsigned>(b.content) << 4));
        w.u8(static_cast<unsigned>(b.channels - 1));
        w.u16(static_cast<unsigned>(b.frames));
        if (b.content == BufferCase::Raw) {
            w.u8(static_cast<unsigned>(b.raw.size() - 1));
            for (float v : b.raw) writeValue(w, v);
        }
    }
    w.u8(static_cast<unsigned>(c.inputs.size()));
    for (const auto& in : c.inputs) {
        w.u8(static_cast<unsigned>(in.kind) | (static_cast<unsigned>(in.values.size() - 1) << 4));
        for (float v : in.values) writeValue(w, v);
    }
    w.u8(c.sampleRate);
    w.u8(static_cast<unsigned>(c.verbosity + 1));
    return w.bytes;
}

}  // namespace fuzzcase
