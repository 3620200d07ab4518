// The host's `input` unit: plays the current block of a live input port.
// The live host points it at the port's samples before each block; with no
// live run attached (offline) it outputs silence.
#include <atomic>
#include <cmath>
#include <cstring>

#include "frame/frame.h"
#include "host/host.h"

namespace host {
namespace {

std::atomic<const float* const*> livePorts{nullptr};
std::atomic<int> livePortCount{0};

struct LiveInputUnit {
    HostUnitHeader head;
    int port;  // 0-based
};

void inputCalc(UnitRecord* u, int32_t n) {
    const LiveInputUnit* s = frame::self<LiveInputUnit>(u);
    float* out = frame::out(u, 0);
    const float* const* ports = livePorts.load(std::memory_order_acquire);
    const float* samples = s->port < livePortCount.load(std::memory_order_acquire) && ports ? ports[s->port] : nullptr;
    if (samples)
        std::memcpy(out, samples, sizeof(float) * static_cast<size_t>(n));
    else
        std::memset(out, 0, sizeof(float) * static_cast<size_t>(n));
}

void noOutput(UnitRecord*, int32_t) {}

void inputCtor(UnitRecord* u) {
    LiveInputUnit* s = frame::self<LiveInputUnit>(u);
    const double port = paramNumber(*s->head.params, "port", 1.0);
    s->port = std::isfinite(port) && port >= 1 && port <= kMaxInputPort ? static_cast<int>(port) - 1 : kMaxInputPort;
    u->calcFunc = u->numOutputs > 0 ? inputCalc : noOutput;
    if (u->numOutputs > 0) frame::out(u, 0)[0] = 0.0f;
}

}  // namespace

void setLiveInput(const float* const* ports, int count) {
    livePortCount.store(0, std::memory_order_release);
    livePorts.store(ports, std::memory_order_release);
    livePortCount.store(ports ? count : 0, std::memory_order_release);
}

UnitTypeInfo inputUnitType() {
    UnitTypeInfo t;
    t.name = "input";
    t.recordSize = sizeof(LiveInputUnit);
    t.ctor = inputCtor;
    return t;
}

}  // namespace host
