#pragma once

#include "interface/Expression.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

// The debug build's check of one thread at a time, shared by the sources of CExpression's
// members. Another thread's call into an object under evaluation (by GetValue or GetValues)
// would free or change what the evaluation reads; in a debug build it stops the program where
// the mistake is made. Inline, so that a release build pays nothing for it.
inline void CExpression::CheckThread() const {
#ifndef NDEBUG
    if (IsEvaluating() &&
        m_evaluatingThread.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        std::fputs("Quorvel: a CExpression was called on one thread while another thread was "
                   "evaluating it; each CExpression must be used by one thread at a time.\n",
                   stderr);
        std::abort();
    }
#endif
}

// Called at the start of each evaluation, GetValue and GetValues alike: the check above, then,
// in a debug build, a note of the thread that evaluates.
inline void CExpression::StartEvaluation() {
#ifndef NDEBUG
    CheckThread();
    m_evaluatingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
}
