// Sound-file outputs by extension (.wav .flac .aiff .ogg .w64 .caf) through
// libsndfile: sample format from --bits, TPDF dither for integer formats,
// and counts of what the format could not hold (clipped samples, NaN and
// infinities), per channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace render {

// Whether the extension (".wav", lower case) names a sound-file format.
bool isSoundExtension(const std::string& ext);

struct SoundFormat {
    std::string ext;   // ".wav" ...
    std::string bits;  // "", "16", "24", "32" or "float"
    bool dither = true;
    int channels = 1, sampleRate = 48000;
    long long frames = 0;  // expected, to choose RF64 for very long WAV files
};

class SoundWriter {
public:
    // Throws std::runtime_error with the reason ("FLAC holds 16 or 24 bits").
    SoundWriter(const std::string& path, const SoundFormat& format, std::vector<std::string> labels);
    ~SoundWriter();
    SoundWriter(const SoundWriter&) = delete;
    SoundWriter& operator=(const SoundWriter&) = delete;
    // Interleaved frames of `channels` values.
    void write(const float* frames, long long count);
    bool close(std::string& error);
    // One line per channel that clipped or held NaN or infinities.
    std::vector<std::string> findings() const;

private:
    void writeInteger(const float* frames, long long count);
    void writeFloat(const float* frames, long long count);

    std::string path_;
    SNDFILE* f_ = nullptr;
    bool failed_ = false, floatWav_ = false;  // floatWav_: a plain float WAV, its header finished at close
    int bits_ = 0;  // 0: a float or lossy format
    bool lossy_ = false, dither_ = true;
    int channels_ = 1;
    std::vector<std::string> labels_;
    std::vector<long long> clipped_, nan_, inf_;
    std::vector<int32_t> ints_;
    std::vector<float> floats_;
    uint64_t noise_ = 0x5EEDD17E5EEDD17Eull;  // the dither's generator, the same for every render
};

}  // namespace render
