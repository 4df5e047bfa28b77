#include "engine/Native.h"

#include "engine/Operations.h"
#include "engine/Program.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__linux__)
#include <sys/mman.h>
#define QV_NATIVE_X86_64 1
#endif

// Native code: the instructions of a program turned into x86-64 instructions, one short
// sequence each, once a formula has been evaluated often enough to pay for it. Where the
// machine dispatches from one handler to the next and moves values through the stack, the
// code runs straight through with the stack's values in the processor's vector registers.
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
// places in pSpill and come back after it. xmm14 and xmm15 are scratch registers.
//
// The operations compute what operations::Binary and operations::Apply compute: + - * with
// the processor's own instructions, < and > as an ordered compare masked to 1.0, / with the
// substitute (-left) / 0.001 for a zero divisor, |x| by clearing the sign, SQRT with the
// instruction for an argument of 0 or above, small integer powers as engine/Power.h does
// them (see Power below); every other power calls Binary, and every other function Apply,
// specialised for its code. The divisor checks write code 1 where the machine's do, in the
// same order as every other code, so the last code written is the machine's.

#if QV_NATIVE_X86_64

namespace {

constexpr int kRegisters = 14; // xmm0 to xmm13 hold the stack's lowest values
constexpr int kScratch = 14;   // xmm14: the result, when its place is in memory
constexpr int kOperand = 15;   // xmm15: an operand that must be in a register

// General registers, by their number in the instruction encoding.
enum Gpr : int {
    kRax = 0,
    kRcx = 1,
    kRdx = 2,
    kRbx = 3,
    kRsi = 6,
    kRdi = 7,
    kR13 = 13,
    kR14 = 14,
    kR15 = 15
};
// A base that stands for the constants, read relative to the instruction pointer.
constexpr int kConstants = -1;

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

// A place in memory: a base register and a 32-bit displacement; for kConstants, the place
// of the constant among the constants.
struct Memory {
    int nBase;
    std::int32_t nDisp;
};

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

// The bytes of the code, and the constants it reads, laid out after it.
class Assembler {
public:
    std::vector<std::uint8_t> bytes;

    void Byte(std::uint8_t n) { bytes.push_back(n); }
    void Bytes(std::initializer_list<std::uint8_t> list) { bytes.insert(bytes.end(), list); }
    void U32(std::uint32_t n) {
        for (int i = 0; i < 4; ++i)
            Byte(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    void U64(std::uint64_t n) {
        for (int i = 0; i < 8; ++i)
            Byte(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    void Patch32(std::size_t nAt, std::int32_t n) {
        for (int i = 0; i < 4; ++i)
            bytes[nAt + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(n) >> (8 * i));
    }

    // A scalar or packed double instruction: prefix, 0F, opcode, with xmm<nReg> and either
    // another register or a place in memory. REX comes after the prefix.
    void SseRegister(std::uint8_t chPrefix, std::uint8_t chOp, int nReg, int nRm) {
        Byte(chPrefix);
        Rex(false, nReg, nRm);
        Bytes({0x0F, chOp, ModRm(3, nReg, nRm)});
    }
    // nTrailing: an immediate byte that follows the address.
    void SseMemory(std::uint8_t chPrefix, std::uint8_t chOp, int nReg, Memory m,
                   int nTrailing = -1) {
        Byte(chPrefix);
        if (m.nBase == kConstants) {
            Rex(false, nReg, 0);
            Bytes({0x0F, chOp});
            ConstantOperand(nReg, m.nDisp, nTrailing >= 0 ? 1 : 0);
        } else {
            Rex(false, nReg, m.nBase);
            Bytes({0x0F, chOp, ModRm(2, nReg, m.nBase)});
            U32(static_cast<std::uint32_t>(m.nDisp));
        }
        if (nTrailing >= 0)
            Byte(static_cast<std::uint8_t>(nTrailing));
    }
    // vfmadd132sd xmm<nDst>, xmm<nAdd>, constant: xmm<nDst> = xmm<nDst> * constant + xmm<nAdd>,
    // rounded once.
    void FusedMultiplyAddConstant(int nDst, int nAdd, std::int32_t nConstant) {
        Bytes({0xC4, static_cast<std::uint8_t>(((~nDst >> 3) & 1) << 7 | 0x62),
               static_cast<std::uint8_t>(0x80 | ((~nAdd & 15) << 3) | 0x01), 0x99});
        ConstantOperand(nDst, nConstant, 0);
    }
    // The ModRM byte and displacement of [rip + disp32] for the constant at nConstant, with
    // xmm<nReg> the other operand; nTrailing bytes follow the displacement in the instruction.
    void ConstantOperand(int nReg, std::int32_t nConstant, int nTrailing) {
        Byte(ModRm(0, nReg, 5));
        const std::size_t nAt = bytes.size();
        U32(0);
        fixups.push_back({nAt, nConstant, nAt + 4 + static_cast<std::size_t>(nTrailing)});
    }
    // A constant's address, to be completed once the constants have their place.
    struct Fixup {
        std::size_t nAt;        // the displacement's place in the code
        std::int32_t nConstant; // the constant's place among the constants
        std::size_t nEnd;       // the end of the instruction, which the displacement counts from
    };
    std::vector<Fixup> fixups;
    // mov nDst, nSrc (64 bits); nothing when they are the same register
    void Move(int nDst, int nSrc) {
        if (nDst == nSrc)
            return;
        Rex(true, nSrc, nDst);
        Bytes({0x89, ModRm(3, nSrc, nDst)});
    }
    // push and pop of a general register
    void Push(int nGpr) {
        Rex(false, 0, nGpr);
        Byte(static_cast<std::uint8_t>(0x50 | (nGpr & 7)));
    }
    void Pop(int nGpr) {
        Rex(false, 0, nGpr);
        Byte(static_cast<std::uint8_t>(0x58 | (nGpr & 7)));
    }
    // mov rax, [base + disp]
    void LoadPointer(Memory m) {
        Rex(true, kRax, m.nBase);
        Bytes({0x8B, ModRm(2, kRax, m.nBase)});
        U32(static_cast<std::uint32_t>(m.nDisp));
    }
    // mov eax, dword [base + disp]
    void LoadInt(Memory m) {
        Rex(false, kRax, m.nBase);
        Bytes({0x8B, ModRm(2, kRax, m.nBase)});
        U32(static_cast<std::uint32_t>(m.nDisp));
    }
    // mov dword [base + disp], n
    void StoreInt(Memory m, std::int32_t n) {
        Rex(false, 0, m.nBase);
        Bytes({0xC7, ModRm(2, 0, m.nBase)});
        U32(static_cast<std::uint32_t>(m.nDisp));
        U32(static_cast<std::uint32_t>(n));
    }
    // A jump forward whose target Bind gives later: the place of its displacement.
    std::size_t Jump(std::initializer_list<std::uint8_t> opcode) {
        Bytes(opcode);
        const std::size_t nAt = bytes.size();
        U32(0);
        return nAt;
    }
    void Bind(std::size_t nAt) {
        Patch32(nAt, static_cast<std::int32_t>(bytes.size() - (nAt + 4)));
    }
    // A jump to nTarget, a place already written.
    void JumpTo(std::initializer_list<std::uint8_t> opcode, std::size_t nTarget) {
        Bytes(opcode);
        U32(static_cast<std::uint32_t>(static_cast<std::int64_t>(nTarget) -
                                       static_cast<std::int64_t>(bytes.size() + 4)));
    }
    std::size_t Here() const { return bytes.size(); }

private:
    static std::uint8_t ModRm(int nMod, int nReg, int nRm) {
        return static_cast<std::uint8_t>((nMod << 6) | ((nReg & 7) << 3) | (nRm & 7));
    }
    void Rex(bool bWide, int nReg, int nRm) {
        const int nRex = (bWide ? 8 : 0) | ((nReg >> 3) << 2) | (nRm >> 3);
        if (nRex != 0)
            Byte(static_cast<std::uint8_t>(0x40 | nRex));
    }
};

// The prefixes of the scalar and the packed double instructions, and their opcodes after 0F.
constexpr std::uint8_t kScalar = 0xF2, kPacked = 0x66;
constexpr std::uint8_t kMovLoad = 0x10, kMovStore = 0x11, kSqrt = 0x51, kAnd = 0x54, kXor = 0x57,
                       kAddOp = 0x58, kMulOp = 0x59, kSubOp = 0x5C, kDivOp = 0x5E, kCompare = 0xC2,
                       kUnorderedCompare = 0x2E, kMovPacked = 0x28, kOr = 0x56;
constexpr std::uint8_t kLessThan = 1; // cmpsd's predicate: ordered less than

double CallPower(double dBase, double dExponent) {
    return operations::Binary(kOpPower, dBase, dExponent);
}
// power::Power for the exponents 3 and 4, without the choice of the exponent.
template <int nExponent>
double CallSmallPower(double x) {
    double dResult;
    if (power::SmallPower(x, nExponent, dResult))
        return dResult;
    return power::Pow(x, nExponent);
}
using FunctionCall = double (*)(double, int*);
// The call of each one-operand code, by code; null for the others.
struct FunctionCalls {
    FunctionCall calls[256] = {};
    constexpr FunctionCalls() {
#define QV_UNARY_ROW(Stem, kCode) calls[kCode] = &operations::ApplyFunction<kCode>;
        QV_UNARY_ROWS()
#undef QV_UNARY_ROW
    }
};
constexpr FunctionCalls kFunctionCalls;

// What one instruction is, for the code: the operation and the form of its operands.
struct Shape {
    BYTE chOp = 0; // the tree code of a binary operation; 0 for the other instructions
    enum Form { kSS, kSC, kCS, kSV, kVS, kVC, kCV } form = kSS;
    bool bRightFirst = false;
};

struct ShapeTable {
    Shape shapes[kInstructionCount];
    ShapeTable() {
        static constexpr BYTE kOps[] = {
#define QV_BINARY_ROW(Op, kCode, order) kCode,
            QV_BINARY_ROWS()
#undef QV_BINARY_ROW
        };
        for (BYTE chOp : kOps) {
            const BinaryForms& f = *FormsOf(chOp);
            const InstructionCode codes[] = {f.ss, f.sc, f.cs, f.sv, f.vs, f.vc, f.cv};
            for (int n = 0; n < 7; ++n) {
                if (codes[n] != kNop)
                    shapes[codes[n]] = {chOp, static_cast<Shape::Form>(n), f.bRightFirst};
            }
        }
    }
};

class CodeWriter {
public:
    CodeWriter(const Program& program, Bases bases) : m_program(program), m_bases(bases) {
        // 16-byte constants first, for the packed instructions that read them.
        m_nSignMask = Pool16(0x8000000000000000ULL);
        m_nAbsMask = Pool16(0x7FFFFFFFFFFFFFFFULL);
        m_nOneMask = Pool16(std::bit_cast<std::uint64_t>(1.0));
    }

    // The code, or false for an instruction it does not know.
    bool Write() {
        Prologue();
        int nDepth = 0;
        for (const Instruction& instruction : m_program.code) {
            const BYTE chCode = static_cast<BYTE>(instruction.chCode);
            const Shape& shape = Shapes().shapes[chCode];
            if (shape.chOp != 0)
                WriteBinary(shape, instruction, nDepth);
            else if (!WriteOther(instruction, nDepth))
                return false;
            nDepth += kInstructionInfo[chCode].nEffect;
        }
        for (const std::function<void()>& writeRarePath : m_rarePaths)
            writeRarePath();
        return true;
    }

    // Whether some call of the written code is made on every evaluation, which the bases
    // kRareCalls do not allow for.
    bool CallsOnEveryEvaluation() const { return m_bCallsOnEveryEvaluation; }

    // The bases to write program with first: kRareCalls for a program that may call the library,
    // kSaved for one with a function that is always called.
    static Bases FirstBases(const Program& program) {
        bool bMayCall = false;
        for (const Instruction& instruction : program.code) {
            const BYTE chCode = static_cast<BYTE>(instruction.chCode);
            if (Shapes().shapes[chCode].chOp == kOpPower)
                bMayCall = true;
            if (chCode == kApply && instruction.nSlot != kOpAbsolute &&
                instruction.nSlot != kOpFabs) {
                if (instruction.nSlot != kOpSqrt)
                    return kSaved;
                bMayCall = true;
            }
        }
        return bMayCall ? kRareCalls : kArguments;
    }

    // The mapping's bytes: a gap, the code, then the constants on a 16-byte boundary.
    std::vector<std::uint8_t> Image(std::size_t& rnEntry) const {
        constexpr std::size_t kGap = 16; // nothing executable before the entry
        std::vector<std::uint8_t> image(kGap + m_asm.bytes.size(), 0xCC);
        std::copy(m_asm.bytes.begin(), m_asm.bytes.end(), image.begin() + kGap);
        while (image.size() % 16 != 0)
            image.push_back(0xCC);
        const std::size_t nPool = image.size();
        image.insert(image.end(), m_pool.begin(), m_pool.end());
        for (const Assembler::Fixup& fixup : m_asm.fixups) {
            const auto nDisp =
                static_cast<std::uint32_t>(static_cast<std::int64_t>(nPool + fixup.nConstant) -
                                           static_cast<std::int64_t>(kGap + fixup.nEnd));
            for (int i = 0; i < 4; ++i)
                image[kGap + fixup.nAt + i] = static_cast<std::uint8_t>(nDisp >> (8 * i));
        }
        rnEntry = kGap;
        return image;
    }

private:
    static const ShapeTable& Shapes() {
        static const ShapeTable kShapes;
        return kShapes;
    }

    // The arguments go from the registers they arrive in to the bases' registers.
    void Prologue() {
        if (m_bases == kSaved) {
            // push rbx, r13, r14, r15, and 8 bytes more, so that calls see 16-byte alignment
            m_asm.Bytes({0x53, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57});
            m_asm.Bytes({0x48, 0x83, 0xEC, 0x08}); // sub rsp, 8
        }
        m_asm.Move(m_bases.nNumbers, kArguments.nNumbers);
        m_asm.Move(m_bases.nError, kArguments.nError);
        m_asm.Move(m_bases.nSpill, kArguments.nSpill);
        m_asm.Move(m_bases.nResult, kArguments.nResult);
    }
    // The value at depth 0, in xmm0, goes to *pResult, and the code is returned.
    void Epilogue() {
        m_asm.SseMemory(kScalar, kMovStore, 0, {m_bases.nResult, 0});
        m_asm.LoadInt({m_bases.nError, 0});
        if (m_bases == kSaved) {
            m_asm.Bytes({0x48, 0x83, 0xC4, 0x08});                   // add rsp, 8
            m_asm.Bytes({0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x5B}); // pop r15, r14, r13, rbx
        }
        m_asm.Byte(0xC3); // ret
    }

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
            // A code the machine's Apply knows and this module does not: no code at all.
            if (instruction.nSlot > 0xFF || kFunctionCalls.calls[instruction.nSlot] == nullptr)
                return false;
            WriteApply(static_cast<BYTE>(instruction.nSlot), nDepth - 1);
            return true;
        case kZero:
        case kUnknown:
            m_asm.StoreInt({m_bases.nError, 0}, instruction.chCode == kZero ? 10 : 3);
            Put(nDepth, Constant(0.0));
            return true;
        case kEnd:
            Epilogue();
            return true;
        default:
            return false;
        }
    }

    // The operands and the place of the result of each form, as Program.h defines them.
    void WriteBinary(const Shape& shape, const Instruction& instruction, int d) {
        const Source c = Constant(instruction.dValue);
        const Source v = Variable(static_cast<int>(instruction.nSlot));
        const bool bCheck = operations::ChecksDivisor(shape.chOp);
        switch (shape.form) {
        case Shape::kSS:
            if (shape.bRightFirst)
                return Operation(shape.chOp, d - 2, Stack(d - 1), Stack(d - 2));
            return Operation(shape.chOp, d - 2, Stack(d - 2), Stack(d - 1));
        case Shape::kSC:
            return Operation(shape.chOp, d - 1, Stack(d - 1), c);
        case Shape::kCS:
            if (shape.bRightFirst && bCheck)
                CheckDivisor(Stack(d - 1));
            return Operation(shape.chOp, d - 1, c, Stack(d - 1));
        case Shape::kSV:
            return Operation(shape.chOp, d - 1, Stack(d - 1), v);
        case Shape::kVS:
            if (bCheck)
                CheckDivisor(Stack(d - 1));
            return Operation(shape.chOp, d - 1, v, Stack(d - 1));
        case Shape::kVC:
            return Operation(shape.chOp, d, v, c);
        case Shape::kCV:
            if (shape.bRightFirst && bCheck)
                CheckDivisor(v);
            return Operation(shape.chOp, d, c, v);
        }
    }

    static bool InRegister(int nDepth) { return nDepth < kRegisters; }
    Memory SpillOf(int nDepth) const { return {m_bases.nSpill, 8 * nDepth}; }

    // Loads src into xmm<nXmm>.
    void Load(int nXmm, const Source& src) {
        switch (src.kind) {
        case Source::kStack:
            if (InRegister(src.n)) {
                if (src.n != nXmm)
                    Copy(nXmm, src.n);
            } else {
                m_asm.SseMemory(kScalar, kMovLoad, nXmm, SpillOf(src.n));
            }
            return;
        case Source::kRegister:
            if (src.n != nXmm)
                Copy(nXmm, src.n);
            return;
        default:
            SseWith(kScalar, kMovLoad, nXmm, src);
        }
    }
    // An instruction on xmm<nXmm> and src, wherever src is; nTrailing as SseMemory's.
    void SseWith(std::uint8_t chPrefix, std::uint8_t chOp, int nXmm, const Source& src,
                 int nTrailing = -1) {
        switch (src.kind) {
        case Source::kStack:
            if (InRegister(src.n)) {
                m_asm.SseRegister(chPrefix, chOp, nXmm, src.n);
                break;
            }
            return m_asm.SseMemory(chPrefix, chOp, nXmm, SpillOf(src.n), nTrailing);
        case Source::kRegister:
            m_asm.SseRegister(chPrefix, chOp, nXmm, src.n);
            break;
        case Source::kConstant:
            return m_asm.SseMemory(chPrefix, chOp, nXmm, {kConstants, Pool8(src.dValue)},
                                   nTrailing);
        case Source::kVariable:
            m_asm.LoadPointer({m_bases.nNumbers, 8 * src.n});
            return m_asm.SseMemory(chPrefix, chOp, nXmm, {kRax, 0}, nTrailing);
        }
        if (nTrailing >= 0)
            m_asm.Byte(static_cast<std::uint8_t>(nTrailing));
    }
    // The stack value at nDepth becomes src.
    void Put(int nDepth, const Source& src) {
        if (InRegister(nDepth))
            return Load(nDepth, src);
        Load(kScratch, src);
        m_asm.SseMemory(kScalar, kMovStore, kScratch, SpillOf(nDepth));
    }
    // A result computed in xmm14 because its place is in memory goes there.
    void StoreIfSpilled(int nDepth) {
        if (!InRegister(nDepth))
            m_asm.SseMemory(kScalar, kMovStore, kScratch, SpillOf(nDepth));
    }
    // src in a register: its own, or xmm15.
    Source InRegisterForm(const Source& src) {
        if ((src.kind == Source::kStack && InRegister(src.n)) || src.kind == Source::kRegister)
            return src;
        Load(kOperand, src);
        return Register(kOperand);
    }

    // The jump taken when xmm<nXmm> is zero or NaN, which its target tells apart with jp.
    std::size_t JumpIfZeroOrNaN(int nXmm) {
        m_asm.SseMemory(kPacked, kUnorderedCompare, nXmm, {kConstants, Pool8(0.0)});
        return m_asm.Jump({0x0F, 0x84}); // je: equal or unordered
    }
    static constexpr std::initializer_list<std::uint8_t> kJumpIfNaN = {0x0F, 0x8A}; // jp
    static constexpr std::initializer_list<std::uint8_t> kJumpAlways = {0xE9};      // jmp

    // Code that few evaluations run (a zero divisor, a call the fast forms of SQRT and of
    // small powers leave to the library) is written after the program's last instruction,
    // so that the common path runs straight on: writeRarePath binds the jumps to it and ends
    // with a jump back.
    void OnRarePath(std::function<void()> writeRarePath) {
        m_rarePaths.push_back(std::move(writeRarePath));
    }

    // Code 1 when the divisor is zero (and not NaN).
    void CheckDivisor(const Source& divisor) {
        const std::size_t nZeroOrNaN = JumpIfZeroOrNaN(InRegisterForm(divisor).n);
        const std::size_t nResume = m_asm.Here();
        OnRarePath([this, nZeroOrNaN, nResume] {
            m_asm.Bind(nZeroOrNaN);
            m_asm.JumpTo(kJumpIfNaN, nResume);
            m_asm.StoreInt({m_bases.nError, 0}, 1);
            m_asm.JumpTo(kJumpAlways, nResume);
        });
    }

    // The stack value at nDst becomes left op right.
    void Operation(BYTE chOp, int nDst, Source left, Source right) {
        if (chOp == kOpPower)
            return Power(nDst, left, right);
        if (chOp == kOpGreater) {
            std::swap(left, right); // left > right is right < left, NaN alike
            chOp = kOpLess;
        }
        // c + t and c * t are t + c and t * c to the bit for a constant c that is not NaN (the
        // processor gives the first operand's NaN only when both are NaN), and the constant
        // is then read where it lies.
        if ((chOp == kOpAdd || chOp == kOpMultiply) && left.kind == Source::kConstant &&
            !std::isnan(left.dValue))
            std::swap(left, right);
        const int nWork = InRegister(nDst) ? nDst : kScratch;
        // Loading left into the result's register must not overwrite right.
        if (right.kind == Source::kStack && right.n == nDst && InRegister(nDst) &&
            !(left.kind == Source::kStack && left.n == nDst)) {
            Load(kOperand, right);
            right = Register(kOperand);
        }
        Load(nWork, left);
        switch (chOp) {
        case kOpAdd:
            SseWith(kScalar, kAddOp, nWork, right);
            break;
        case kOpSubtract:
            SseWith(kScalar, kSubOp, nWork, right);
            break;
        case kOpMultiply:
            SseWith(kScalar, kMulOp, nWork, right);
            break;
        case kOpLess:
            SseWith(kScalar, kCompare, nWork, right, kLessThan);
            m_asm.SseMemory(kPacked, kAnd, nWork, {kConstants, m_nOneMask});
            break;
        case kOpDivide:
            Divide(nWork, right);
            break;
        }
        StoreIfSpilled(nDst);
    }

    // xmm<nWork> / right, with (-left) / 0.001 for a zero divisor.
    void Divide(int nWork, const Source& right) {
        if (right.kind == Source::kConstant) {
            if (right.dValue != 0.0)
                return SseWith(kScalar, kDivOp, nWork, right);
            return DivideByZero(nWork);
        }
        const Source r = InRegisterForm(right);
        const std::size_t nZeroOrNaN = JumpIfZeroOrNaN(r.n);
        const std::size_t nDivide = m_asm.Here();
        m_asm.SseRegister(kScalar, kDivOp, nWork, r.n);
        const std::size_t nResume = m_asm.Here();
        OnRarePath([this, nZeroOrNaN, nDivide, nResume, nWork] {
            m_asm.Bind(nZeroOrNaN);
            m_asm.JumpTo(kJumpIfNaN, nDivide); // a NaN divisor divides as any other
            DivideByZero(nWork);
            m_asm.JumpTo(kJumpAlways, nResume);
        });
    }
    void DivideByZero(int nWork) {
        m_asm.SseMemory(kPacked, kXor, nWork, {kConstants, m_nSignMask});
        m_asm.SseMemory(kScalar, kDivOp, nWork, {kConstants, Pool8(0.001)});
    }

    // A function on the stack value at nDepth, in its place.
    void WriteApply(BYTE chFunction, int nDepth) {
        const int nWork = InRegister(nDepth) ? nDepth : kScratch;
        if (chFunction == kOpAbsolute || chFunction == kOpFabs) {
            Load(nWork, Stack(nDepth));
            m_asm.SseMemory(kPacked, kAnd, nWork, {kConstants, m_nAbsMask});
        } else if (chFunction == kOpSqrt) {
            // The instruction for 0 and above; Apply for the rest, which writes code 4 for a
            // negative argument.
            Load(nWork, Stack(nDepth));
            m_asm.SseMemory(kPacked, kUnorderedCompare, nWork, {kConstants, Pool8(0.0)});
            const std::size_t nBelow = m_asm.Jump({0x0F, 0x82}); // jb: below zero or NaN
            m_asm.SseRegister(kScalar, kSqrt, nWork, nWork);
            StoreIfSpilled(nDepth);
            const std::size_t nResume = m_asm.Here();
            OnRarePath([this, nBelow, nResume, nDepth, chFunction] {
                m_asm.Bind(nBelow);
                Call(nDepth, Stack(nDepth), nullptr, Address(kFunctionCalls.calls[chFunction]),
                     kPassError | kRarePath);
                m_asm.JumpTo(kJumpAlways, nResume);
            });
            return;
        } else {
            return Call(nDepth, Stack(nDepth), nullptr, Address(kFunctionCalls.calls[chFunction]),
                        kPassError);
        }
        StoreIfSpilled(nDepth);
    }

    // What a call passes and where it lies.
    enum CallFlags : unsigned {
        kPassError = 1, // pnError is the call's one integer argument
        kRarePath = 2,  // the call lies on a path that few evaluations take
    };

    // A call of the library: pfnTarget with first in xmm0 and, unless null, *pSecond in xmm1,
    // and pnError as its one other argument with kPassError. Its result becomes the stack
    // value at nDst; the stack values below it wait in pSpill.
    void Call(int nDst, const Source& first, const Source* pSecond, const void* pfnTarget,
              unsigned nFlags = 0) {
        if ((nFlags & kRarePath) == 0)
            m_bCallsOnEveryEvaluation = true;
        for (int n = 0; n < nDst && InRegister(n); ++n)
            m_asm.SseMemory(kScalar, kMovStore, n, SpillOf(n));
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
                m_asm.Push(nGpr);
            m_asm.Bytes({0x48, 0x83, 0xEC, 0x08}); // sub rsp, 8
        }
        if ((nFlags & kPassError) != 0)
            m_asm.Move(kRdi, m_bases.nError);
        m_asm.Bytes({0x48, 0xB8}); // mov rax, target
        m_asm.U64(reinterpret_cast<std::uint64_t>(pfnTarget));
        m_asm.Bytes({0xFF, 0xD0}); // call rax
        if (bKeep) {
            m_asm.Bytes({0x48, 0x83, 0xC4, 0x08}); // add rsp, 8
            for (int n = 3; n >= 0; --n)
                m_asm.Pop(aKept[n]);
        }
        if (nDst == 0)
            return; // the result is in xmm0, the place of depth 0
        Copy(kScratch, 0);
        for (int n = 0; n < nDst && InRegister(n); ++n)
            m_asm.SseMemory(kScalar, kMovLoad, n, SpillOf(n));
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
    // Every other case calls Power.
    void Power(int nDst, const Source& left, const Source& right) {
        const double c = right.kind == Source::kConstant ? right.dValue : 0.0;
        if (!PowerInline(c, nDst)) {
            if (c == 3.0)
                return Call(nDst, left, nullptr, Address(&CallSmallPower<3>));
            if (c == 4.0)
                return Call(nDst, left, nullptr, Address(&CallSmallPower<4>));
            return Call(nDst, left, &right, Address(&CallPower));
        }
        const int nWork = InRegister(nDst) ? nDst : kScratch;
        Load(nWork, left);
        std::vector<std::size_t> toPow{RangeCheck(nWork)};
        if (c == 2.0)
            toPow.push_back(Square(nWork, nDst + 1));
        else if (c != 1.0) // x^1 in the range is x itself
            toPow.push_back(SmallPower(nWork, static_cast<int>(c), nDst + 1));
        StoreIfSpilled(nDst);
        const std::size_t nResume = m_asm.Here();
        OnRarePath([this, toPow, nResume, nDst, nWork, right] {
            for (std::size_t nAt : toPow)
                m_asm.Bind(nAt);
            Call(nDst, Register(nWork), &right, Address(&CallPower), kRarePath);
            m_asm.JumpTo(kJumpAlways, nResume);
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
    // infinities and NaN, where x is in xmm<nXmm>. Only rax changes, so that the bases keep
    // the registers the arguments arrive in.
    std::size_t RangeCheck(int nXmm) {
        MoveToRax(nXmm);
        m_asm.Bytes({0x48, 0x01, 0xC0});     // add rax, rax: the sign bit goes
        m_asm.Bytes({0x48, 0xC1, 0xE8, 53}); // shr rax, 53: the exponent's bits
        m_asm.Byte(0x2D);                    // sub eax, 1023 - 64
        m_asm.U32(1023 - 64);
        m_asm.Byte(0x3D); // cmp eax, 128
        m_asm.U32(128);
        return m_asm.Jump({0x0F, 0x83}); // jae
    }
    // movq rax, xmm<nXmm>
    void MoveToRax(int nXmm) {
        m_asm.Bytes({0x66, static_cast<std::uint8_t>(0x48 | ((nXmm >> 3) << 2)), 0x0F, 0x7E,
                     static_cast<std::uint8_t>(0xC0 | ((nXmm & 7) << 3))});
    }

    // To pow (the jump returned) unless power::RoundsToHigh<true>(xmm<hi>, xmm<lo>, dWiden);
    // xmm<lo> changes. Both are finite, so that the comparison is never unordered.
    std::size_t UnlessRoundsToHigh(int hi, int lo, double dWiden) {
        m_asm.FusedMultiplyAddConstant(lo, hi, Pool8(dWiden)); // lo = lo*dWiden + hi
        m_asm.SseRegister(kPacked, kUnorderedCompare, lo, hi);
        return m_asm.Jump({0x0F, 0x85}); // jne
    }

    // power::SquareWith<true> on x in xmm<nWork>, within the range, with two registers from
    // xmm<nFree> on: x*x in xmm<nWork>, or the jump (returned) to pow with x left there.
    std::size_t Square(int nWork, int nFree) {
        const int hi = nFree, lo = nFree + 1;
        Copy(hi, nWork);
        m_asm.SseRegister(kScalar, kMulOp, hi, nWork); // hi = x*x
        Copy(lo, hi);
        FusedMultiplySubtract(lo, nWork, nWork); // lo = x*x - hi
        const std::size_t nToPow = UnlessRoundsToHigh(hi, lo, power::kSquareWiden);
        Copy(nWork, hi);
        return nToPow;
    }

    // vfmsub231sd: xmm<nDst> = xmm<nLeft> * xmm<nRight> - xmm<nDst>, rounded once.
    void FusedMultiplySubtract(int nDst, int nLeft, int nRight) {
        m_asm.Bytes({0xC4,
                     static_cast<std::uint8_t>(((~nDst >> 3) & 1) << 7 | 1 << 6 |
                                               ((~nRight >> 3) & 1) << 5 | 0x02),
                     static_cast<std::uint8_t>(0x80 | ((~nLeft & 15) << 3) | 0x01), 0xBB,
                     static_cast<std::uint8_t>(0xC0 | ((nDst & 7) << 3) | (nRight & 7))});
    }
    // xmm<nDst> = xmm<nSrc>, all of it (movapd). A register movsd would keep the upper half of
    // xmm<nDst>, and so wait for whatever wrote it last: in a host's loop often the evaluation
    // before, whose calls then no longer overlap with this one's.
    void Copy(int nDst, int nSrc) { m_asm.SseRegister(kPacked, kMovPacked, nDst, nSrc); }

    // power::SmallPowerWith<true> on x in xmm<nWork>, within the range, with six registers
    // from xmm<nFree> on: the power as hi + lo, hi returned in xmm<nWork> when lo proves it
    // pow's result, else the jump (returned) leaves for pow with x left there.
    std::size_t SmallPower(int nWork, int nExponent, int nFree) {
        const int a = nFree, hi = nFree + 1, lo = nFree + 2, p = nFree + 3, e = nFree + 4,
                  t = nFree + 5;
        Copy(a, nWork);
        m_asm.SseMemory(kPacked, kAnd, a, {kConstants, m_nAbsMask}); // a = |x|
        Copy(hi, a);
        m_asm.SseRegister(kScalar, kMulOp, hi, a); // hi = a*a
        Copy(lo, hi);
        FusedMultiplySubtract(lo, a, a); // lo = a*a - hi
        if (nExponent == 4) {
            Copy(p, hi);
            m_asm.SseRegister(kScalar, kMulOp, p, hi); // p = hi*hi
            Copy(e, p);
            FusedMultiplySubtract(e, hi, hi); // e = hi*hi - p
            Copy(t, hi);
            m_asm.SseRegister(kScalar, kAddOp, t, hi);
            m_asm.SseRegister(kScalar, kMulOp, t, lo); // t = (hi + hi)*lo
        } else {
            Copy(p, hi);
            m_asm.SseRegister(kScalar, kMulOp, p, a); // p = hi*a
            Copy(e, p);
            FusedMultiplySubtract(e, hi, a); // e = hi*a - p
            Copy(t, lo);
            m_asm.SseRegister(kScalar, kMulOp, t, a); // t = lo*a
        }
        m_asm.SseRegister(kScalar, kAddOp, e, t); // e += t
        Copy(hi, p);
        m_asm.SseRegister(kScalar, kAddOp, hi, e); // hi = p + e
        Copy(t, hi);
        m_asm.SseRegister(kScalar, kSubOp, t, p);
        m_asm.SseRegister(kScalar, kSubOp, e, t); // lo, in e: e - (hi - p)
        const std::size_t nToPow = UnlessRoundsToHigh(hi, e, power::kSmallPowerWiden);
        if (nExponent % 2 != 0) {
            // hi with the sign of x.
            m_asm.SseMemory(kPacked, kAnd, nWork, {kConstants, m_nSignMask});
            m_asm.SseRegister(kPacked, kOr, nWork, hi);
        } else {
            Copy(nWork, hi);
        }
        return nToPow;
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
    Assembler m_asm;
    std::vector<std::uint8_t> m_pool;
    bool m_bCallsOnEveryEvaluation = false;
    std::vector<std::function<void()>> m_rarePaths;
    std::int32_t m_nSignMask = 0, m_nAbsMask = 0, m_nOneMask = 0;
    std::int32_t m_nZero = -1, m_nThousandth = -1;
};

// The mapping's bytes for program, written with the bases that suit its calls; empty for an
// instruction the writer does not know. rnEntry receives the entry point's place.
std::vector<std::uint8_t> ImageOf(const Program& program, std::size_t& rnEntry) {
    const Bases first = CodeWriter::FirstBases(program);
    CodeWriter writer(program, first);
    if (!writer.Write())
        return {};
    if (first == kRareCalls && writer.CallsOnEveryEvaluation()) {
        CodeWriter framed(program, kSaved);
        if (!framed.Write())
            return {};
        return framed.Image(rnEntry);
    }
    return writer.Image(rnEntry);
}

} // namespace

// Each code is a mapping of its own. The system allows a process some tens of thousands of
// mappings, which malloc needs too, so the codes alive at once are counted and held below
// this; a formula made after that runs on the machine.
namespace {
constexpr unsigned kMaxLiveCodes = 8192;
std::atomic<unsigned> g_nLiveCodes{0};
} // namespace

NativeCode* NativeCode::Make(const Program& program) {
    if (program.code.empty() || program.code.size() > kMaxInstructions)
        return nullptr;
    if (g_nLiveCodes.fetch_add(1, std::memory_order_relaxed) >= kMaxLiveCodes) {
        g_nLiveCodes.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    NativeCode* pCode = MakeMapping(program);
    if (pCode == nullptr)
        g_nLiveCodes.fetch_sub(1, std::memory_order_relaxed);
    return pCode;
}

NativeCode* NativeCode::MakeMapping(const Program& program) {
    std::size_t nEntry = 0;
    const std::vector<std::uint8_t> image = ImageOf(program, nEntry);
    if (image.empty())
        return nullptr;
    // Written while the pages are writable and not executable, then executable and not
    // writable: no page is ever both.
    void* pBase =
        mmap(nullptr, image.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pBase == MAP_FAILED)
        return nullptr;
    std::memcpy(pBase, image.data(), image.size());
    if (mprotect(pBase, image.size(), PROT_READ | PROT_EXEC) != 0) {
        munmap(pBase, image.size());
        return nullptr;
    }
    const auto entry = reinterpret_cast<NativeEntry>(static_cast<char*>(pBase) + nEntry);
    NativeCode* pCode = new (std::nothrow) NativeCode(pBase, image.size(), entry);
    if (pCode == nullptr) {
        munmap(pBase, image.size());
        return nullptr;
    }
    s_nMade.fetch_add(1, std::memory_order_relaxed);
    return pCode;
}

NativeCode::~NativeCode() {
    munmap(m_pBase, m_nSize);
    g_nLiveCodes.fetch_sub(1, std::memory_order_relaxed);
}

#else

NativeCode* NativeCode::Make(const Program&) {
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

// Making code costs about 15 microseconds (the system calls of its mapping) and 60
// nanoseconds an instruction; each evaluation through it saves about 4 nanoseconds and 1.5
// an instruction. So the code of a short program pays for itself after some thousands of
// evaluations and that of a long one after some tens: the threshold is 16384 evaluations
// over the program's length, and never fewer than 32.
unsigned NativeCode::ThresholdFor(const Program& program) {
    const unsigned nThreshold = Threshold();
    if (nThreshold != kByCost)
        return nThreshold;
    constexpr std::size_t kCostInEvaluations = 16384;
    constexpr std::size_t kFewest = 32;
    return static_cast<unsigned>(std::max(kFewest, kCostInEvaluations / (program.code.size() + 2)));
}

void NativeCode::SetThreshold(unsigned nThreshold) {
    ThresholdValue().store(nThreshold, std::memory_order_relaxed);
}
