#pragma once
// A process-wide progress figure for long work: a stage reports how many of
// its steps are done and how far the current step is. Nothing happens unless
// a sink is installed (the server start installs the background job).
namespace plinvar::progress {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void steps(long done, long total) = 0;
    virtual void fraction(double f) = 0;
};

// Installs the sink (nullptr removes it). The sink must outlive its use.
void install(Sink* sink);
Sink* installed();

// `done` of `total` steps finished; the current step starts at 0.
void steps(long done, long total);
// How far the current step is, 0..1.
void fraction(double f);

}  // namespace plinvar::progress
