#pragma once

#include "engine/ExpressionBase.h"
#include "values/EntryBinding.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CValue;
struct CompiledFormula;
struct HostFunction;

// A formula compiled for evaluation over many rows at once (vectorised interpretation): each
// step of the program runs over a block of rows, so that its dispatch is paid once a block and
// its work is a plain loop over arrays. For every row the value and the code are those the
// formula's GetValue gives after the column variables have been set to that row's numbers.
//
// Compiling reads the map and the formulas' programs and changes neither. A name that stands for
// one of the column variables' value objects reads the column; every other number, and every
// formula variable that reaches no column, is known at compile time and folded into a constant; a
// formula variable that reaches a column is computed once a block, for all the places that
// read it in the same state. Only the code of the outer formula is kept, as a formula
// variable's own codes never leave it.
//
// A step of an operation whose definition is mapped over the lanes (Block kLanes in
// Language.h) whose result only the next such operation reads is fused into it: the fused
// step computes both for each row in the processor's registers, so that the block of the
// first result is neither stored nor loaded again (each operation still rounds its own
// result, as GetValue's do). A fused pair of arithmetic operators whose result only a third
// one reads is chained to it the same way, so that a step computes three operations.
class CBlockProgram {
public:
    // Small enough that the blocks the steps of a formula over several columns read and
    // write stay in the processor's first-level data cache (32 KB on common x86-64
    // processors): at 1,024 rows five columns alone took 40 KB, and a formula of five columns
    // took 1.6 times as long over 10^6 rows as with 256. Smaller blocks pay the dispatch of
    // each step more often.
    static constexpr std::size_t kBlockRows = 256;
    // The doubles of one block of the scratch: a cache line more than a block, so that no two
    // blocks start at addresses with the same low twelve bits, where a load from one would
    // wait for a store to the other.
    static constexpr std::size_t kRegisterSize = kBlockRows + 8;

    // Compiles formula's program; its tree must exist. ppColumns[k] is the value object whose
    // number comes from column k. A value object of a class the library does not define is
    // asked for its number once, here. With bCodes false no code is computed.
    void Compile(const CExpressionBase& formula, const CValue* const* ppColumns, int nColumns,
                 bool bCodes);

    // The program for formula and these arguments of Compile, for the life of the lease: the
    // one the formula's object keeps from an earlier call while nothing it was compiled from
    // has changed, else one compiled now and kept in its place. A call made while another
    // holds the kept one compiles one of its own.
    class Lease {
    public:
        Lease(const CExpressionBase& formula, const CValue* const* ppColumns, int nColumns,
              bool bCodes);
        const CBlockProgram& Blocks() const { return *m_pProgram; }
        // nDoubles of scratch, uninitialised, for the life of the lease. When this lease has
        // the kept program, the object keeps one thread's scratch (bKeep) of up to 32 blocks
        // for the next call, so that a call over few rows allocates nothing.
        double* Scratch(std::size_t nDoubles, bool bKeep);

    private:
        std::unique_lock<std::mutex> m_lock; // of the kept program, when this lease has it
        CompiledFormula& m_state;
        CBlockProgram* m_pProgram;
        std::unique_ptr<CBlockProgram> m_pOwn; // when another call has it
        std::unique_ptr<double[]> m_pOwnScratch;
    };

    // Doubles of scratch that one Run needs: a few blocks, whatever the number of rows.
    std::size_t ScratchSize() const { return (m_nRegisters + 1) * kRegisterSize; }
    // Steps per block, a measure of the work a row takes.
    std::size_t StepCount() const { return m_steps.size(); }

    // Evaluates rows nFirst to nFirst + nRows - 1: ppColumns[k][row] are the numbers of the
    // column variables, pValues[row] and, unless null, pCodes[row] receive the results.
    // pScratch holds ScratchSize() doubles. Reads nothing but its arguments and the program,
    // so that runs over other rows may go on at the same time.
    void Run(std::size_t nFirst, std::size_t nRows, const double* const* ppColumns, double* pValues,
             int* pCodes, double* pScratch) const;

    // Where a step finds an operand.
    struct Operand {
        unsigned char chKind; // Batch.cpp: a constant, a column, a register, or the output
        unsigned nIndex;      // the column or register
        double dValue;        // the constant
    };
    struct Step {
        unsigned char chCode; // what the step does, see Batch.cpp
        unsigned char chOp;   // the operation's tree code, for the operations
        int nCode;            // the code a code step writes
        Operand out;
        Operand left;  // the only operand of a step with one
        Operand right; // for two operands
        // A fused step's second operation, whether the first operation's result is its left
        // operand, and its other operand.
        unsigned char chThen = 0;
        bool bFirstOnLeft = false;
        Operand third{};
        // A chained step's third operation, whether the fused pair's result is its left
        // operand, and its other operand.
        unsigned char chLast = 0;
        bool bPairOnLeft = false;
        Operand fourth{};
    };

    // A call of a host's function: its arguments are nArgs operands from nFirst on among the
    // program's call arguments; bCodes tells whether it writes the codes it gets.
    struct HostCall {
        const HostFunction* pFunction;
        unsigned nFirst;
        unsigned nArgs;
        bool bCodes;
    };
    const HostCall& CallOf(const Step& step) const {
        return m_calls[static_cast<std::size_t>(step.nCode)];
    }
    const Operand* ArgumentsOf(const HostCall& call) const {
        return m_callArguments.data() + call.nFirst;
    }

private:
    class BlockCompiler;

public:
    struct Context;
    // What runs a step over one block.
    using Kernel = void (*)(const Step& step, const Context& context);

private:
    // A variable the program read from the formula's map: the entry and the object it held
    // (no entry for a name the map does not hold), and for a number folded into the program
    // its place and bits.
    struct Read {
        values::EntryBinding entry;
        const double* pNumber; // null for a column, or an object without a number
        std::uint64_t nBits;
    };
    // Whether Compile with these arguments would give this program again.
    bool Fits(const CExpressionBase& formula, const CValue* const* ppColumns, int nColumns,
              bool bCodes) const;

    static Kernel KernelOf(const Step& step);

    std::vector<Step> m_steps;
    std::vector<Kernel> m_kernels;       // one for each step
    std::vector<unsigned> m_columnsRead; // each column a step reads, once
    std::vector<HostCall> m_calls;
    std::vector<Operand> m_callArguments;
    std::size_t m_nRegisters = 0;
    int m_nInitialCode = 0; // the code of every row before the first code step
    bool m_bCodes = false;

    // What Fits checks. A program is checked only when it read nothing but numbers of the
    // library's class, columns and unknown names from the formula's own map: formula
    // variables and host classes could change without a trace in the map.
    bool m_bCheckable = false;
    unsigned long long m_nSourceChanges = 0;  // the object's tree and map are the same
    ULONGLONG m_nMapCount = 0;                // no entry added or removed while it stays
    unsigned long long m_nPayloadChanges = 0; // no number moved while it stays
    std::vector<const CValue*> m_columns;
    std::vector<Read> m_reads;
};
