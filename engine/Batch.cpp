#include "engine/Batch.h"

#include "engine/BlockOperations.h"
#include "engine/CompiledFormula.h"
#include "engine/Dialect.h"
#include "engine/Language.h"
#include "engine/OpCode.h"
#include "engine/Operations.h"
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
#include <utility>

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
    kBinary,              // out = left chOp right
    kSquare,              // out = left ^ 2, for an operation whose Block is kSquares
    kUnary,               // out = chOp(left)
    kCopy,                // out = left
    kFused,               // out = (left chOp right) chThen third, or third chThen (...)
    kChained,             // out = (the fused pair) chLast fourth, or fourth chLast (...)
    kSelect,              // out = third ? left : right, the conditional's two branches
    kOutsideDomain,       // out = 1 where left lies outside the domain of function chOp, else 0
    kCallStep,            // out = a host's function of the arguments of call nCode, where third
    kSetCode,             // the code of every row becomes nCode
    kCodeIfZero,          // ... of the rows whose left is 0 (a divisor)
    kCodeIfOutsideDomain, // ... whose left lies outside the domain of function chOp
    kCodeIfTrue,          // ... whose left is not 0 (a test within a conditional's branch)
};

// The codes the program's instructions write themselves.
constexpr int kDivisorCode = 1;      // a divisor that is zero
constexpr int kUnresolvedCode = 3;   // a name without a value, or a formula reached again
constexpr int kNoOperationCode = 10; // a node without an operation

bool IsCodeStep(unsigned char chCode) {
    return chCode >= kSetCode;
}

// A row's Block, found through the index rather than through Find's pointer, so that it stays
// a constant expression where the sanitizers check every pointer.
constexpr language::Block BlockOf(BYTE chOp) {
    return language::kOperations[language::kOperationIndex.n[chOp] - 1].block;
}

// The operations a fused step computes: those whose definition is mapped over the lanes.
bool IsFusable(const Step& step) {
    return step.chCode == kBinary && BlockOf(step.chOp) == language::kLanes;
}

// The operations a chained step computes: the arithmetic operators (those read at the levels
// of sums and terms) whose definition is mapped over the lanes, but for those that check a
// divisor, whose loops the divider bounds however they are fused. A chain of three operations
// takes a loop for each choice of the three, of two sides and of its constants, so the choice
// is kept small.
constexpr bool Chains(BYTE chOp) {
    const language::Operation& operation =
        language::kOperations[language::kOperationIndex.n[chOp] - 1];
    return operation.block == language::kLanes && !operation.bChecksDivisor &&
           (operation.syntax == language::kSum || operation.syntax == language::kTerm);
}

// A bit for each of a chained step's operands (left, right, third, fourth) that is a constant.
unsigned ConstantsOf(const Operand& left, const Operand& right, const Operand& third,
                     const Operand& fourth) {
    return (left.chKind == kConstant ? 1u : 0u) | (right.chKind == kConstant ? 2u : 0u) |
           (third.chKind == kConstant ? 4u : 0u) | (fourth.chKind == kConstant ? 8u : 0u);
}

// The constants a chained step may have: at most two, in the processor's registers, and never
// both of the first operation's, which are folded.
constexpr bool IsChainForm(unsigned nConstants) {
    return (nConstants & 3) != 3 && std::popcount(nConstants) <= 2;
}

#if defined(__x86_64__)
// Whether the processor has AVX2 and FMA, for the kernels compiled for them. The features are
// read here, while the module's static objects are built, which may come before the runtime
// library reads them itself.
const bool g_bWide =
    (__builtin_cpu_init(), __builtin_cpu_supports("avx2")) && __builtin_cpu_supports("fma");
#endif

// Whether chained steps are made: their 1,080 loops are compiled for AVX2 and FMA alone (they
// took this file's compile from 23 to 50 seconds, and the narrow ones would add as much again
// for processors that few hosts run); elsewhere the same operations run as fused pairs and
// single steps, with the same bits.
bool ChainsRun() {
#if defined(__x86_64__)
    return g_bWide;
#else
    return false;
#endif
}

Operand Constant(double d) {
    return {kConstant, 0, d};
}

// The program of a formula without one: its value is 0.0, as the machine's.
const Instruction kNoProgram[2] = {
    {kConst, 0, 0.0},
    {kEnd, 0, 0.0},
};

} // namespace

// Compiles a formula's program, and the programs of the formula variables it reaches, into
// steps over blocks of rows, without recursion however long the programs and the chains of
// formula variables are.
//
// The program already holds the evaluation's order, the places of the divisor checks and
// what its compiler folded; this one runs the instructions once, as the machine would, on a
// stack of operands instead of values: a constant, a column or a register. An operation on
// constants alone is computed here, as the value of a name that is a number and no column
// is a constant; any other operation becomes a step whose result is a new register. A code
// the machine would write becomes a code step: for every row, or for the rows where a test
// of the operand holds.
//
// A formula variable that reaches a column is run in place, its own program with its own
// map, as the machine runs it; its codes never leave it, so only the outer formula's codes
// make steps. Its value depends on which formula variables are being evaluated when it is
// reached: one reached again while it is being evaluated counts as unresolved inside the
// formula that reached it. Which of them matter is known before: only those of its own
// strongly connected component of the graph of formula variables (the others cannot be
// reached from it). So a formula variable is compiled once for each set of open members of
// its component it is met with, and in a map without cycles exactly once.
class CBlockProgram::BlockCompiler {
public:
    BlockCompiler(CBlockProgram& program, const CExpressionBase& top,
                  const CValue* const* ppColumns, int nColumns, bool bCodes)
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
        RunProgram();
        DropOverwrittenCodes();
        Fuse();
        AllocateRegisters(m_operands.back());
        std::vector<Read>& reads = m_program.m_reads;
        std::sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) {
            return std::less<>()(a.entry.pAssoc, b.entry.pAssoc);
        });
        reads.erase(std::unique(reads.begin(), reads.end(),
                                [](const Read& a, const Read& b) {
                                    return a.entry.pAssoc == b.entry.pAssoc;
                                }),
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

    // A program under way: the outer formula's, or a formula variable's run in place.
    struct Frame {
        const Instruction* pc;     // the instruction at hand
        const VarSlot* pSlots;     // the program's slots
        const VarMap* pMap;        // the map its names are found in
        const Dialect* pDialect;   // where its calls find their functions
        unsigned nFormula;         // kTop for the formula compiled
        std::vector<unsigned> key; // the formula and the open members of its component
        BYTE chResume;             // what the reader's instruction finishes as, once it ends
    };
    struct FormulaVariable {
        const CExpressionBase* pObject;
        std::vector<unsigned> edges; // the formula variables its program names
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

    static const std::vector<VarSlot>& SlotsOf(const CExpressionBase& formula) {
        return formula.m_pCompiled->program.slots;
    }

    Resolved Resolve(const VarMap* pMap, const CString& name) {
        const CMapStringToOb::CAssoc* pAssoc =
            pMap != nullptr ? pMap->FindAssoc(name.GetString()) : nullptr;
        CValue* pValue = pAssoc != nullptr ? static_cast<CValue*>(pAssoc->value) : nullptr;
        if (pValue == nullptr) {
            NoteRead(pAssoc, nullptr, nullptr);
            return {false, Constant(0.0), nullptr};
        }
        if (auto it = m_columns.find(pValue); it != m_columns.end()) {
            NoteRead(pAssoc, pValue, nullptr);
            return {true, {kColumn, it->second, 0.0}, nullptr};
        }
        if (values::IsNumber(pValue)) {
            const double* pNumber = pValue->NumberPayload();
            NoteRead(pAssoc, pValue, pNumber);
            return {true, Constant(pNumber != nullptr ? *pNumber : 0.0), nullptr};
        }
        m_bCheckable = false;
        if (values::IsFormula(pValue)) {
            // A formula variable without a tree, or without an expression object, is 0.0; one
            // whose formula is of a class of the host's own answers through GetDouble below,
            // as the machine asks it.
            const CFormula* pPayload = pValue->FormulaPayload();
            if (pPayload == nullptr || typeid(*pPayload) == typeid(CExpressionBase))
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
                {{pAssoc, const_cast<CValue*>(pValue), m_program.m_nMapCount},
                 pNumber,
                 pNumber != nullptr ? std::bit_cast<std::uint64_t>(*pNumber) : 0});
    }

    unsigned IndexOf(const CExpressionBase* pFormula) {
        auto [it, bNew] = m_indexOf.emplace(pFormula, static_cast<unsigned>(m_formulas.size()));
        if (bNew)
            m_formulas.push_back({pFormula, {}});
        return it->second;
    }

    // Collects the formula variables the formula reaches, and which of them each one names.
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

    // The formula variables the names of owner's program stand for in its map.
    void Walk(const CExpressionBase& owner, std::vector<unsigned>& edges) {
        const VarMap* pMap = owner.GetVarMap();
        if (pMap == nullptr)
            return;
        for (const VarSlot& slot : SlotsOf(owner)) {
            CValue* pValue = nullptr;
            if (!pMap->Lookup(slot.pName->GetString(), pValue))
                continue;
            if (const CExpressionBase* pFormula = FormulaOf(pValue);
                pFormula != nullptr && pFormula != &m_top)
                edges.push_back(IndexOf(pFormula));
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

    // Runs the outer formula's program and every program it runs in place, one instruction at
    // a time. An instruction that reads a formula variable run in place stays where it is
    // while the variable's program runs, and finishes as its stack form once that ends.
    void RunProgram() {
        Enter(m_top, kTop, {}, kNop);
        for (;;) {
            const std::size_t nFrames = m_frames.size();
            const Instruction& instruction = *m_frames.back().pc;
            if (instruction.chCode == kEnd) {
                if (nFrames == 1)
                    return;
                Return();
                continue;
            }
            Execute(instruction);
            if (m_frames.size() == nFrames)
                ++m_frames.back().pc;
        }
    }

    void Enter(const CExpressionBase& formula, unsigned nFormula, std::vector<unsigned> key,
               BYTE chResume) {
        const Program& program = formula.m_pCompiled->program;
        const Instruction* pCode = program.code.empty() ? kNoProgram : program.code.data();
        m_frames.push_back({pCode, program.slots.data(), formula.GetVarMap(), formula.GetDialect(),
                            nFormula, std::move(key), chResume});
    }

    // The end of a formula variable's program: its value is on top, where the push of the
    // variable would have put it.
    void Return() {
        Frame& frame = m_frames.back();
        const BYTE chResume = frame.chResume;
        // A value computed under a branch's mask had its callbacks called for those rows alone.
        if (m_masks.empty())
            m_memo.emplace(std::move(frame.key), m_operands.back());
        m_open[frame.nFormula] = 0;
        m_openInComponent[m_formulas[frame.nFormula].nComponent].pop_back();
        m_frames.pop_back();
        Frame& reader = m_frames.back();
        Finish(chResume, reader.pc->dValue);
        ++reader.pc;
    }

    void Execute(const Instruction& instruction) {
        switch (instruction.chCode) {
        case kNop:
            return;
        case kConst:
            return m_operands.push_back(Constant(instruction.dValue));
        case kVar:
            return ReadVariable(instruction, kNop);
        case kDivCheck:
            return CheckDivisor(m_operands.back());
        case kApply:
            return Apply(static_cast<BYTE>(instruction.nSlot));
        case kZero:
            Code(kNoOperationCode);
            return m_operands.push_back(Constant(0.0));
        case kUnknown:
            Code(kUnresolvedCode);
            return m_operands.push_back(Constant(0.0));
        case kJumpUnless:
            return Branch(instruction);
        case kJump:
            return SecondBranch(instruction);
        case kJoin:
            return Join();
        case ::kCall:
            return HostCall(instruction);
        default:
            break;
        }
        // A binary operation. A form with a variable operand pushes the variable and finishes
        // as its stack form (its Resume in the instruction table), as the machine's slow path
        // does; a right-first operation whose left operand is the variable checks its divisor
        // before the variable is read.
        const InstructionInfo& info = kInstructionInfo[instruction.chCode];
        if ((info.nOperands & operand::V) == 0)
            return Combine(instruction.chCode, instruction.dValue);
        const FormOf form = FindForm(instruction.chCode);
        if (form.form == kVS && operations::ChecksDivisor(form.chOp))
            CheckDivisor(m_operands.back());
        ReadVariable(instruction, info.resume);
    }

    // Pushes the variable of the instruction's slot and finishes the instruction as chResume,
    // or enters the program of a formula variable that finishes it when it ends.
    void ReadVariable(const Instruction& instruction, BYTE chResume) {
        const Frame& frame = m_frames.back();
        const Resolved resolved = Resolve(frame.pMap, *frame.pSlots[instruction.nSlot].pName);
        if (!resolved.bFound) {
            Code(kUnresolvedCode);
            m_operands.push_back(Constant(0.0));
        } else if (resolved.pFormula == nullptr) {
            m_operands.push_back(resolved.operand);
        } else if (!EnterFormula(*resolved.pFormula, chResume)) {
            return;
        }
        Finish(chResume, instruction.dValue);
    }

    // Pushes the formula variable's value when it is known already (true), else enters its
    // program (false).
    bool EnterFormula(const CExpressionBase& formula, BYTE chResume) {
        const unsigned nFormula = &formula == &m_top ? kTop : m_indexOf.at(&formula);
        if (nFormula == kTop || m_open[nFormula] != 0) {
            // Reached again while it is being evaluated.
            Code(kUnresolvedCode);
            m_operands.push_back(Constant(0.0));
            return true;
        }
        const unsigned nComponent = m_formulas[nFormula].nComponent;
        std::vector<unsigned> key = m_openInComponent[nComponent];
        std::sort(key.begin(), key.end());
        key.insert(key.begin(), nFormula);
        if (auto it = m_memo.find(key); it != m_memo.end() && m_masks.empty()) {
            m_operands.push_back(it->second);
            return true;
        }
        m_open[nFormula] = 1;
        m_openInComponent[nComponent].push_back(nFormula);
        Enter(formula, nFormula, std::move(key), chResume);
        return false;
    }

    // The stack form an instruction finishes as once its variable is on top (nothing for Var).
    void Finish(BYTE chResume, double c) {
        if (chResume != kNop)
            Combine(chResume, c);
    }

    Operand Pop() {
        const Operand operand = m_operands.back();
        m_operands.pop_back();
        return operand;
    }

    // A binary operation's stack form (SS, SC, CS) with the constant c: as the machine takes
    // its operands, a right-first one with its first operand, the right, below the left one.
    void Combine(BYTE chCode, double c) {
        const FormOf form = FindForm(chCode);
        const BYTE chOp = form.chOp;
        switch (form.form) {
        case kSS: {
            const Operand top = Pop();
            const Operand below = Pop();
            return form.bRightFirst ? Binary(chOp, top, below) : Binary(chOp, below, top);
        }
        case kSC:
            return Binary(chOp, Pop(), Constant(c));
        case kCS:
            // The divisor on top is checked before the constant dividend is read.
            if (form.bRightFirst && operations::ChecksDivisor(chOp))
                CheckDivisor(m_operands.back());
            return Binary(chOp, Constant(c), Pop());
        default:
            return;
        }
    }

    // An operation on constants alone is computed here; a row whose Block is kSquares, power,
    // has its squares, a constant right operand 2, computed by a step of their own (the square
    // kernel gives power::Power's bits for them at a fraction of pow's cost).
    void Binary(BYTE chOp, const Operand& left, const Operand& right) {
        if (left.chKind == kConstant && right.chKind == kConstant)
            return m_operands.push_back(
                Constant(operations::Binary(chOp, left.dValue, right.dValue)));
        if (BlockOf(chOp) == language::kSquares && right.chKind == kConstant && right.dValue == 2.0)
            return m_operands.push_back(Emit(kSquare, chOp, left, {}));
        m_operands.push_back(Emit(kBinary, chOp, left, right));
    }

    void Apply(BYTE chOp) {
        const Operand x = Pop();
        if (x.chKind == kConstant) {
            int nError = 0;
            m_operands.push_back(Constant(operations::Unary(chOp, x.dValue, nError)));
            if (nError != 0)
                Code(nError);
            return;
        }
        m_operands.push_back(Emit(kUnary, chOp, x, {}));
        if (language::Find(chOp)->nDomainCode != 0)
            CheckDomain(chOp, x);
    }

    // A conditional. A condition known here takes its branch alone, as the machine does. Any
    // other runs both branches over every row and selects each row's value, with the rows each
    // branch is taken for as its mask: a code inside a branch is written for the rows of its
    // mask alone, so that an untaken branch writes none, as it does on the machine.
    void Branch(const Instruction& instruction) {
        const Operand condition = Pop();
        if (condition.chKind == kConstant) {
            m_branchings.push_back({true, {}, {}, {}});
            if (condition.dValue == 0.0)
                m_frames.back().pc += instruction.nSlot - 1; // to the second branch
            return;
        }
        const Operand zero = Constant(0.0);
        Operand first = Emit(kBinary, kOpNotEqual, condition, zero);
        Operand second = Emit(kBinary, kOpEqual, condition, zero);
        if (!m_masks.empty()) {
            first = Emit(kBinary, kOpAnd, m_masks.back(), first);
            second = Emit(kBinary, kOpAnd, m_masks.back(), second);
        }
        m_branchings.push_back({false, first, second, {}});
        m_masks.push_back(first);
    }
    void SecondBranch(const Instruction& instruction) {
        Branching& branching = m_branchings.back();
        if (branching.bKnown) {
            m_frames.back().pc += instruction.nSlot - 1; // to the join
            return;
        }
        branching.firstValue = Pop();
        m_masks.back() = branching.secondMask;
    }
    void Join() {
        const Branching branching = m_branchings.back();
        m_branchings.pop_back();
        if (branching.bKnown)
            return;
        m_masks.pop_back();
        const Operand second = Pop();
        const Operand out{kRegister, m_nTemporaries++, 0.0};
        Step step{kSelect, kOpChoose, 0, out, branching.firstValue, second};
        step.third = branching.firstMask;
        m_program.m_steps.push_back(step);
        m_operands.push_back(out);
    }

    // A host's function, called row by row for the rows of the branch at hand; the call writes
    // codes where the outer formula's code steps would.
    void HostCall(const Instruction& instruction) {
        const std::size_t nArgs = static_cast<std::size_t>(::ArgumentsOf(instruction));
        const Dialect* pDialect = m_frames.back().pDialect;
        CBlockProgram::HostCall call{&pDialect->functions[instruction.nSlot],
                                     static_cast<unsigned>(m_program.m_callArguments.size()),
                                     static_cast<unsigned>(nArgs), KeepsCodes()};
        m_program.m_callArguments.insert(m_program.m_callArguments.end(),
                                         m_operands.end() - static_cast<std::ptrdiff_t>(nArgs),
                                         m_operands.end());
        m_operands.resize(m_operands.size() - nArgs);
        const Operand out{kRegister, m_nTemporaries++, 0.0};
        Step step{kCallStep, kOpCall, static_cast<int>(m_program.m_calls.size()), out, {}, {}};
        if (!m_masks.empty())
            step.third = m_masks.back();
        m_program.m_calls.push_back(call);
        m_program.m_steps.push_back(step);
        m_operands.push_back(out);
    }

    // Every operand a step reads: a call's arguments too.
    template <class Fn>
    void ForOperands(Step& step, Fn fn) {
        for (Operand* p : {&step.left, &step.right, &step.third, &step.fourth})
            fn(*p);
        if (step.chCode == kCallStep) {
            const CBlockProgram::HostCall& call =
                m_program.m_calls[static_cast<std::size_t>(step.nCode)];
            for (unsigned k = 0; k < call.nArgs; ++k)
                fn(m_program.m_callArguments[call.nFirst + k]);
        }
    }

    // Code 1 for the rows whose divisor is zero.
    void CheckDivisor(const Operand& divisor) {
        if (divisor.chKind == kConstant) {
            if (divisor.dValue == 0.0)
                Code(kDivisorCode);
        } else if (KeepsCodes()) {
            if (!m_masks.empty())
                return CodeWhere(kDivisorCode, Emit(kBinary, kOpEqual, divisor, Constant(0.0)));
            m_program.m_steps.push_back({kCodeIfZero, 0, kDivisorCode, {}, divisor, {}});
        }
    }
    // Function chOp's domain code for the rows whose x lies outside its domain.
    void CheckDomain(BYTE chOp, const Operand& x) {
        if (!KeepsCodes())
            return;
        const int nCode = language::Find(chOp)->nDomainCode;
        if (!m_masks.empty())
            return CodeWhere(nCode, Emit(kOutsideDomain, chOp, x, {}));
        m_program.m_steps.push_back({kCodeIfOutsideDomain, chOp, 0, {}, x, {}});
    }

    bool KeepsCodes() const { return m_bCodes && m_frames.size() == 1; }

    void Code(int nCode) {
        if (!KeepsCodes())
            return;
        if (!m_masks.empty())
            return CodeWhere(nCode, Constant(1.0));
        m_program.m_steps.push_back({kSetCode, 0, nCode, {}, {}, {}});
    }
    // nCode for the rows of the branch at hand where the test gives a value other than 0.
    void CodeWhere(int nCode, const Operand& test) {
        const Operand rows =
            test.chKind == kConstant ? m_masks.back() : Emit(kBinary, kOpAnd, m_masks.back(), test);
        m_program.m_steps.push_back({kCodeIfTrue, 0, nCode, {}, rows, {}});
    }

    Operand Emit(unsigned char chCode, BYTE chOp, const Operand& left, const Operand& right) {
        const Operand out{kRegister, m_nTemporaries++, 0.0};
        m_program.m_steps.push_back({chCode, chOp, 0, out, left, right});
        return out;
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
            if (i < nLast && steps[i].chCode == kCallStep)
                m_program.m_calls[static_cast<std::size_t>(steps[i].nCode)].bCodes = false;
            if (i > nLast || !IsCodeStep(steps[i].chCode))
                steps[nKept++] = steps[i];
        }
        steps.resize(nKept);
    }

    // Fuses each fusable step into the next fusable step that reads its result, when no other
    // step reads it, and a fused pair likewise into a third step (Absorb). The fused step
    // takes the later step's place, where the first step's operands still hold what they held:
    // temporaries are written once, before registers are given out.
    void Fuse() {
        std::vector<Step>& steps = m_program.m_steps;
        constexpr std::size_t kNone = ~std::size_t{0};
        std::vector<unsigned> reads(m_nTemporaries, 0);
        std::vector<std::size_t> definedAt(m_nTemporaries, kNone);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            ForOperands(steps[i], [&reads](const Operand& operand) {
                if (operand.chKind == kRegister)
                    ++reads[operand.nIndex];
            });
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
                if (nFirst == kNone || fusedAway[nFirst] || !Absorb(step, steps[nFirst], bOnLeft))
                    continue;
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

    // Makes step, whose operand on the left (bOnLeft) or right is first's result, compute
    // first too: a plain step becomes a fused pair, a fused pair of arithmetic operators a
    // chain of three; false for a chain, which takes no more.
    static bool Absorb(Step& step, const Step& first, bool bOnLeft) {
        const Operand other = bOnLeft ? step.right : step.left;
        if (first.chCode == kFused) {
            if (!ChainsRun() || !Chains(step.chOp) || !Chains(first.chOp) ||
                !Chains(first.chThen) ||
                !IsChainForm(ConstantsOf(first.left, first.right, first.third, other)))
                return false;
            step.chLast = step.chOp;
            step.bPairOnLeft = bOnLeft;
            step.fourth = other;
            step.chCode = kChained;
            step.chThen = first.chThen;
            step.bFirstOnLeft = first.bFirstOnLeft;
            step.third = first.third;
        } else if (first.chCode == kBinary) {
            step.chThen = step.chOp;
            step.bFirstOnLeft = bOnLeft;
            step.third = other;
            step.chCode = kFused;
        } else {
            return false;
        }
        step.chOp = first.chOp;
        step.left = first.left;
        step.right = first.right;
        return true;
    }

    // Gives the temporaries blocks of the scratch, a block free again after its last reader;
    // a step never writes a block it reads. The result goes straight to the output.
    void AllocateRegisters(const Operand& result) {
        std::vector<Step>& steps = m_program.m_steps;
        constexpr std::size_t kNever = ~std::size_t{0};
        std::vector<std::size_t> lastRead(m_nTemporaries, kNever);
        std::vector<std::size_t> definedAt(m_nTemporaries, 0);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            ForOperands(steps[i], [&lastRead, i](const Operand& operand) {
                if (operand.chKind == kRegister)
                    lastRead[operand.nIndex] = i;
            });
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

        std::vector<unsigned> ended; // the temporaries whose last reader is the step at hand
        std::vector<unsigned> blockOf(m_nTemporaries, 0);
        std::vector<unsigned> freeBlocks;
        unsigned nBlocks = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Step& step = steps[i];
            ended.clear();
            ForOperands(step, [&](Operand& operand) {
                if (operand.chKind != kRegister)
                    return;
                const unsigned nTemporary = operand.nIndex;
                operand.nIndex = blockOf[nTemporary];
                if (lastRead[nTemporary] == i &&
                    std::find(ended.begin(), ended.end(), nTemporary) == ended.end())
                    ended.push_back(nTemporary);
            });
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
                    ended.push_back(nTemporary);
            }
            for (const unsigned nTemporary : ended)
                freeBlocks.push_back(blockOf[nTemporary]);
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
    std::vector<Operand> m_operands;
    // The conditionals whose join is still ahead, and the masks of the branches being compiled
    // (1 for each row the branch is taken for, else 0), the innermost last.
    struct Branching {
        bool bKnown; // the condition was known: one branch alone is compiled
        Operand firstMask, secondMask;
        Operand firstValue; // the first branch's value, once it is compiled
    };
    std::vector<Branching> m_branchings;
    std::vector<Operand> m_masks;
    unsigned m_nTemporaries = 0;
};

void CBlockProgram::Compile(const CExpressionBase& formula, const CValue* const* ppColumns,
                            int nColumns, bool bCodes) {
    // Not to be reused until it is whole: memory may run out on the way.
    m_bCheckable = false;
    m_columns.assign(ppColumns, ppColumns + nColumns);
    m_steps.clear();
    m_calls.clear();
    m_callArguments.clear();
    m_nRegisters = 0;
    m_bCodes = bCodes;
    BlockCompiler compiler(*this, formula, ppColumns, nColumns, bCodes);
    compiler.Compile();
    m_kernels.clear();
    m_columnsRead.clear();
    auto noteColumn = [this](const Operand& operand) {
        if (operand.chKind == kColumn && std::find(m_columnsRead.begin(), m_columnsRead.end(),
                                                   operand.nIndex) == m_columnsRead.end())
            m_columnsRead.push_back(operand.nIndex);
    };
    for (const Step& step : m_steps) {
        m_kernels.push_back(KernelOf(step));
        for (const Operand* pOperand : {&step.left, &step.right, &step.third, &step.fourth})
            noteColumn(*pOperand);
    }
    for (const Operand& argument : m_callArguments)
        noteColumn(argument);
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
        if (read.entry.pAssoc != nullptr && !read.entry.HoldsObject())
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
    const CBlockProgram* pProgram;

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
using Kernel = CBlockProgram::Kernel;

// Every kernel is a struct with Run<bWide>(step, context), compiled twice: for the processors
// the library is built for, and for those with AVX2 and FMA, whose instructions take four
// doubles at a time instead of two. Both compute the same IEEE operations, so they give the
// same bits; which one runs is chosen once, when the formula is compiled, from what the
// processor reports.
template <class Loop>
void NarrowKernel(const Step& step, const Context& context) {
    Loop::template Run<false>(step, context);
}
#if defined(__x86_64__)
template <class Loop>
[[QV_WIDE]] void WideKernel(const Step& step, const Context& context) {
    Loop::template Run<true>(step, context);
}
#endif

template <class Loop>
Kernel KernelFor() {
#if defined(__x86_64__)
    if (g_bWide)
        return WideKernel<Loop>;
#endif
    return NarrowKernel<Loop>;
}

// fn.operator()<kCode>() for the binary row whose code is chOp, the kernel it chooses; null for
// a code of no binary row.
template <class Fn>
Kernel ForBinaryRow(BYTE chOp, Fn fn) {
    switch (chOp) {
#define QV_BINARY_ROW(Mnemonic, kCode, order)                                                      \
    case kCode:                                                                                    \
        return fn.template operator()<kCode>();
        QV_BINARY_ROWS()
#undef QV_BINARY_ROW
    default:
        return nullptr;
    }
}

// An operand as the loops read it: the same number for every row, or a block of rows.
template <bool bConstant>
[[gnu::always_inline]] inline auto Form(const Operand& operand, const Context& context) {
    if constexpr (bConstant)
        return Broadcast{operand.dValue};
    else
        return Rows{context.Rows(operand)};
}

// How a row's operation is computed in a loop over the rows, by its Block. kLanes: the
// definition itself, inline in the loop, which the compiler turns into vector instructions
// (the definitions of those rows are branch-free, and a function's value outside its domain
// is selected away after it is computed). kRows: the definition row by row, a call a row.
template <BYTE chOp>
struct RowDefinition {
    static constexpr bool kOnLanes = false;
    static double Of(double l, double r) { return operations::ApplyBinary<chOp>(l, r); }
    static double Of(double x) {
        int nError = 0;
        return operations::ApplyFunction<chOp>(x, &nError);
    }
};
template <BYTE chOp>
struct LaneDefinition {
    // Only a row whose Block is kLanes is written of primitives that take lanes; the others
    // are never given this lowering, and their loops, which every row's switch instantiates,
    // take one row at a time.
    static constexpr bool kOnLanes = BlockOf(chOp) == language::kLanes;
    using D = operations::Definition<chOp>;
    template <class V>
    [[gnu::always_inline]] static V Of(V l, V r) {
        if constexpr (kOnLanes)
            return D::template Of<V>(l, r);
        else
            return RowDefinition<chOp>::Of(l, r);
    }
    template <class V>
    [[gnu::always_inline]] static V Of(V x) {
        if constexpr (kOnLanes) {
            const V value = D::template Of<V>(x);
            return D::OutsideDomain(x) ? V{} : value;
        } else {
            return RowDefinition<chOp>::Of(x);
        }
    }
};

// What the loops compute on each vector of rows. Functions rather than lambdas, so that they
// are inlined into the kernels, whose instruction set they must be compiled for, also where
// nothing else is inlined.
template <class Operation>
struct LaneBinary {
    template <class V>
    [[gnu::always_inline]] V operator()(V l, V r) const {
        return Operation::Of(l, r);
    }
};
template <class Operation>
struct LaneUnary {
    template <class V>
    [[gnu::always_inline]] V operator()(V x) const {
        return Operation::Of(x);
    }
};
template <class First, class Second, bool bOnLeft>
struct LaneFused {
    template <class V>
    [[gnu::always_inline]] V operator()(V a, V b, V c) const {
        const V t = First::Of(a, b);
        return bOnLeft ? Second::Of(t, c) : Second::Of(c, t);
    }
};

// The lanes a kernel computes at once: four with AVX2, two otherwise.
template <bool bWide>
using LanesOf = std::conditional_t<bWide, operations::Lanes4, operations::Lanes2>;

// out = left op right, for each form of the operands (never two constants: those are folded).
template <class Operation, bool bLeftConstant, bool bRightConstant>
struct BinaryLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        const auto left = Form<bLeftConstant>(step.left, context);
        const auto right = Form<bRightConstant>(step.right, context);
        if constexpr (Operation::kOnLanes)
            block_operations::MapLanes<LanesOf<bWide>>(context.Out(step.out), context.n,
                                                       LaneBinary<Operation>{}, left, right);
        else
            block_operations::Map(context.Out(step.out), left, right, context.n,
                                  [](double l, double r) { return Operation::Of(l, r); });
    }
};

template <class Operation>
Kernel BinaryForms(const Step& step) {
    if (step.left.chKind == kConstant)
        return KernelFor<BinaryLoop<Operation, true, false>>();
    if (step.right.chKind == kConstant)
        return KernelFor<BinaryLoop<Operation, false, true>>();
    return KernelFor<BinaryLoop<Operation, false, false>>();
}

// The kernel of a binary row's step, by the row's Block.
template <BYTE chOp>
Kernel BinaryKernel(const Step& step) {
    switch (BlockOf(chOp)) {
    case language::kLanes:
        return BinaryForms<LaneDefinition<chOp>>(step);
    case language::kSquares:
        // A constant exponent 2 made a kSquare step; every other operand is taken row by row.
    case language::kRows:
        return BinaryForms<RowDefinition<chOp>>(step);
    }
    __builtin_unreachable();
}

// out = op(left); the operand is never a constant, which is folded.
template <class Operation>
struct UnaryLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        double* pOut = context.Out(step.out);
        const double* pIn = context.Rows(step.left);
        if constexpr (Operation::kOnLanes) {
            block_operations::MapLanes<LanesOf<bWide>>(pOut, context.n, LaneUnary<Operation>{},
                                                       Rows{pIn});
        } else {
            for (std::size_t i = 0; i < context.n; ++i)
                pOut[i] = Operation::Of(pIn[i]);
        }
    }
};

// The kernel of a unary row's step, by the row's Block; a function of one operand has no
// squares of its own, and kSquares takes it row by row.
template <BYTE chOp>
Kernel UnaryKernel() {
    switch (BlockOf(chOp)) {
    case language::kLanes:
        return KernelFor<UnaryLoop<LaneDefinition<chOp>>>();
    case language::kSquares:
    case language::kRows:
        return KernelFor<UnaryLoop<RowDefinition<chOp>>>();
    }
    __builtin_unreachable();
}

// x^2 with power::Power's bits (block_operations::Square).
struct SquareLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
#if defined(__x86_64__)
        if constexpr (bWide) {
            block_operations::wide::Square(context.Out(step.out), context.Rows(step.left),
                                           context.n, context.pRows);
            return;
        }
#endif
        block_operations::Square(context.Out(step.out), context.Rows(step.left), context.n,
                                 context.pRows);
    }
};

// A fused step: t = a first b, then t second c (bOnLeft) or c second t, for each row in the
// processor's registers. Each operation still rounds its own result, as GetValue's do.
template <BYTE chFirst, BYTE chSecond, bool bOnLeft, bool bA, bool bB, bool bC>
struct FusedLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        using First = operations::Definition<chFirst>;
        using Second = operations::Definition<chSecond>;
        block_operations::MapLanes<LanesOf<bWide>>(
            context.Out(step.out), context.n, LaneFused<First, Second, bOnLeft>{},
            Form<bA>(step.left, context), Form<bB>(step.right, context),
            Form<bC>(step.third, context));
    }
};

// The first operation's operands are never both constants: such an operation is folded.
template <BYTE chFirst, BYTE chSecond, bool bOnLeft>
Kernel FusedForms(const Step& step) {
    const bool bA = step.left.chKind == kConstant;
    const bool bB = step.right.chKind == kConstant;
    if (step.third.chKind == kConstant)
        return bA   ? KernelFor<FusedLoop<chFirst, chSecond, bOnLeft, true, false, true>>()
               : bB ? KernelFor<FusedLoop<chFirst, chSecond, bOnLeft, false, true, true>>()
                    : KernelFor<FusedLoop<chFirst, chSecond, bOnLeft, false, false, true>>();
    return bA   ? KernelFor<FusedLoop<chFirst, chSecond, bOnLeft, true, false, false>>()
           : bB ? KernelFor<FusedLoop<chFirst, chSecond, bOnLeft, false, true, false>>()
                : KernelFor<FusedLoop<chFirst, chSecond, bOnLeft, false, false, false>>();
}

// Only rows whose Block is kLanes are fused (IsFusable); no loop is made for the others.
template <BYTE chFirst, BYTE chSecond>
Kernel FusedSides(const Step& step) {
    if constexpr (BlockOf(chFirst) == language::kLanes && BlockOf(chSecond) == language::kLanes)
        return step.bFirstOnLeft ? FusedForms<chFirst, chSecond, true>(step)
                                 : FusedForms<chFirst, chSecond, false>(step);
    else
        return nullptr;
}

template <BYTE chFirst>
Kernel FusedKernel(const Step& step) {
    return ForBinaryRow(step.chThen,
                        [&]<BYTE chSecond>() { return FusedSides<chFirst, chSecond>(step); });
}

template <class First, class Second, bool bFirstOnLeft, class Third, bool bPairOnLeft>
struct LaneChain {
    template <class V>
    [[gnu::always_inline]] V operator()(V a, V b, V c, V d) const {
        const V pair = LaneFused<First, Second, bFirstOnLeft>{}(a, b, c);
        return bPairOnLeft ? Third::Of(pair, d) : Third::Of(d, pair);
    }
};

// A chained step: the fused pair, then its result chLast fourth (bPairOnLeft) or fourth
// chLast it, for each row in the processor's registers. nConstants has a bit for each operand,
// left, right, third and fourth, that is a constant.
template <BYTE chFirst, BYTE chSecond, bool bFirstOnLeft, BYTE chThird, bool bPairOnLeft,
          unsigned nConstants>
struct ChainLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        using First = operations::Definition<chFirst>;
        using Second = operations::Definition<chSecond>;
        using Third = operations::Definition<chThird>;
        block_operations::MapLanes<LanesOf<bWide>>(
            context.Out(step.out), context.n,
            LaneChain<First, Second, bFirstOnLeft, Third, bPairOnLeft>{},
            Form<(nConstants & 1) != 0>(step.left, context),
            Form<(nConstants & 2) != 0>(step.right, context),
            Form<(nConstants & 4) != 0>(step.third, context),
            Form<(nConstants & 8) != 0>(step.fourth, context));
    }
};

// A chain's kernel, of those with AVX2 alone (ChainsRun).
template <BYTE chFirst, BYTE chSecond, bool bFirstOnLeft, BYTE chThird, bool bPairOnLeft,
          unsigned nConstants>
Kernel ChainKernel() {
#if defined(__x86_64__)
    if constexpr (IsChainForm(nConstants))
        return WideKernel<
            ChainLoop<chFirst, chSecond, bFirstOnLeft, chThird, bPairOnLeft, nConstants>>;
#endif
    return nullptr;
}

template <BYTE chFirst, BYTE chSecond, bool bFirstOnLeft, BYTE chThird, bool bPairOnLeft>
Kernel ChainForms(const Step& step) {
    const unsigned nConstants = ConstantsOf(step.left, step.right, step.third, step.fourth);
    Kernel kernel = nullptr;
    [&]<unsigned... n>(std::integer_sequence<unsigned, n...>) {
        ((kernel = nConstants == n
                       ? ChainKernel<chFirst, chSecond, bFirstOnLeft, chThird, bPairOnLeft, n>()
                       : kernel),
         ...);
    }
    (std::make_integer_sequence<unsigned, 16>{});
    return kernel;
}

template <BYTE chFirst, BYTE chSecond, bool bFirstOnLeft, BYTE chThird>
Kernel ChainSides(const Step& step) {
    if constexpr (Chains(chFirst) && Chains(chSecond) && Chains(chThird))
        return step.bPairOnLeft ? ChainForms<chFirst, chSecond, bFirstOnLeft, chThird, true>(step)
                                : ChainForms<chFirst, chSecond, bFirstOnLeft, chThird, false>(step);
    else
        return nullptr;
}

template <BYTE chFirst, BYTE chSecond, bool bFirstOnLeft>
Kernel ChainThird(const Step& step) {
    return ForBinaryRow(step.chLast, [&]<BYTE chThird>() {
        return ChainSides<chFirst, chSecond, bFirstOnLeft, chThird>(step);
    });
}

template <BYTE chFirst, BYTE chSecond>
Kernel ChainOrder(const Step& step) {
    if constexpr (Chains(chFirst) && Chains(chSecond))
        return step.bFirstOnLeft ? ChainThird<chFirst, chSecond, true>(step)
                                 : ChainThird<chFirst, chSecond, false>(step);
    else
        return nullptr;
}

template <BYTE chFirst>
Kernel ChainSecond(const Step& step) {
    return ForBinaryRow(step.chThen,
                        [&]<BYTE chSecond>() { return ChainOrder<chFirst, chSecond>(step); });
}

struct CopyLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        double* pOut = context.Out(step.out);
        if (step.left.chKind == kConstant)
            std::fill(pOut, pOut + context.n, step.left.dValue);
        else
            std::memmove(pOut, context.Rows(step.left), context.n * sizeof(double));
    }
};

// The code steps: for every row, or for the rows where a test of the operand holds.
struct SetCodeLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        std::fill(context.pCodes, context.pCodes + context.n, step.nCode);
    }
};
struct DivisorCodeLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        block_operations::MarkCode(context.pCodes, context.Rows(step.left), context.n, kDivisorCode,
                                   [](double x) { return x == 0.0; });
    }
};
template <BYTE chOp>
struct DomainCodeLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        using D = operations::Definition<chOp>;
        block_operations::MarkCode(context.pCodes, context.Rows(step.left), context.n,
                                   D::kDomainCode, [](double x) { return D::OutsideDomain(x); });
    }
};

// The conditional's rows: the first branch's value where its mask holds, else the second's.
template <bool bFirstConstant, bool bSecondConstant>
struct SelectLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        using D = operations::Definition<kOpChoose>;
        const auto first = Form<bFirstConstant>(step.left, context);
        const auto second = Form<bSecondConstant>(step.right, context);
        const double* pMask = context.Rows(step.third);
        double* pOut = context.Out(step.out);
        for (std::size_t i = 0; i < context.n; ++i)
            pOut[i] = D::Of(pMask[i], first[i], second[i]);
    }
};
Kernel SelectKernelOf(const Step& step) {
    const bool bFirst = step.left.chKind == kConstant;
    const bool bSecond = step.right.chKind == kConstant;
    if (bFirst)
        return bSecond ? KernelFor<SelectLoop<true, true>>() : KernelFor<SelectLoop<true, false>>();
    return bSecond ? KernelFor<SelectLoop<false, true>>() : KernelFor<SelectLoop<false, false>>();
}

// A host's function row by row, for the rows of its mask (the branch's) alone; the others get
// 0, which no one reads.
struct CallLoop {
    template <bool bWide>
    static void Run(const Step& step, const Context& context) {
        const CBlockProgram::HostCall& call = context.pProgram->CallOf(step);
        const Operand* pArguments = context.pProgram->ArgumentsOf(call);
        const double* pMask = step.third.chKind == kRegister ? context.Rows(step.third) : nullptr;
        double* pOut = context.Out(step.out);
        // The constants go into the arguments once a block; the rows of the others each row.
        std::vector<double> args(call.nArgs);
        std::vector<std::pair<unsigned, const double*>> rows;
        for (unsigned k = 0; k < call.nArgs; ++k) {
            if (pArguments[k].chKind == kConstant)
                args[k] = pArguments[k].dValue;
            else
                rows.emplace_back(k, context.Rows(pArguments[k]));
        }
        const bool bCodes = call.bCodes && context.pCodes != nullptr;
        const HostFunction& function = *call.pFunction;
        const int nArgs = static_cast<int>(call.nArgs);
        for (std::size_t i = 0; i < context.n; ++i) {
            if (pMask != nullptr && pMask[i] == 0.0) {
                pOut[i] = 0.0;
                continue;
            }
            for (const auto& [k, pRows] : rows)
                args[k] = pRows[i];
            int nCode = 0;
            const CString* pUnresolved = nullptr;
            pOut[i] = CallHost(function, args.data(), nArgs, nCode, pUnresolved);
            if (bCodes && nCode != 0)
                context.pCodes[i] = nCode;
        }
    }
};

// 1 for the rows whose left lies outside function chOp's domain, else 0.
template <BYTE chOp>
struct OutsideDomainLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        using D = operations::Definition<chOp>;
        const double* pIn = context.Rows(step.left);
        double* pOut = context.Out(step.out);
        for (std::size_t i = 0; i < context.n; ++i)
            pOut[i] = D::OutsideDomain(pIn[i]) ? 1.0 : 0.0;
    }
};
struct TrueCodeLoop {
    template <bool bWide>
    [[gnu::always_inline]] static void Run(const Step& step, const Context& context) {
        block_operations::MarkCode(context.pCodes, context.Rows(step.left), context.n, step.nCode,
                                   [](double x) { return x != 0.0; });
    }
};

Kernel BinaryKernelOf(const Step& step) {
    return ForBinaryRow(step.chOp, [&]<BYTE chOp>() { return BinaryKernel<chOp>(step); });
}

Kernel FusedKernelOf(const Step& step) {
    return ForBinaryRow(step.chOp, [&]<BYTE chOp>() { return FusedKernel<chOp>(step); });
}

Kernel ChainedKernelOf(const Step& step) {
    return ForBinaryRow(step.chOp, [&]<BYTE chOp>() { return ChainSecond<chOp>(step); });
}

Kernel UnaryKernelOf(const Step& step) {
    switch (step.chOp) {
#define QV_UNARY_ROW(Stem, kCode)                                                                  \
    case kCode:                                                                                    \
        return UnaryKernel<kCode>();
        QV_UNARY_ROWS()
#undef QV_UNARY_ROW
    default:
        return nullptr;
    }
}

Kernel DomainCodeKernelOf(const Step& step) {
    switch (step.chOp) {
#define QV_UNARY_ROW(Stem, kCode)                                                                  \
    case kCode:                                                                                    \
        return KernelFor<DomainCodeLoop<kCode>>();
        QV_UNARY_ROWS()
#undef QV_UNARY_ROW
    default:
        return nullptr;
    }
}

Kernel OutsideDomainKernelOf(const Step& step) {
    switch (step.chOp) {
#define QV_UNARY_ROW(Stem, kCode)                                                                  \
    case kCode:                                                                                    \
        return KernelFor<OutsideDomainLoop<kCode>>();
        QV_UNARY_ROWS()
#undef QV_UNARY_ROW
    default:
        return nullptr;
    }
}

} // namespace

CBlockProgram::Kernel CBlockProgram::KernelOf(const Step& step) {
    switch (step.chCode) {
    case kBinary:
        return BinaryKernelOf(step);
    case kSquare:
        return KernelFor<SquareLoop>();
    case kUnary:
        return UnaryKernelOf(step);
    case kCopy:
        return KernelFor<CopyLoop>();
    case kFused:
        return FusedKernelOf(step);
    case kChained:
        return ChainedKernelOf(step);
    case kSetCode:
        return KernelFor<SetCodeLoop>();
    case kCodeIfZero:
        return KernelFor<DivisorCodeLoop>();
    case kSelect:
        return SelectKernelOf(step);
    case kOutsideDomain:
        return OutsideDomainKernelOf(step);
    case kCodeIfTrue:
        return KernelFor<TrueCodeLoop>();
    case kCallStep:
        return NarrowKernel<CallLoop>;
    default:
        return DomainCodeKernelOf(step);
    }
}

namespace {

// The next block's rows, asked of memory while the steps compute the block before it: a share
// of its lines before each step, of every column the program reads and of the values and codes
// it writes. A step that reads a column first takes its block from memory; without this its
// loads waited for it, on the two or three columns that step reads alone, where a hand-written
// loop streams all its columns at once and the processor fetches them together. Rows that fit
// in the cache are not asked for: there the requests only take the loads' place.
class NextBlock {
public:
    NextBlock(const std::vector<unsigned>& columns, const double* const* ppColumns, double* pValues,
              int* pCodes, std::size_t nFirst, std::size_t nRows)
        : m_columns(columns), m_ppColumns(ppColumns), m_pValues(pValues), m_pCodes(pCodes),
          m_nFirst(nFirst), m_nLines((nRows + kRowsPerLine - 1) / kRowsPerLine) {}

    // Asks for the lines up to nDone / nAll of the block; nothing, and no division, for a
    // call whose rows the cache holds.
    void Fetch(std::size_t nDone, std::size_t nAll) {
        if (m_nLines == 0)
            return;
        const std::size_t nUpTo = m_nLines * nDone / nAll;
        for (; m_nLine < nUpTo; ++m_nLine) {
            const std::size_t nRow = m_nFirst + m_nLine * kRowsPerLine;
            for (const unsigned nColumn : m_columns)
                __builtin_prefetch(m_ppColumns[nColumn] + nRow, 0, 3);
            __builtin_prefetch(m_pValues + nRow, 1, 3);
            // A line holds the codes of twice as many rows.
            if (m_pCodes != nullptr && m_nLine % 2 == 0)
                __builtin_prefetch(m_pCodes + nRow, 1, 3);
        }
    }

    // Whether nRows rows of these columns and their values are more than the second-level
    // cache of common processors (512 KB) holds.
    static bool Pays(std::size_t nColumns, std::size_t nRows) {
        constexpr std::size_t kCacheBytes = 512 * 1024;
        return nRows * (nColumns + 1) * sizeof(double) > kCacheBytes;
    }

private:
    static constexpr std::size_t kRowsPerLine = 64 / sizeof(double);
    const std::vector<unsigned>& m_columns;
    const double* const* m_ppColumns;
    double* m_pValues;
    int* m_pCodes;
    std::size_t m_nFirst;
    std::size_t m_nLines;
    std::size_t m_nLine = 0;
};

} // namespace

void CBlockProgram::Run(std::size_t nFirst, std::size_t nRows, const double* const* ppColumns,
                        double* pValues, int* pCodes, double* pScratch) const {
    const bool bCodes = m_bCodes && pCodes != nullptr;
    const std::size_t nEnd = nFirst + nRows;
    auto* pRows = reinterpret_cast<std::uint16_t*>(pScratch + m_nRegisters * kRegisterSize);
    const bool bFetch = NextBlock::Pays(m_columnsRead.size(), nRows);
    for (std::size_t nBlock = nFirst; nBlock < nEnd; nBlock += kBlockRows) {
        const std::size_t n = std::min(kBlockRows, nEnd - nBlock);
        const Context context{
            nBlock,   n,     ppColumns, pValues, bCodes ? pCodes + nBlock : nullptr,
            pScratch, pRows, this};
        const std::size_t nNext = nBlock + n;
        NextBlock next(m_columnsRead, ppColumns, pValues, bCodes ? pCodes : nullptr, nNext,
                       bFetch ? std::min(kBlockRows, nEnd - nNext) : 0);
        if (bCodes)
            std::fill(context.pCodes, context.pCodes + n, m_nInitialCode);
        for (std::size_t i = 0; i < m_steps.size(); ++i) {
            next.Fetch(i + 1, m_steps.size());
            if (!bCodes && IsCodeStep(m_steps[i].chCode))
                continue;
            m_kernels[i](m_steps[i], context);
        }
    }
}
