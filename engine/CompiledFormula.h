#pragma once

#include "engine/ExpressionBase.h"
#include "engine/NodeArena.h"
#include "engine/Program.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// A formula variable whose program the machine runs in place, and where to go on after it.
struct CallFrame {
    const Instruction* pReturn; // the instruction that read the variable
    VarSlot* pSlots;            // the slots of that instruction's program
    CExpressionBase* pCaller;   // the object whose program that is
    CExpressionBase* pCallee;   // the formula variable's own object
    BYTE chResume;              // the instruction that finishes with the variable's value
    // The evaluation's sharing epoch and count of cycles met when the variable was entered:
    // its value is kept for the rest of the epoch when both are the same at its end.
    unsigned long long nEpoch;
    unsigned nCycles;
};

class CBlockProgram;
// Deletes the kept block program with the function the block machine gave when it made it, so
// that the object frees its block program without depending on the block machine.
struct BlockProgramDeleter {
    void (*pfnDelete)(CBlockProgram*) = nullptr;
    void operator()(CBlockProgram* pProgram) const { pfnDelete(pProgram); }
};

// What CExpressionBase::m_pCompiled holds.
struct CompiledFormula {
    NodeArena arena;
    std::size_t nNodes = 0; // nodes the last parse made
    Program program;
    // Reused by every evaluation this object starts, so that evaluating allocates nothing
    // once they have grown.
    std::vector<double> values;
    std::vector<CallFrame> calls;
    // The value of the object's formula as a formula variable, valid within the evaluation
    // whose sharing epoch is nValueEpoch (Machine.cpp); 0 for none.
    unsigned long long nValueEpoch = 0;
    double dValue = 0.0;
    // The block program GetValues compiled last, for the next call to reuse while nothing it
    // was compiled from has changed (Batch.cpp); the lock is held by the call that uses it.
    std::mutex blocksLock;
    std::unique_ptr<CBlockProgram, BlockProgramDeleter> pBlocks;
    std::vector<double> blockScratch; // one thread's scratch for it
    // Counts the new trees and the new maps of the object, so that a kept block program
    // compiled from another is not used (the tree and the map do not change during a call).
    unsigned long long nSourceChanges = 0;
};
