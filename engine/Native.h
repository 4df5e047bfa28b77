#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

struct Program;

// Machine code for a program, made for a formula that is evaluated often (see Native.cpp).
// The code computes what the machine computes from the same program, to the last bit and
// with the same codes, for an evaluation in which every variable the program reads is a
// number of the library's class: ppNumbers[i] points at the number of slot i's variable,
// pnError receives the codes, pSpill has room for the program's stack values and two more,
// and *pResult receives the value. Returns *pnError, so that a caller can hand its own
// return to the code.
using NativeEntry = int (*)(const double* const* ppNumbers, int* pnError, double* pSpill,
                            double* pResult);

// Where the code of a program that calls the host marks the evaluation it runs, since the host
// runs during it: the object's flag of being under evaluation, raised from the code's start to
// its end, and the generation its numbers are bound at (Program::nBoundGeneration), into which
// the code XORs kRunningMark at its start and again at its end. Marked, it is at least 2^63,
// which no generation reaches (it is a sum of two counts that grow by one), so a GetValue of
// the object reached again from the host goes the slow way and finds it under evaluation;
// the second XOR gives back the generation, or, if something forgot the numbers meanwhile,
// another value no generation is.
struct EvaluationMarks {
    std::atomic<bool>* pEvaluating;
    std::uint64_t* pBoundGeneration;
};
// The mark as the code's 32-bit immediate, which the processor extends to 0xFFFFFFFF80000000.
inline constexpr std::int32_t kRunningMark = std::numeric_limits<std::int32_t>::min();

class NativeCode {
public:
    // The code of program, or null where the processor is not one this module writes code
    // for, the program is longer than kMaxInstructions, or the system gives no executable
    // memory: the machine evaluates such programs. A program that calls the host gets code
    // only with the marks of the object it runs for. Throws std::bad_alloc when memory for the
    // writing runs out.
    static NativeCode* Make(const Program& program, const EvaluationMarks* pMarks = nullptr);
    ~NativeCode();
    NativeCode(const NativeCode&) = delete;
    NativeCode& operator=(const NativeCode&) = delete;

    // Never null, which the callers' tests need not repeat.
    NativeEntry Entry() const {
        if (m_entry == nullptr)
            __builtin_unreachable();
        return m_entry;
    }
    std::size_t Size() const { return m_nSize; }

    // Programs longer than this are not made into code: its size grows with the program's,
    // and the machine's cost per instruction matters less the longer a program runs.
    static constexpr std::size_t kMaxInstructions = std::size_t{1} << 16;

    // The evaluations of a program after which its code is made: 0 for never, kByCost for
    // as many as the code takes to pay for itself (ThresholdFor). QUORVEL_NATIVE in the
    // environment, read once, replaces kByCost (0 turns the code off, 1 makes it at the
    // first evaluation, as the tests do to run every formula through it).
    static constexpr unsigned kByCost = ~0u;
    static unsigned Threshold();
    // Replaces the threshold, for the programs that have not yet reached it.
    static void SetThreshold(unsigned nThreshold);
    // The number of evaluations after which program's code is made; 0 for never.
    static unsigned ThresholdFor(const Program& program);
    // Codes made so far in the process.
    static unsigned long Made();

private:
    static std::atomic<unsigned>& ThresholdValue();
    static std::atomic<unsigned long> s_nMade;

    NativeCode(void* pBase, std::size_t nSize, NativeEntry entry)
        : m_pBase(pBase), m_nSize(nSize), m_entry(entry) {}

    void* m_pBase;       // the code's first byte, in a page of code or a mapping of its own
    std::size_t m_nSize; // its bytes
    NativeEntry m_entry;
};

namespace native {

// nBytes of memory for code, readable and writable and not executable, mapped with the mmap
// flags nFlags besides, in the region of the address space that holds the library's own code
// where the region has room (Native.cpp, "Where the code lies"); null when the system gives
// none. Made on x86-64 Linux only, where the library writes code.
void* MapCodeMemory(std::size_t nBytes, int nFlags);
// The same in the region of the address nNear.
void* MapCodeMemoryNear(std::uintptr_t nNear, std::size_t nBytes, int nFlags);

} // namespace native
