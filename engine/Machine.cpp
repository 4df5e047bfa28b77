#include "engine/Machine.h"
#include "engine/CompiledFormula.h"
#include "engine/Compiler.h"
#include "engine/Dialect.h"
#include "engine/Operations.h"
#include "engine/Program.h"

#include "values/PayloadChanges.h"
#include "values/Value.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <typeinfo>

using namespace operations;

namespace {

// The program of a formula variable without a tree: its value is 0.0.
const Instruction kNoTree[2] = {
    {kConst, 0, 0.0},
    {kEnd, 0, 0.0},
};

// The number's place of a variable whose slot is cached at the map's current count and
// whose entry still holds the value object cached, a number of the library's own class; null
// for every other variable. Each load is safe because of the test before it: an unchanged
// count means the entry is alive, and an object its entry holds is alive.
inline const double* CachedPayload(const VarSlot& slot, ULONGLONG nCount) {
    if (!slot.entry.Holds(nCount)) [[unlikely]]
        return nullptr;
    return static_cast<const CValue*>(slot.entry.pValue)->NumberPayload();
}

// CachedPayload's number, read afresh; false where it gives none.
inline bool CachedNumber(const VarSlot& slot, ULONGLONG nCount, double& rValue) {
    const double* pNumber = CachedPayload(slot, nCount);
    if (pNumber == nullptr) [[unlikely]]
        return false;
    rValue = *pNumber;
    return true;
}

} // namespace

void Machine::Unwind(CExpressionBase& expr) {
    CompiledFormula& state = *expr.m_pCompiled;
    for (const CallFrame& frame : state.calls)
        frame.pCallee->SetEvaluating(false);
    state.calls.clear();
    expr.SetEvaluating(false);
}

// Room for nValues and the two registers' places above them.
void Machine::Reserve(CompiledFormula& state, int nValues) {
    if (state.values.size() < static_cast<std::size_t>(nValues) + 2)
        state.values.resize(static_cast<std::size_t>(nValues) + 2);
}

namespace {

// The value object of the slot's name in map, null for none, cached in the slot while the
// map's count stays the same.
CValue* Resolve(const CMapStringToOb& map, VarSlot& slot) {
    const ULONGLONG nCount = map.GetModificationCount();
    // The entry is bound again, also when the count is the same: the host may have stored
    // another object into it. A name without one is looked up again at every read.
    slot.entry.Bind(slot.entry.nCount == nCount ? slot.entry.pAssoc
                                                : map.FindAssoc(slot.pName->GetString()),
                    nCount);
    return static_cast<CValue*>(slot.entry.pValue);
}

// What ReadSlowly found, beside the value.
enum class SlowRead {
    kValue,   // a number, or a name that cannot be resolved
    kFormula, // a formula variable to be run in place
    kCycle,   // a formula variable reached again while it is being evaluated
    kHost,    // an object that answered through GetDouble, which may run the host's code
};

// Reads a variable that is not a cached number from pMap. Gives the expression object of a
// formula variable of the library's class in rpFormula, to be run in place; otherwise the value
// in rValue (0.0 and code 3 when the name cannot be resolved, whose name goes to
// rpUnresolved). The entry found is cached in
// the slot while the map's count stays the same.
SlowRead ReadSlowly(const CMapStringToOb* pMap, VarSlot& slot, double& rValue, int& rError,
                    CExpressionBase*& rpFormula, const CString*& rpUnresolved) {
    const auto unresolved = [&] {
        rError = 3;
        rpUnresolved = slot.pName;
    };
    rValue = 0.0;
    rpFormula = nullptr;
    if (pMap == nullptr) {
        unresolved();
        return SlowRead::kValue;
    }
    CValue* pValue = Resolve(*pMap, slot);
    if (pValue == nullptr) {
        unresolved();
        return SlowRead::kValue;
    }
    if (const double* pNumber = pValue->NumberPayload()) {
        rValue = *pNumber;
        return SlowRead::kValue;
    }
    // A formula of the engine's own class runs in place; any other object answers through
    // GetDouble (a formula variable without payload with 0.0).
    if (CFormula* pFormula = pValue->FormulaPayload()) {
        if (&typeid(*pFormula) == &typeid(CExpressionBase)) {
            CExpressionBase* pExpr = static_cast<CExpressionBase*>(pFormula);
            if (Machine::IsEvaluating(*pExpr)) {
                // Reached again while it is being evaluated: a cycle, unresolved here.
                unresolved();
                return SlowRead::kCycle;
            }
            rpFormula = pExpr;
            return SlowRead::kFormula;
        }
    }
    rValue = pValue->GetDouble();
    return SlowRead::kHost;
}

// Sharing epochs: within one evaluation, a formula variable is evaluated once for as long as
// nothing could make a second reading differ. Each epoch's number is new in the process, so
// that a value an object kept in another evaluation, or before the host's code ran, is never
// taken for one of this epoch.
std::atomic<unsigned long long> g_nEpochs{0};

unsigned long long NewEpoch() {
    return g_nEpochs.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A formula variable's value, kept for the rest of the epoch.
inline void Keep(CompiledFormula& state, unsigned long long nEpoch, double dValue) {
    state.nValueEpoch = nEpoch;
    state.dValue = dValue;
}

} // namespace

// The machine: threaded code over the instruction table of Program.h. The two values at the
// top of the stack stay in registers (dTop and dNext), so that an operation on them waits for
// no load; the values below are in the root object's stack, through pBelow, which always has
// room for the two registers above the values it holds.
// A formula variable is evaluated in place: its own program runs on the same stack, with its
// own object as the one whose map and code apply, as its own GetValue would, and marked as
// being evaluated so that reaching it again counts as a cycle. Nothing here recurses, however
// deep the formulas reach.
//
// Sharing. A formula variable read twice within one evaluation is evaluated once when its
// value cannot differ between the two readings, which keeps a graph of formula variables
// that use each other many times linear in its size. Its value can differ only where
// something changes between the readings or the set of variables being evaluated decides it:
// - Only the host's code changes a number or the map during an evaluation, and it runs only
//   in GetDouble. Each such call ends the sharing epoch: a value kept before is not used after.
// - A formula variable whose evaluation met no cycle, and no host's object, reaches no cycle
//   at all (each variable it read was evaluated without one, or kept because it met none):
//   nothing it reaches can be under evaluation when it is read again, so every later reading
//   would evaluate the same instructions on the same numbers, and writes the same codes into
//   the same objects (a formula variable's codes stay in its own object; the reader gets none).
// So at the end of a formula variable's program its value is kept in its object, stamped with
// the epoch, when the epoch and the count of cycles met are what they were at its start; a
// reading in the same epoch takes it. Every other formula variable is read each time.
[[gnu::always_inline]] inline double Machine::Run(CExpressionBase& expr, Program& program) {
    StartEvaluating(expr);
    try {
        return Execute(expr, program);
    } catch (...) {
        // A host's value object threw out of GetDouble: every object is left as it was.
        Unwind(expr);
        throw;
    }
}

double Machine::Execute(CExpressionBase& expr, Program& program) {
    CompiledFormula& state = *expr.m_pCompiled;

    std::vector<double>& values = state.values;
    double* pBelow = values.data();
    double dTop = 0.0;
    double dNext = 0.0;
    const Instruction* pc = program.code.data();
    VarSlot* pSlots = program.slots.data();
    CExpressionBase* pOwner = &expr;
    const CMapStringToOb* pMap = pOwner->m_pVarMap;
    ULONGLONG nCount = CountOf(pMap);
    BYTE chResume = kNop; // what the instruction in the slow path finishes as
    double dSlow = 0.0;
    CExpressionBase* pFormula = nullptr;
    SlowRead read = SlowRead::kValue;
    unsigned long long nEpoch = 0; // the sharing epoch; 0 until a formula variable is read
    unsigned nCycles = 0;          // cycles met so far

    static void* const kHandlers[] = {
#define QV_INSTRUCTION_(Name, ...) &&L##Name,
        QV_INSTRUCTIONS(QV_INSTRUCTION_) QV_BINARY_INSTRUCTIONS()
#undef QV_INSTRUCTION_
    };
    static_assert(sizeof kHandlers / sizeof kHandlers[0] == kInstructionCount);

#define TOP dTop
#define POP()                                                                                      \
    ({                                                                                             \
        const double dPopped_ = dNext;                                                             \
        dNext = *--pBelow;                                                                         \
        dPopped_;                                                                                  \
    })
#define PUSH(x)                                                                                    \
    do {                                                                                           \
        const double dPushed_ = (x);                                                               \
        *pBelow++ = dNext;                                                                         \
        dNext = dTop;                                                                              \
        dTop = dPushed_;                                                                           \
    } while (false)
    // Around a call the two registers go to the stack, so that they are never live across
    // one and the compiler keeps them in registers everywhere else.
#define SPILL()                                                                                    \
    do {                                                                                           \
        pBelow[0] = dNext;                                                                         \
        pBelow[1] = dTop;                                                                          \
    } while (false)
#define RELOAD()                                                                                   \
    do {                                                                                           \
        dNext = pBelow[0];                                                                         \
        dTop = pBelow[1];                                                                          \
    } while (false)
#define CONST (pc->dValue)
#define DIVISOR(x)                                                                                 \
    do {                                                                                           \
        if ((x) == 0.0)                                                                            \
            pOwner->m_nError = 1;                                                                  \
    } while (false)
#define CHECK(kCode, x)                                                                            \
    do {                                                                                           \
        if constexpr (ChecksDivisor(kCode))                                                        \
            DIVISOR(x);                                                                            \
    } while (false)
#define ERROR(n) (pOwner->m_nError = (n))
#define BINARY(kCode, l, r) Binary(kCode, l, r)
#define APPLY(x)                                                                                   \
    ({                                                                                             \
        pBelow[0] = dNext;                                                                         \
        const double dApplied_ = Unary(static_cast<BYTE>(pc->nSlot), x, pOwner->m_nError);         \
        dNext = pBelow[0];                                                                         \
        dApplied_;                                                                                 \
    })
    // A host's function on the arguments at the top, which the spill puts side by side in
    // the stack's memory, the first deepest; its value takes their place.
#define CALL()                                                                                     \
    do {                                                                                           \
        SPILL();                                                                                   \
        const int nArgs_ = ArgumentsOf(*pc);                                                       \
        const double dCalled_ =                                                                    \
            CallHost(pOwner->m_pDialect->functions[pc->nSlot], pBelow + 2 - nArgs_, nArgs_,        \
                     pOwner->m_nError, pOwner->m_pUnresolved);                                     \
        pBelow += 1 - nArgs_;                                                                      \
        RELOAD();                                                                                  \
        dTop = dCalled_;                                                                           \
    } while (false)
#define NEXT() goto* kHandlers[(++pc)->chCode]
    // To the jump's target, less the one instruction NEXT moves on.
#define JUMP() (pc += pc->nSlot - 1)
    // The end of a program: its value, or the value of a formula variable, with which the
    // instruction that read the variable finishes.
#define END()                                                                                      \
    do {                                                                                           \
        if (state.calls.empty()) {                                                                 \
            expr.SetEvaluating(false);                                                             \
            return dTop;                                                                           \
        }                                                                                          \
        const CallFrame frame_ = state.calls.back();                                               \
        state.calls.pop_back();                                                                    \
        if (frame_.nEpoch == nEpoch && frame_.nCycles == nCycles)                                  \
            Keep(*pOwner->m_pCompiled, nEpoch, dTop);                                              \
        pOwner->SetEvaluating(false);                                                              \
        pOwner = frame_.pCaller;                                                                   \
        pMap = pOwner->m_pVarMap;                                                                  \
        nCount = CountOf(pMap);                                                                    \
        pc = frame_.pReturn;                                                                       \
        pSlots = frame_.pSlots;                                                                    \
        goto* kHandlers[frame_.chResume];                                                          \
    } while (false)

    goto* kHandlers[pc->chCode];

    // A variable operand is read with VAR, which leaves for the slow path unless the variable
    // is a cached number; the slow path finishes the instruction as its Resume.
#define VAR                                                                                        \
    ({                                                                                             \
        double dVar_;                                                                              \
        if (!CachedNumber(pSlots[pc->nSlot], nCount, dVar_)) [[unlikely]] {                        \
            chResume = kResume_;                                                                   \
            goto LSlow;                                                                            \
        }                                                                                          \
        dVar_;                                                                                     \
    })
#define QV_INSTRUCTION_(Name, nEffect, nOperands, Resume, ...)                                     \
    L##Name : {                                                                                    \
        [[maybe_unused]] constexpr BYTE kResume_ = k##Resume;                                      \
        __VA_ARGS__;                                                                               \
    }                                                                                              \
    NEXT();
    QV_INSTRUCTIONS(QV_INSTRUCTION_)
    QV_BINARY_INSTRUCTIONS()
#undef QV_INSTRUCTION_

LSlow:
    // A variable operand that is not a cached number. It is read with both registers on the
    // stack, then pushed, and the instruction finishes as its stack form with it on top. Any
    // divisor check of the instruction came before, as its Resume makes none.
    SPILL();
    read = ReadSlowly(pMap, pSlots[pc->nSlot], dSlow, pOwner->m_nError, pFormula,
                      pOwner->m_pUnresolved);
    RELOAD();
    nCount = CountOf(pMap);
    if (read != SlowRead::kFormula) {
        nCycles += read == SlowRead::kCycle;
        if (read == SlowRead::kHost)
            nEpoch = 0;
        PUSH(dSlow);
        goto* kHandlers[chResume];
    }
    if (nEpoch == 0)
        nEpoch = NewEpoch();
    if (const CompiledFormula& kept = *pFormula->m_pCompiled; kept.nValueEpoch == nEpoch) {
        PUSH(kept.dValue);
        goto* kHandlers[chResume];
    }
    // A formula variable: its program runs next on the same stack, which its first
    // instruction pushes onto as the push of the variable's value would, and the instruction
    // at pc finishes as chResume once the program ends.
    SPILL();
    state.calls.push_back({pc, pSlots, pOwner, pFormula, chResume, nEpoch, nCycles});
    pOwner = pFormula;
    pMap = pOwner->m_pVarMap;
    nCount = CountOf(pMap);
    pOwner->m_nError = 0;
    StartEvaluating(*pOwner);
    {
        Program& called = pOwner->m_pCompiled->program;
        const bool bTree = pOwner->m_pRoot != nullptr;
        pSlots = called.slots.data();
        const std::size_t nDepth = static_cast<std::size_t>(pBelow - values.data());
        const std::size_t nNeed = nDepth + (bTree ? called.nStackNeed : 1) + 2;
        if (values.size() < nNeed) {
            values.resize(std::max(nNeed, values.size() * 2));
            pBelow = values.data() + nDepth;
        }
        pc = bTree ? called.code.data() : kNoTree;
    }
    RELOAD();
    goto* kHandlers[pc->chCode];
#undef TOP
#undef POP
#undef SPILL
#undef RELOAD
#undef PUSH
#undef CONST
#undef VAR
#undef CHECK
#undef DIVISOR
#undef ERROR
#undef BINARY
#undef APPLY
#undef NEXT
#undef CALL
#undef JUMP
#undef END
}

// The number of a slot whose entry is not the one cached, found in the map again: null when
// it is no number of the library's class.
[[gnu::noinline]] static const double* BindAgain(const CMapStringToOb* pMap, VarSlot& slot) {
    if (pMap == nullptr)
        return nullptr;
    const CValue* pValue = Resolve(*pMap, slot);
    return pValue != nullptr ? pValue->NumberPayload() : nullptr;
}

// Each slot's entry is checked against the object cached in it here, once, so that an
// evaluation need compare only the generation.
bool Machine::BindNumbers(const CExpressionBase& expr, Program& program) {
    const CMapStringToOb* pMap = expr.m_pVarMap;
    const ULONGLONG* pCount =
        pMap != nullptr ? pMap->GetModificationCounter() : &values::kNoMapCount;
    const ULONGLONG nGeneration = values::GenerationOf(pCount);
    const ULONGLONG nCount = CountOf(pMap);
    program.ForgetBoundNumbers();
    const double** ppNumber = program.numbers.data();
    for (VarSlot& slot : program.slots) {
        const double* pNumber = CachedPayload(slot, nCount);
        if (pNumber == nullptr)
            pNumber = BindAgain(pMap, slot);
        if (pNumber == nullptr)
            return false;
        *ppNumber++ = pNumber;
    }
    program.pBoundCount = pCount;
    if (program.pNative == nullptr)
        return true;
    program.pBoundEntry = program.pNative->Entry();
    program.nBoundGeneration = nGeneration;
    return true;
}

// Without memory to make the code, the machine goes on evaluating the program.
void Machine::MakeNative(CExpressionBase& expr, Program& program) {
    program.bNativeDone = true;
    program.ForgetBoundNumbers();
    const EvaluationMarks marks{&expr.m_bEvaluating, &program.nBoundGeneration};
    try {
        program.numbers.assign(program.slots.size(), nullptr);
        program.pNative.reset(NativeCode::Make(program, &marks));
    } catch (const std::bad_alloc&) {
        program.pNative.reset();
    }
}

// An evaluation without native code at hand: counted towards making it, then through the
// code if the numbers can be found, else by the machine.
[[gnu::noinline]] double Machine::RunWithoutCode(CExpressionBase& expr) {
    Program& program = expr.m_pCompiled->program;
    if (program.pNative == nullptr && !program.bNativeDone) {
        const unsigned nThreshold = NativeCode::ThresholdFor(program);
        if (nThreshold == 0) {
            program.bNativeDone = true;
        } else if (++program.nEvaluations >= nThreshold) {
            MakeNative(expr, program);
        }
    }
    if (program.pNative != nullptr && BindNumbers(expr, program)) {
        double dValue;
        RunNative(expr, program.pNative->Entry(), dValue);
        return dValue;
    }
    return Run(expr, program);
}

// GetValue and Evaluate live beside the machine, so that its entry is compiled into them.
int CExpressionBase::GetValue(double& value) {
    return Machine::GetValue(*this, value);
}

[[gnu::noinline]] int CExpressionBase::GetValueSlowly(double& value) {
    // Reached again through a value object of the host's own while this tree is being
    // evaluated: a cycle, which counts as an unresolved name. The code of the evaluation
    // under way is left alone.
    if (IsEvaluating()) [[unlikely]] {
        value = 0.0;
        return 3;
    }
    m_nError = 0;
    m_pUnresolved = nullptr;
    if (m_pRoot == nullptr)
        return -1;
    value = Machine::RunWithoutCode(*this);
    return m_nError;
}

// The root runs its own program; any other node is compiled for this one evaluation.
double CExpressionBase::Evaluate(ExprNode* pNode) {
    if (pNode == nullptr)
        return 0.0;
    if (pNode == m_pRoot)
        return Machine::Run(*this, m_pCompiled->program);
    Program program;
    ProgramCompiler::Compile(pNode, 0, program);
    program.pDialect = m_pDialect;
    Machine::Reserve(*m_pCompiled, program.nStackNeed);
    return Machine::Run(*this, program);
}
