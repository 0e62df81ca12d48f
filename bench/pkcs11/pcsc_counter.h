#pragma once
// Counts what the module asks of PC/SC on the measuring thread: the APDUs it sends and every
// PC/SC call (each one a round trip to pcscd). The benchmark executable defines the PC/SC
// functions below and exports them, so the module loaded beside it binds to these, which
// count and forward to pcsc-lite. Nothing of this is in the module.

#include <cstdint>

namespace halvesta::bench {

struct pcsc_counts {
    uint64_t apdus = 0;  // SCardTransmit
    uint64_t calls = 0;  // every counted PC/SC function, SCardTransmit included
};

// Counting is on for the calling thread while a scope lives.
class count_pcsc {
public:
    count_pcsc();
    ~count_pcsc();
    count_pcsc(const count_pcsc&) = delete;
    count_pcsc& operator=(const count_pcsc&) = delete;
};

// What the calling thread counted so far, and setting it back to zero.
pcsc_counts counted();
void reset_counted();

// With HALVESTA_BENCH_TRACE set, each counted call is printed to stderr (APDUs with their
// first bytes).
void trace_from_environment();
// When tracing: prints `what` with the time since the previous mark (or since `restart`).
void trace_mark(const char* what, bool restart = false);

}  // namespace halvesta::bench
