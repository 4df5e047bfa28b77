#pragma once

#include "engine/ExpressionBase.h" // the names and the map the slots refer to
#include "engine/Native.h"
#include "engine/OpCode.h"
#include "values/EntryBinding.h"
#include "values/PayloadChanges.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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
// Call calls a host's function on the arguments at the top of the stack, the first deepest,
// and leaves its value in their place: its slot field holds the function's place in the
// dialect, its constant the count of arguments (EffectOf gives its stack effect).
//
// A conditional jumps: JumpUnless takes the condition off the stack and goes on after the
// first branch when it is zero (NaN is true), Jump goes from the end of the first branch to
// the Join after the second. Their slot field holds the distance forward to the target.
//
// Each line: name, stack effect, operands (C constant, V variable, F function code, J jump,
// H host function), Resume,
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
#define QV_BINARY_INSTRUCTIONS_Choice_(Op, kCode, order)
#define QV_BINARY_INSTRUCTIONS_Call_(Op, kCode, order)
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
    X(JumpUnless, -1, J, JumpUnless, const double dCondition = TOP; TOP = POP();                   \
      if (dCondition == 0.0) JUMP())                                                               \
    X(Jump, -1, J, Jump, JUMP())                                                                   \
    X(Join, 0, 0, Join, )                                                                          \
    X(Call, 0, H, Call, CALL())                                                                    \
    X(End, -1, 0, End, END())

// Operand flags of the table.
namespace operand {
enum : unsigned { C = 1, V = 2, F = 4, J = 8, H = 16 };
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
// The tree code of the binary operation an instruction is a form of, and its forms; 0 and
// null for the instructions that are no form of a binary operation.
// The form of an instruction's operands, in BinaryForms' order after kNoForm.
enum OperandForm : BYTE { kNoForm, kSS, kSC, kCS, kSV, kVS, kVC, kCV };
struct FormOf {
    BYTE chOp = 0;
    const BinaryForms* pForms = nullptr;
    OperandForm form = kNoForm;
    bool bRightFirst = false;
};

// The forms of each binary operation of the language, and its code, in the table's order.
inline constexpr BinaryForms kForms[] = {
#define QV_FORMS_ROW_kLeftFirst(Op)                                                                \
    {k##Op##SS, k##Op##SC, k##Op##CS, k##Op##SV, kNop, k##Op##VC, k##Op##CV, false},
#define QV_FORMS_ROW_kRightFirst(Op)                                                               \
    {k##Op##SS, k##Op##SC, k##Op##CS, kNop, k##Op##VS, k##Op##VC, k##Op##CV, true},
#define QV_BINARY_ROW(Op, kCode, order) QV_FORMS_ROW_##order(Op)
    QV_BINARY_ROWS()
#undef QV_BINARY_ROW
#undef QV_FORMS_ROW_kLeftFirst
#undef QV_FORMS_ROW_kRightFirst
};
inline constexpr BYTE kFormCodes[] = {
#define QV_BINARY_ROW(Op, kCode, order) kCode,
    QV_BINARY_ROWS()
#undef QV_BINARY_ROW
};

// The index into kForms of each tree code plus one, or 0: one load per node.
struct FormIndex {
    BYTE n[256] = {};
    constexpr FormIndex() {
        for (std::size_t i = 0; i < sizeof kFormCodes; ++i)
            n[kFormCodes[i]] = static_cast<BYTE>(i + 1);
    }
};
inline constexpr FormIndex kFormIndex;

inline const BinaryForms* FormsOf(BYTE chOp) {
    const BYTE n = kFormIndex.n[chOp];
    return n != 0 ? &kForms[n - 1] : nullptr;
}

// The index into kForms, plus one, of the operation each instruction is a form of, or 0,
// and which form it is.
struct FormOfCode {
    BYTE n[kInstructionCount] = {};
    OperandForm form[kInstructionCount] = {};
    constexpr FormOfCode() {
        for (std::size_t i = 0; i < sizeof kFormCodes; ++i) {
            const BinaryForms& f = kForms[i];
            const InstructionCode codes[] = {f.ss, f.sc, f.cs, f.sv, f.vs, f.vc, f.cv};
            for (std::size_t k = 0; k < sizeof codes / sizeof codes[0]; ++k) {
                if (codes[k] == kNop)
                    continue;
                n[codes[k]] = static_cast<BYTE>(i + 1);
                form[codes[k]] = static_cast<OperandForm>(kSS + k);
            }
        }
    }
};
inline constexpr FormOfCode kFormOfCode;

// What the instruction chCode is a form of, and which; the instructions that are no form of a
// binary operation give FormOf{}. Every back end that walks a program asks this.
inline FormOf FindForm(BYTE chCode) {
    const BYTE n = kFormOfCode.n[chCode];
    if (n == 0)
        return FormOf{};
    const BinaryForms& forms = kForms[n - 1];
    return FormOf{kFormCodes[n - 1], &forms, kFormOfCode.form[chCode], forms.bRightFirst};
}

// Twelve bytes, so that a long formula's program takes little more than its tree's leaves;
// the constant is read unaligned, which costs x86 nothing.
struct __attribute__((packed, aligned(4))) Instruction {
    std::uint32_t chCode : 8; // an InstructionCode
    std::uint32_t nSlot : 24; // V: the slot of the variable's name; Apply: the function's code;
                              // J: the distance to the jump's target
    double dValue;            // C: the constant
};
static_assert(sizeof(Instruction) == 12);
// The count of arguments of a Call instruction, and the stack effect of any instruction.
inline int ArgumentsOf(const Instruction& instruction) {
    return static_cast<int>(instruction.dValue);
}
inline int EffectOf(const Instruction& instruction) {
    if (instruction.chCode == kCall)
        return 1 - ArgumentsOf(instruction);
    return kInstructionInfo[instruction.chCode].nEffect;
}

// Slots a program may have: the names of one formula that the slot field can tell apart.
constexpr std::size_t kMaxSlots = std::size_t{1} << 24;

// One name of a program and where it was last found in the map, shared by every instruction
// that reads it. Each read asks the binding whether the entry still holds the object found
// (values::EntryBinding's rule), then whether that object is a number, and reads the payload
// and its number afresh: a host may give the object a new payload without the map counting it.
struct VarSlot {
    const CString* pName; // held by a variable node of the tree
    values::EntryBinding entry;
};

struct Dialect;
struct Program {
    std::vector<Instruction> code;     // ends with End; empty without a tree
    const Dialect* pDialect = nullptr; // where its Call instructions find their functions
    std::vector<VarSlot> slots;
    int nStackNeed = 0; // the most values the program holds at once
    // The program's native code, made at its ThresholdFor()th evaluation (see Native.cpp),
    // and where each evaluation that runs it finds the numbers of the slots' variables.
    std::unique_ptr<NativeCode> pNative;
    bool bCallsHost = false;
    std::vector<const double*> numbers;
    // numbers holds the numbers of the slots' variables as found when the generation of the
    // map (values::GenerationOf) at pBoundCount was nBoundGeneration, each slot's entry
    // holding the object it held then; pBoundEntry is the code's entry. kNothingBound: none.
    NativeEntry pBoundEntry = nullptr;
    const ULONGLONG* pBoundCount = &values::kNoMapCount;
    ULONGLONG nBoundGeneration = values::kNothingBound;
    void ForgetBoundNumbers() { nBoundGeneration = values::kNothingBound; }
    unsigned nEvaluations = 0; // counted until the code is made or given up
    bool bNativeDone = false;  // made, or given up
};
