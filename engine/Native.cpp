#include "engine/Native.h"

#include "engine/Dialect.h"
#include "engine/Language.h"
#include "engine/Operations.h"
#include "engine/Program.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <xbyak/xbyak.h>
#define QV_NATIVE_X86_64 1
#endif

// Native code: the instructions of a program turned into x86-64 instructions, one short
// sequence each, once a formula has been evaluated often enough to pay for it. Where the
// machine dispatches from one handler to the next and moves values through the stack, the
// code runs straight through with the stack's values in the processor's vector registers.
// The instructions are encoded by the xbyak assembler into ordinary heap memory, which is
// never executable; the finished bytes go to pages that many codes share (CodeHeap, below),
// written while they are not executable and executable once written, so that no page is ever
// both. Every jump and constant is addressed relative to the instruction pointer, so the
// bytes run unchanged wherever they lie.
//
// The invariant that makes it safe: the code reads each variable through the address of its
// number that the caller found (Machine::BindNumbers) and checked to be still that number's
// place (Machine::StillBound), and runs only when every variable of the program is a
// number, so nothing else runs while it does: no host object, no formula variable, nothing
// that could change the map. Every other evaluation goes to the machine.
//
// The stack. The depth of the stack before each instruction is known when the code is made,
// from the instructions' stack effects in Program.h. The value at depth p lives in register
// xmm<p> for p below kRegisters, and at pSpill[p] above. Around a call to the library, which
// may change every vector register, the registers below the call's operands go to their
// places in pSpill and come back after it. xmm14 and xmm15 are scratch registers; rax holds
// a variable's address, a call's target and the bits of a power's base; the four pointer
// arguments stay in the general registers the bases (below) choose.
//
// The operations. Each binary and unary operation is lowered as its row of the language
// (Language.h) says in its Native column: + - * with the processor's own instructions, with
// the left operand as the first source, which gives the NaN rule of Operations.h; < and > as
// an ordered compare masked to 1.0; / with the substitute (-left) / 0.001 for a zero divisor;
// |x| by clearing the sign; SQRT with the instruction for an argument of 0 or above; small
// integer powers as engine/Power.h does them (see Power below), every other power through
// the row's definition; and kNativeCall as a call of the row's definition, specialised for
// its code. The divisor checks write code 1 where the machine's do, in the same order as
// every other code, so the last code written is the machine's. An instruction, a function
// code or a lowering the writer does not know makes no code: the machine runs the program.

#if QV_NATIVE_X86_64

namespace {

using Xbyak::Label;
using Xbyak::Reg64;
using Xbyak::Xmm;
using Xbyak::util::byte;
using Xbyak::util::dword;
using Xbyak::util::eax;
using Xbyak::util::ptr;
using Xbyak::util::qword;
using Xbyak::util::r11;
using Xbyak::util::rax;
using Xbyak::util::rdi;
using Xbyak::util::rip;
using Xbyak::util::rsp;
using Xbyak::util::xmm0;
using Assembler = Xbyak::CodeGenerator;

constexpr int kRegisters = 14; // xmm0 to xmm13 hold the stack's lowest values
constexpr int kScratch = 14;   // xmm14: the result, when its place is in memory
constexpr int kOperand = 15;   // xmm15: an operand that must be in a register

// General registers, by their number in the instruction encoding.
enum Gpr : int {
    kRcx = Xbyak::Operand::RCX,
    kRdx = Xbyak::Operand::RDX,
    kRbx = Xbyak::Operand::RBX,
    kRsi = Xbyak::Operand::RSI,
    kRdi = Xbyak::Operand::RDI,
    kR13 = Xbyak::Operand::R13,
    kR14 = Xbyak::Operand::R14,
    kR15 = Xbyak::Operand::R15
};

// Where the code keeps pSpill, ppNumbers, pnError and pResult. A frame costs an evaluation
// about a dozen instructions, so only a program that calls the library on every evaluation
// sets one up:
// - kArguments: a program that calls nothing keeps them in the registers they arrive in.
// - kRareCalls: a program whose calls lie only on rare paths (pow for a small power that fails
//   its range or rounding test, Apply for a negative square root) keeps them where they
//   arrive too, and pushes the four registers around each such call alone.
// - kSaved: a program that calls on every evaluation keeps them in registers that the System
//   V convention has the callee save, pushed once, so that they survive every call.
struct Bases {
    int nSpill, nNumbers, nError, nResult;
    bool bPushedAroundCalls;
    bool operator==(const Bases&) const = default;
};
constexpr Bases kArguments = {kRdx, kRdi, kRsi, kRcx, false};
constexpr Bases kRareCalls = {kRdx, kRdi, kRsi, kRcx, true};
constexpr Bases kSaved = {kRbx, kR14, kR15, kR13, false};
// The registers kSaved uses, pushed in this order by the prologue.
constexpr int kSavedRegisters[] = {kRbx, kR13, kR14, kR15};
// Bytes rsp moves after four pushes: with the return address they leave it 8 bytes off the
// 16-byte alignment that a call must see.
constexpr int kAlignCall = 8;

// The operand of an operation: a stack value, a constant or a variable.
struct Source {
    enum Kind { kStack, kConstant, kVariable, kRegister } kind;
    int n;         // the depth, the variable's slot or the register
    double dValue; // the constant
};
Source Stack(int nDepth) {
    return {Source::kStack, nDepth, 0.0};
}
Source Constant(double d) {
    return {Source::kConstant, 0, d};
}
Source Variable(int nSlot) {
    return {Source::kVariable, nSlot, 0.0};
}
Source Register(int nXmm) {
    return {Source::kRegister, nXmm, 0.0};
}

// The memory the assembler writes into: the heap, which is never executable. useProtect
// false keeps xbyak from making its buffer executable; the code runs from the copy in
// CodeHeap.
class WritingMemory : public Xbyak::Allocator {
public:
    std::uint8_t* alloc(std::size_t nSize) override { return new std::uint8_t[nSize]; }
    void free(std::uint8_t* p) override { delete[] p; }
    bool useProtect() const override { return false; }
};

// Bytes the assembler's buffer starts with for each instruction of the program; it grows
// when a program needs more.
constexpr std::size_t kBytesPerInstruction = 32;
constexpr std::size_t kFirstBytes = 512;
// A code starts with this many int3 bytes, so that no other code runs on into its entry,
// and its constants start on a boundary of this many, for the 16-byte masks.
constexpr std::size_t kGap = 16;
constexpr std::size_t kPoolAlignment = 16;
constexpr std::uint8_t kTrap = 0xCC; // int3

// An SSE instruction on a register and a register or a place in memory, as the assembler
// has it: addsd, cmpltsd and the like.
using SseOp = void (Assembler::*)(const Xmm&, const Xbyak::Operand&);
constexpr SseOp kMovsd = static_cast<SseOp>(&Assembler::movsd);

// power::Power for the exponents 3 and 4, without the choice of the exponent.
template <int nExponent>
double CallSmallPower(double x) {
    double dResult;
    if (power::SmallPower(x, nExponent, dResult))
        return dResult;
    return power::Pow(x, nExponent);
}
using FunctionCall = double (*)(double, int*);
using BinaryCall = double (*)(double, double);
// The call of each one-operand code and of each binary code, by code; null for the others.
struct Calls {
    FunctionCall functions[256] = {};
    BinaryCall binaries[256] = {};
    constexpr Calls() {
#define QV_UNARY_ROW(Stem, kCode) functions[kCode] = &operations::ApplyFunction<kCode>;
        QV_UNARY_ROWS()
#undef QV_UNARY_ROW
#define QV_BINARY_ROW(Mnemonic, kCode, order) binaries[kCode] = &operations::ApplyBinary<kCode>;
        QV_BINARY_ROWS()
#undef QV_BINARY_ROW
    }
};
constexpr Calls kCalls;

// What the code calls for a host's function: CallHost, with an exception kept in the
// function's dialect (Dialect::thrown), as no exception may pass through the code, which has
// no unwind tables. Once one is kept, the evaluation calls the host no more.
double CallHostFunction(const HostFunction* pFunction, const double* pArgs, int nArgs,
                        int* pnError) noexcept {
    const Dialect& dialect = *pFunction->pDialect;
    if (dialect.bThrown) [[unlikely]]
        return 0.0;
    try {
        const CString* pUnresolved = nullptr;
        return CallHost(*pFunction, pArgs, nArgs, *pnError, pUnresolved);
    } catch (...) {
        dialect.thrown = std::current_exception();
        dialect.bThrown = true;
        return 0.0;
    }
}

// Where the code of a program that calls the host goes instead of returning when a callback
// threw: the code's frame is gone (it jumps here with the stack as its caller left it), so the
// exception passes from here to GetValue's caller through frames that have unwind tables.
[[noreturn]] void RethrowFromCode(const Dialect* pDialect) {
    pDialect->bThrown = false;
    std::rethrow_exception(std::exchange(pDialect->thrown, nullptr));
}

// When the code of a lowering calls the library: never, on rare paths only (a small power
// that leaves its fast form may also turn out to call always, which writing it shows), or on
// every evaluation.
enum class Calling { kNever, kRarely, kAlways };
constexpr Calling CallingOf(language::Native native) {
    switch (native) {
    case language::kNativeAdd:
    case language::kNativeSubtract:
    case language::kNativeMultiply:
    case language::kNativeDivide:
    case language::kNativeLess:
    case language::kNativeGreater:
    case language::kNativeLessEqual:
    case language::kNativeGreaterEqual:
    case language::kNativeEqual:
    case language::kNativeNotEqual:
    case language::kNativeAbsolute:
    case language::kNativeBranch:
        return Calling::kNever;
    case language::kNativePower:
    case language::kNativeSqrt:
        return Calling::kRarely;
    case language::kNativeCall:
    case language::kNativeHostCall:
        return Calling::kAlways;
    }
    return Calling::kAlways;
}

// The row of a binary operation, or of a function; null for a code that is not one.
const language::Operation* RowOf(unsigned nCode, language::Arity arity) {
    if (nCode > 0xFF)
        return nullptr;
    const language::Operation* pRow = language::Find(static_cast<BYTE>(nCode));
    return pRow != nullptr && pRow->arity == arity ? pRow : nullptr;
}

// Writes one program's code with one choice of bases. The assembler grows its buffer as the
// code does (xbyak's AutoGrow), which is why every label and constant is reached by a
// displacement that ready() completes: the buffer may move while the code is written.
class CodeWriter {
public:
    CodeWriter(const Program& program, Bases bases, const EvaluationMarks* pMarks)
        : m_program(program), m_bases(bases), m_pMarks(program.bCallsHost ? pMarks : nullptr),
          m_asm(kFirstBytes + kBytesPerInstruction * program.code.size(), Xbyak::AutoGrow,
                &m_memory) {
        // 16-byte constants first, for the packed instructions that read them.
        m_nSignMask = Pool16(0x8000000000000000ULL);
        m_nAbsMask = Pool16(0x7FFFFFFFFFFFFFFFULL);
        m_nOneMask = Pool16(std::bit_cast<std::uint64_t>(1.0));
    }

    // The code, or false for an instruction, a code or a lowering it does not know.
    bool Write() {
        // The marks need the saved bases' frame, which a program that calls the host has.
        if (m_program.bCallsHost && (m_pMarks == nullptr || m_bases != kSaved))
            return false;
        Fill(kGap);
        Prologue();
        int nDepth = 0;
        m_targets.assign(m_program.code.size() + 1, nullptr);
        for (std::size_t i = 0; i < m_program.code.size(); ++i) {
            const Instruction& instruction = m_program.code[i];
            const BYTE chCode = static_cast<BYTE>(instruction.chCode);
            if (chCode >= kInstructionCount)
                return false;
            if (m_targets[i] != nullptr)
                m_asm.L(*m_targets[i]);
            if ((kInstructionInfo[chCode].nOperands & operand::J) != 0 &&
                !WriteJump(instruction, i, nDepth))
                return false;
            const FormOf shape = FindForm(chCode);
            if (!(shape.chOp != 0 ? WriteBinary(shape, instruction, nDepth)
                                  : WriteOther(instruction, nDepth)))
                return false;
            nDepth += EffectOf(instruction);
        }
        for (const std::function<void()>& writeRarePath : m_rarePaths)
            writeRarePath();
        WritePool();
        // Resolves the jumps and the constants' addresses, all relative to the instruction
        // pointer; WritingMemory keeps the buffer as it is.
        m_asm.ready();
        return true;
    }

    // Whether some call of the written code is made on every evaluation, which the bases
    // kRareCalls do not allow for.
    bool CallsOnEveryEvaluation() const { return m_bCallsOnEveryEvaluation; }

    // The bases to write program with first: kRareCalls for a program that may call the library,
    // kSaved for one with an operation that is always called.
    static Bases FirstBases(const Program& program) {
        bool bMayCall = false;
        for (const Instruction& instruction : program.code) {
            const language::Operation* pRow = RowOfInstruction(instruction);
            if (pRow == nullptr)
                continue; // no call, or no code at all
            const Calling calling = CallingOf(pRow->native);
            if (calling == Calling::kAlways)
                return kSaved;
            bMayCall |= calling == Calling::kRarely;
        }
        return bMayCall ? kRareCalls : kArguments;
    }

    // The mapping's bytes: the gap, the code, then the constants. rnEntry receives the
    // entry point's place.
    std::vector<std::uint8_t> Image(std::size_t& rnEntry) const {
        const std::uint8_t* pBytes = m_asm.getCode();
        rnEntry = kGap;
        return {pBytes, pBytes + m_asm.getSize()};
    }

private:
    // The row of the operation an instruction computes; null for one that computes none.
    static const language::Operation* RowOfInstruction(const Instruction& instruction) {
        const BYTE chCode = static_cast<BYTE>(instruction.chCode);
        if (chCode >= kInstructionCount)
            return nullptr;
        const BYTE chOp = FindForm(chCode).chOp;
        if (chOp != 0)
            return RowOf(chOp, language::kBinary);
        if (chCode == kCall)
            return &language::Row(kOpCall);
        return chCode == kApply ? RowOf(instruction.nSlot, language::kUnary) : nullptr;
    }

    void Fill(std::size_t nBytes) {
        for (std::size_t n = 0; n < nBytes; ++n)
            m_asm.db(kTrap);
    }
    // The constants, after the code on a 16-byte boundary: a code starts on a boundary of
    // CodeHeap's units, so a place in the image aligned so is an address aligned so.
    void WritePool() {
        Fill((kPoolAlignment - m_asm.getSize() % kPoolAlignment) % kPoolAlignment);
        m_asm.L(m_poolStart);
        for (std::uint8_t n : m_pool)
            m_asm.db(n);
    }

    // The arguments go from the registers they arrive in to the bases' registers.
    void Prologue() {
        if (m_bases == kSaved) {
            for (int nGpr : kSavedRegisters)
                m_asm.push(Reg64(nGpr));
            m_asm.sub(rsp, kAlignCall);
        }
        Move(m_bases.nNumbers, kArguments.nNumbers);
        Move(m_bases.nError, kArguments.nError);
        Move(m_bases.nSpill, kArguments.nSpill);
        Move(m_bases.nResult, kArguments.nResult);
        if (m_pMarks != nullptr)
            MarkEvaluating(true);
    }
    // The value at depth 0, in xmm0, goes to *pResult, and the code is returned.
    void Epilogue() {
        if (m_pMarks != nullptr)
            MarkEvaluating(false);
        m_asm.movsd(qword[Reg64(m_bases.nResult)], xmm0);
        m_asm.mov(eax, dword[Reg64(m_bases.nError)]);
        if (m_bases == kSaved) {
            m_asm.add(rsp, kAlignCall);
            for (int n = static_cast<int>(std::size(kSavedRegisters)) - 1; n >= 0; --n)
                m_asm.pop(Reg64(kSavedRegisters[n]));
        }
        if (m_pMarks != nullptr)
            RethrowIfThrown();
        m_asm.ret();
    }
    // The evaluation's marks (EvaluationMarks), set after the prologue's moves and taken off
    // before the epilogue's, where rax is free and xmm0 and the bases are left as they are.
    void MarkEvaluating(bool bRaise) {
        m_asm.mov(rax, reinterpret_cast<std::uint64_t>(m_pMarks->pBoundGeneration));
        m_asm.xor_(qword[rax], kRunningMark);
        m_asm.mov(rax, reinterpret_cast<std::uint64_t>(m_pMarks->pEvaluating));
        m_asm.mov(byte[rax], bRaise ? 1 : 0);
    }
    // After the frame is gone, with the code in eax: a callback's exception, kept by
    // CallHostFunction, leaves through RethrowFromCode in place of the return.
    void RethrowIfThrown() {
        Xbyak::Label thrown;
        const Dialect* pDialect = m_program.pDialect;
        m_asm.mov(r11, reinterpret_cast<std::uint64_t>(&pDialect->bThrown));
        m_asm.cmp(byte[r11], 0);
        m_asm.jne(thrown, Assembler::T_NEAR);
        m_asm.ret();
        m_asm.L(thrown);
        m_asm.mov(rdi, reinterpret_cast<std::uint64_t>(pDialect));
        m_asm.mov(r11, reinterpret_cast<std::uint64_t>(&RethrowFromCode));
        m_asm.jmp(r11);
    }
    // mov nDst, nSrc (64 bits); nothing when they are the same register.
    void Move(int nDst, int nSrc) {
        if (nDst != nSrc)
            m_asm.mov(Reg64(nDst), Reg64(nSrc));
    }
    void StoreError(int nCode) { m_asm.mov(dword[Reg64(m_bases.nError)], nCode); }

    bool WriteOther(const Instruction& instruction, int nDepth) {
        switch (instruction.chCode) {
        case kNop:
            return true;
        case kConst:
            Put(nDepth, Constant(instruction.dValue));
            return true;
        case kVar:
            Put(nDepth, Variable(static_cast<int>(instruction.nSlot)));
            return true;
        case kDivCheck:
            CheckDivisor(Stack(nDepth - 1));
            return true;
        case kApply:
            return WriteApply(instruction.nSlot, nDepth - 1);
        case kZero:
        case kUnknown:
            StoreError(instruction.chCode == kZero ? 10 : 3);
            Put(nDepth, Constant(0.0));
            return true;
        case kEnd:
            Epilogue();
            return true;
        case kJumpUnless:
        case kJump:
        case kJoin:
            return true; // WriteJump wrote the jumps; a join is where a label lies
        case kCall:
            return WriteHostCall(instruction, nDepth);
        default:
            return false;
        }
    }

    // A host's function through its pointer, by CallHostFunction: the arguments, the first
    // deepest, side by side in pSpill, which the registers below them wait in too. A function
    // without a callback makes no code: the machine tells its name.
    bool WriteHostCall(const Instruction& instruction, int nDepth) {
        const Dialect* pDialect = m_program.pDialect;
        const int nArgs = ArgumentsOf(instruction);
        if (pDialect == nullptr || instruction.nSlot >= pDialect->functions.size() ||
            pDialect->functions[instruction.nSlot].pfn == nullptr || m_bases.bPushedAroundCalls)
            return false;
        const int nFirst = nDepth - nArgs;
        m_bCallsOnEveryEvaluation = true;
        for (int n = 0; n < nDepth && InRegister(n); ++n)
            m_asm.movsd(SpillOf(n), Xmm(n));
        m_asm.mov(Reg64(kRdi),
                  reinterpret_cast<std::uint64_t>(&pDialect->functions[instruction.nSlot]));
        m_asm.lea(Reg64(kRsi), SpillOf(nFirst));
        m_asm.mov(Xbyak::util::edx, nArgs);
        Move(kRcx, m_bases.nError);
        m_asm.mov(rax, reinterpret_cast<std::uint64_t>(&CallHostFunction));
        m_asm.call(rax);
        if (nFirst == 0)
            return true; // the result is in xmm0, the place of depth 0
        Copy(kScratch, 0);
        for (int n = 0; n < nFirst && InRegister(n); ++n)
            m_asm.movsd(Xmm(n), SpillOf(n));
        Put(nFirst, Register(kScratch));
        return true;
    }

    // JumpUnless leaves for its target when the condition at the top is zero (not NaN, which
    // is true); Jump always leaves. Both go forward, to a label bound when the writing gets
    // there.
    bool WriteJump(const Instruction& instruction, std::size_t nAt, int nDepth) {
        const std::size_t nTarget = nAt + instruction.nSlot;
        if (instruction.nSlot == 0 || nTarget >= m_targets.size())
            return false;
        if (m_targets[nTarget] == nullptr)
            m_targets[nTarget] = &NewLabel();
        Label& target = *m_targets[nTarget];
        if (instruction.chCode == kJump) {
            m_asm.jmp(target, Assembler::T_NEAR);
            return true;
        }
        const int nXmm = InRegisterForm(Stack(nDepth - 1)).n;
        Label& taken = NewLabel();
        m_asm.ucomisd(Xmm(nXmm), ConstantAt(Pool8(0.0)));
        m_asm.jp(taken, Assembler::T_NEAR);
        m_asm.je(target, Assembler::T_NEAR);
        m_asm.L(taken);
        return true;
    }

    // The operands and the place of the result of each form, as Program.h defines them.
    bool WriteBinary(const FormOf& shape, const Instruction& instruction, int d) {
        const language::Operation* pRow = RowOf(shape.chOp, language::kBinary);
        if (pRow == nullptr)
            return false;
        const language::Operation& row = *pRow;
        const Source c = Constant(instruction.dValue);
        const Source v = Variable(static_cast<int>(instruction.nSlot));
        const bool bCheck = row.bChecksDivisor;
        switch (shape.form) {
        case kSS:
            if (shape.bRightFirst)
                return Operation(row, d - 2, Stack(d - 1), Stack(d - 2));
            return Operation(row, d - 2, Stack(d - 2), Stack(d - 1));
        case kSC:
            return Operation(row, d - 1, Stack(d - 1), c);
        case kCS:
            if (shape.bRightFirst && bCheck)
                CheckDivisor(Stack(d - 1));
            return Operation(row, d - 1, c, Stack(d - 1));
        case kSV:
            return Operation(row, d - 1, Stack(d - 1), v);
        case kVS:
            if (bCheck)
                CheckDivisor(Stack(d - 1));
            return Operation(row, d - 1, v, Stack(d - 1));
        case kVC:
            return Operation(row, d, v, c);
        case kCV:
            if (shape.bRightFirst && bCheck)
                CheckDivisor(v);
            return Operation(row, d, c, v);
        case kNoForm:
            return false;
        }
        return false;
    }

    static bool InRegister(int nDepth) { return nDepth < kRegisters; }
    // The register a result at nDepth is computed in.
    static int WorkOf(int nDepth) { return InRegister(nDepth) ? nDepth : kScratch; }
    Xbyak::Address SpillOf(int nDepth) const { return qword[Reg64(m_bases.nSpill) + 8 * nDepth]; }
    // The constant at nAt among the constants, addressed relative to the instruction pointer.
    Xbyak::Address ConstantAt(std::int32_t nAt) const { return ptr[rip + m_poolStart + nAt]; }

    // Loads src into xmm<nXmm>.
    void Load(int nXmm, const Source& src) {
        if ((src.kind == Source::kStack && InRegister(src.n)) || src.kind == Source::kRegister) {
            if (src.n != nXmm)
                Copy(nXmm, src.n);
            return;
        }
        SseWith(kMovsd, nXmm, src);
    }
    // The instruction op on xmm<nXmm> and src, wherever src is.
    void SseWith(SseOp op, int nXmm, const Source& src) {
        const Xmm xmm(nXmm);
        switch (src.kind) {
        case Source::kStack:
            if (InRegister(src.n))
                return (m_asm.*op)(xmm, Xmm(src.n));
            return (m_asm.*op)(xmm, SpillOf(src.n));
        case Source::kRegister:
            return (m_asm.*op)(xmm, Xmm(src.n));
        case Source::kConstant:
            return (m_asm.*op)(xmm, ConstantAt(Pool8(src.dValue)));
        case Source::kVariable:
            m_asm.mov(rax, qword[Reg64(m_bases.nNumbers) + 8 * src.n]);
            return (m_asm.*op)(xmm, qword[rax]);
        }
    }
    // The stack value at nDepth becomes src.
    void Put(int nDepth, const Source& src) {
        if (InRegister(nDepth))
            return Load(nDepth, src);
        Load(kScratch, src);
        m_asm.movsd(SpillOf(nDepth), Xmm(kScratch));
    }
    // A result computed in xmm14 because its place is in memory goes there.
    void StoreIfSpilled(int nDepth) {
        if (!InRegister(nDepth))
            m_asm.movsd(SpillOf(nDepth), Xmm(kScratch));
    }
    // src in a register: its own, or xmm15.
    Source InRegisterForm(const Source& src) {
        if ((src.kind == Source::kStack && InRegister(src.n)) || src.kind == Source::kRegister)
            return src;
        Load(kOperand, src);
        return Register(kOperand);
    }

    // A label for a jump, which lives as long as the writer.
    Label& NewLabel() { return m_labels.emplace_back(); }
    // A label at the place the next instruction goes.
    Label& Here() {
        Label& label = NewLabel();
        m_asm.L(label);
        return label;
    }
    // The jump taken when xmm<nXmm> is zero or NaN, which its target tells apart with jp.
    Label& JumpIfZeroOrNaN(int nXmm) {
        Label& target = NewLabel();
        m_asm.ucomisd(Xmm(nXmm), ConstantAt(Pool8(0.0)));
        m_asm.je(target, Assembler::T_NEAR); // equal or unordered
        return target;
    }

    // Code that few evaluations run (a zero divisor, a call the fast forms of SQRT and of
    // small powers leave to the library) is written after the program's last instruction,
    // so that the common path runs straight on: writeRarePath binds the jumps to it and ends
    // with a jump back. The jumps to it are near ones, as it lies past the whole program.
    void OnRarePath(std::function<void()> writeRarePath) {
        m_rarePaths.push_back(std::move(writeRarePath));
    }

    // Code 1 when the divisor is zero (and not NaN).
    void CheckDivisor(const Source& divisor) {
        Label* pZeroOrNaN = &JumpIfZeroOrNaN(InRegisterForm(divisor).n);
        Label* pResume = &Here();
        OnRarePath([this, pZeroOrNaN, pResume] {
            m_asm.L(*pZeroOrNaN);
            m_asm.jp(*pResume);
            StoreError(1);
            m_asm.jmp(*pResume);
        });
    }

    // The stack value at nDst becomes left op right, lowered as op's row says; false for a
    // lowering that is not one of a binary operation.
    bool Operation(const language::Operation& op, int nDst, const Source& left,
                   const Source& right) {
        switch (op.native) {
        case language::kNativeAdd:
            return Arithmetic(&Assembler::addsd, op.bCommutes, nDst, left, right);
        case language::kNativeSubtract:
            return Arithmetic(&Assembler::subsd, op.bCommutes, nDst, left, right);
        case language::kNativeMultiply:
            return Arithmetic(&Assembler::mulsd, op.bCommutes, nDst, left, right);
        case language::kNativeDivide:
            return InPlace(nDst, left, right,
                           [this](int nWork, const Source& r) { Divide(nWork, r); });
        case language::kNativeLess:
            return Compare(&Assembler::cmpltsd, nDst, left, right);
        case language::kNativeGreater:
            // left > right is right < left, NaN alike, and so for >=.
            return Compare(&Assembler::cmpltsd, nDst, right, left);
        case language::kNativeLessEqual:
            return Compare(&Assembler::cmplesd, nDst, left, right);
        case language::kNativeGreaterEqual:
            return Compare(&Assembler::cmplesd, nDst, right, left);
        case language::kNativeEqual:
            return Compare(&Assembler::cmpeqsd, nDst, left, right);
        case language::kNativeNotEqual:
            return Compare(&Assembler::cmpneqsd, nDst, left, right); // true for NaN
        case language::kNativePower:
            Power(op.chCode, nDst, left, right);
            return true;
        case language::kNativeCall:
            Call(nDst, left, &right, Address(kCalls.binaries[op.chCode]));
            return true;
        case language::kNativeAbsolute:
        case language::kNativeSqrt:
            return false; // lowerings of a function
        case language::kNativeBranch:
        case language::kNativeHostCall:
            return false; // the conditional's, made of jumps, and a call's
        }
        return false;
    }

    // The stack value at nDst becomes left op right, computed by emit(nWork, right) in
    // xmm<nWork> after left is loaded there: left is the instruction's first source.
    template <class Emit>
    bool InPlace(int nDst, const Source& left, Source right, Emit emit) {
        const int nWork = WorkOf(nDst);
        // Loading left into the result's register must not overwrite right.
        if (right.kind == Source::kStack && right.n == nDst && InRegister(nDst) &&
            !(left.kind == Source::kStack && left.n == nDst)) {
            Load(kOperand, right);
            right = Register(kOperand);
        }
        Load(nWork, left);
        emit(nWork, right);
        StoreIfSpilled(nDst);
        return true;
    }
    // + - *. For a row that commutes, c op t is t op c to the bit for a constant c that is not
    // NaN (the processor gives the first operand's NaN only when both are NaN), and the
    // constant is then read where it lies.
    bool Arithmetic(SseOp op, bool bCommutes, int nDst, Source left, Source right) {
        if (bCommutes && left.kind == Source::kConstant && !std::isnan(left.dValue))
            std::swap(left, right);
        return InPlace(nDst, left, right,
                       [this, op](int nWork, const Source& r) { SseWith(op, nWork, r); });
    }
    // left compare right as 1.0 or 0.0: the compare's mask of ones, and 1.0's bits.
    bool Compare(SseOp compare, int nDst, const Source& left, const Source& right) {
        return InPlace(nDst, left, right, [this, compare](int nWork, const Source& r) {
            SseWith(compare, nWork, r);
            m_asm.andpd(Xmm(nWork), ConstantAt(m_nOneMask));
        });
    }

    // xmm<nWork> / right, with (-left) / 0.001 for a zero divisor.
    void Divide(int nWork, const Source& right) {
        if (right.kind == Source::kConstant) {
            if (right.dValue != 0.0)
                return SseWith(&Assembler::divsd, nWork, right);
            return DivideByZero(nWork);
        }
        const Source r = InRegisterForm(right);
        Label* pZeroOrNaN = &JumpIfZeroOrNaN(r.n);
        Label* pDivide = &Here();
        m_asm.divsd(Xmm(nWork), Xmm(r.n));
        Label* pResume = &Here();
        OnRarePath([this, pZeroOrNaN, pDivide, pResume, nWork] {
            m_asm.L(*pZeroOrNaN);
            m_asm.jp(*pDivide); // a NaN divisor divides as any other
            DivideByZero(nWork);
            m_asm.jmp(*pResume);
        });
    }
    void DivideByZero(int nWork) {
        m_asm.xorpd(Xmm(nWork), ConstantAt(m_nSignMask));
        m_asm.divsd(Xmm(nWork), ConstantAt(Pool8(0.001)));
    }

    // A function on the stack value at nDepth, in its place, lowered as its row says; false
    // for a code that is no function, or a lowering that is not one of a function.
    bool WriteApply(unsigned nFunction, int nDepth) {
        const language::Operation* pRow = RowOf(nFunction, language::kUnary);
        if (pRow == nullptr || kCalls.functions[pRow->chCode] == nullptr)
            return false;
        const void* pfnCall = Address(kCalls.functions[pRow->chCode]);
        switch (pRow->native) {
        case language::kNativeAbsolute:
            Absolute(nDepth);
            return true;
        case language::kNativeSqrt:
            SquareRoot(nDepth, pfnCall);
            return true;
        case language::kNativeCall:
            Call(nDepth, Stack(nDepth), nullptr, pfnCall, kPassError);
            return true;
        case language::kNativeAdd:
        case language::kNativeSubtract:
        case language::kNativeMultiply:
        case language::kNativeDivide:
        case language::kNativePower:
        case language::kNativeLess:
        case language::kNativeGreater:
        case language::kNativeLessEqual:
        case language::kNativeGreaterEqual:
        case language::kNativeEqual:
        case language::kNativeNotEqual:
        case language::kNativeBranch:
        case language::kNativeHostCall:
            return false; // lowerings of a binary operation, of the conditional or a call
        }
        return false;
    }
    // |x|: the sign bit cleared.
    void Absolute(int nDepth) {
        const int nWork = WorkOf(nDepth);
        Load(nWork, Stack(nDepth));
        m_asm.andpd(Xmm(nWork), ConstantAt(m_nAbsMask));
        StoreIfSpilled(nDepth);
    }
    // The instruction for 0 and above; the function's call for the rest, which writes its
    // domain code for a negative argument and gives NaN for NaN.
    void SquareRoot(int nDepth, const void* pfnCall) {
        const int nWork = WorkOf(nDepth);
        Load(nWork, Stack(nDepth));
        Label* pBelow = &NewLabel();
        m_asm.ucomisd(Xmm(nWork), ConstantAt(Pool8(0.0)));
        m_asm.jb(*pBelow, Assembler::T_NEAR); // below zero or NaN
        m_asm.sqrtsd(Xmm(nWork), Xmm(nWork));
        StoreIfSpilled(nDepth);
        Label* pResume = &Here();
        OnRarePath([this, pBelow, pResume, nDepth, pfnCall] {
            m_asm.L(*pBelow);
            Call(nDepth, Stack(nDepth), nullptr, pfnCall, kPassError | kRarePath);
            m_asm.jmp(*pResume);
        });
    }

    // What a call passes and where it lies.
    enum CallFlags : unsigned {
        kPassError = 1, // pnError is the call's one integer argument
        kRarePath = 2,  // the call lies on a path that few evaluations take
    };

    // A call of the library: pfnTarget with first in xmm0 and, unless null, *pSecond in xmm1,
    // and pnError as its one other argument with kPassError. Its result becomes the stack
    // value at nDst; the stack values below it wait in pSpill. The target's absolute address
    // goes through rax, so that the call does not depend on where the code lies.
    void Call(int nDst, const Source& first, const Source* pSecond, const void* pfnTarget,
              unsigned nFlags = 0) {
        if ((nFlags & kRarePath) == 0)
            m_bCallsOnEveryEvaluation = true;
        for (int n = 0; n < nDst && InRegister(n); ++n)
            m_asm.movsd(SpillOf(n), Xmm(n));
        Load(kScratch, first);
        if (pSecond != nullptr)
            Load(kOperand, *pSecond);
        Copy(0, kScratch);
        if (pSecond != nullptr)
            Copy(1, kOperand);
        // The bases kRareCalls keeps in registers that the call may change go on the stack,
        // with 8 bytes more, so that the call sees 16-byte alignment.
        const int aKept[] = {m_bases.nNumbers, m_bases.nError, m_bases.nSpill, m_bases.nResult};
        const bool bKeep = m_bases.bPushedAroundCalls;
        if (bKeep) {
            for (int nGpr : aKept)
                m_asm.push(Reg64(nGpr));
            m_asm.sub(rsp, kAlignCall);
        }
        if ((nFlags & kPassError) != 0)
            Move(kRdi, m_bases.nError);
        m_asm.mov(rax, reinterpret_cast<std::uint64_t>(pfnTarget));
        m_asm.call(rax);
        if (bKeep) {
            m_asm.add(rsp, kAlignCall);
            for (int n = static_cast<int>(std::size(aKept)) - 1; n >= 0; --n)
                m_asm.pop(Reg64(aKept[n]));
        }
        if (nDst == 0)
            return; // the result is in xmm0, the place of depth 0
        Copy(kScratch, 0);
        for (int n = 0; n < nDst && InRegister(n); ++n)
            m_asm.movsd(Xmm(n), SpillOf(n));
        Put(nDst, Register(kScratch));
    }
    template <class Function>
    static const void* Address(Function* pfn) {
        return reinterpret_cast<const void*>(pfn);
    }

    // The stack value at nDst becomes left ^ right, with power::Power's bits. For a constant
    // exponent of 1 to 4 the code does what Power does without pow, where Power does it:
    // x^1 is x, and x^2, x^3 and x^4 follow power::SquareWith<true> and
    // power::SmallPowerWith<true> with the processor's fused multiply-add, in registers above
    // the stack (without one, or without the free registers, they call Power's own way).
    // Every other case calls the definition of the operation chOp.
    void Power(BYTE chOp, int nDst, const Source& left, const Source& right) {
        const void* pfnPower = Address(kCalls.binaries[chOp]);
        const double c = right.kind == Source::kConstant ? right.dValue : 0.0;
        if (!PowerInline(c, nDst)) {
            if (c == 3.0)
                return Call(nDst, left, nullptr, Address(&CallSmallPower<3>));
            if (c == 4.0)
                return Call(nDst, left, nullptr, Address(&CallSmallPower<4>));
            return Call(nDst, left, &right, pfnPower);
        }
        const int nWork = WorkOf(nDst);
        Load(nWork, left);
        std::vector<Label*> toPow{RangeCheck(nWork)};
        if (c == 2.0)
            toPow.push_back(Square(nWork, nDst + 1));
        else if (c != 1.0) // x^1 in the range is x itself
            toPow.push_back(SmallPower(nWork, static_cast<int>(c), nDst + 1));
        StoreIfSpilled(nDst);
        Label* pResume = &Here();
        OnRarePath([this, toPow, pResume, nDst, nWork, right, pfnPower] {
            for (Label* pToPow : toPow)
                m_asm.L(*pToPow);
            Call(nDst, Register(nWork), &right, pfnPower, kRarePath);
            m_asm.jmp(*pResume);
        });
    }

    // Whether x^c at nDst is computed in the code: x^1 always; x^2 with the fused multiply-add
    // and two free registers above nDst, x^3 and x^4 with it and six.
    static bool PowerInline(double c, int nDst) {
        if (c == 1.0)
            return true;
        const int nFree = c == 2.0 ? 2 : 6;
        return (c == 2.0 || c == 3.0 || c == 4.0) && power::kHasFma &&
               nDst + 1 + nFree <= kRegisters;
    }

    // The jump (returned) leaves for pow outside 2^-64 <= |x| < 2^64, as for zero,
    // infinities and NaN, where x is in xmm<nXmm>: the exponent's bits, less that of 2^-64,
    // must be below 128. Only rax changes, so that the bases keep the registers the
    // arguments arrive in.
    Label* RangeCheck(int nXmm) {
        constexpr int kExponentShift = 52 + 1; // after the sign bit has been shifted out
        constexpr int kLowestExponent = 1023 - 64;
        constexpr int kExponents = 128;
        Label* pToPow = &NewLabel();
        m_asm.movq(rax, Xmm(nXmm));
        m_asm.add(rax, rax); // the sign bit goes
        m_asm.shr(rax, kExponentShift);
        m_asm.sub(eax, kLowestExponent);
        m_asm.cmp(eax, kExponents);
        m_asm.jae(*pToPow, Assembler::T_NEAR);
        return pToPow;
    }

    // To pow (the jump returned) unless power::RoundsToHigh<true>(xmm<hi>, xmm<lo>, dWiden);
    // xmm<lo> changes. Both are finite, so that the comparison is never unordered.
    Label* UnlessRoundsToHigh(int hi, int lo, double dWiden) {
        Label* pToPow = &NewLabel();
        m_asm.vfmadd132sd(Xmm(lo), Xmm(hi), ConstantAt(Pool8(dWiden))); // lo = lo*dWiden + hi
        m_asm.ucomisd(Xmm(lo), Xmm(hi));
        m_asm.jne(*pToPow, Assembler::T_NEAR);
        return pToPow;
    }

    // power::SquareWith<true> on x in xmm<nWork>, within the range, with two registers from
    // xmm<nFree> on: x*x in xmm<nWork>, or the jump (returned) to pow with x left there.
    Label* Square(int nWork, int nFree) {
        const int hi = nFree, lo = nFree + 1;
        Copy(hi, nWork);
        m_asm.mulsd(Xmm(hi), Xmm(nWork)); // hi = x*x
        Copy(lo, hi);
        FusedMultiplySubtract(lo, nWork, nWork); // lo = x*x - hi
        Label* pToPow = UnlessRoundsToHigh(hi, lo, power::kSquareWiden);
        Copy(nWork, hi);
        return pToPow;
    }

    // xmm<nDst> = xmm<nLeft> * xmm<nRight> - xmm<nDst>, rounded once (vfmsub231sd).
    void FusedMultiplySubtract(int nDst, int nLeft, int nRight) {
        m_asm.vfmsub231sd(Xmm(nDst), Xmm(nLeft), Xmm(nRight));
    }
    // xmm<nDst> = xmm<nSrc>, all of it (movapd). A register movsd would keep the upper half of
    // xmm<nDst>, and so wait for whatever wrote it last: in a host's loop often the evaluation
    // before, whose calls then no longer overlap with this one's.
    void Copy(int nDst, int nSrc) { m_asm.movapd(Xmm(nDst), Xmm(nSrc)); }
    void Multiply(int nDst, int nSrc) { m_asm.mulsd(Xmm(nDst), Xmm(nSrc)); }
    void Add(int nDst, int nSrc) { m_asm.addsd(Xmm(nDst), Xmm(nSrc)); }
    void Subtract(int nDst, int nSrc) { m_asm.subsd(Xmm(nDst), Xmm(nSrc)); }

    // power::SmallPowerWith<true> on x in xmm<nWork>, within the range, with six registers
    // from xmm<nFree> on: the power as hi + lo, hi returned in xmm<nWork> when lo proves it
    // pow's result, else the jump (returned) leaves for pow with x left there.
    Label* SmallPower(int nWork, int nExponent, int nFree) {
        const int a = nFree, hi = nFree + 1, lo = nFree + 2, p = nFree + 3, e = nFree + 4,
                  t = nFree + 5;
        Copy(a, nWork);
        m_asm.andpd(Xmm(a), ConstantAt(m_nAbsMask)); // a = |x|
        Copy(hi, a);
        Multiply(hi, a); // hi = a*a
        Copy(lo, hi);
        FusedMultiplySubtract(lo, a, a); // lo = a*a - hi
        if (nExponent == 4) {
            Copy(p, hi);
            Multiply(p, hi); // p = hi*hi
            Copy(e, p);
            FusedMultiplySubtract(e, hi, hi); // e = hi*hi - p
            Copy(t, hi);
            Add(t, hi);
            Multiply(t, lo); // t = (hi + hi)*lo
        } else {
            Copy(p, hi);
            Multiply(p, a); // p = hi*a
            Copy(e, p);
            FusedMultiplySubtract(e, hi, a); // e = hi*a - p
            Copy(t, lo);
            Multiply(t, a); // t = lo*a
        }
        Add(e, t); // e += t
        Copy(hi, p);
        Add(hi, e); // hi = p + e
        Copy(t, hi);
        Subtract(t, p);
        Subtract(e, t); // lo, in e: e - (hi - p)
        Label* pToPow = UnlessRoundsToHigh(hi, e, power::kSmallPowerWiden);
        if (nExponent % 2 != 0) {
            // hi with the sign of x.
            m_asm.andpd(Xmm(nWork), ConstantAt(m_nSignMask));
            m_asm.orpd(Xmm(nWork), Xmm(hi));
        } else {
            Copy(nWork, hi);
        }
        return pToPow;
    }

    // The place of a constant among the constants: one each, as a program's constants are
    // few beside its other instructions; zero and the division's substitute are shared.
    std::int32_t Pool8(double d) {
        const std::uint64_t nBits = std::bit_cast<std::uint64_t>(d);
        std::int32_t* pShared = nBits == 0 ? &m_nZero : d == 0.001 ? &m_nThousandth : nullptr;
        if (pShared != nullptr && *pShared >= 0)
            return *pShared;
        const std::int32_t nAt = static_cast<std::int32_t>(m_pool.size());
        AppendPool(nBits);
        if (pShared != nullptr)
            *pShared = nAt;
        return nAt;
    }
    std::int32_t Pool16(std::uint64_t nLow) {
        const std::int32_t nAt = static_cast<std::int32_t>(m_pool.size());
        AppendPool(nLow);
        AppendPool(0);
        return nAt;
    }
    void AppendPool(std::uint64_t nBits) {
        for (int i = 0; i < 8; ++i)
            m_pool.push_back(static_cast<std::uint8_t>(nBits >> (8 * i)));
    }

    const Program& m_program;
    const Bases m_bases;
    const EvaluationMarks* m_pMarks; // null for a program that does not call the host
    WritingMemory m_memory;          // before m_asm, which writes into it
    Assembler m_asm;
    Label m_poolStart;
    std::deque<Label> m_labels; // a deque, so that a label keeps its place as more are made
    std::vector<std::uint8_t> m_pool;
    bool m_bCallsOnEveryEvaluation = false;
    std::vector<std::function<void()>> m_rarePaths;
    std::vector<Label*> m_targets; // the label of each instruction a jump goes to
    std::int32_t m_nSignMask = 0, m_nAbsMask = 0, m_nOneMask = 0;
    std::int32_t m_nZero = -1, m_nThousandth = -1;
};

// The mapping's bytes for program, written with the bases that suit its calls; empty for an
// instruction the writer does not know, or code the assembler cannot encode. rnEntry
// receives the entry point's place.
std::vector<std::uint8_t> ImageOf(const Program& program, const EvaluationMarks* pMarks,
                                  std::size_t& rnEntry) {
    try {
        const Bases first = CodeWriter::FirstBases(program);
        CodeWriter writer(program, first, pMarks);
        if (!writer.Write())
            return {};
        if (first == kRareCalls && writer.CallsOnEveryEvaluation()) {
            CodeWriter framed(program, kSaved, pMarks);
            if (!framed.Write())
                return {};
            return framed.Image(rnEntry);
        }
        return writer.Image(rnEntry);
    } catch (const Xbyak::Error&) {
        return {}; // std::bad_alloc from WritingMemory goes on to the caller
    }
}

} // namespace

// Code memory. A code of up to a page shares its page with others, in units of kUnit bytes
// that a bitmap per page gives out; a longer one gets a mapping of its own. The rule that no
// page is ever writable and executable holds for shared pages too, and a page stays where it
// is while other codes in it run, perhaps on other threads:
// - A new code goes into a page that is writable and not executable (a staging page, mapped
//   kStagingPages at a time), which is made executable once written.
// - A code that goes where other codes live already is written into a staging page together
//   with a copy of the live codes of the page, and once that is executable it replaces the
//   page at its address with one mremap: a thread running one of the other codes meanwhile
//   finds the same bytes at the same place before and after.
// - Freeing a code only marks its units free (their bytes become int3 when the page is next
//   written); a page without codes stays for the next ones, up to kKeptEmptyPages of them,
//   and is unmapped beyond that.
// What remains of a limit: every page of code is a mapping (a replaced page merges with no
// neighbour), so the codes alive at once are bounded by the mappings the system allows a
// process (vm.max_map_count, 65,530 by default, which malloc and the rest of the process
// share), some thirty short codes a page; when the system refuses one, the formula runs on
// the machine.
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kUnit = 64; // a multiple of kPoolAlignment
constexpr std::size_t kUnitsPerPage = kPage / kUnit;
static_assert(kUnitsPerPage == 64, "a page's units are the bits of one word");
constexpr std::size_t kStagingPages = 16;
constexpr std::size_t kKeptEmptyPages = 16;
// How many of the pages with free units a code tries before it takes a new page.
constexpr std::size_t kPagesTried = 8;
constexpr std::size_t kNotListed = ~std::size_t{0};

// Where the code lies. A jump or a call whose target lies in another 2^37-byte aligned region
// of the address space than the branch itself costs the processor about three cycles more
// than one within its region (measured on the AMD EPYC of bench/README.md, "The call into the
// library"; the return from such a call costs nothing more). A host's call into the library is
// one such branch, as the host's program and the shared library lie in different regions;
// GetValue's jump into the code would be a second, so the pages of code are mapped in the
// region of the library's own code. Where the library is a shared library, the system's own
// choice of place lies there nearly always, just below the libraries; where it is linked into
// the program (the tests), never. Where it does not, the region is searched for room: from the
// end of the last mapping placed so, then at kRegionHints places spread over the region, the
// first at its start, below a program's own code and heap.
constexpr unsigned kRegionBits = 37;
constexpr std::uintptr_t kRegionBytes = std::uintptr_t{1} << kRegionBits;
constexpr std::size_t kRegionHints = 16;

bool WithinRegionOf(const void* p, std::size_t nBytes, std::uintptr_t nNear) {
    const auto nFirst = reinterpret_cast<std::uintptr_t>(p);
    return (nFirst >> kRegionBits) == (nNear >> kRegionBits) &&
           ((nFirst + nBytes - 1) >> kRegionBits) == (nNear >> kRegionBits);
}

void* MapWritable(std::uintptr_t nAt, std::size_t nBytes, int nFlags) {
    void* p = mmap(reinterpret_cast<void*>(nAt), nBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | nFlags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Memory in nNear's region mapped at nAt, or null (nothing mapped) where the place is taken.
void* MapWritableExactly(std::uintptr_t nAt, std::size_t nBytes, int nFlags, std::uintptr_t nNear) {
    void* p = MapWritable(nAt, nBytes, nFlags | MAP_FIXED_NOREPLACE);
    if (p != nullptr && !WithinRegionOf(p, nBytes, nNear)) {
        munmap(p, nBytes); // a system that takes the place for a hint alone chose another
        return nullptr;
    }
    return p;
}

class CodeHeap {
public:
    // The heap of the process, never destroyed: a host's static objects may free their codes
    // after every static object of the module has gone. It lies in the module's own storage,
    // so that a module loaded and unloaded again leaves no block of it behind.
    static CodeHeap& Instance() {
        static CodeHeap* const pHeap = [] {
            // A child forked while another thread holds the lock would find it held for ever:
            // the fork waits for it, and both processes release it after.
            pthread_atfork([] { Instance().m_lock.lock(); }, [] { Instance().m_lock.unlock(); },
                           [] { Instance().m_lock.unlock(); });
            alignas(CodeHeap) static unsigned char storage[sizeof(CodeHeap)];
            return new (storage) CodeHeap;
        }();
        return *pHeap;
    }

    // The address where image now lies, executable; null when the system gives no memory.
    void* Place(const std::vector<std::uint8_t>& image) {
        if (image.size() > kPage)
            return PlaceAlone(image);
        const std::lock_guard<std::mutex> hold(m_lock);
        const std::size_t nUnits = (image.size() + kUnit - 1) / kUnit;
        std::size_t nFirst = 0;
        const std::uintptr_t nRoom = FindRoom(nUnits, nFirst);
        m_roomy.reserve(m_roomy.size() + 1); // so that nothing throws once the page is in place
        std::uint8_t* pStaging = TakeStaging();
        if (pStaging == nullptr)
            return nullptr;
        std::memset(pStaging, kTrap, kPage);
        if (nRoom != 0)
            CopyLiveUnits(m_pages.at(nRoom).nUsed, reinterpret_cast<const std::uint8_t*>(nRoom),
                          pStaging);
        std::memcpy(pStaging + nFirst * kUnit, image.data(), image.size());
        const std::uintptr_t nPage = Install(pStaging, nRoom);
        if (nPage == 0)
            return nullptr;
        Use(nPage, nFirst, nUnits);
        return reinterpret_cast<std::uint8_t*>(nPage) + nFirst * kUnit;
    }

    // Frees the code of nSize bytes at p, which Place gave.
    void Release(void* p, std::size_t nSize) {
        if (nSize > kPage) {
            munmap(p, nSize);
            return;
        }
        const std::lock_guard<std::mutex> hold(m_lock);
        const std::uintptr_t nAddress = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t nPage = nAddress & ~(kPage - 1);
        Page& page = m_pages.at(nPage);
        page.nUsed &= ~Units((nAddress - nPage) / kUnit, (nSize + kUnit - 1) / kUnit);
        if (page.nListed == kNotListed)
            List(nPage, page);
        if (page.nUsed != 0)
            return;
        if (m_nEmpty < kKeptEmptyPages) {
            ++m_nEmpty;
            return;
        }
        Unlist(page);
        m_pages.erase(nPage);
        munmap(reinterpret_cast<void*>(nPage), kPage);
    }

private:
    struct Page {
        std::uint64_t nUsed = 0;          // a bit per unit
        std::size_t nListed = kNotListed; // its place in m_roomy
    };

    static std::uint64_t Units(std::size_t nFirst, std::size_t nUnits) {
        const std::uint64_t nRun =
            nUnits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << nUnits) - 1;
        return nRun << nFirst;
    }

    // A page of the last few with room and the first of nUnits free units in it; 0 for none.
    std::uintptr_t FindRoom(std::size_t nUnits, std::size_t& rnFirst) const {
        const std::size_t nTried = std::min(m_roomy.size(), kPagesTried);
        for (std::size_t k = 0; k < nTried; ++k) {
            const std::uintptr_t nPage = m_roomy[m_roomy.size() - 1 - k];
            const std::uint64_t nUsed = m_pages.at(nPage).nUsed;
            for (std::size_t n = 0; n + nUnits <= kUnitsPerPage; ++n) {
                if ((nUsed & Units(n, nUnits)) == 0) {
                    rnFirst = n;
                    return nPage;
                }
            }
        }
        rnFirst = 0;
        return 0;
    }

    static void CopyLiveUnits(std::uint64_t nUsed, const std::uint8_t* pFrom, std::uint8_t* pTo) {
        for (std::size_t n = 0; n < kUnitsPerPage; ++n) {
            if ((nUsed >> n) & 1)
                std::memcpy(pTo + n * kUnit, pFrom + n * kUnit, kUnit);
        }
    }

    void Use(std::uintptr_t nPage, std::size_t nFirst, std::size_t nUnits) {
        Page& page = m_pages.at(nPage);
        if (page.nUsed == 0 && page.nListed != kNotListed)
            --m_nEmpty; // an empty page kept, in use again
        page.nUsed |= Units(nFirst, nUnits);
        if (page.nUsed == ~std::uint64_t{0})
            Unlist(page);
        else if (page.nListed == kNotListed)
            List(nPage, page);
    }

    void List(std::uintptr_t nPage, Page& page) {
        page.nListed = m_roomy.size();
        m_roomy.push_back(nPage);
    }
    void Unlist(Page& page) {
        if (page.nListed == kNotListed)
            return;
        const std::uintptr_t nLast = m_roomy.back();
        m_roomy[page.nListed] = nLast;
        m_pages.at(nLast).nListed = page.nListed;
        m_roomy.pop_back();
        page.nListed = kNotListed;
    }

    // Makes the written staging page executable and puts it in place: a new page of code when
    // nRoom is 0, else in the place of the page nRoom. The page's address; 0 when the system
    // refuses, and nothing has changed.
    std::uintptr_t Install(std::uint8_t* pStaging, std::uintptr_t nRoom) {
        const auto nStaging = reinterpret_cast<std::uintptr_t>(pStaging);
        if (nRoom == 0)
            m_pages.try_emplace(nStaging);
        if (mprotect(pStaging, kPage, PROT_READ | PROT_EXEC) != 0) {
            munmap(pStaging, kPage);
            if (nRoom == 0)
                m_pages.erase(nStaging);
            return 0;
        }
        if (nRoom == 0)
            return nStaging;
        if (mremap(pStaging, kPage, kPage, MREMAP_MAYMOVE | MREMAP_FIXED,
                   reinterpret_cast<void*>(nRoom)) == MAP_FAILED) {
            munmap(pStaging, kPage);
            return 0;
        }
        return nRoom;
    }

    // A page that is writable and not executable, from the staging pages mapped last.
    std::uint8_t* TakeStaging() {
        if (m_nStagingLeft == 0) {
            // Populated at once: one call instead of a fault for each page.
            void* p = native::MapCodeMemory(kStagingPages * kPage, MAP_POPULATE);
            if (p == nullptr)
                return nullptr;
            m_pStaging = static_cast<std::uint8_t*>(p);
            m_nStagingLeft = kStagingPages;
        }
        --m_nStagingLeft;
        std::uint8_t* pPage = m_pStaging;
        m_pStaging += kPage;
        return pPage;
    }

    // A code longer than a page: a mapping of its own.
    static void* PlaceAlone(const std::vector<std::uint8_t>& image) {
        void* p = native::MapCodeMemory(image.size(), 0);
        if (p == nullptr)
            return nullptr;
        std::memcpy(p, image.data(), image.size());
        if (mprotect(p, image.size(), PROT_READ | PROT_EXEC) != 0) {
            munmap(p, image.size());
            return nullptr;
        }
        return p;
    }

    std::mutex m_lock;
    std::unordered_map<std::uintptr_t, Page> m_pages; // by address
    std::vector<std::uintptr_t> m_roomy;              // the pages with free units
    std::size_t m_nEmpty = 0;                         // pages without codes, kept
    std::uint8_t* m_pStaging = nullptr;
    std::size_t m_nStagingLeft = 0;
};

// The heap is made while the library loads, before a host's threads can be making code: a
// process forked while another thread is inside the first Instance(), before the fork handlers
// exist, would leave its child waiting for that initialisation for ever.
[[maybe_unused]] CodeHeap& g_heapMadeAtLoad = CodeHeap::Instance();

} // namespace

void* native::MapCodeMemory(std::size_t nBytes, int nFlags) {
    return MapCodeMemoryNear(reinterpret_cast<std::uintptr_t>(&native::MapCodeMemory), nBytes,
                             nFlags);
}

void* native::MapCodeMemoryNear(std::uintptr_t nNear, std::size_t nBytes, int nFlags) {
    static std::atomic<std::uintptr_t> s_nNext{0}; // the end of the last mapping placed so
    void* pChosen = MapWritable(0, nBytes, nFlags);
    if (pChosen == nullptr || WithinRegionOf(pChosen, nBytes, nNear))
        return pChosen;
    const std::uintptr_t nRegion = nNear & ~(kRegionBytes - 1);
    for (std::size_t k = 0; k <= kRegionHints; ++k) {
        const std::uintptr_t nAt = k == 0 ? s_nNext.load(std::memory_order_relaxed)
                                          : nRegion + (k - 1) * (kRegionBytes / kRegionHints);
        if (nAt == 0)
            continue;
        if (void* p = MapWritableExactly(nAt, nBytes, nFlags, nNear)) {
            munmap(pChosen, nBytes);
            s_nNext.store(nAt + (nBytes + kPage - 1) / kPage * kPage, std::memory_order_relaxed);
            return p;
        }
    }
    return pChosen; // no room in the region: the code runs, a few cycles slower to reach
}

NativeCode* NativeCode::Make(const Program& program, const EvaluationMarks* pMarks) {
    if (program.code.empty() || program.code.size() > kMaxInstructions)
        return nullptr;
    std::size_t nEntry = 0;
    const std::vector<std::uint8_t> image = ImageOf(program, pMarks, nEntry);
    if (image.empty())
        return nullptr;
    void* pBase = CodeHeap::Instance().Place(image);
    if (pBase == nullptr)
        return nullptr;
    const auto entry = reinterpret_cast<NativeEntry>(static_cast<char*>(pBase) + nEntry);
    NativeCode* pCode = new (std::nothrow) NativeCode(pBase, image.size(), entry);
    if (pCode == nullptr) {
        CodeHeap::Instance().Release(pBase, image.size());
        return nullptr;
    }
    s_nMade.fetch_add(1, std::memory_order_relaxed);
    return pCode;
}

NativeCode::~NativeCode() {
    CodeHeap::Instance().Release(m_pBase, m_nSize);
}

#else

NativeCode* NativeCode::Make(const Program&, const EvaluationMarks*) {
    return nullptr;
}

NativeCode::~NativeCode() = default;

#endif

std::atomic<unsigned long> NativeCode::s_nMade{0};

unsigned long NativeCode::Made() {
    return s_nMade.load(std::memory_order_relaxed);
}

std::atomic<unsigned>& NativeCode::ThresholdValue() {
    static std::atomic<unsigned> nThreshold = [] {
        const char* psz = std::getenv("QUORVEL_NATIVE");
        if (psz == nullptr || *psz == '\0')
            return kByCost;
        char* pEnd = nullptr;
        const unsigned long n = std::strtoul(psz, &pEnd, 10);
        return *pEnd == '\0' && n <= 1000000 ? static_cast<unsigned>(n) : kByCost;
    }();
    return nThreshold;
}

unsigned NativeCode::Threshold() {
    return ThresholdValue().load(std::memory_order_relaxed);
}

namespace {
// Read while the library loads: a child forked while another thread is inside the first read
// would wait for that read for ever.
[[maybe_unused]] const unsigned g_nThresholdAtLoad = NativeCode::Threshold();
} // namespace

// Making the code of a short program costs about 16 microseconds, most of it the system calls
// that make its page executable (CodeHeap), and a long program's more with every instruction.
// In a host's loop over many short formulas, the first thousands of evaluations of each run
// about 15 nanoseconds faster through the code than on the machine (bench/scale's host, 10^4
// formulas evaluated 10^4 times each, every threshold set through QUORVEL_NATIVE: 3276, 1638,
// 819 and 1 evaluations took 1.14-1.26, 0.90-0.93, 0.81-0.91 and 0.72-0.96 s), and the saving
// grows with the program. So the code of a short program pays for itself after about a
// thousand evaluations and that of a long one after some tens: the threshold is 4096
// evaluations over the program's length, and never fewer than 32.
unsigned NativeCode::ThresholdFor(const Program& program) {
    const unsigned nThreshold = Threshold();
    if (nThreshold != kByCost)
        return nThreshold;
    constexpr std::size_t kCostInEvaluations = 4096;
    constexpr std::size_t kFewest = 32;
    return static_cast<unsigned>(std::max(kFewest, kCostInEvaluations / (program.code.size() + 2)));
}

void NativeCode::SetThreshold(unsigned nThreshold) {
    ThresholdValue().store(nThreshold, std::memory_order_relaxed);
}
