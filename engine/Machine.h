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
    // expr's own program, when its code's numbers are not bound: the evaluation counts towards
    // making the code, runs it if the numbers can be found, else runs the machine.
    static double RunWithoutCode(CExpressionBase& expr);
    static bool IsEvaluating(const CExpressionBase& expr) { return expr.IsEvaluating(); }
    // Gives the object's stack room for a program that holds nValues at once.
    static void Reserve(CompiledFormula& state, int nValues);
    // The evaluation of expr's own program by its native code, whose numbers are bound: the
    // value goes to rValue and the code is returned, as GetValue returns it. Code that calls
    // the host marks the evaluation itself, so a caller needs no guard against calls from
    // inside it; a callback's exception passes out of it.
    static int RunNative(CExpressionBase& expr, NativeEntry entry, double& rValue);
    // GetValue of expr: its value goes to rValue and its code is returned.
    static int GetValue(CExpressionBase& expr, double& rValue);

private:
    static double Execute(CExpressionBase& expr, Program& program);
    // Points program.numbers at the number of each slot's variable in expr's map: false when
    // some variable is not a number of the library's class.
    static bool BindNumbers(const CExpressionBase& expr, Program& program);
    static bool StillBound(const Program& program);
    // Makes the code of expr's own program; a program that calls the host gets code that
    // marks expr's evaluation (EvaluationMarks).
    static void MakeNative(CExpressionBase& expr, Program& program);
    // Marks expr as under evaluation and drops the numbers bound for its code: an object under
    // evaluation holds none, so that GetValue, which must then not run the code (reached
    // again, it is a cycle), tests the generation alone. Its next GetValue binds them again.
    static void StartEvaluating(CExpressionBase& expr) {
        expr.SetEvaluating(true);
        expr.m_pCompiled->program.nBoundGeneration = values::kNothingBound;
    }
    // Marks every object of the calls under way as no longer evaluated.
    static void Unwind(CExpressionBase& expr);
};

// The map count that the slots of an object's program are checked against; a count no slot
// holds when there is no map, so that every name goes to the slow path.
constexpr ULONGLONG kNoMap = ~0ULL;

inline ULONGLONG CountOf(const CMapStringToOb* pMap) {
    return pMap != nullptr ? pMap->GetModificationCount() : kNoMap;
}

// Whether program.numbers still holds the numbers of the slots' variables: the generation of
// the map they were found in is still the one they were found at (values::GenerationOf gives
// the rule that makes one comparison enough for every variable). A program without code, or
// whose numbers were not found, holds kNothingBound, which no generation is.
[[gnu::always_inline]] inline bool Machine::StillBound(const Program& program) {
    return values::GenerationOf(program.pBoundCount) == program.nBoundGeneration;
}

// The one GetValue of the library, compiled into CExpressionBase's and CExpression's: the
// common case, native code whose numbers are still bound, is one test of the generation and a
// jump to the code (an object under evaluation holds no bound numbers: StartEvaluating);
// everything else goes to GetValueSlowly.
[[gnu::always_inline]] inline int Machine::GetValue(CExpressionBase& expr, double& rValue) {
    CompiledFormula& state = *expr.m_pCompiled;
    const Program& program = state.program;
    if (StillBound(program)) [[likely]]
        return RunNative(expr, program.pBoundEntry, rValue);
    return expr.GetValueSlowly(rValue);
}

[[gnu::always_inline]] inline int Machine::RunNative(CExpressionBase& expr, NativeEntry entry,
                                                     double& rValue) {
    CompiledFormula& state = *expr.m_pCompiled;
    expr.m_nError = 0;
    return entry(state.program.numbers.data(), &expr.m_nError, state.values.data(), &rValue);
}
