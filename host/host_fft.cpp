// The host's "fft" unit: keeps the newest N samples of its input and, each
// time hop x N more samples have arrived, writes the unnormalised forward FFT
// of the windowed samples into a world buffer as a complex spectral frame
// (DC, Nyquist, then real and imaginary parts of bins 1 .. N/2-1; coord 1).
// Its output is the buffer number in a block that wrote a frame, else -1.
#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "frame/frame.h"
#include "host/host.h"
#include "host/host_units.h"

namespace host {
namespace {

enum { kSignal };

constexpr int32_t kMaxSize = 1 << 24;

// FFTW's planner is not re-entrant.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

struct Fft {
    HostUnitHeader head;
    SampleBuffer* target;  // world buffer receiving the frames
    float bufferNumber;    // output value in a block that wrote a frame
    int32_t size;          // N
    int64_t hop;           // samples between frames
    int64_t seen;          // input samples taken so far
    int32_t writePos;      // ring index of the next sample
    float* ring;           // newest N samples
    double* window;        // N window weights
    double* frameIn;       // windowed samples handed to FFTW
    fftw_complex* frameOut;  // N/2 + 1 bins
    fftw_plan plan;
};

HostInterface* table() { return Registry::instance().table(); }
const Params& paramsOf(UnitRecord* u) { return *reinterpret_cast<HostUnitHeader*>(u)->params; }

void writeValue(UnitRecord* u, int32_t n, float v) {
    for (uint32_t k = 0; k < u->numOutputs; ++k)
        for (int32_t i = 0; i < n; ++i) u->outBuf[k][i] = v;
}

// A unit that cannot run reports "no frame" for ever (0 would name buffer 0).
void fftIdle(UnitRecord* u, int32_t n) { writeValue(u, n, -1.0f); }

void fftCalc(UnitRecord* u, int32_t n) {
    Fft* s = frame::self<Fft>(u);
    const float* x = frame::in(u, kSignal);
    const int32_t length = u->world->blockSize;
    const int32_t size = s->size;
    int32_t pos = s->writePos;
    for (int32_t i = 0; i < length; ++i) {
        s->ring[pos] = x[i];
        pos = pos + 1 == size ? 0 : pos + 1;
    }
    s->writePos = pos;
    const int64_t before = s->seen;
    s->seen = before + length;
    const bool due = s->seen / s->hop > before / s->hop;
    if (due) {
        // Oldest sample first: the ring continues at the next write position.
        for (int32_t j = 0; j < size; ++j) {
            s->frameIn[j] = static_cast<double>(s->ring[pos]) * s->window[j];
            pos = pos + 1 == size ? 0 : pos + 1;
        }
        fftw_execute(s->plan);
        float* data = s->target->data;
        data[0] = static_cast<float>(s->frameOut[0][0]);
        data[1] = static_cast<float>(s->frameOut[size / 2][0]);
        for (int32_t k = 1; k < size / 2; ++k) {
            data[2 * k] = static_cast<float>(s->frameOut[k][0]);
            data[2 * k + 1] = static_cast<float>(s->frameOut[k][1]);
        }
        s->target->coord = 1;
    }
    writeValue(u, n, due ? s->bufferNumber : -1.0f);
}

// Prints why the unit cannot run and leaves it reporting -1.
void fftFail(UnitRecord* u, const char* why, double a, double b) {
    char text[160];
    std::snprintf(text, sizeof text, why, a, b);
    table()->print("fft: %s\n", text);
    u->calcFunc = fftIdle;
    fftIdle(u, 1);
}

void fftCtor(UnitRecord* u) {
    Fft* s = frame::self<Fft>(u);
    const Params& p = paramsOf(u);
    s->plan = nullptr;
    u->calcFunc = fftIdle;
    fftIdle(u, 1);
    const double sizeParam = paramNumber(p, "size", 1024.0);
    const double bufferParam = paramNumber(p, "buffer", 0.0);
    const double hopParam = paramNumber(p, "hop", 0.5);
    if (!(sizeParam >= 2 && sizeParam <= kMaxSize && sizeParam == std::floor(sizeParam)) ||
        static_cast<int32_t>(sizeParam) % 2 != 0)
        return fftFail(u, "size %g must be an even whole number from 2 to %g", sizeParam, kMaxSize);
    const int32_t size = static_cast<int32_t>(sizeParam);
    if (!(bufferParam >= 0 && bufferParam < u->world->numBuffers && bufferParam == std::floor(bufferParam)))
        return fftFail(u, "buffer %g is not a world buffer (there are %g)", bufferParam, u->world->numBuffers);
    SampleBuffer* target = u->world->buffers + static_cast<uint32_t>(bufferParam);
    if (target->channels != 1 || target->frames != size || !target->data)
        return fftFail(u, "buffer %g must have one channel and %g frames", bufferParam, size);
    const double hopSamples = std::round(hopParam * size);
    if (!(hopParam > 0) || !(hopSamples < 4e18))
        return fftFail(u, "hop %g must be a positive fraction of the size %g", hopParam, size);
    if (frame::numInputs(u) < 1) return fftFail(u, "needs a signal input", 0, 0);

    s->target = target;
    s->bufferNumber = static_cast<float>(bufferParam);
    s->size = size;
    s->hop = hopSamples < 1 ? 1 : static_cast<int64_t>(hopSamples);
    s->seen = 0;
    s->writePos = 0;
    const size_t n = static_cast<size_t>(size);
    s->ring = static_cast<float*>(table()->allocate(u->world, n * sizeof(float)));
    s->window = static_cast<double*>(table()->allocate(u->world, n * sizeof(double)));
    s->frameIn = static_cast<double*>(table()->allocate(u->world, n * sizeof(double)));
    s->frameOut = static_cast<fftw_complex*>(table()->allocate(u->world, (n / 2 + 1) * sizeof(fftw_complex)));
    if (!s->ring || !s->window || !s->frameIn || !s->frameOut)
        return fftFail(u, "not enough memory for size %g", size, 0);
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        s->plan = fftw_plan_dft_r2c_1d(size, s->frameIn, s->frameOut, FFTW_ESTIMATE);
    }
    if (!s->plan) return fftFail(u, "cannot plan a transform of size %g", size, 0);

    const bool rect = [&] {
        auto it = p.find("window");
        const std::string* w = it == p.end() ? nullptr : std::get_if<std::string>(&it->second);
        return w && *w == "rect";
    }();
    for (int32_t j = 0; j < size; ++j)  // periodic Hann: 0.5 - 0.5 cos(2 pi j / N)
        s->window[j] = rect ? 1.0 : 0.5 - 0.5 * std::cos(2.0 * M_PI * j / size);
    for (int32_t j = 0; j < size; ++j) s->ring[j] = 0.0f;
    u->calcFunc = fftCalc;
}

void fftDtor(UnitRecord* u) {
    Fft* s = frame::self<Fft>(u);
    if (s->plan) {
        std::lock_guard<std::mutex> lock(plannerMutex());
        fftw_destroy_plan(s->plan);
    }
    table()->release(u->world, s->ring);
    table()->release(u->world, s->window);
    table()->release(u->world, s->frameIn);
    table()->release(u->world, s->frameOut);
}

}  // namespace

// A window the unit knows and a hop that advances.
void fftCheckParams(const Params& params) {
    if (auto w = params.find("window"); w != params.end()) {
        const auto& name = std::get<std::string>(w->second);
        if (name != "hann" && name != "rect") throw GraphError("window: unknown window \"" + name + "\" (hann or rect)");
    }
    if (auto h = params.find("hop"); h != params.end()) {
        const double hop = std::get<double>(h->second);
        if (!(hop > 0) || !std::isfinite(hop)) throw GraphError("hop: must be a positive fraction of the size");
    }
}

// The fft writes into a world buffer of exactly `size` frames (the buffer's
// frames when no size is given).
void fftCheckBuffers(Params& params, const std::vector<BufferSpec>& buffers) {
    const double b = paramNumber(params, "buffer", 0);
    if (b >= static_cast<double>(buffers.size()))
        throw GraphError("buffer: no world buffer " + std::to_string(static_cast<long long>(b)) + " (the patch has " +
                         std::to_string(buffers.size()) + ")");
    const BufferSpec& buf = buffers[static_cast<size_t>(b)];
    if (!params.count("size")) params["size"] = static_cast<double>(buf.frames);
    const double size = paramNumber(params, "size", 0);
    if (size < 2 || size > (1 << 24) || static_cast<long long>(size) % 2 != 0)
        throw GraphError("size: must be an even number from 2 to 16777216");
    if (buf.channels != 1 || buf.frames != static_cast<int>(size))
        throw GraphError("buffer: world buffer " + std::to_string(static_cast<long long>(b)) +
                         " must have 1 channel and " + std::to_string(static_cast<long long>(size)) +
                         " frames (it has " + std::to_string(buf.channels) + " and " + std::to_string(buf.frames) +
                         ")");
}

UnitTypeInfo fftUnitType() {
    UnitTypeInfo t;
    t.name = "fft";
    t.recordSize = sizeof(Fft);
    t.ctor = fftCtor;
    t.dtor = fftDtor;
    return t;
}

}  // namespace host
