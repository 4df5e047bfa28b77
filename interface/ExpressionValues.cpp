#include "interface/Expression.h"

#include "engine/Batch.h"
#include "engine/Program.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Rows times steps below which one more thread costs more than it saves.
constexpr std::size_t kWorkPerThread = std::size_t{1} << 20;

using BlockProgram = CBlockProgram;

// The number of threads that share nRows rows: whole blocks each, and enough work each.
std::size_t ThreadsFor(int nThreads, std::size_t nRows, const BlockProgram& program) {
    // Asking for the cores costs microseconds (it reads the system's files), so it is done once.
    static const std::size_t nCores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t nWanted = nThreads == 0 ? nCores : static_cast<std::size_t>(nThreads);
    const std::size_t nBlocks = (nRows + BlockProgram::kBlockRows - 1) / BlockProgram::kBlockRows;
    const std::size_t nWork = nRows * std::max<std::size_t>(program.StepCount(), 1);
    return std::max<std::size_t>(1, std::min({nWanted, nBlocks, nWork / kWorkPerThread}));
}

// Scratch for the block machine: nRuns runs' worth, each starting on a cache line of its
// own, so that no store of a full vector register straddles two lines.
class Scratch {
public:
    Scratch(const BlockProgram& program, std::size_t nRuns)
        : m_nSize((program.ScratchSize() + kLine - 1) / kLine * kLine),
          m_memory(m_nSize * nRuns + kLine) {}
    double* For(std::size_t nRun) {
        double* pScratch = m_memory.data();
        while (reinterpret_cast<std::uintptr_t>(pScratch) % 64 != 0)
            ++pScratch;
        return pScratch + nRun * m_nSize;
    }

private:
    static constexpr std::size_t kLine = 64 / sizeof(double);
    std::size_t m_nSize;
    std::vector<double> m_memory;
};

// Runs run(first, count, t) over rows nFirst to nEnd - 1, split into nThreads runs of whole
// blocks. A thread that cannot be started leaves its rows to the calling thread.
template <class Run>
void RunShared(std::size_t nFirst, std::size_t nEnd, std::size_t nThreads, const Run& run) {
    const std::size_t nBlocks =
        (nEnd - nFirst + BlockProgram::kBlockRows - 1) / BlockProgram::kBlockRows;
    auto part = [&, nBlocks](std::size_t t) {
        const std::size_t nBegin = nFirst + nBlocks * t / nThreads * BlockProgram::kBlockRows;
        const std::size_t nStop =
            std::min(nEnd, nFirst + nBlocks * (t + 1) / nThreads * BlockProgram::kBlockRows);
        if (nBegin < nStop)
            run(nBegin, nStop - nBegin, t);
    };
    std::vector<std::thread> threads;
    std::vector<std::size_t> leftOver;
    for (std::size_t t = 0; t + 1 < nThreads; ++t) {
        try {
            threads.emplace_back(part, t);
        } catch (const std::system_error&) {
            leftOver.push_back(t);
        }
    }
    part(nThreads - 1);
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t t : leftOver)
        part(t);
}

// Rows below which the native code is not tried: timing one block each way must be a small
// part of the call.
constexpr std::size_t kRowsToCompare = 8 * BlockProgram::kBlockRows;

// Nanoseconds that run(first, count) takes over one block of rows from nFirst.
template <class Run>
double TimeBlock(std::size_t nFirst, const Run& run) {
    const auto start = std::chrono::steady_clock::now();
    run(nFirst, BlockProgram::kBlockRows);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

int CExpression::GetValues(int nRows, int nColumns, const char* const* ppszNames,
                           const double* const* ppColumns, double* pValues, int* pCodes,
                           int nThreads, int* pnColumn) {
    int nDummy = -1;
    int& rColumn = pnColumn != nullptr ? *pnColumn : nDummy;
    rColumn = -1;
    if (nRows < 0 || nColumns < 0 || nThreads < 0 || (nRows > 0 && pValues == nullptr) ||
        (nColumns > 0 && (ppszNames == nullptr || ppColumns == nullptr)))
        return kValuesBadArgument;
    std::vector<const CValue*> objects(static_cast<std::size_t>(nColumns));
    for (int k = 0; k < nColumns; ++k) {
        rColumn = k;
        if (ppszNames[k] == nullptr || (nRows > 0 && ppColumns[k] == nullptr))
            return kValuesBadArgument;
        CValue* pValue = nullptr;
        if (!m_varMap.Lookup(ppszNames[k], pValue) || pValue == nullptr)
            return kValuesUnknownColumn;
        if (dynamic_cast<const CExpValue*>(pValue) != nullptr)
            return kValuesFormulaColumn;
        if (std::find(objects.begin(), objects.begin() + k, pValue) != objects.begin() + k)
            return kValuesSameColumn;
        objects[static_cast<std::size_t>(k)] = pValue;
    }
    rColumn = -1;
    if (m_expression.GetRoot() == nullptr)
        return kValuesNoFormula;
    if (nRows == 0)
        return kValuesDone;
    CBlockProgram program;
    program.Compile(m_expression, objects.data(), nColumns, pCodes != nullptr);
    const std::size_t nAll = static_cast<std::size_t>(nRows);
    const std::size_t nThreadsUsed = ThreadsFor(nThreads, nAll, program);
    Scratch scratch(program, nThreadsUsed);
    auto runBlocks = [&](std::size_t nFirst, std::size_t nCount, std::size_t t = 0) {
        program.Run(nFirst, nCount, ppColumns, pValues, pCodes, scratch.For(t));
    };
    // Both ways give every row's value and code to the bit. The formula's native code, when
    // it can serve the rows, evaluates them one at a time; the block machine runs each step
    // over a block at once, which wins where its steps are plain loops the compiler
    // vectorised and loses where they branch or call. Which one is faster for this formula
    // is measured on one block each, and the faster one evaluates the rest.
    Machine::RowPlan plan;
    if (nAll < kRowsToCompare ||
        !Machine::PrepareRows(m_expression, objects.data(), nColumns, plan)) {
        RunShared(0, nAll, nThreadsUsed, runBlocks);
        return kValuesDone;
    }
    auto runNative = [&](std::size_t nFirst, std::size_t nCount, std::size_t = 0) {
        Machine::RunRows(plan, nFirst, nCount, ppColumns, pValues, pCodes);
    };
    const double dBlocks = TimeBlock(0, runBlocks);
    const double dNative = TimeBlock(BlockProgram::kBlockRows, runNative);
    const std::size_t nTimed = 2 * BlockProgram::kBlockRows;
    if (dNative < dBlocks)
        RunShared(nTimed, nAll, nThreadsUsed, runNative);
    else
        RunShared(nTimed, nAll, nThreadsUsed, runBlocks);
    return kValuesDone;
}
