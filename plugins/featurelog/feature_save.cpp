// FeatureSave: appends one frame of F feature values to a binary file in
// every calc call whose gate is open. "createfile" opens the file and writes
// the header (frame count, F); "closefile" writes the final frame count over
// the first header field and closes it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "plugins/featurelog/units.h"

using namespace frame;

namespace {

enum { kFeatureCount, kGate, kFirstFeature };

struct FeatureSave {
    UnitRecord unit;
    int32_t frameCount;    // frames written to the current file
    int32_t featureCount;  // F
    int32_t fileOpen;      // 1 while a file is open for writing
    FILE* file;            // the open file
    int32_t writeFailed;   // a frame write failed since the file was opened
};

// The first argument as a string: the position of a zero-terminated string
// occupying whole 4-byte words, or null when there is none (no argument, a
// tag other than 's', or no terminating word before the end). `embeddedNul`
// tells whether a NUL comes before the string's last non-NUL character.
const char* stringArgument(CommandArgs* args, bool& embeddedNul) {
    embeddedNul = false;
    if (!args || !args->readPos || args->readPos == args->end) return nullptr;
    if (args->tags) {
        const char tag = args->tagIndex >= 0 ? args->tags[args->tagIndex] : 0;
        if (tag != 's') {
            if (tag) ++args->tagIndex;
            return nullptr;
        }
    }
    const char* start = args->readPos;
    const char* p = start;
    while (args->end - p >= 4) {
        const bool last = p[3] == 0;
        p += 4;
        if (last) {
            args->readPos = p;
            ++args->tagIndex;
            const char* nul = static_cast<const char*>(std::memchr(start, 0, static_cast<size_t>(p - start)));
            for (const char* c = nul; c < p; ++c) embeddedNul = embeddedNul || *c != 0;
            return start;
        }
    }
    return nullptr;
}

// Bytes of the file that reached the disk, or -1.
long long fileBytes(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Writes the header (frame count, F) over the start of the file.
bool writeHeader(int fd, int32_t frames, int32_t features) {
    const int32_t header[2] = {frames, features};
    return pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
}

// Finishes the file: whatever stdio still holds goes out first; then the
// frames that reached the file whole are counted, a torn last frame is cut
// off and the header gets that count. A file that lost frames is reported
// as an error (the host counts those).
void finishFile(FeatureSave* s) {
    if (!s->fileOpen) return;
    s->fileOpen = 0;
    FILE* f = s->file;
    s->file = nullptr;
    const int fd = dup(fileno(f));
    bool ok = std::fclose(f) == 0 && fd >= 0 && !s->writeFailed;
    const long long attempted = static_cast<uint32_t>(s->frameCount);
    long long complete = attempted;
    if (fd >= 0) {
        const long long frameBytes = 4LL * s->featureCount;
        const long long bytes = fileBytes(fd);
        if (bytes < 8) ok = false;
        if (frameBytes > 0 && bytes >= 0) {
            complete = std::min(attempted, std::max(0LL, bytes - 8) / frameBytes);
            if (bytes > 8 + complete * frameBytes && ftruncate(fd, 8 + complete * frameBytes) != 0) ok = false;
        }
        ok = writeHeader(fd, static_cast<int32_t>(complete), s->featureCount) && ok;
        ok = close(fd) == 0 && ok;
    }
    if (!ok || complete != attempted)
        host->print("ERROR: FeatureSave: writing the feature file failed; it holds %lld of %lld frames\n", complete,
                    attempted);
}

void createFile(UnitRecord* u, CommandArgs* args) {
    FeatureSave* s = self<FeatureSave>(u);
    bool embeddedNul = false;
    const char* path = stringArgument(args, embeddedNul);
    if (!path) {
        host->print("FeatureSave: createfile needs a file path\n");
        return;
    }
    if (embeddedNul) {
        host->print("ERROR: FeatureSave: the file path \"%s...\" contains a NUL character; nothing written\n", path);
        return;
    }
    // A file still open is finished first; each file counts its own frames.
    finishFile(s);
    s->frameCount = 0;
    s->writeFailed = 0;
    FILE* f = std::fopen(path, "wb+");
    if (!f) {
        host->print("ERROR: FeatureSave: cannot open \"%s\" for writing: %s\n", path, std::strerror(errno));
        return;
    }
    const int32_t header[2] = {s->frameCount, s->featureCount};
    if (std::fwrite(header, sizeof(int32_t), 2, f) != 2) {
        host->print("ERROR: FeatureSave: cannot write to \"%s\"\n", path);
        std::fclose(f);
        return;
    }
    s->file = f;
    s->fileOpen = 1;
}

void closeFile(UnitRecord* u, CommandArgs*) { finishFile(self<FeatureSave>(u)); }

void next(UnitRecord* u, int32_t) {
    FeatureSave* s = self<FeatureSave>(u);
    const float gate = in0(u, kGate);
    if (!(static_cast<double>(gate) > -0.01) || s->fileOpen != 1) return;
    const int32_t count = s->featureCount;
    FILE* f = s->file;
    // After a failed write nothing more is written: the file keeps the
    // frames before the failure, none after a gap.
    for (int32_t i = 0; i < count && !s->writeFailed; ++i) {
        const float v = in0(u, kFirstFeature + i);
        if (std::fwrite(&v, sizeof(float), 1, f) != 1) s->writeFailed = 1;
    }
    s->frameCount = static_cast<int32_t>(static_cast<uint32_t>(s->frameCount) + 1u);
}

void construct(UnitRecord* u) {
    FeatureSave* s = self<FeatureSave>(u);
    s->frameCount = 0;
    s->fileOpen = 0;
    s->writeFailed = 0;
    // Only the feature inputs actually wired are written, and the header
    // says so: a reader never meets frames shorter than F.
    s->featureCount = static_cast<int32_t>(countOf(in0(u, kFeatureCount), numInputs(u) - kFirstFeature));
    host->registerUnitCommand("FeatureSave", "createfile", createFile);
    host->registerUnitCommand("FeatureSave", "closefile", closeFile);
    u->calcFunc = next;
}

// Freed with a file open: the file is finished, not lost.
void destruct(UnitRecord* u) { finishFile(self<FeatureSave>(u)); }

}  // namespace

const frame::UnitType featureSaveType = {
    .name = "FeatureSave",
    .recordSize = sizeof(FeatureSave),
    .construct = construct,
    .destruct = destruct,
    .minInputs = kFirstFeature,
};
