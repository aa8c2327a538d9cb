#pragma once
// A process-wide progress figure for long work. The job's driver lays out
// bands, each a share of the whole job (analysis, one video's render, its
// check ...), in proportion to the work; a stage inside a band reports how
// far it is, and the sink hears the whole job's share. Nothing happens unless
// a sink is installed (the server start installs the background job).
#include <string>

namespace plinvar::progress {

class Sink {
public:
    virtual ~Sink() = default;
    // The whole job's share done, 0..1.
    virtual void overall(double f) = 0;
};

// Installs the sink (nullptr removes it). The sink must outlive its use.
void install(Sink* sink);
Sink* installed();

// The next reports cover [from, to] of the whole job; `label` names the work
// for people ("成片_…_01.mp4 渲染"), empty for none. Reports `from` at once.
void band(double from, double to, std::string label = "");
// Back to one band over the whole job, with no label and nothing reported.
void reset();
// How far the current band is, 0..1.
void fraction(double f);
// `done` of `total` steps of the current band finished.
void steps(long done, long total);

// The current band's label and how far it is (for a heartbeat line).
struct Now {
    std::string label;
    double fraction = 0.0;
};
Now now();

}  // namespace plinvar::progress
