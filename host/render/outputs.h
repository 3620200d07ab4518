// What a render writes: files that appear only when the whole run succeeded
// (written under a temporary name, renamed at the end), the CSV writer, the
// picture, and the per-output summary figures (sound files: soundfile.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace render {

// A file written under a hidden temporary name next to its target; removed
// unless commit() renames it into place (also on a fatal signal). A target
// that is a symbolic link is written through: the file it names is replaced.
class TempFile {
public:
    explicit TempFile(std::string target);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return temp_; }
    const std::string& target() const { return target_; }
    const std::string& realPath() const { return real_; }
    // Why the target cannot be replaced ("is a directory"), or "".
    std::string check() const;
    bool commit(std::string& error);
    void discard();

private:
    std::string target_, real_, temp_;
    void* pending_ = nullptr;  // its entry in the list the signal handlers clean up
    bool done_ = false;
};

// Puts every file in place, or none: targets are checked first, and when a
// rename fails part-way the files already replaced get their old contents
// back. The temporaries of a failed commit are removed.
bool commitAll(std::vector<std::unique_ptr<TempFile>>& files, std::string& error);

// Removes every pending temporary file if the process is interrupted or
// crashes. SIGINT, SIGTERM and SIGHUP only ask the run to stop (stopSignal);
// a second one ends the process at once.
void installCleanupHandlers();
// The stop signal received so far, or 0.
int stopSignal();

// Formats one value the way the CSV holds it: %.9g, nan, inf, -inf.
int formatValue(char* out, size_t size, float v);

class CsvWriter {
public:
    // Throws std::runtime_error when the file cannot be created.
    CsvWriter(const std::string& path, const std::vector<std::string>& labels);
    ~CsvWriter();
    void row(const float* values, size_t count);
    bool close(std::string& error);

private:
    FILE* f_ = nullptr;
    std::string line_;
};

// Running figures of one recorded output.
struct Stats {
    double min = 0, max = 0, sumSquares = 0;
    long long finite = 0, nan = 0, inf = 0, seen = 0;
    void add(float v);
    double rms() const;
};

// Keeps a min/max envelope of one output in a fixed number of columns, so a
// picture of a long run needs little memory. It covers `totalSamples`
// samples from sample `first` of the run (a time window); add() is given
// every sample of the run and skips those outside.
class Envelope {
public:
    Envelope(long long totalSamples, int columns, long long first = 0);
    void add(float v);
    struct Column {
        float lo, hi;
        double sum;  // of the finite values, for the column's mean
        long long count;
        bool any;  // at least one finite value
    };
    const std::vector<Column>& columns() const { return cols_; }
    long long total() const { return total_; }
    long long first() const { return first_; }
    long long nan = 0, inf = 0;

private:
    long long total_, first_, index_ = 0;
    std::vector<Column> cols_;
};

// How the outputs of one unit are drawn: a panel of lines each, or one
// heat-map panel (rows: outputs, colour: value); auto draws heat-maps for
// units with more than kHeatmapAbove recorded outputs.
enum class PlotStyle { Auto, Lines, Heatmap };
constexpr int kHeatmapAbove = 8;

// Draws one panel per output (time in seconds on the x axis) into a PNG
// through PLplot's cairo driver, in a child process so that the plotting
// library can neither write to our standard output nor end the renderer.
struct PlotOptions {
    std::string title;        // the patch's name, above the first panel
    std::vector<int> groups;  // per output: outputs of one group (unit) share a y scale, or a heat-map
    bool svg = false;         // SVG instead of PNG
    PlotStyle style = PlotStyle::Auto;
};
bool drawPlot(const std::string& path, const std::vector<std::string>& labels, const std::vector<Envelope>& data,
              double sampleRate, const PlotOptions& opts, std::string& error);

}  // namespace render
