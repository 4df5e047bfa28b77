#pragma once

#include "engine/CompiledFormula.h"
#include "engine/ExpressionBase.h"
#include "engine/Native.h"
#include "engine/Program.h"
#include "values/PayloadChanges.h"

#include <cstdint>

// Runs programs.
class Machine {
public:
    // The value of the program, run with expr's map and code, formula variables evaluated in
    // place. expr must not be under evaluation already (see IsEvaluating), and its stack must
    // have room for the program (Reserve).
    static double Run(CExpressionBase& expr, Program& program);
    // expr's own program, when NativeReady gave no code: the evaluation counts towards
    // making the code, runs it if the numbers can be found, else runs the machine.
    static double RunWithoutCode(CExpressionBase& expr);
    static bool IsEvaluating(const CExpressionBase& expr) { return expr.IsEvaluating(); }
    // Gives the object's stack room for a program that holds nValues at once.
    static void Reserve(CompiledFormula& state, int nValues);
    // The native code of expr's own program, when it has code, is not under evaluation and
    // the numbers found for the code at its last evaluation are still where its variables'
    // numbers are; otherwise null.
    static NativeEntry NativeReady(const CExpressionBase& expr);
    // The evaluation of expr's own program by the code NativeReady gave: the value goes to
    // rValue and the code is returned, as GetValue returns it. Nothing of the host's runs
    // meanwhile, so a caller needs no guard against calls from inside the evaluation.
    static int RunNative(CExpressionBase& expr, NativeEntry entry, double& rValue);
    // GetValue of expr: its value goes to rValue and its code is returned.
    static int GetValue(CExpressionBase& expr, double& rValue);

private:
    static double Execute(CExpressionBase& expr, Program& program);
    // Points program.numbers at the number of each slot's variable in expr's map: false when
    // some variable is not a number of the library's class.
    static bool BindNumbers(const CExpressionBase& expr, Program& program);
    static bool StillBound(const CExpressionBase& expr, const Program& program);
    static void MakeNative(Program& program);
    // Marks every object of the calls under way as no longer evaluated.
    static void Unwind(CExpressionBase& expr);
};

// The map count that the slots of an object's program are checked against; a count no slot
// holds when there is no map, so that every name goes to the slow path.
constexpr ULONGLONG kNoMap = ~0ULL;

inline ULONGLONG CountOf(const CMapStringToOb* pMap) {
    return pMap != nullptr ? pMap->GetModificationCount() : kNoMap;
}

// Whether program.numbers still holds the numbers of the slots' variables: the map has
// freed no entry and no payload has moved since they were found, and every entry still
// holds the object found in it (a host may store another one into it unseen). Every
// evaluation through native code asks this, so it is written for few taken branches: one
// test of both counts, then one of all the entries at once, which are read only when the
// map has freed none of them.
[[gnu::always_inline]] inline bool Machine::StillBound(const CExpressionBase& expr,
                                                       const Program& program) {
    if (((program.nBoundCount ^ CountOf(expr.m_pVarMap)) |
         (program.nBoundChanges ^ values::PayloadChanges())) != 0) [[unlikely]]
        return false;
    std::uintptr_t nMoved = 0;
    for (const VarSlot& slot : program.slots)
        nMoved |= slot.entry.Moved();
    return nMoved == 0;
}

// The one GetValue of the library, compiled into CExpressionBase's and CExpression's: the
// common case, native code whose numbers are still bound, runs it without a frame; everything
// else goes to GetValueSlowly.
[[gnu::always_inline]] inline int Machine::GetValue(CExpressionBase& expr, double& rValue) {
    if (const NativeEntry entry = NativeReady(expr)) [[likely]]
        return RunNative(expr, entry, rValue);
    return expr.GetValueSlowly(rValue);
}

[[gnu::always_inline]] inline NativeEntry Machine::NativeReady(const CExpressionBase& expr) {
    const CompiledFormula& state = *expr.m_pCompiled;
    const Program& program = state.program;
    if ((expr.IsEvaluating() | (program.pNative == nullptr)) || !StillBound(expr, program))
        [[unlikely]]
        return nullptr;
    return program.pNative->Entry();
}

[[gnu::always_inline]] inline int Machine::RunNative(CExpressionBase& expr, NativeEntry entry,
                                                     double& rValue) {
    CompiledFormula& state = *expr.m_pCompiled;
    expr.m_nError = 0;
    return entry(state.program.numbers.data(), &expr.m_nError, state.values.data(), &rValue);
}
