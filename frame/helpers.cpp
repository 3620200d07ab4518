// Frame helpers shared by the libraries and the host's own units.
#include "frame/frame.h"

namespace frame {

SampleBuffer* lookupBuffer(UnitRecord* unit, uint32_t bufferNumber) {
    HostWorld* world = unit->world;
    if (bufferNumber < world->numBuffers) return world->buffers + bufferNumber;
    uint32_t local = bufferNumber - world->numBuffers;
    Graph* graph = unit->parent;
    if (graph && local < graph->numLocalBuffers) return graph->localBuffers + local;
    return world->buffers;
}

float readInput(UnitRecord* unit, uint32_t input, int32_t index) {
    const Wire* wire = unit->inputWires[input];
    const float* samples = unit->inBuf[input];
    UnitRecord* producer = wire->fromUnit;
    if (producer && producer->calcRate == kRateDemand) {
        producer->calcFunc(producer, index);
        return samples[0];
    }
    if (producer && producer->calcRate == kRateAudio) {
        // A reset (index 0) has no sample before the block: take sample 0.
        // An index past the block reads its last sample.
        if (index < 1) return samples[0];
        const int32_t length = producer->rateInfo->bufferLength;
        return samples[(index <= length ? index : length) - 1];
    }
    return samples[0];
}

}  // namespace frame
