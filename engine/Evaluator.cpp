#include "ExpressionBase.h"

#include "Operations.h"
#include "Power.h"
#include "ShortPath.h"

#include "../values/Value.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <typeinfo>

using namespace operations;

namespace {

// The stand-ins of the caches.
struct CNoObject : CObject {};
const CNoObject g_noObject;
const CMapStringToOb::CAssoc g_noEntry{nullptr, 0, CString(), nullptr};

} // namespace

const CMapStringToOb::CAssoc* const CExpressionBase::s_pNoEntry = &g_noEntry;
const CObject* const CExpressionBase::s_pNoObject = &g_noObject;

// Finds a variable in this object's map. Returns the expression object of a formula
// variable, to be evaluated in place; otherwise null, with the value in value (0.0 and code
// 3 when the name cannot be resolved). The entry found is cached in the name's slot while
// the map's modification count stays the same; its value pointer is read afresh every time,
// because a host may assign to an entry without inserting anything.
CExpressionBase* CExpressionBase::Resolve(Instruction& instruction, VarSlot& slot, double& value) {
    const CMapStringToOb* pMap = m_pVarMap;
    if (pMap == nullptr) {
        m_nError = 3;
        value = 0.0;
        return nullptr;
    }
    const ULONGLONG nCount = pMap->GetModificationCount();
    if (slot.nCount != nCount) {
        const CMapStringToOb::CAssoc* pAssoc = pMap->FindAssoc(slot.pName->GetString());
        slot.pAssoc = pAssoc != nullptr ? pAssoc : s_pNoEntry;
        slot.nCount = nCount;
    }
    CValue* pValue = static_cast<CValue*>(slot.pAssoc->value);
    instruction.pObject = pValue != nullptr ? pValue : s_pNoObject;
    if (pValue == nullptr) {
        m_nError = 3;
        value = 0.0;
        return nullptr;
    }
    // The library's own value classes are read directly; a formula variable is handed back
    // so that its tree is evaluated on the same explicit stack, not by a nested call.
    const std::type_info& type = typeid(*pValue);
    if (&type == &typeid(CNumericValue)) {
        value = pValue->m_pData != nullptr ? *static_cast<const double*>(pValue->m_pData) : 0.0;
        return nullptr;
    }
    if (&type == &typeid(CExpValue)) {
        CExpressionBase* pFormula = static_cast<CExpressionBase*>(pValue->m_pData);
        if (pFormula == nullptr) {
            value = 0.0;
            return nullptr;
        }
        if (pFormula->m_bEvaluating) {
            // Reached again while it is being evaluated: a cycle, unresolved here.
            m_nError = 3;
            value = 0.0;
            return nullptr;
        }
        return pFormula;
    }
    value = pValue->GetDouble();
    return nullptr;
}

namespace {

// The instructions of a compiled tree. "Top" is the value last pushed; operations with a
// constant (C) or variable (V) operand take it from the instruction instead of the stack.
enum : BYTE {
    kNone,
    kConst, // push dValue
    kVar,   // push the variable of slot nSlot
    kAdd,   // stack: left, right
    kSub,
    kMul,
    kLess,
    kGreater,
    kAddC,     // top = top + dValue, also for a constant left operand of +
    kSubC,     // top = top - dValue
    kSubFromC, // top = dValue - top, for a constant left operand of -
    kMulC,
    kLessC,    // top = top < dValue
    kGreaterC, // top = top > dValue, also for dValue < right
    kAddV,     // top = top + variable, resolved after the left operand
    kSubV,
    kMulV,
    kLessV,
    kGreaterV,
    kDivCheck,  // top is a divisor: code 1 when it is zero, before the dividend is evaluated
    kDiv,       // stack: right, left
    kDivByC,    // top = top / dValue, for a divisor that is a constant other than zero
    kDivC,      // top = dValue / top, checked top: a constant dividend
    kDivV,      // top = variable / top, checked top: a variable dividend
    kPow,       // stack: right, left
    kPowC,      // top = pow(top, dValue): a constant exponent
    kSquare,    // top = pow(top, 2)
    kVarSquare, // push pow(variable, 2): a variable and the kSquare after it
    kApply,     // top = the function chFunction (or !) of top
    kZero,      // a node without an operation: code 10, push 0.0
    kUnknown,   // a code no parser builds: code 3, push 0.0
    kEnd,
};

// The program of a formula variable without a tree: its value is 0.0.
constexpr CExpressionBase::Instruction kNoTree[2] = {
    {kConst, 0, 0, {0.0}},
    {kEnd, 0, 0, {0.0}},
};

// What an instruction that reads a variable does with its value once it is known, when it is
// not a cached number: an operation combines it with the top in its stack form, kVarSquare
// squares it, and kVar (kNone) pushes it as it is.
BYTE ResumeOf(BYTE chCode) {
    switch (chCode) {
    case kVarSquare:
        return kSquare;
    case kAddV:
        return kAdd;
    case kSubV:
        return kSub;
    case kMulV:
        return kMul;
    case kLessV:
        return kLess;
    case kGreaterV:
        return kGreater;
    case kDivV:
        return kDiv;
    default:
        return kNone;
    }
}

// The power operator out of line, so that Combine stays small enough to be inlined into the
// evaluator's fast mode, which never reaches it.
[[gnu::noinline]] double PowerCall(double dBase, double dExponent) {
    return power::Power(dBase, dExponent);
}

// A binary stack operation on the value below the top and the top.
double Combine(BYTE chCode, double dBelow, double dTop) {
    switch (chCode) {
    case kAdd:
        return dBelow + dTop;
    case kSub:
        return dBelow - dTop;
    case kMul:
        return dBelow * dTop;
    case kLess:
        return dBelow < dTop ? 1.0 : 0.0;
    case kGreater:
        return dBelow > dTop ? 1.0 : 0.0;
    case kDiv:
        return Quotient(dTop, dBelow);
    case kPow:
        return PowerCall(dTop, dBelow);
    default:
        return 0.0;
    }
}

// The instructions whose operand is a variable, which keep a value object in pObject.
bool ReadsVariable(BYTE chCode) {
    return chCode == kVar || ResumeOf(chCode) != kNone;
}

bool IsNumber(const ExprNode* pNode) {
    return pNode->chOp == 64;
}
bool IsVariable(const ExprNode* pNode) {
    return pNode->chOp == 96;
}

CExpressionBase::Instruction Make(BYTE chCode, double dValue = 0.0) {
    return CExpressionBase::Instruction{chCode, 0, 0, {dValue}};
}

// The operand form of a two-operand code: {constant right, constant left, variable right}.
struct OperandForms {
    BYTE chOp;
    BYTE chStack;
    BYTE chRightC;
    BYTE chLeftC;
    BYTE chRightV;
};

constexpr OperandForms kOperandForms[] = {
    {43, kAdd, kAddC, kAddC, kAddV},
    {45, kSub, kSubC, kSubFromC, kSubV},
    {42, kMul, kMulC, kMulC, kMulV},
    {60, kLess, kLessC, kGreaterC, kLessV},
    {62, kGreater, kGreaterC, kLessC, kGreaterV},
};

// The value of an instruction that works on the top of the stack, applied to a constant;
// false when the instruction would write a code, so that it must stay in the program.
bool FoldOnConstant(const CExpressionBase::Instruction& instruction, double dTop, double& dResult) {
    const double c = instruction.dValue;
    int nError = 0;
    switch (instruction.chCode) {
    case kAddC:
        dResult = dTop + c;
        return true;
    case kSubC:
        dResult = dTop - c;
        return true;
    case kSubFromC:
        dResult = c - dTop;
        return true;
    case kMulC:
        dResult = dTop * c;
        return true;
    case kLessC:
        dResult = dTop < c ? 1.0 : 0.0;
        return true;
    case kGreaterC:
        dResult = dTop > c ? 1.0 : 0.0;
        return true;
    case kDivByC:
        dResult = dTop / c;
        return true;
    case kDivC:
        dResult = Quotient(c, dTop);
        return true;
    case kPowC:
        dResult = power::Power(dTop, c);
        return true;
    case kSquare:
        dResult = power::Power(dTop, 2.0);
        return true;
    case kApply:
        dResult = Apply(instruction.chFunction, 0.0, dTop, nError);
        return nError == 0;
    default:
        return false;
    }
}

// The right-constant form of a stack operation whose right operand is on top, or kNone.
BYTE RightConstantForm(BYTE chCode) {
    for (const OperandForms& forms : kOperandForms) {
        if (forms.chStack == chCode)
            return forms.chRightC;
    }
    return kNone;
}

// Appends an instruction, computing at once what constants alone decide: an operation on
// constants that writes no code becomes the constant it yields, a divisor check of a
// constant other than zero goes, and a constant right operand moves into the operation.
void Append(std::vector<CExpressionBase::Instruction>& program,
            CExpressionBase::Instruction instruction) {
    const std::size_t n = program.size();
    // A square of a variable reads the variable and squares it in one instruction.
    if (instruction.chCode == kSquare && n >= 1 && program[n - 1].chCode == kVar) {
        program[n - 1].chCode = kVarSquare;
        return;
    }
    const bool bConstTop = n >= 1 && program[n - 1].chCode == kConst;
    if (bConstTop) {
        CExpressionBase::Instruction& top = program[n - 1];
        // c*x and c+x become x*c and x+c: the same bits, as the constant is not NaN, and the
        // variable comes first, as in the forms GetValueShortly computes.
        if ((instruction.chCode == kMulV || instruction.chCode == kAddV) &&
            !std::isnan(top.dValue)) {
            const double c = top.dValue;
            const BYTE chCode = instruction.chCode == kMulV ? kMulC : kAddC;
            top = instruction;
            top.chCode = kVar;
            program.push_back(Make(chCode, c));
            return;
        }
        double dResult;
        if (instruction.chCode == kDivCheck && top.dValue != 0.0)
            return;
        if (FoldOnConstant(instruction, top.dValue, dResult)) {
            top.dValue = dResult;
            return;
        }
        if (n >= 2 && program[n - 2].chCode == kConst && instruction.chCode >= kAdd &&
            instruction.chCode <= kGreater) {
            program[n - 2].dValue = Combine(instruction.chCode, program[n - 2].dValue, top.dValue);
            program.pop_back();
            return;
        }
        // Two constants next to each other before / mean that the divisor's check went,
        // so the divisor is not zero.
        if (n >= 2 && program[n - 2].chCode == kConst &&
            (instruction.chCode == kPow || instruction.chCode == kDiv)) {
            program[n - 2].dValue = Combine(instruction.chCode, program[n - 2].dValue, top.dValue);
            program.pop_back();
            return;
        }
        if (BYTE chRightC = RightConstantForm(instruction.chCode)) {
            top.chCode = chRightC;
            return;
        }
    }
    program.push_back(instruction);
}

// Gives each distinct name of a program one slot, in the order the names first appear, so
// that every instruction reading a name shares its resolution cache.
class SlotTable {
public:
    explicit SlotTable(std::vector<CExpressionBase::VarSlot>& slots) : m_slots(slots) {}

    UINT Of(const CString* pName) {
        if (m_index.size() < 2 * (m_slots.size() + 1))
            Grow();
        const std::string_view name = View(pName);
        const std::size_t nMask = m_index.size() - 1;
        for (std::size_t i = Hash(name) & nMask;; i = (i + 1) & nMask) {
            const UINT nEntry = m_index[i];
            if (nEntry == 0) {
                m_slots.push_back({pName, &g_noEntry, 0});
                m_index[i] = static_cast<UINT>(m_slots.size());
                return m_index[i] - 1;
            }
            if (View(m_slots[nEntry - 1].pName) == name)
                return nEntry - 1;
        }
    }

private:
    // FNV-1a: names are short, and a general-purpose hash costs more than the lookup.
    static std::size_t Hash(std::string_view name) {
        std::uint64_t nHash = 14695981039346656037ULL;
        for (char ch : name)
            nHash = (nHash ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
        return static_cast<std::size_t>(nHash ^ (nHash >> 32));
    }
    static std::string_view View(const CString* pName) {
        return {pName->GetString(), static_cast<std::size_t>(pName->GetLength())};
    }
    // Doubles the index (at least 16 places) and enters every slot again.
    void Grow() {
        std::vector<UINT> index(std::max<std::size_t>(16, m_index.size() * 2), 0);
        const std::size_t nMask = index.size() - 1;
        for (std::size_t n = 0; n < m_slots.size(); ++n) {
            std::size_t i = Hash(View(m_slots[n].pName)) & nMask;
            while (index[i] != 0)
                i = (i + 1) & nMask;
            index[i] = static_cast<UINT>(n + 1);
        }
        m_index.swap(index);
    }

    std::vector<CExpressionBase::VarSlot>& m_slots;
    std::vector<UINT> m_index; // a slot's number plus one, or 0 for a free place
};

} // namespace

// Compiles a tree into postfix instructions and the slots of its names, without recursion,
// and returns the most values the program holds at once. Operands are evaluated in the
// order of the tree's rules; only a constant, which writes no code, may be taken out of
// that order.
int CExpressionBase::Compile(const ExprNode* pRoot, std::vector<Instruction>& program,
                             std::vector<VarSlot>& slots) {
    program.clear();
    slots.clear();
    SlotTable names(slots);
    enum : BYTE { kSubtree, kEmit, kAfterLeft };
    struct Task {
        Instruction instruction; // kEmit
        const ExprNode* pNode;   // kSubtree, kAfterLeft: the node
        UINT nStart;             // kAfterLeft: where the left operand's instructions begin
        BYTE chKind;
    };
    // A chain of n terms leaves n tasks pending along its left edge. The room the caller made
    // for the program, about one place per two nodes, is room for that too, taken at once
    // rather than copied over and over as it grows; pages it does not reach cost nothing.
    std::vector<Task> tasks;
    tasks.reserve(std::max<std::size_t>(64, program.capacity()));
    auto node = [&](const ExprNode* pNode) { tasks.push_back({Make(kNone), pNode, 0, kSubtree}); };
    auto emit = [&](Instruction instruction) { tasks.push_back({instruction, nullptr, 0, kEmit}); };
    auto var = [&](BYTE chCode, const ExprNode* pVar) {
        Instruction instruction{chCode, 0, names.Of(pVar->pName), {.pObject = s_pNoObject}};
        return instruction;
    };
    node(pRoot);
    while (!tasks.empty()) {
        const Task task = tasks.back();
        tasks.pop_back();
        if (task.chKind == kEmit) {
            Append(program, task.instruction);
            continue;
        }
        const ExprNode* pNode = task.pNode;
        const BYTE chOp = pNode->chOp;
        const OperandForms* pForms = nullptr;
        for (const OperandForms& forms : kOperandForms) {
            if (forms.chOp == chOp)
                pForms = &forms;
        }
        if (task.chKind == kAfterLeft) {
            // A left operand that came out as one constant may follow the right one: it
            // writes no code, and the operation gives the same bits either way round
            // unless it is NaN.
            const bool bConstLeft = program.size() == task.nStart + 1 &&
                                    program.back().chCode == kConst &&
                                    !std::isnan(program.back().dValue);
            if (bConstLeft) {
                const double dLeft = program.back().dValue;
                program.pop_back();
                emit(Make(pForms->chLeftC, dLeft));
            } else {
                emit(Make(pForms->chStack));
            }
            node(pNode->pRight);
            continue;
        }
        // Tasks run last in, first out: each case pushes its steps in reverse.
        if (IsNumber(pNode)) {
            Append(program, Make(kConst, pNode->dValue));
            continue;
        }
        if (IsVariable(pNode)) {
            program.push_back(var(kVar, pNode));
            continue;
        }
        if (pForms != nullptr) {
            const ExprNode* pRight = pNode->pRight;
            if (IsNumber(pRight)) {
                emit(Make(pForms->chRightC, pRight->dValue));
                node(pNode->pLeft);
            } else if (IsVariable(pRight)) {
                emit(var(pForms->chRightV, pRight));
                node(pNode->pLeft);
            } else {
                tasks.push_back(
                    {Make(kNone), pNode, static_cast<UINT>(program.size()), kAfterLeft});
                node(pNode->pLeft);
            }
            continue;
        }
        switch (chOp) {
        case 47: {
            // The divisor first; its code 1 is written before the dividend is evaluated.
            const ExprNode* pLeft = pNode->pLeft;
            const ExprNode* pRight = pNode->pRight;
            if (IsNumber(pRight) && pRight->dValue != 0.0) {
                emit(Make(kDivByC, pRight->dValue));
                node(pLeft);
            } else if (IsNumber(pLeft)) {
                emit(Make(kDivC, pLeft->dValue));
                emit(Make(kDivCheck));
                node(pRight);
            } else if (IsVariable(pLeft)) {
                emit(var(kDivV, pLeft));
                emit(Make(kDivCheck));
                node(pRight);
            } else {
                emit(Make(kDiv));
                node(pLeft);
                emit(Make(kDivCheck));
                node(pRight);
            }
            break;
        }
        case 94:
            // The exponent first.
            if (IsNumber(pNode->pRight)) {
                const double dExponent = pNode->pRight->dValue;
                emit(dExponent == 2.0 ? Make(kSquare) : Make(kPowC, dExponent));
                node(pNode->pLeft);
            } else {
                emit(Make(kPow));
                node(pNode->pLeft);
                node(pNode->pRight);
            }
            break;
        case 33:
        case 124:
        case 150:
        case 151:
        case 152:
        case 153:
        case 154:
        case 155:
        case 156:
        case 157:
        case 158:
        case 159:
        case 160:
        case 161: {
            Instruction apply = Make(kApply);
            apply.chFunction = chOp;
            emit(apply);
            node(chOp == 33 ? pNode->pRight : pNode->pLeft);
            break;
        }
        case 0:
            program.push_back(Make(kZero));
            break;
        default:
            program.push_back(Make(kUnknown));
            break;
        }
    }
    program.push_back(Make(kEnd));

    int nDepth = 0;
    int nMost = 0;
    for (const Instruction& instruction : program) {
        switch (instruction.chCode) {
        case kConst:
        case kVar:
        case kVarSquare:
        case kZero:
        case kUnknown:
            nMost = std::max(nMost, ++nDepth);
            break;
        case kAdd:
        case kSub:
        case kMul:
        case kLess:
        case kGreater:
        case kDiv:
        case kPow:
            --nDepth;
            break;
        default:
            break;
        }
    }
    return nMost;
}

// A node other than the root, or a root whose program could not be made, is compiled for
// this one evaluation.
double CExpressionBase::EvaluateSubtree(const ExprNode* pNode) {
    std::vector<Instruction> program;
    std::vector<VarSlot> slots;
    int nStackNeed = Compile(pNode, program, slots);
    return Run(program.data(), slots.data(), nStackNeed);
}

void CExpressionBase::CompileRoot() {
    DropProgram();
    if (m_pRoot == nullptr)
        return;
    try {
        // A program has at most one instruction a node and one to end, and a constant or
        // variable operand fused into its operation makes it about half as long; the room
        // starts there and grows when needed, and a program much shorter than its room
        // gives the room back.
        m_program.reserve(m_nNodes / 2 + 2);
        m_nStackNeed = Compile(m_pRoot, m_program, m_slots);
        if (m_program.capacity() - m_program.size() > m_program.size() / 4)
            m_program.shrink_to_fit();
        if (m_values.size() <= static_cast<std::size_t>(m_nStackNeed))
            m_values.resize(static_cast<std::size_t>(m_nStackNeed) + 1);
    } catch (...) {
        // Without memory for the program, the tree is evaluated by compiling it each time.
        DropProgram();
        throw;
    }
    m_pEntry = m_program.data();
    // x*m + c, x*m (plus -0.0, which changes no value) or x + c (times 1.0, which changes
    // none either).
    const std::size_t n = m_program.size();
    const Instruction* p = m_pEntry;
    if ((n == 3 || n == 4) && p[0].chCode == kVar) {
        if (n == 4 && p[1].chCode == kMulC && p[2].chCode == kAddC) {
            m_dScale = p[1].dValue;
            m_dOffset = p[2].dValue;
            m_bAffine = true;
        } else if (n == 3 && p[1].chCode == kMulC) {
            m_dScale = p[1].dValue;
            m_dOffset = -0.0;
            m_bAffine = true;
        } else if (n == 3 && p[1].chCode == kAddC) {
            m_dScale = 1.0;
            m_dOffset = p[1].dValue;
            m_bAffine = true;
        }
    }
}

// Forgets every entry and value object found, as after a change of map.
void CExpressionBase::ClearCache() {
    ForgetShortcut();
    for (VarSlot& slot : m_slots) {
        slot.pAssoc = s_pNoEntry;
        slot.nCount = 0;
    }
    for (Instruction& instruction : m_program) {
        if (ReadsVariable(instruction.chCode))
            instruction.pObject = s_pNoObject;
    }
}

// The table of virtual functions that every CNumericValue of the library starts with.
const void* const CExpressionBase::s_pNumberVtable = [] {
    const CNumericValue number;
    const void* pVtable = nullptr;
    std::memcpy(&pVtable, static_cast<const void*>(&number), sizeof pVtable);
    return pVtable;
}();

namespace {

// The fast mode calls nothing that could throw, so it needs no guard.
struct NoGuard {
    explicit NoGuard(CExpressionBase*) {}
};

} // namespace

// The guard of the full mode: leaves every object as it was if a host's value object throws
// out of GetDouble.
struct CExpressionBase::RunGuard {
    CExpressionBase* pThis;
    ~RunGuard() {
        for (const CallFrame& frame : pThis->m_calls)
            frame.pCallee->m_bEvaluating = false;
        pThis->m_calls.clear();
        pThis->m_bEvaluating = false;
    }
};

// Run for a value stack that must grow first.
double CExpressionBase::RunGrown(const Instruction* pProgram, VarSlot* pSlots, int nStackNeed) {
    m_values.resize(static_cast<std::size_t>(nStackNeed) + 1);
    double value;
    RunProgram<false>(pProgram, pSlots, m_values.data(), 0.0, value);
    return value;
}

// Runs a program on the object's value stack from pc on, with the top value kept in dTop;
// puts the value in rResult and returns the object's code.
// The fast mode (bFast) runs the instructions that call nothing: numbers, cached numeric
// variables and arithmetic. At the first other one it hands its state to the full mode,
// which runs the rest. A formula variable is evaluated in place: its own program runs on
// the same stack, with its own object as the one whose map and code apply, as its own
// GetValue would, and marked as being evaluated so that reaching it again counts as a
// cycle. Nothing here recurses, however deep the formulas reach.
template <bool bFast>
int CExpressionBase::RunProgram(const Instruction* pc, VarSlot* pSlots, double* pBelow, double dTop,
                                double& rResult) {
    [[maybe_unused]] std::conditional_t<bFast, NoGuard, RunGuard> guard{this};
    if constexpr (!bFast)
        m_bEvaluating = true;

    std::vector<double>& values = m_values;
    double* pBase = values.data();
    CExpressionBase* pOwner = this;
    // The count the caches of pOwner's nodes are checked against. The map does not change
    // while it is read, but a value object of the host's own runs code of its own, so the
    // count is read again after every call that may reach one and at every change of owner.
    ULONGLONG nCount = MapCount();
    CExpressionBase* pFormula;
    BYTE chResume;
    double dSlow; // the value Resolve gives; dTop is never live across a call, so that it
                  // stays in a register

    // Each instruction jumps to the next one's handler itself (threaded code), in the order
    // of the instruction codes.
    static void* const kHandlers[] = {
        &&none, &&constant, &&var,      &&add,       &&sub,   &&mul,      &&less,    &&greater,
        &&addC, &&subC,     &&subFromC, &&mulC,      &&lessC, &&greaterC, &&addV,    &&subV,
        &&mulV, &&lessV,    &&greaterV, &&divCheck,  &&div,   &&divByC,   &&divC,    &&divV,
        &&pow,  &&powC,     &&square,   &&varSquare, &&apply, &&zero,     &&unknown, &&end,
    };
    static_assert(sizeof kHandlers / sizeof kHandlers[0] == kEnd + 1);
    // In the fast mode, hands the instruction at pc and the state over to the full mode.
#define QV_FULL()                                                                                  \
    do {                                                                                           \
        if constexpr (bFast)                                                                       \
            return RunProgram<false>(pc, pSlots, pBelow, dTop, rResult);                           \
    } while (false)
#define QV_NEXT()                                                                                  \
    do {                                                                                           \
        ++pc;                                                                                      \
        goto* kHandlers[pc->chCode];                                                               \
    } while (false)

    // The number of the variable that the instruction at pc reads, while its cache holds.
    auto Cached = [&](double& dVar) {
        return CachedNumber(pc->pObject, pSlots[pc->nSlot], nCount, dVar);
    };
    // Finishes an instruction with the value of its variable (ResumeOf); the value dTop had
    // when the instruction began is on the stack.
    auto Resume = [&](BYTE chResume, double dValue) {
        switch (chResume) {
        case kNone:
            return dValue;
        case kSquare:
            return power::Power(dValue, 2.0);
        default:
            return Combine(chResume, *--pBelow, dValue);
        }
    };

    goto* kHandlers[pc->chCode];

none:
    QV_NEXT();
constant:
    *pBelow++ = dTop;
    dTop = pc->dValue;
    QV_NEXT();
var:
    if (double dVar; Cached(dVar)) {
        *pBelow++ = dTop;
        dTop = dVar;
        QV_NEXT();
    }
    goto resolve;
    // The stack forms, each with its own handler so that none dispatches twice.
add:
    dTop = Combine(kAdd, *--pBelow, dTop);
    QV_NEXT();
sub:
    dTop = Combine(kSub, *--pBelow, dTop);
    QV_NEXT();
mul:
    dTop = Combine(kMul, *--pBelow, dTop);
    QV_NEXT();
less:
    dTop = Combine(kLess, *--pBelow, dTop);
    QV_NEXT();
greater:
    dTop = Combine(kGreater, *--pBelow, dTop);
    QV_NEXT();
div:
    dTop = Combine(kDiv, *--pBelow, dTop);
    QV_NEXT();
pow:
    QV_FULL();
    dTop = Combine(kPow, *--pBelow, dTop);
    QV_NEXT();
addC:
    dTop = dTop + pc->dValue;
    QV_NEXT();
subC:
    dTop = dTop - pc->dValue;
    QV_NEXT();
subFromC:
    dTop = pc->dValue - dTop;
    QV_NEXT();
mulC:
    dTop = dTop * pc->dValue;
    QV_NEXT();
lessC:
    dTop = dTop < pc->dValue ? 1.0 : 0.0;
    QV_NEXT();
greaterC:
    dTop = dTop > pc->dValue ? 1.0 : 0.0;
    QV_NEXT();
addV:
    if (double dVar; Cached(dVar)) {
        dTop = dTop + dVar;
        QV_NEXT();
    }
    goto resolve;
subV:
    if (double dVar; Cached(dVar)) {
        dTop = dTop - dVar;
        QV_NEXT();
    }
    goto resolve;
mulV:
    if (double dVar; Cached(dVar)) {
        dTop = dTop * dVar;
        QV_NEXT();
    }
    goto resolve;
lessV:
    if (double dVar; Cached(dVar)) {
        dTop = dTop < dVar ? 1.0 : 0.0;
        QV_NEXT();
    }
    goto resolve;
greaterV:
    if (double dVar; Cached(dVar)) {
        dTop = dTop > dVar ? 1.0 : 0.0;
        QV_NEXT();
    }
    goto resolve;
divCheck:
    if (dTop == 0.0)
        pOwner->m_nError = 1;
    QV_NEXT();
divByC:
    dTop = dTop / pc->dValue;
    QV_NEXT();
divC:
    dTop = Quotient(pc->dValue, dTop);
    QV_NEXT();
divV:
    if (double dVar; Cached(dVar)) {
        dTop = Quotient(dVar, dTop);
        QV_NEXT();
    }
    goto resolve;
powC:
    QV_FULL();
    dTop = power::Power(dTop, pc->dValue);
    QV_NEXT();
square:
    if (double dSquare; power::Square(dTop, dSquare)) {
        dTop = dSquare;
        QV_NEXT();
    }
    QV_FULL();
    dTop = power::Pow(dTop, 2.0);
    QV_NEXT();
varSquare:
    if (double dVar; Cached(dVar)) {
        if (double dSquare; power::Square(dVar, dSquare)) {
            *pBelow++ = dTop;
            dTop = dSquare;
            QV_NEXT();
        }
        QV_FULL();
        *pBelow++ = dTop;
        dTop = power::Pow(dVar, 2.0);
        QV_NEXT();
    }
    goto resolve;
apply:
    if (double dResult; Inline(pc->chFunction, dTop, dResult)) {
        dTop = dResult;
        QV_NEXT();
    }
    QV_FULL();
    dTop = Apply(pc->chFunction, 0.0, dTop, pOwner->m_nError);
    QV_NEXT();
zero:
    pOwner->m_nError = 10;
    *pBelow++ = dTop;
    dTop = 0.0;
    QV_NEXT();
unknown:
    pOwner->m_nError = 3;
    *pBelow++ = dTop;
    dTop = 0.0;
    QV_NEXT();
end:
    if (bFast || m_calls.empty()) {
        rResult = dTop;
        return m_nError;
    }
    {
        const CallFrame frame = m_calls.back();
        m_calls.pop_back();
        pOwner->m_bEvaluating = false;
        pOwner = frame.pCaller;
        nCount = pOwner->MapCount();
        pc = frame.pReturn;
        pSlots = frame.pSlots;
        dTop = Resume(frame.chResume, dTop);
    }
    QV_NEXT();

resolve:
    // A variable operand that is not a cached number. dTop goes onto the stack, out of the
    // register, while Resolve runs.
    QV_FULL();
    *pBelow++ = dTop;
    pFormula = pOwner->Resolve(const_cast<Instruction&>(*pc), pSlots[pc->nSlot], dSlow);
    nCount = pOwner->MapCount();
    chResume = ResumeOf(pc->chCode);
    if (pFormula == nullptr) {
        dTop = Resume(chResume, dSlow);
        QV_NEXT();
    }
    // A formula variable: its program runs next, pushing its value over dTop, and the
    // instruction at pc finishes with that value (chResume) once the program ends. dTop stays
    // stored at pBelow, where that push would put it, until the program starts.
    --pBelow;
    m_calls.push_back({pc, pSlots, pOwner, pFormula, chResume});
    pOwner = pFormula;
    pSlots = pOwner->m_slots.data();
    nCount = pOwner->MapCount();
    pOwner->m_nError = 0;
    pOwner->m_bEvaluating = true;
    {
        const bool bTree = !pOwner->m_program.empty();
        const std::size_t nNeed =
            static_cast<std::size_t>(pBelow - pBase) + (bTree ? pOwner->m_nStackNeed : 1) + 1;
        if (values.size() < nNeed) {
            const std::ptrdiff_t nDepth = pBelow - pBase;
            values.resize(std::max(nNeed, values.size() * 2));
            pBase = values.data();
            pBelow = pBase + nDepth;
        }
        pc = bTree ? pOwner->m_program.data() : kNoTree;
    }
    dTop = *pBelow;
    goto* kHandlers[pc->chCode];
#undef QV_NEXT
#undef QV_FULL
}

template int CExpressionBase::RunProgram<true>(const Instruction*, VarSlot*, double*, double,
                                               double&);
template int CExpressionBase::RunProgram<false>(const Instruction*, VarSlot*, double*, double,
                                                double&);
