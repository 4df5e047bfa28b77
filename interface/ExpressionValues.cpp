#include "interface/Expression.h"
#include "interface/ThreadCheck.h"

#include "engine/Batch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Rows times steps below which one more thread costs more than it saves: about 60 us of
// work, against about 20 us to start and join a thread.
constexpr std::size_t kWorkPerThread = std::size_t{1} << 18;
// The chunks of rows the threads take in turn: a few for each thread.
constexpr std::size_t kChunksPerThread = 4;
// Columns whose value objects a call keeps on the stack; more take a heap array.
constexpr std::size_t kColumnsOnStack = 16;
// The code of a name that cannot be resolved, which GetValue gives when it is reached again.
constexpr int kCycleCode = 3;

using Program = CBlockProgram;

// The number of threads that share nRows rows: whole blocks each, and enough work each.
std::size_t ThreadsFor(int nThreads, std::size_t nRows, const Program& program) {
    // Asking for the cores costs microseconds (it reads the system's files), so it is done once.
    static const std::size_t nCores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t nWanted = nThreads == 0 ? nCores : static_cast<std::size_t>(nThreads);
    const std::size_t nBlocks = (nRows + Program::kBlockRows - 1) / Program::kBlockRows;
    const std::size_t nWork = nRows * std::max<std::size_t>(program.StepCount(), 1);
    return std::max<std::size_t>(1, std::min({nWanted, nBlocks, nWork / kWorkPerThread}));
}

// Runs the program over the rows on nThreads threads, the calling one among them. They take
// chunks of whole blocks in turn until none is left, so that a thread the rest of the machine
// slows down takes fewer; a chunk's rows are computed as they would be by any other thread.
// A thread that cannot be started leaves its chunks to the others.
void RunShared(const Program& program, std::size_t nRows, std::size_t nThreads,
               const double* const* ppColumns, double* pValues, int* pCodes,
               CBlockProgram::Lease& lease) {
    // Each thread's scratch starts on a cache line of its own, so that no store of a full
    // vector register straddles two lines.
    constexpr std::size_t kLine = 64 / sizeof(double);
    const std::size_t nSize = (program.ScratchSize() + kLine - 1) / kLine * kLine;
    double* pScratch = lease.Scratch(nSize * nThreads + kLine, nThreads == 1);
    while (reinterpret_cast<std::uintptr_t>(pScratch) % 64 != 0)
        ++pScratch;
    // One thread takes every block in turn, without the shared counter of chunks: its locked
    // additions were the largest part of the own time of a call over a few rows.
    if (nThreads == 1) {
        program.Run(0, nRows, ppColumns, pValues, pCodes, pScratch);
        return;
    }
    const std::size_t nBlocks = (nRows + Program::kBlockRows - 1) / Program::kBlockRows;
    const std::size_t nChunkBlocks =
        std::max<std::size_t>(1, nBlocks / (nThreads * kChunksPerThread));
    std::atomic<std::size_t> nNextChunk{0};
    // A host's callback may throw on any thread: the first exception stops every thread
    // from taking another chunk and is thrown again on the calling thread once all have
    // joined, as it would be on one thread.
    std::exception_ptr pFirstException;
    std::mutex exceptionMutex;
    std::atomic<bool> bStopped{false};
    auto run = [&](std::size_t t) {
        try {
            while (!bStopped.load(std::memory_order_relaxed)) {
                const std::size_t nFirstBlock =
                    nNextChunk.fetch_add(1, std::memory_order_relaxed) * nChunkBlocks;
                if (nFirstBlock >= nBlocks)
                    return;
                const std::size_t nFirst = nFirstBlock * Program::kBlockRows;
                const std::size_t nEnd =
                    std::min(nRows, (nFirstBlock + nChunkBlocks) * Program::kBlockRows);
                program.Run(nFirst, nEnd - nFirst, ppColumns, pValues, pCodes,
                            pScratch + t * nSize);
            }
        } catch (...) {
            bStopped.store(true, std::memory_order_relaxed);
            const std::lock_guard<std::mutex> lock(exceptionMutex);
            if (!pFirstException)
                pFirstException = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t + 1 < nThreads; ++t) {
        try {
            threads.emplace_back(run, t);
        } catch (const std::system_error&) {
            break;
        }
    }
    run(nThreads - 1);
    for (std::thread& thread : threads)
        thread.join();
    if (pFirstException)
        std::rethrow_exception(pFirstException);
}

} // namespace

int CExpression::GetValues(int nRows, int nColumns, const char* const* ppszNames,
                           const double* const* ppColumns, double* pValues, int* pCodes,
                           int nThreads, int* pnColumn) {
    StartEvaluation();
    int nDummy = -1;
    int& rColumn = pnColumn != nullptr ? *pnColumn : nDummy;
    rColumn = -1;
    if (nRows < 0 || nColumns < 0 || nThreads < 0 || (nRows > 0 && pValues == nullptr) ||
        (nColumns > 0 && (ppszNames == nullptr || ppColumns == nullptr)))
        return kValuesBadArgument;
    // The columns' value objects: on the stack for the few columns of most calls, so that a
    // call over a few rows allocates nothing.
    std::array<const CValue*, kColumnsOnStack> fewObjects;
    std::vector<const CValue*> manyObjects;
    if (nColumns > static_cast<int>(kColumnsOnStack))
        manyObjects.resize(static_cast<std::size_t>(nColumns));
    const CValue** ppObjects = manyObjects.empty() ? fewObjects.data() : manyObjects.data();
    for (int k = 0; k < nColumns; ++k) {
        rColumn = k;
        if (ppszNames[k] == nullptr || (nRows > 0 && ppColumns[k] == nullptr))
            return kValuesBadArgument;
        CValue* pValue = nullptr;
        if (!m_varMap.Lookup(ppszNames[k], pValue) || pValue == nullptr)
            return kValuesUnknownColumn;
        if (values::IsFormula(pValue))
            return kValuesFormulaColumn;
        if (std::find(ppObjects, ppObjects + k, pValue) != ppObjects + k)
            return kValuesSameColumn;
        ppObjects[k] = pValue;
    }
    rColumn = -1;
    if (m_expression.GetRoot() == nullptr)
        return kValuesNoFormula;
    if (nRows == 0)
        return kValuesDone;
    // Reached again from inside an evaluation of this object (a host's value object asked for
    // its number): every row is what GetValue gives there, 0.0 with code 3.
    if (IsEvaluating()) {
        std::fill_n(pValues, nRows, 0.0);
        if (pCodes != nullptr)
            std::fill_n(pCodes, nRows, kCycleCode);
        return kValuesDone;
    }
    // While the program is compiled (when a host's value object is asked for its number) and
    // run, the object is under evaluation, as under GetValue.
    const CExpressionBase::EvaluationScope evaluation(m_expression);
    CBlockProgram::Lease lease(m_expression, ppObjects, nColumns, pCodes != nullptr);
    const CBlockProgram& program = lease.Blocks();
    const std::size_t nAll = static_cast<std::size_t>(nRows);
    RunShared(program, nAll, ThreadsFor(nThreads, nAll, program), ppColumns, pValues, pCodes,
              lease);
    return kValuesDone;
}
