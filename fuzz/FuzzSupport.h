#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Ends the run on a finding: the description goes to standard error and the abort makes
// libFuzzer keep the input as a crash.
inline void Require(const std::string& fault) {
    if (fault.empty())
        return;
    std::fprintf(stderr, "MISMATCH: %s\n", fault.c_str());
    std::abort();
}
