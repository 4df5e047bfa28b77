#pragma once

#include <atomic>

// Live heap bytes and their peak, counted by the replaced global allocation functions of
// this program (Bench.cpp), which the libraries' allocations resolve to as well. Counting is
// on only while a memory measurement runs, so that it costs the timed benchmarks one test
// of a flag.
namespace heap {
extern std::atomic<long long> g_nLiveBytes;
extern std::atomic<long long> g_nPeakBytes;
extern std::atomic<bool> g_bCounting;

// Starts counting from zero.
inline void Start() {
    g_nLiveBytes = 0;
    g_nPeakBytes = 0;
    g_bCounting = true;
}
inline void Stop() {
    g_bCounting = false;
}
} // namespace heap

// Prints the corpus's speed by shape and the memory figures, as Markdown: the report of
// `quorvel_bench --report`; with bListSlower (`--report --slower`) also every formula that
// evaluated slower than with muParser. Returns the exit status.
int RunReport(const char* pszCorpus, bool bListSlower);
