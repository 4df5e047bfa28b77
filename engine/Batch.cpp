#include "engine/Batch.h"

#include "engine/BlockOperations.h"
#include "engine/CompiledFormula.h"
#include "engine/OpCode.h"
#include "engine/Operations.h"
#include "engine/Power.h"
#include "engine/Program.h"

#include "values/PayloadChanges.h"
#include "values/Value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <typeinfo>
#include <unordered_map>

using Operand = CBlockProgram::Operand;
using Step = CBlockProgram::Step;
using VarMap = CTypedPtrMap<CMapStringToOb, CString, CValue*>;

namespace {

// Where an operand is.
enum : unsigned char {
    kConstant, // dValue, the same for every row
    kColumn,   // column nIndex of the call
    kRegister, // a block of the scratch
    kOutput,   // the call's values
};

// What a step does.
enum : unsigned char {
    kBinary,            // out = left chOp right
    kSquare,            // out = left ^ 2
    kUnary,             // out = chOp(left), also for !
    kCopy,              // out = left
    kFused,             // out = (left chOp right) chThen third
    kSetCode,           // the code of every row becomes nCode
    kCodeIfZero,        // ... of the rows whose left is 0 (a divisor)
    kCodeIfNegative,    // ... whose left is below 0 (the argument of SQRT)
    kCodeIfNotPositive, // ... whose left is 0 or below (the argument of LOG)
};

// A fused step's second operation: t stands for the first one's result, c for third.
enum : unsigned char {
    kThenAdd,          // t + c
    kThenAddTo,        // c + t
    kThenSubtract,     // t - c
    kThenSubtractFrom, // c - t
    kThenMultiply,     // t * c
    kThenMultiplyBy,   // c * t
    kThenDivide,       // t / c
    kThenDivideInto,   // c / t
};

// The operations a fused step computes.
bool IsFusable(const Step& step) {
    return step.chCode == kBinary && (step.chOp == kOpAdd || step.chOp == kOpSubtract ||
                                      step.chOp == kOpMultiply || step.chOp == kOpDivide);
}

bool IsCodeStep(unsigned char chCode) {
    return chCode >= kSetCode;
}

Operand Constant(double d) {
    return {kConstant, 0, d};
}

bool IsTwoOperand(BYTE chOp) {
    switch (chOp) {
    case kOpAdd:
    case kOpSubtract:
    case kOpMultiply:
    case kOpDivide:
    case kOpPower:
    case kOpLess:
    case kOpGreater:
        return true;
    default:
        return false;
    }
}

// The single operand of a one-operand node: ! keeps it on the right.
const ExprNode* OperandOf(const ExprNode* pNode) {
    return pNode->chOp == kOpNot ? pNode->pRight : pNode->pLeft;
}

// The value of an operation on constants, with the code it writes (0 for none), as the
// evaluator computes it.
double Fold(BYTE chOp, double dLeft, double dRight, int& nError) {
    switch (chOp) {
    case kOpDivide:
        return operations::Quotient(dLeft, dRight);
    case kOpPower:
        return power::Power(dLeft, dRight);
    default:
        return IsUnary(chOp) ? operations::Unary(chOp, dRight, nError)
                             : operations::Binary(chOp, dLeft, dRight);
    }
}

} // namespace

// Compiles a formula and the formula variables it reaches, without recursion however deep
// the trees and the chains of formula variables are.
//
// A formula variable's value depends on which formula variables are being evaluated when it
// is reached: one reached again while it is being evaluated counts as unresolved inside the
// formula that reached it. Which of them matter is known before: only those of its own
// strongly connected component of the graph of formula variables (the others cannot be
// reached from it). So a formula variable is compiled once for each set of open members of
// its component it is met with, and in a map without cycles exactly once.
class CBlockProgram::Compiler {
public:
    Compiler(CBlockProgram& program, const CExpressionBase& top, const CValue* const* ppColumns,
             int nColumns, bool bCodes)
        : m_program(program), m_top(top), m_bCodes(bCodes) {
        for (int k = 0; k < nColumns; ++k)
            m_columns.emplace(ppColumns[k], static_cast<unsigned>(k));
    }

    // Whether Fits can tell when the program compiled is no longer the formula's.
    bool Checkable() const { return m_bCheckable; }

    void Compile() {
        NoteSources();
        Discover();
        FindComponents();
        m_frames.push_back({m_top.GetVarMap(), kTop, {}});
        m_tasks.push_back({kVisit, m_top.GetRoot()});
        while (!m_tasks.empty()) {
            const Task task = m_tasks.back();
            m_tasks.pop_back();
            Perform(task);
        }
        DropOverwrittenCodes();
        Fuse();
        AllocateRegisters(m_operands.back());
        std::vector<Read>& reads = m_program.m_reads;
        std::sort(reads.begin(), reads.end(),
                  [](const Read& a, const Read& b) { return std::less<>()(a.pAssoc, b.pAssoc); });
        reads.erase(std::unique(reads.begin(), reads.end(),
                                [](const Read& a, const Read& b) { return a.pAssoc == b.pAssoc; }),
                    reads.end());
    }

private:
    using Read = CBlockProgram::Read;
    static constexpr unsigned kTop = ~0u;

    // What Fits compares against, taken before anything is read.
    void NoteSources() {
        CBlockProgram& program = m_program;
        program.m_nSourceChanges = m_top.m_pCompiled->nSourceChanges;
        const CMapStringToOb* pMap = m_top.GetVarMap();
        program.m_nMapCount = pMap != nullptr ? pMap->GetModificationCount() : 0;
        program.m_nPayloadChanges = values::PayloadChanges();
        program.m_reads.clear();
    }

    enum : unsigned char { kVisit, kCombine, kDivisor, kLeave };
    struct Task {
        unsigned char chKind;
        const ExprNode* pNode;
    };
    struct Frame {
        const VarMap* pMap;
        unsigned nFormula;         // kTop for the formula compiled
        std::vector<unsigned> key; // the formula and the open members of its component
    };
    struct FormulaVariable {
        const CExpressionBase* pObject;
        std::vector<unsigned> edges; // the formula variables its tree names
        unsigned nComponent = 0;
    };
    // What a name stands for.
    struct Resolved {
        bool bFound;     // false: code 3 and 0.0
        Operand operand; // a number or a column, unless pFormula is set
        const CExpressionBase* pFormula;
    };

    // A formula variable's expression object, or null for every other value.
    static const CExpressionBase* FormulaOf(const CValue* pValue) {
        const CFormula* pPayload = pValue != nullptr ? pValue->FormulaPayload() : nullptr;
        if (pPayload == nullptr || typeid(*pPayload) != typeid(CExpressionBase))
            return nullptr;
        const auto* pFormula = static_cast<const CExpressionBase*>(pPayload);
        return pFormula->GetRoot() != nullptr ? pFormula : nullptr;
    }

    Resolved Resolve(const VarMap* pMap, const ExprNode* pNode) {
        const CMapStringToOb::CAssoc* pAssoc =
            pMap != nullptr ? pMap->FindAssoc(pNode->pName->GetString()) : nullptr;
        CValue* pValue = pAssoc != nullptr ? static_cast<CValue*>(pAssoc->value) : nullptr;
        if (pValue == nullptr) {
            NoteRead(pAssoc, nullptr, nullptr);
            return {false, Constant(0.0), nullptr};
        }
        if (auto it = m_columns.find(pValue); it != m_columns.end()) {
            NoteRead(pAssoc, pValue, nullptr);
            return {true, {kColumn, it->second, 0.0}, nullptr};
        }
        const std::type_info& type = typeid(*pValue);
        if (type == typeid(CNumericValue)) {
            const double* pNumber = pValue->NumberPayload();
            NoteRead(pAssoc, pValue, pNumber);
            return {true, Constant(pNumber != nullptr ? *pNumber : 0.0), nullptr};
        }
        m_bCheckable = false;
        if (type == typeid(CExpValue)) {
            // A formula variable without a tree, or without an expression object, is 0.0.
            return {true, Constant(0.0), FormulaOf(pValue)};
        }
        auto [it, bNew] = m_hostNumbers.emplace(pValue, 0.0);
        if (bNew)
            it->second = pValue->GetDouble();
        return {true, Constant(it->second), nullptr};
    }

    // What a name of the formula's own map held, for Fits; the names of formula variables'
    // maps are never checked.
    void NoteRead(const CMapStringToOb::CAssoc* pAssoc, const CValue* pValue,
                  const double* pNumber) {
        if (m_frames.size() == 1)
            m_program.m_reads.push_back(
                {pAssoc, pValue, pNumber,
                 pNumber != nullptr ? std::bit_cast<std::uint64_t>(*pNumber) : 0});
    }

    unsigned IndexOf(const CExpressionBase* pFormula) {
        auto [it, bNew] = m_indexOf.emplace(pFormula, static_cast<unsigned>(m_formulas.size()));
        if (bNew)
            m_formulas.push_back({pFormula, {}});
        return it->second;
    }

    // Collects the formula variables the formula reaches, and the names each of them reads.
    void Discover() {
        std::vector<unsigned> topEdges;
        Walk(m_top, topEdges);
        for (std::size_t k = 0; k < m_formulas.size(); ++k) {
            std::vector<unsigned> edges;
            Walk(*m_formulas[k].pObject, edges);
            std::sort(edges.begin(), edges.end());
            edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
            m_formulas[k].edges = std::move(edges);
        }
    }

    void Walk(const CExpressionBase& owner, std::vector<unsigned>& edges) {
        std::vector<const ExprNode*> nodes{owner.GetRoot()};
        while (!nodes.empty()) {
            const ExprNode* pNode = nodes.back();
            nodes.pop_back();
            if (pNode->chOp == kOpVariable) {
                CValue* pValue = nullptr;
                if (owner.GetVarMap() != nullptr &&
                    owner.GetVarMap()->Lookup(pNode->pName->GetString(), pValue)) {
                    if (const CExpressionBase* pFormula = FormulaOf(pValue);
                        pFormula != nullptr && pFormula != &m_top)
                        edges.push_back(IndexOf(pFormula));
                }
            } else if (IsTwoOperand(pNode->chOp)) {
                nodes.push_back(pNode->pLeft);
                nodes.push_back(pNode->pRight);
            } else if (IsUnary(pNode->chOp)) {
                nodes.push_back(OperandOf(pNode));
            }
        }
    }

    // Tarjan's algorithm, with an explicit stack.
    void FindComponents() {
        const std::size_t n = m_formulas.size();
        constexpr unsigned kUnseen = ~0u;
        std::vector<unsigned> order(n, kUnseen), low(n, 0);
        std::vector<char> onStack(n, 0);
        std::vector<unsigned> stack;
        std::vector<std::pair<unsigned, std::size_t>> calls; // a formula, its next edge
        unsigned nNext = 0;
        unsigned nComponents = 0;
        for (unsigned nRoot = 0; nRoot < n; ++nRoot) {
            if (order[nRoot] != kUnseen)
                continue;
            calls.push_back({nRoot, 0});
            while (!calls.empty()) {
                auto& [v, nEdge] = calls.back();
                if (nEdge == 0 && order[v] == kUnseen) {
                    order[v] = low[v] = nNext++;
                    stack.push_back(v);
                    onStack[v] = 1;
                }
                if (nEdge < m_formulas[v].edges.size()) {
                    const unsigned w = m_formulas[v].edges[nEdge++];
                    if (order[w] == kUnseen)
                        calls.push_back({w, 0});
                    else if (onStack[w])
                        low[v] = std::min(low[v], order[w]);
                    continue;
                }
                if (low[v] == order[v]) {
                    unsigned w;
                    do {
                        w = stack.back();
                        stack.pop_back();
                        onStack[w] = 0;
                        m_formulas[w].nComponent = nComponents;
                    } while (w != v);
                    ++nComponents;
                }
                const unsigned nDone = v;
                calls.pop_back();
                if (!calls.empty())
                    low[calls.back().first] = std::min(low[calls.back().first], low[nDone]);
            }
        }
        m_openInComponent.assign(nComponents, {});
        m_open.assign(n, 0);
    }

    bool KeepsCodes() const { return m_bCodes && m_frames.size() == 1; }

    void Code(int nCode) {
        if (KeepsCodes())
            m_program.m_steps.push_back({kSetCode, 0, nCode, {}, {}, {}});
    }

    // A code for the rows where a test of the operand holds; bConstant is the test's result
    // for a constant operand.
    void CodeIf(unsigned char chTest, const Operand& operand, bool bConstant, int nCode) {
        if (!KeepsCodes())
            return;
        if (operand.chKind == kConstant) {
            if (bConstant)
                Code(nCode);
            return;
        }
        m_program.m_steps.push_back({chTest, 0, nCode, {}, operand, {}});
    }

    Operand Emit(unsigned char chCode, BYTE chOp, const Operand& left, const Operand& right) {
        const Operand out{kRegister, m_nTemporaries++, 0.0};
        m_program.m_steps.push_back({chCode, chOp, 0, out, left, right});
        return out;
    }

    Operand Pop() {
        const Operand operand = m_operands.back();
        m_operands.pop_back();
        return operand;
    }

    void Perform(const Task& task) {
        switch (task.chKind) {
        case kVisit:
            Visit(task.pNode);
            break;
        case kCombine:
            Combine(task.pNode);
            break;
        case kDivisor: {
            // The divisor's code is written before the dividend is evaluated.
            const Operand& divisor = m_operands.back();
            CodeIf(kCodeIfZero, divisor, divisor.dValue == 0.0, 1);
            break;
        }
        case kLeave:
            Leave();
            break;
        }
    }

    // Tasks run last in, first out: each case pushes its steps in reverse.
    void Visit(const ExprNode* pNode) {
        const BYTE chOp = pNode->chOp;
        if (chOp == kOpNumber) {
            m_operands.push_back(Constant(pNode->dValue));
        } else if (chOp == kOpVariable) {
            Variable(pNode);
        } else if (chOp == kOpDivide) {
            // The divisor first.
            m_tasks.push_back({kCombine, pNode});
            m_tasks.push_back({kVisit, pNode->pLeft});
            m_tasks.push_back({kDivisor, pNode});
            m_tasks.push_back({kVisit, pNode->pRight});
        } else if (chOp == kOpPower) {
            // The exponent first.
            m_tasks.push_back({kCombine, pNode});
            m_tasks.push_back({kVisit, pNode->pLeft});
            m_tasks.push_back({kVisit, pNode->pRight});
        } else if (IsTwoOperand(chOp)) {
            m_tasks.push_back({kCombine, pNode});
            m_tasks.push_back({kVisit, pNode->pRight});
            m_tasks.push_back({kVisit, pNode->pLeft});
        } else if (IsUnary(chOp)) {
            m_tasks.push_back({kCombine, pNode});
            m_tasks.push_back({kVisit, OperandOf(pNode)});
        } else {
            // A node without an operation, or of a code no parser builds: its operands are
            // not evaluated.
            Code(chOp == kOpNone ? 10 : 3);
            m_operands.push_back(Constant(0.0));
        }
    }

    void Variable(const ExprNode* pNode) {
        const Resolved resolved = Resolve(m_frames.back().pMap, pNode);
        if (!resolved.bFound) {
            Code(3);
            m_operands.push_back(Constant(0.0));
            return;
        }
        if (resolved.pFormula == nullptr) {
            m_operands.push_back(resolved.operand);
            return;
        }
        const unsigned nFormula =
            resolved.pFormula == &m_top ? kTop : m_indexOf.at(resolved.pFormula);
        if (nFormula == kTop || m_open[nFormula] != 0) {
            // Reached again while it is being evaluated.
            Code(3);
            m_operands.push_back(Constant(0.0));
            return;
        }
        std::vector<unsigned> key = m_openInComponent[m_formulas[nFormula].nComponent];
        std::sort(key.begin(), key.end());
        key.insert(key.begin(), nFormula);
        if (auto it = m_memo.find(key); it != m_memo.end()) {
            m_operands.push_back(it->second);
            return;
        }
        m_open[nFormula] = 1;
        m_openInComponent[m_formulas[nFormula].nComponent].push_back(nFormula);
        m_frames.push_back({resolved.pFormula->GetVarMap(), nFormula, std::move(key)});
        m_tasks.push_back({kLeave, nullptr});
        m_tasks.push_back({kVisit, resolved.pFormula->GetRoot()});
    }

    void Leave() {
        Frame& frame = m_frames.back();
        m_memo.emplace(std::move(frame.key), m_operands.back());
        m_open[frame.nFormula] = 0;
        m_openInComponent[m_formulas[frame.nFormula].nComponent].pop_back();
        m_frames.pop_back();
    }

    void Combine(const ExprNode* pNode) {
        const BYTE chOp = pNode->chOp;
        int nError = 0;
        if (IsUnary(chOp)) {
            const Operand x = Pop();
            if (x.chKind == kConstant) {
                m_operands.push_back(Constant(Fold(chOp, 0.0, x.dValue, nError)));
                if (nError != 0)
                    Code(nError);
                return;
            }
            m_operands.push_back(Emit(kUnary, chOp, x, {}));
            if (chOp == kOpSqrt)
                CodeIf(kCodeIfNegative, x, false, 4);
            else if (chOp == kOpLog)
                CodeIf(kCodeIfNotPositive, x, false, 4);
            return;
        }
        // / and ^ evaluate their right operand first, so it lies below the left one.
        const bool bRightFirst = chOp == kOpDivide || chOp == kOpPower;
        const Operand first = Pop();
        const Operand second = Pop();
        const Operand& left = bRightFirst ? first : second;
        const Operand& right = bRightFirst ? second : first;
        if (left.chKind == kConstant && right.chKind == kConstant) {
            m_operands.push_back(Constant(Fold(chOp, left.dValue, right.dValue, nError)));
            return;
        }
        if (chOp == kOpPower && right.chKind == kConstant && right.dValue == 2.0) {
            m_operands.push_back(Emit(kSquare, chOp, left, {}));
            return;
        }
        // As in the programs: x / 2^k is x * 2^-k to the bit (operations::ExactReciprocal).
        double dReciprocal = 0.0;
        if (chOp == kOpDivide && right.chKind == kConstant &&
            operations::ExactReciprocal(right.dValue, dReciprocal)) {
            m_operands.push_back(Emit(kBinary, kOpMultiply, left, Constant(dReciprocal)));
            return;
        }
        m_operands.push_back(Emit(kBinary, chOp, left, right));
    }

    // A code set for every row makes all the code steps before it void.
    void DropOverwrittenCodes() {
        std::vector<Step>& steps = m_program.m_steps;
        std::size_t nLast = steps.size();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].chCode == kSetCode)
                nLast = i;
        }
        m_program.m_nInitialCode = 0;
        if (nLast == steps.size())
            return;
        m_program.m_nInitialCode = steps[nLast].nCode;
        std::size_t nKept = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i > nLast || !IsCodeStep(steps[i].chCode))
                steps[nKept++] = steps[i];
        }
        steps.resize(nKept);
    }

    // Fuses each step of + - * or / into the next such step that reads its result, when no
    // other step reads it. The fused step takes the later step's place, where the first
    // step's operands still hold what they held: temporaries are written once, before
    // registers are given out.
    void Fuse() {
        std::vector<Step>& steps = m_program.m_steps;
        constexpr std::size_t kNone = ~std::size_t{0};
        std::vector<unsigned> reads(m_nTemporaries, 0);
        std::vector<std::size_t> definedAt(m_nTemporaries, kNone);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            for (const Operand* p : {&steps[i].left, &steps[i].right})
                if (p->chKind == kRegister)
                    ++reads[p->nIndex];
            if (IsFusable(steps[i]))
                definedAt[steps[i].out.nIndex] = i;
        }
        std::vector<char> fusedAway(steps.size(), 0);
        for (Step& step : steps) {
            if (!IsFusable(step))
                continue;
            // The first result on the left: t op c; else on the right: c op t.
            for (const bool bOnLeft : {true, false}) {
                const Operand& temporary = bOnLeft ? step.left : step.right;
                if (temporary.chKind != kRegister || reads[temporary.nIndex] != 1)
                    continue;
                const std::size_t nFirst = definedAt[temporary.nIndex];
                if (nFirst == kNone || fusedAway[nFirst] || steps[nFirst].chCode == kFused)
                    continue;
                const Step& first = steps[nFirst];
                step.chThen = ThenOf(step.chOp, bOnLeft);
                step.third = bOnLeft ? step.right : step.left;
                step.chCode = kFused;
                step.chOp = first.chOp;
                step.left = first.left;
                step.right = first.right;
                fusedAway[nFirst] = 1;
                break;
            }
        }
        std::size_t nKept = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (!fusedAway[i])
                steps[nKept++] = steps[i];
        }
        steps.resize(nKept);
    }

    static unsigned char ThenOf(BYTE chOp, bool bOnLeft) {
        switch (chOp) {
        case kOpAdd:
            return bOnLeft ? kThenAdd : kThenAddTo;
        case kOpSubtract:
            return bOnLeft ? kThenSubtract : kThenSubtractFrom;
        case kOpMultiply:
            return bOnLeft ? kThenMultiply : kThenMultiplyBy;
        default:
            return bOnLeft ? kThenDivide : kThenDivideInto;
        }
    }

    // Gives the temporaries blocks of the scratch, a block free again after its last reader;
    // a step never writes a block it reads. The result goes straight to the output.
    void AllocateRegisters(const Operand& result) {
        std::vector<Step>& steps = m_program.m_steps;
        constexpr std::size_t kNever = ~std::size_t{0};
        std::vector<std::size_t> lastRead(m_nTemporaries, kNever);
        std::vector<std::size_t> definedAt(m_nTemporaries, 0);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            for (const Operand* p : {&steps[i].left, &steps[i].right, &steps[i].third})
                if (p->chKind == kRegister)
                    lastRead[p->nIndex] = i;
            if (steps[i].out.chKind == kRegister)
                definedAt[steps[i].out.nIndex] = i;
        }
        const Operand output{kOutput, 0, 0.0};
        if (result.chKind == kRegister && lastRead[result.nIndex] == kNever) {
            steps[definedAt[result.nIndex]].out = output;
        } else {
            steps.push_back({kCopy, 0, 0, output, result, {}});
            if (result.chKind == kRegister)
                lastRead[result.nIndex] = steps.size() - 1;
        }

        std::vector<unsigned> blockOf(m_nTemporaries, 0);
        std::vector<unsigned> freeBlocks;
        unsigned nBlocks = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& step = steps[i];
            unsigned ended[4];
            int nEnded = 0;
            for (Operand* p : {&step.left, &step.right, &step.third}) {
                if (p->chKind != kRegister)
                    continue;
                const unsigned nTemporary = p->nIndex;
                p->nIndex = blockOf[nTemporary];
                if (lastRead[nTemporary] == i &&
                    std::find(ended, ended + nEnded, nTemporary) == ended + nEnded)
                    ended[nEnded++] = nTemporary;
            }
            if (step.out.chKind == kRegister) {
                const unsigned nTemporary = step.out.nIndex;
                if (freeBlocks.empty()) {
                    blockOf[nTemporary] = nBlocks++;
                } else {
                    blockOf[nTemporary] = freeBlocks.back();
                    freeBlocks.pop_back();
                }
                step.out.nIndex = blockOf[nTemporary];
                if (lastRead[nTemporary] == kNever)
                    ended[nEnded++] = nTemporary;
            }
            for (int n = 0; n < nEnded; ++n)
                freeBlocks.push_back(blockOf[ended[n]]);
        }
        m_program.m_nRegisters = nBlocks;
    }

    CBlockProgram& m_program;
    const CExpressionBase& m_top;
    const bool m_bCodes;
    bool m_bCheckable = true;
    std::unordered_map<const CValue*, unsigned> m_columns;
    std::unordered_map<const CValue*, double> m_hostNumbers;
    std::vector<FormulaVariable> m_formulas;
    std::unordered_map<const CExpressionBase*, unsigned> m_indexOf;
    std::vector<char> m_open;
    std::vector<std::vector<unsigned>> m_openInComponent;
    std::map<std::vector<unsigned>, Operand> m_memo;
    std::vector<Frame> m_frames;
    std::vector<Task> m_tasks;
    std::vector<Operand> m_operands;
    unsigned m_nTemporaries = 0;
};

void CBlockProgram::Compile(const CExpressionBase& formula, const CValue* const* ppColumns,
                            int nColumns, bool bCodes) {
    // Not to be reused until it is whole: memory may run out on the way.
    m_bCheckable = false;
    m_columns.assign(ppColumns, ppColumns + nColumns);
    m_steps.clear();
    m_nRegisters = 0;
    m_bCodes = bCodes;
    Compiler compiler(*this, formula, ppColumns, nColumns, bCodes);
    compiler.Compile();
    m_kernels.clear();
    for (const Step& step : m_steps)
        m_kernels.push_back(KernelOf(step));
    m_bCheckable = compiler.Checkable();
}

bool CBlockProgram::Fits(const CExpressionBase& formula, const CValue* const* ppColumns,
                         int nColumns, bool bCodes) const {
    // The same count of sources means the same tree and map.
    const CMapStringToOb* pMap = formula.GetVarMap();
    if (!m_bCheckable || bCodes != m_bCodes ||
        m_nSourceChanges != formula.m_pCompiled->nSourceChanges ||
        (pMap != nullptr && pMap->GetModificationCount() != m_nMapCount) ||
        values::PayloadChanges() != m_nPayloadChanges ||
        !std::equal(m_columns.begin(), m_columns.end(), ppColumns, ppColumns + nColumns))
        return false;
    // With the count unchanged every entry is where it was, and with no payload moved every
    // number too; an entry may still hold another object, or a number another value.
    for (const Read& read : m_reads) {
        if (read.pAssoc != nullptr && read.pAssoc->value != read.pValue)
            return false;
        if (read.pNumber != nullptr && std::bit_cast<std::uint64_t>(*read.pNumber) != read.nBits)
            return false;
    }
    return true;
}

CBlockProgram::Lease::Lease(const CExpressionBase& formula, const CValue* const* ppColumns,
                            int nColumns, bool bCodes)
    : m_lock(formula.m_pCompiled->blocksLock, std::try_to_lock), m_state(*formula.m_pCompiled) {
    if (!m_lock.owns_lock()) {
        m_pOwn = std::make_unique<CBlockProgram>();
        m_pOwn->Compile(formula, ppColumns, nColumns, bCodes);
        m_pProgram = m_pOwn.get();
        return;
    }
    std::unique_ptr<CBlockProgram, BlockProgramDeleter>& pKept = formula.m_pCompiled->pBlocks;
    if (pKept == nullptr)
        pKept = {new CBlockProgram, BlockProgramDeleter{[](CBlockProgram* p) { delete p; }}};
    if (!pKept->Fits(formula, ppColumns, nColumns, bCodes))
        pKept->Compile(formula, ppColumns, nColumns, bCodes);
    m_pProgram = pKept.get();
}

double* CBlockProgram::Lease::Scratch(std::size_t nDoubles, bool bKeep) {
    // A formula whose steps need more blocks at once than this has work enough per call to
    // pay for its allocation, and the object does not hold that much between calls.
    constexpr std::size_t kMostKept = 32 * kRegisterSize;
    if (bKeep && m_lock.owns_lock() && nDoubles <= kMostKept) {
        if (m_state.blockScratch.size() < nDoubles)
            m_state.blockScratch.resize(nDoubles);
        return m_state.blockScratch.data();
    }
    m_pOwnScratch.reset(new double[nDoubles]);
    return m_pOwnScratch.get();
}

using block_operations::Broadcast;
using block_operations::Rows;

// The rows one run of a step works on, and where it finds its operands.
struct CBlockProgram::Context {
    std::size_t nFirst;
    std::size_t n;
    const double* const* ppColumns;
    double* pValues;
    int* pCodes; // the block's codes, or null
    double* pScratch;
    std::uint16_t* pRows; // a block of row numbers for the steps' own use

    // Inline in every step, wide ones too, where a call would cost as much as a short step.
    [[gnu::always_inline]] const double* Rows(const Operand& operand) const {
        if (operand.chKind == kColumn)
            return ppColumns[operand.nIndex] + nFirst;
        return pScratch + operand.nIndex * kRegisterSize;
    }
    [[gnu::always_inline]] double* Out(const Operand& operand) const {
        return operand.chKind == kOutput ? pValues + nFirst
                                         : pScratch + operand.nIndex * kRegisterSize;
    }
};

namespace {

using Context = CBlockProgram::Context;

// The two-operand operations: on one row (Of, which the fused steps use too) and over a
// block, for each form of operand.
#define QV_ELEMENTWISE(Name, expression)                                                           \
    struct Name {                                                                                  \
        [[gnu::always_inline]] static double Of(double l, double r) { return expression; }         \
        template <bool bWide, class Left, class Right>                                             \
        [[gnu::always_inline]] static void Block(double* pOut, Left left, Right right,             \
                                                 std::size_t n) {                                  \
            block_operations::Map(pOut, left, right, n,                                            \
                                  [](double l, double r) { return Of(l, r); });                    \
        }                                                                                          \
    };
QV_ELEMENTWISE(AddRows, operations::Definition<kOpAdd>::Of(l, r))
QV_ELEMENTWISE(SubtractRows, operations::Definition<kOpSubtract>::Of(l, r))
QV_ELEMENTWISE(MultiplyRows, operations::Definition<kOpMultiply>::Of(l, r))
QV_ELEMENTWISE(DivideRows, operations::Definition<kOpDivide>::Of(l, r))
QV_ELEMENTWISE(LessRows, operations::Definition<kOpLess>::Of(l, r))
QV_ELEMENTWISE(GreaterRows, operations::Definition<kOpGreater>::Of(l, r))
QV_ELEMENTWISE(PowerRows, operations::Definition<kOpPower>::Of(l, r))
#undef QV_ELEMENTWISE

template <class Operation, bool bWide, bool bLeftConstant, bool bRightConstant>
[[gnu::always_inline]] inline void BinaryBody(const Step& step, const Context& context) {
    double* pOut = context.Out(step.out);
    if constexpr (bLeftConstant)
        Operation::template Block<bWide>(pOut, Broadcast{step.left.dValue},
                                         Rows{context.Rows(step.right)}, context.n);
    else if constexpr (bRightConstant)
        Operation::template Block<bWide>(pOut, Rows{context.Rows(step.left)},
                                         Broadcast{step.right.dValue}, context.n);
    else
        Operation::template Block<bWide>(pOut, Rows{context.Rows(step.left)},
                                         Rows{context.Rows(step.right)}, context.n);
}

// Each step has a function of its own for its operation and the form of its operands,
// compiled twice: for the processors the library is built for, and for those with AVX2 and
// FMA, whose instructions take four doubles at a time instead of two. Both compute the same
// IEEE operations, so they give the same bits; which one runs is chosen once, at compile time
// of the formula, from what the processor reports.
template <class Operation, bool bLeftConstant, bool bRightConstant>
void BinaryStep(const Step& step, const Context& context) {
    BinaryBody<Operation, false, bLeftConstant, bRightConstant>(step, context);
}
#if defined(__x86_64__)
template <class Operation, bool bLeftConstant, bool bRightConstant>
[[QV_WIDE]] void WideBinaryStep(const Step& step, const Context& context) {
    BinaryBody<Operation, true, bLeftConstant, bRightConstant>(step, context);
}
// The processor's features are read here, while the module's static objects are built, which
// may come before the runtime library reads them itself.
const bool g_bWide =
    (__builtin_cpu_init(), __builtin_cpu_supports("avx2")) && __builtin_cpu_supports("fma");
#else
constexpr bool g_bWide = false;
#endif

template <class Operation>
CBlockProgram::Kernel BinaryKernel(const Step& step) {
    const bool bLeft = step.left.chKind == kConstant;
    const bool bRight = step.right.chKind == kConstant;
#if defined(__x86_64__)
    if (g_bWide)
        return bLeft    ? WideBinaryStep<Operation, true, false>
               : bRight ? WideBinaryStep<Operation, false, true>
                        : WideBinaryStep<Operation, false, false>;
#endif
    return bLeft    ? BinaryStep<Operation, true, false>
           : bRight ? BinaryStep<Operation, false, true>
                    : BinaryStep<Operation, false, false>;
}

// The fused steps: for each first operation, second operation, side of the second on which
// the first's result stands, and form of the three operands, a loop that computes both for
// each row.

// An operand as the loops read it.
template <bool bConstant>
[[gnu::always_inline]] inline auto Form(const Operand& operand, const Context& context) {
    if constexpr (bConstant)
        return Broadcast{operand.dValue};
    else
        return Rows{context.Rows(operand)};
}

template <class First, class Second, bool bOnLeft, bool bA, bool bB, bool bC>
[[gnu::always_inline]] inline void FusedBody(const Step& step, const Context& context) {
    double* pOut = context.Out(step.out);
    const auto a = Form<bA>(step.left, context);
    const auto b = Form<bB>(step.right, context);
    const auto c = Form<bC>(step.third, context);
    for (std::size_t i = 0; i < context.n; ++i) {
        const double t = First::Of(a[i], b[i]);
        pOut[i] = bOnLeft ? Second::Of(t, c[i]) : Second::Of(c[i], t);
    }
}

template <class First, class Second, bool bOnLeft, bool bA, bool bB, bool bC>
void FusedStep(const Step& step, const Context& context) {
    FusedBody<First, Second, bOnLeft, bA, bB, bC>(step, context);
}
#if defined(__x86_64__)
template <class First, class Second, bool bOnLeft, bool bA, bool bB, bool bC>
[[QV_WIDE]] void WideFusedStep(const Step& step, const Context& context) {
    FusedBody<First, Second, bOnLeft, bA, bB, bC>(step, context);
}
#endif

template <class First, class Second, bool bOnLeft, bool bA, bool bB, bool bC>
CBlockProgram::Kernel FusedForm() {
#if defined(__x86_64__)
    if (g_bWide)
        return WideFusedStep<First, Second, bOnLeft, bA, bB, bC>;
#endif
    return FusedStep<First, Second, bOnLeft, bA, bB, bC>;
}

// The first operation's operands are never both constants: such an operation is folded.
template <class First, class Second, bool bOnLeft>
CBlockProgram::Kernel FusedForms(const Step& step) {
    const bool bA = step.left.chKind == kConstant;
    const bool bB = step.right.chKind == kConstant;
    if (step.third.chKind == kConstant)
        return bA   ? FusedForm<First, Second, bOnLeft, true, false, true>()
               : bB ? FusedForm<First, Second, bOnLeft, false, true, true>()
                    : FusedForm<First, Second, bOnLeft, false, false, true>();
    return bA   ? FusedForm<First, Second, bOnLeft, true, false, false>()
           : bB ? FusedForm<First, Second, bOnLeft, false, true, false>()
                : FusedForm<First, Second, bOnLeft, false, false, false>();
}

template <class First>
CBlockProgram::Kernel FusedThen(const Step& step) {
    switch (step.chThen) {
    case kThenAdd:
        return FusedForms<First, AddRows, true>(step);
    case kThenAddTo:
        return FusedForms<First, AddRows, false>(step);
    case kThenSubtract:
        return FusedForms<First, SubtractRows, true>(step);
    case kThenSubtractFrom:
        return FusedForms<First, SubtractRows, false>(step);
    case kThenMultiply:
        return FusedForms<First, MultiplyRows, true>(step);
    case kThenMultiplyBy:
        return FusedForms<First, MultiplyRows, false>(step);
    case kThenDivide:
        return FusedForms<First, DivideRows, true>(step);
    default:
        return FusedForms<First, DivideRows, false>(step);
    }
}

CBlockProgram::Kernel FusedKernel(const Step& step) {
    switch (step.chOp) {
    case kOpAdd:
        return FusedThen<AddRows>(step);
    case kOpSubtract:
        return FusedThen<SubtractRows>(step);
    case kOpMultiply:
        return FusedThen<MultiplyRows>(step);
    default:
        return FusedThen<DivideRows>(step);
    }
}

template <class Fn>
void Unary(double* pOut, const double* pIn, std::size_t n, Fn fn) {
    block_operations::Map(pOut, Rows{pIn}, Broadcast{0.0}, n,
                          [fn](double x, double) { return fn(x); });
}

// A function computed by a call of the library for each row.
template <BYTE chOp>
void Calls(double* pOut, const double* pIn, std::size_t n) {
    Unary(pOut, pIn, n, [](double x) {
        int nError = 0;
        return operations::ApplyFunction<chOp>(x, &nError);
    });
}

// The loop of each function keyword, by code, made from the language's unary rows, so that a new
// keyword needs nothing here; RunUnary has loops of its own for the codes it computes
// without a call.
using CallLoop = void (*)(double* pOut, const double* pIn, std::size_t n);
struct CallLoops {
    CallLoop loops[256] = {};
    constexpr CallLoops() {
#define QV_UNARY_ROW(Stem, kCode) loops[kCode] = &Calls<kCode>;
        QV_UNARY_ROWS()
#undef QV_UNARY_ROW
    }
};
constexpr CallLoops kCallLoops;

template <bool bWide>
[[gnu::always_inline]] inline void RunUnary(double* pOut, const Step& step,
                                            const CBlockProgram::Context& context) {
    const double* pIn = context.Rows(step.left);
    const std::size_t n = context.n;
    switch (step.chOp) {
    case kOpNot:
        Unary(pOut, pIn, n, [](double x) { return x == 0.0 ? 1.0 : 0.0; });
        break;
    case kOpAbsolute:
    case kOpFabs:
        Unary(pOut, pIn, n, [](double x) { return std::fabs(x); });
        break;
    case kOpInt:
        Unary(pOut, pIn, n, block_operations::Truncate);
        break;
    case kOpSqrt:
#if defined(__x86_64__)
        if constexpr (bWide) {
            block_operations::wide::SquareRoot(pOut, pIn, n);
            break;
        }
#endif
        block_operations::SquareRoot(pOut, pIn, n);
        break;
    default:
        kCallLoops.loops[step.chOp](pOut, pIn, n);
        break;
    }
}

// The steps other than the two-operand ones.
template <bool bWide>
[[gnu::always_inline]] inline void OtherBody(const Step& step, const Context& context) {
    const std::size_t n = context.n;
    double* pOut = context.Out(step.out);
    int* pCodes = context.pCodes;
    switch (step.chCode) {
    case kSquare:
#if defined(__x86_64__)
        if constexpr (bWide) {
            block_operations::wide::Square(pOut, context.Rows(step.left), n, context.pRows);
            break;
        }
#endif
        block_operations::Square(pOut, context.Rows(step.left), n, context.pRows);
        break;
    case kUnary:
        RunUnary<bWide>(pOut, step, context);
        break;
    case kCopy:
        if (step.left.chKind == kConstant)
            std::fill(pOut, pOut + n, step.left.dValue);
        else
            std::memmove(pOut, context.Rows(step.left), n * sizeof(double));
        break;
    case kSetCode:
        std::fill(pCodes, pCodes + n, step.nCode);
        break;
    case kCodeIfZero:
        block_operations::MarkCode(pCodes, context.Rows(step.left), n, step.nCode,
                                   [](double x) { return x == 0.0; });
        break;
    case kCodeIfNegative:
        block_operations::MarkCode(pCodes, context.Rows(step.left), n, step.nCode,
                                   [](double x) { return x < 0.0; });
        break;
    default:
        block_operations::MarkCode(pCodes, context.Rows(step.left), n, step.nCode,
                                   [](double x) { return x <= 0.0; });
        break;
    }
}

void OtherStep(const Step& step, const Context& context) {
    OtherBody<false>(step, context);
}
#if defined(__x86_64__)
[[QV_WIDE]] void WideOtherStep(const Step& step, const Context& context) {
    OtherBody<true>(step, context);
}
#endif

} // namespace

CBlockProgram::Kernel CBlockProgram::KernelOf(const Step& step) {
    if (step.chCode == kFused)
        return FusedKernel(step);
    if (step.chCode != kBinary) {
#if defined(__x86_64__)
        if (g_bWide)
            return WideOtherStep;
#endif
        return OtherStep;
    }
    switch (step.chOp) {
    case kOpAdd:
        return BinaryKernel<AddRows>(step);
    case kOpSubtract:
        return BinaryKernel<SubtractRows>(step);
    case kOpMultiply:
        return BinaryKernel<MultiplyRows>(step);
    case kOpDivide:
        return BinaryKernel<DivideRows>(step);
    case kOpLess:
        return BinaryKernel<LessRows>(step);
    case kOpGreater:
        return BinaryKernel<GreaterRows>(step);
    default:
        return BinaryKernel<PowerRows>(step);
    }
}

void CBlockProgram::Run(std::size_t nFirst, std::size_t nRows, const double* const* ppColumns,
                        double* pValues, int* pCodes, double* pScratch) const {
    const bool bCodes = m_bCodes && pCodes != nullptr;
    const std::size_t nEnd = nFirst + nRows;
    auto* pRows = reinterpret_cast<std::uint16_t*>(pScratch + m_nRegisters * kRegisterSize);
    for (std::size_t nBlock = nFirst; nBlock < nEnd; nBlock += kBlockRows) {
        const std::size_t n = std::min(kBlockRows, nEnd - nBlock);
        const Context context{
            nBlock, n, ppColumns, pValues, bCodes ? pCodes + nBlock : nullptr, pScratch, pRows};
        if (bCodes)
            std::fill(context.pCodes, context.pCodes + n, m_nInitialCode);
        for (std::size_t i = 0; i < m_steps.size(); ++i) {
            if (!bCodes && IsCodeStep(m_steps[i].chCode))
                continue;
            m_kernels[i](m_steps[i], context);
        }
    }
}
