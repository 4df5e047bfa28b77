#pragma once

#include "engine/ExpressionBase.h"
#include "engine/Native.h"
#include "engine/OpCode.h"
#include "values/PayloadChanges.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A compiled tree: postfix instructions that compute the tree's value on a stack, in the
// order in which the tree's rules evaluate the operands, so that the same codes are written
// last. The top of the stack is "top"; "below" is the value under it.
//
// Operand forms. A binary operation takes each operand from the stack (S), from a constant
// in the instruction (C) or from a variable of the instruction's slot (V), and its
// instruction is named for the forms of its left and right operands: AddSC is top + c. The
// forms exist so that a leaf operand costs no instruction of its own, and they are built
// from one list per order of evaluation, so they cannot disagree:
// - Left first (+ - * < >): SS, SC, CS (a constant left operand is taken after the right
//   one: reading a constant writes no code), SV, VC and CV.
// - Right first (/ ^): the right operand is on the stack below the left one in SS; SC, CS,
//   VS, VC and CV. The divisor of / is checked before the dividend is evaluated: by DivCheck
//   before an evaluated dividend, in the instruction itself before a leaf one.
// An instruction that reads a variable finds a cached number without a call. Any other
// variable (a formula, a host's value object, a name that cannot be resolved) is read by
// the machine's slow path, which pushes its value and finishes the instruction as the
// stack form named in the table (Resume), with the operand now on top.
//
// Each line: name, stack effect, operands (C constant, V variable, F function code), Resume,
// and what it does. TOP is the top value, POP() takes the value below it off the stack,
// PUSH(x) pushes x, CONST and VAR are the operands, DIVISOR(x) writes code 1 for a divisor x
// that is zero, CHECK(kCode, x) does so when operation kCode checks its divisor, and ERROR(n)
// writes code n.
#define QV_LEFT_FIRST_FORMS(X, Op, kCode)                                                          \
    X(Op##SS, -1, 0, Op##SS, TOP = BINARY(kCode, POP(), TOP))                                      \
    X(Op##SC, 0, C, Op##SC, TOP = BINARY(kCode, TOP, CONST))                                       \
    X(Op##CS, 0, C, Op##CS, TOP = BINARY(kCode, CONST, TOP))                                       \
    X(Op##SV, 0, V, Op##SS, TOP = BINARY(kCode, TOP, VAR))                                         \
    X(Op##VC, 1, V | C, Op##SC, PUSH(BINARY(kCode, VAR, CONST)))                                   \
    X(Op##CV, 1, V | C, Op##CS, PUSH(BINARY(kCode, CONST, VAR)))
#define QV_RIGHT_FIRST_FORMS(X, Op, kCode)                                                         \
    X(Op##SS, -1, 0, Op##SS, double dRight = POP(); TOP = BINARY(kCode, TOP, dRight))              \
    X(Op##SC, 0, C, Op##SC, TOP = BINARY(kCode, TOP, CONST))                                       \
    X(Op##CS, 0, C, Op##CS, CHECK(kCode, TOP); TOP = BINARY(kCode, CONST, TOP))                    \
    X(Op##VS, 0, V, Op##SS, CHECK(kCode, TOP); TOP = BINARY(kCode, VAR, TOP))                      \
    X(Op##VC, 1, V | C, Op##SC, PUSH(BINARY(kCode, VAR, CONST)))                                   \
    X(Op##CV, 1, V | C, Op##CS, double dRight = VAR; CHECK(kCode, dRight);                         \
      PUSH(BINARY(kCode, CONST, dRight)))

// The forms of every binary operation of the language (Language.h), by its mnemonic, code and
// order of evaluation, as QV_INSTRUCTION_ rows.
#define QV_BINARY_INSTRUCTIONS() QV_OPERATIONS(QV_BINARY_INSTRUCTIONS_ROW_)
#define QV_BINARY_INSTRUCTIONS_ROW_(Stem, Mnemonic, nCode, pszSpelling, Arity, syntax, order, ...) \
    QV_BINARY_INSTRUCTIONS_##Arity##_(Mnemonic, kOp##Stem, order)
#define QV_BINARY_INSTRUCTIONS_Unary_(Op, kCode, order)
#define QV_BINARY_INSTRUCTIONS_Binary_(Op, kCode, order)                                           \
    QV_FORMS_##order(QV_INSTRUCTION_, Op, kCode)
#define QV_FORMS_kLeftFirst QV_LEFT_FIRST_FORMS
#define QV_FORMS_kRightFirst QV_RIGHT_FIRST_FORMS

// Every instruction. End closes a program: the value on top is its result.
#define QV_INSTRUCTIONS(X)                                                                         \
    X(Nop, 0, 0, Nop, )                                                                            \
    X(Const, 1, C, Const, PUSH(CONST))                                                             \
    X(Var, 1, V, Nop, PUSH(VAR))                                                                   \
    X(DivCheck, 0, 0, DivCheck, DIVISOR(TOP))                                                      \
    X(Apply, 0, F, Apply, TOP = APPLY(TOP))                                                        \
    X(Zero, 1, 0, Zero, ERROR(10); PUSH(0.0))                                                      \
    X(Unknown, 1, 0, Unknown, ERROR(3); PUSH(0.0))                                                 \
    X(End, -1, 0, End, END())

// Operand flags of the table.
namespace operand {
enum : unsigned { C = 1, V = 2, F = 4 };
} // namespace operand

enum InstructionCode : BYTE {
#define QV_INSTRUCTION_(Name, nEffect, nOperands, Resume, ...) k##Name,
    QV_INSTRUCTIONS(QV_INSTRUCTION_) QV_BINARY_INSTRUCTIONS()
#undef QV_INSTRUCTION_
        kInstructionCount
};

// What the table says of each instruction, by code.
struct InstructionInfo {
    const char* pszName;
    int nEffect;        // values it adds to the stack (negative: takes off)
    unsigned nOperands; // C, V and F
    InstructionCode resume;
};
extern const InstructionInfo kInstructionInfo[kInstructionCount];

// The forms of one binary operation, by tree code; kNop where a form does not exist.
struct BinaryForms {
    InstructionCode ss, sc, cs, sv, vs, vc, cv;
    bool bRightFirst;
};
const BinaryForms* FormsOf(BYTE chOp);

// Twelve bytes, so that a long formula's program takes little more than its tree's leaves;
// the constant is read unaligned, which costs x86 nothing.
struct __attribute__((packed, aligned(4))) Instruction {
    std::uint32_t chCode : 8; // an InstructionCode
    std::uint32_t nSlot : 24; // V: the slot of the variable's name; Apply: the function's code
    double dValue;            // C: the constant
};
static_assert(sizeof(Instruction) == 12);
// Slots a program may have: the names of one formula that the slot field can tell apart.
constexpr std::size_t kMaxSlots = std::size_t{1} << 24;

// Where one name of a program was last found in the map, shared by every instruction that
// reads it. The entry is valid while the map's modification count is nCount: the map frees
// no entry without counting. A host may store another value object into the entry, or a new
// payload into the object, without the map counting it, so each read checks that the entry
// still holds pValue and that pValue is a number, and reads the payload and its number afresh.
// pValue is only compared until that check has passed: it is the entry's object then, even if
// another object took the place of the one first found there.
struct VarSlot {
    const CString* pName;                 // held by a variable node of the tree
    const CMapStringToOb::CAssoc* pAssoc; // the entry, when nCount is a count the map has had
    ULONGLONG nCount;                     // kNoCount while nothing is cached
    const CObject* pValue;                // the value object the entry held when last read
};

// No map reaches this count: a slot holding it caches nothing.
constexpr ULONGLONG kNoCount = ~0ULL;

struct Program {
    std::vector<Instruction> code; // ends with End; empty without a tree
    std::vector<VarSlot> slots;
    int nStackNeed = 0; // the most values the program holds at once
    // The program's native code, made at its ThresholdFor()th evaluation (see Native.cpp),
    // and where each evaluation that runs it finds the numbers of the slots' variables.
    std::unique_ptr<NativeCode> pNative;
    std::vector<const double*> numbers;
    // numbers holds the numbers of the slots' variables as found at this map count and this
    // count of payload changes, while every slot's entry still holds the object it held then.
    ULONGLONG nBoundCount = kNoCount;
    unsigned long long nBoundChanges = 0;
    unsigned nEvaluations = 0; // counted until the code is made or given up
    bool bNativeDone = false;  // made, or given up
};

// Memory for the nodes and name strings of one tree, taken in blocks that grow up to a
// limit and freed all at once. Nodes are allocated one after the other while a parse runs,
// and the whole tree goes at once, so a bump pointer serves: one pointer addition for each
// node instead of a heap block with its header.
class NodeArena {
public:
    NodeArena() = default;
    ~NodeArena() { Release(); }
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

    void* Allocate(std::size_t nBytes) {
        nBytes = (nBytes + 7) & ~std::size_t{7};
        if (static_cast<std::size_t>(m_pEnd - m_pNext) < nBytes)
            Grow(nBytes);
        void* p = m_pNext;
        m_pNext += nBytes;
        return p;
    }
    // Frees every block; what lived in them must have been ended before.
    void Release();

private:
    void Grow(std::size_t nBytes);

    struct Block {
        Block* pPrevious;
        std::size_t nSize; // bytes after the header
    };
    Block* m_pLast = nullptr;
    char* m_pNext = nullptr;
    char* m_pEnd = nullptr;
};

// A formula variable whose program the machine runs in place, and where to go on after it.
struct CallFrame {
    const Instruction* pReturn; // the instruction that read the variable
    VarSlot* pSlots;            // the slots of that instruction's program
    CExpressionBase* pCaller;   // the object whose program that is
    CExpressionBase* pCallee;   // the formula variable's own object
    BYTE chResume;              // the instruction that finishes with the variable's value
};

class CBlockProgram;

// What CExpressionBase::m_pCompiled holds.
struct CompiledFormula {
    NodeArena arena;
    std::size_t nNodes = 0; // nodes the last parse made
    Program program;
    // Reused by every evaluation this object starts, so that evaluating allocates nothing
    // once they have grown.
    std::vector<double> values;
    std::vector<CallFrame> calls;
    // The block program GetValues compiled last, for the next call to reuse while nothing it
    // was compiled from has changed (Batch.cpp); the lock is held by the call that uses it.
    std::mutex blocksLock;
    std::unique_ptr<CBlockProgram> pBlocks;
    std::vector<double> blockScratch; // one thread's scratch for it
    // Counts the new trees and the new maps of the object, so that a kept block program
    // compiled from another is not used (the tree and the map do not change during a call).
    unsigned long long nSourceChanges = 0;
};

// Tree to program.
class Compiler {
public:
    // Compiles the tree under pRoot, of about nNodes nodes, into program, replacing what it
    // held. Names get their slots in the order they first appear. The tree's links change
    // while it runs and are as before when it returns or throws.
    static void Compile(ExprNode* pRoot, std::size_t nNodes, Program& program);
    // The object's program in a readable form, one instruction a line.
    static CString Describe(const CExpressionBase& expr);
};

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
constexpr ULONGLONG kNoMap = kNoCount - 1;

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
        nMoved |= reinterpret_cast<std::uintptr_t>(slot.pAssoc->value) ^
                  reinterpret_cast<std::uintptr_t>(slot.pValue);
    return nMoved == 0;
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
