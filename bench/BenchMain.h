#pragma once

#include <benchmark/benchmark.h>

// What each benchmark program's main does once its benchmarks are registered: Google
// Benchmark's command line, the run and the shutdown; 1 for an argument it does not know.
inline int RunRegisteredBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
