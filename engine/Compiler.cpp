#include "engine/Compiler.h"
#include "engine/Operations.h"
#include "engine/Program.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string_view>

using namespace operations;

namespace {

Instruction Make(BYTE chCode, double dValue = 0.0, UINT nSlot = 0) {
    return Instruction{chCode, nSlot, dValue};
}

// Gives each distinct name of a program one slot, in the order the names first appear, so
// that every instruction reading a name shares its resolution cache.
class SlotTable {
public:
    explicit SlotTable(std::vector<VarSlot>& slots) : m_slots(slots) {}

    UINT Of(const CString* pName) {
        if (m_index.size() < 2 * (m_slots.size() + 1))
            Grow();
        const std::string_view name = View(pName);
        const std::size_t nMask = m_index.size() - 1;
        for (std::size_t i = Hash(name) & nMask;; i = (i + 1) & nMask) {
            const UINT nEntry = m_index[i];
            if (nEntry == 0) {
                // More names than a slot field tells apart cannot be compiled, as a program
                // too large for the memory could not.
                if (m_slots.size() == kMaxSlots)
                    throw std::bad_alloc();
                m_slots.push_back({pName, {}});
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

    std::vector<VarSlot>& m_slots;
    std::vector<UINT> m_index; // a slot's number plus one, or 0 for a free place
};

// Appends instructions, computing at once what constants alone decide and fusing leaf
// operands into the operation that takes them.
class Emitter {
public:
    explicit Emitter(std::vector<Instruction>& code) : m_code(code) {}

    void Append(Instruction instruction) {
        while (!Fuse(instruction))
            ;
    }
    // Appends an instruction that nothing fuses with, and returns its place.
    std::size_t Mark(Instruction instruction) {
        m_code.push_back(instruction);
        return m_code.size() - 1;
    }
    // Points the jump at nJump to the next instruction to come. Jumps go forward by at most what
    // the slot field holds, as a program's names do.
    void Target(std::size_t nJump) {
        const std::size_t nDistance = m_code.size() - nJump;
        if (nDistance >= kMaxSlots)
            throw std::bad_alloc();
        m_code[nJump].nSlot = static_cast<std::uint32_t>(nDistance);
    }

private:
    bool LastIs(std::size_t nBack, BYTE chCode) const {
        return m_code.size() >= nBack && m_code[m_code.size() - nBack].chCode == chCode;
    }
    Instruction& Last() { return m_code.back(); }

    // Appends the instruction or folds it into the ones before; false when it became another
    // instruction that must be appended in its turn.
    bool Fuse(Instruction& instruction) {
        // x / 2^k is x * 2^-k to the bit (ExactReciprocal), and the product comes sooner.
        double dReciprocal = 0.0;
        if (instruction.chCode == kDivSC && ExactReciprocal(instruction.dValue, dReciprocal))
            instruction = Make(kMulSC, dReciprocal);
        const BYTE chCode = instruction.chCode;
        const FormOf form = FindForm(chCode);
        if (LastIs(1, kConst) && FoldOnConstant(instruction, form))
            return true;
        if (form.pForms != nullptr)
            return FuseForm(instruction, form);
        m_code.push_back(instruction);
        return true;
    }

    // An instruction that works on the top alone, when the top is a constant: the constant
    // it yields, unless it writes a code.
    bool FoldOnConstant(const Instruction& instruction, const FormOf& form) {
        const double dTop = Last().dValue;
        const double c = instruction.dValue;
        const BYTE chCode = instruction.chCode;
        if (chCode == kDivCheck)
            return dTop != 0.0; // a divisor other than zero: nothing to check
        if (chCode == kApply) {
            int nError = 0;
            const double dResult = Unary(static_cast<BYTE>(instruction.nSlot), dTop, nError);
            if (nError != 0)
                return false;
            Last().dValue = dResult;
            return true;
        }
        if (form.pForms == nullptr)
            return false;
        const BinaryForms& f = *form.pForms;
        if (chCode == f.sc) {
            Last().dValue = Binary(form.chOp, dTop, c);
            return true;
        }
        if (chCode == f.cs && !(ChecksDivisor(form.chOp) && dTop == 0.0)) {
            Last().dValue = Binary(form.chOp, c, dTop);
            return true;
        }
        if (chCode == f.ss && LastIs(2, kConst)) {
            // Two constants before / mean that the divisor's check went: it is not zero.
            const double dBelow = m_code[m_code.size() - 2].dValue;
            m_code.pop_back();
            Last().dValue =
                f.bRightFirst ? Binary(form.chOp, dTop, dBelow) : Binary(form.chOp, dBelow, dTop);
            return true;
        }
        return false;
    }

    // A stack form whose operand was just pushed by a leaf takes the leaf into itself.
    bool FuseForm(Instruction& instruction, const FormOf& form) {
        const BinaryForms& f = *form.pForms;
        const BYTE chCode = instruction.chCode;
        if ((chCode == f.sc || chCode == f.cs) && LastIs(1, kVar)) {
            Last().chCode = chCode == f.sc ? f.vc : f.cv;
            Last().dValue = instruction.dValue;
            return true;
        }
        if (chCode == f.ss && (LastIs(1, kConst) || LastIs(1, kVar))) {
            // The leaf is the right operand of a left-first operation, or the left one of a
            // right-first operation, whose divisor check the new form makes itself.
            const Instruction leaf = Last();
            m_code.pop_back();
            if (ChecksDivisor(form.chOp) && LastIs(1, kDivCheck))
                m_code.pop_back();
            if (leaf.chCode == kConst)
                instruction = Make(f.bRightFirst ? f.cs : f.sc, leaf.dValue);
            else
                instruction = Make(f.bRightFirst ? f.vs : f.sv, 0.0, leaf.nSlot);
            return false;
        }
        m_code.push_back(instruction);
        return true;
    }

    std::vector<Instruction>& m_code;
};

// The value of a small subtree of constants that writes no code, computed as the machine
// would; false for anything else, or once more than nBudget nodes have been looked at, so
// that asking at every node of a tree costs a bounded amount each.
bool FoldConstant(const ExprNode* pNode, int& nBudget, double& rValue) {
    if (--nBudget < 0)
        return false;
    const BYTE chOp = pNode->chOp;
    if (chOp == kOpNumber) {
        rValue = pNode->dValue;
        return true;
    }
    if (IsUnary(chOp)) {
        double x;
        if (!FoldConstant(OperandOnRight(chOp) ? pNode->pRight : pNode->pLeft, nBudget, x))
            return false;
        int nError = 0;
        rValue = Unary(chOp, x, nError);
        return nError == 0;
    }
    if (FormsOf(chOp) == nullptr)
        return false;
    // The right operand first: in a chain of terms it is the short one, and a variable there
    // ends the search before it goes down the chain.
    double dLeft, dRight;
    if (!FoldConstant(pNode->pRight, nBudget, dRight) ||
        !FoldConstant(pNode->pLeft, nBudget, dLeft))
        return false;
    if (ChecksDivisor(chOp) && dRight == 0.0)
        return false;
    rValue = Binary(chOp, dLeft, dRight);
    return true;
}

// The constant value of a first operand that may go into its operation, to be read after the
// second: reading a constant writes no code. A zero divisor stays where it is, as its code
// comes before the dividend's.
bool ConstantOperand(const ExprNode* pFirst, BYTE chOp, double& rValue) {
    constexpr int kBudget = 16;
    int nBudget = kBudget;
    return FoldConstant(pFirst, nBudget, rValue) && !(ChecksDivisor(chOp) && rValue == 0.0);
}

bool IsLeaf(const ExprNode* pNode) {
    return !IsUnary(pNode->chOp) && FormsOf(pNode->chOp) == nullptr;
}

// The link to the operand evaluated first: the left one, the right one of / and ^, the only
// one of a function or of !.
ExprNode*& FirstLink(ExprNode* pNode) {
    const BinaryForms* pForms = FormsOf(pNode->chOp);
    const bool bRight = pForms != nullptr ? pForms->bRightFirst : OperandOnRight(pNode->chOp);
    return bRight ? pNode->pRight : pNode->pLeft;
}
ExprNode* Second(const ExprNode* pNode) {
    return FormsOf(pNode->chOp)->bRightFirst ? pNode->pLeft : pNode->pRight;
}

// Makes the links of a reversed path point down again; pChild is the node below its first.
void Restore(ExprNode* pPath, ExprNode* pChild) {
    while (pPath != nullptr) {
        ExprNode*& rLink = FirstLink(pPath);
        ExprNode* pAbove = rLink;
        rLink = pChild;
        pChild = pPath;
        pPath = pAbove;
    }
}

// Walks the tree in evaluation order without recursion. On the way down along first operands
// the way back is kept in the tree itself: each node passed points with its first link to the
// node above it until the walk comes back up and restores the link (pointer reversal). Only a
// node whose second operand is a subtree of its own, or whose constant first operand is read
// after the second, waits on an explicit stack with the path above it; those nest only as
// deep as the formula's parentheses and precedence levels, so a chain of a million terms is
// compiled in constant space. Should an allocation throw, every link is restored before the
// exception leaves.
//
// A conditional is a leaf to the walk: its condition and branches are walks of their own,
// nested as deep as the conditionals are, which the parser bounds (kMaxNesting). Its code is
// the condition, JumpUnless over the first branch, the first branch, Jump over the second,
// the second and Join, where both branches' values meet at the same depth: Jump's stack
// effect takes the first branch's value off the count, as the second branch pushes its own in
// its place, so the depth before every instruction is the sum of the effects before it, as
// for any other program.
class TreeWalk {
public:
    TreeWalk(Emitter& emit, SlotTable& names) : m_emit(emit), m_names(names) {}

    void Run(ExprNode* pRoot) {
        try {
            Walk(pRoot);
        } catch (...) {
            Restore(m_pPath, m_pNode);
            for (auto it = m_waiting.rbegin(); it != m_waiting.rend(); ++it)
                Restore(it->pPath, it->pNode);
            throw;
        }
    }

private:
    struct Waiting {
        ExprNode* pNode; // its second operand is being compiled
        ExprNode* pPath; // the reversed path above it
    };

    // m_pNode is where the walk is; m_pPath the node above it along a reversed first link.
    void Walk(ExprNode* pRoot) {
        m_pNode = pRoot;
        for (;;) {
            Down();
            if (Up())
                return;
        }
    }

    // Down first operands to a node that starts no program of its own first.
    void Down() {
        for (;;) {
            ExprNode* pNode = m_pNode;
            double c;
            if (IsLeaf(pNode))
                return Leaf(pNode);
            if (!IsUnary(pNode->chOp) && ConstantOperand(FirstLink(pNode), pNode->chOp, c)) {
                Wait(Second(pNode));
                continue;
            }
            ExprNode*& rLink = FirstLink(pNode);
            m_pNode = rLink;
            rLink = m_pPath;
            m_pPath = pNode;
        }
    }

    // Up from a finished operand, finishing each node above it, until a second operand that
    // is a subtree is next (false) or the tree is done (true).
    bool Up() {
        for (;;) {
            if (m_pPath == nullptr) {
                if (m_waiting.empty())
                    return true;
                const Waiting waiting = m_waiting.back();
                m_waiting.pop_back();
                m_pNode = waiting.pNode;
                m_pPath = waiting.pPath;
                Finish(m_pNode);
                continue;
            }
            ExprNode* pParent = m_pPath;
            ExprNode*& rLink = FirstLink(pParent);
            m_pPath = rLink;
            rLink = m_pNode;
            m_pNode = pParent;
            if (IsUnary(pParent->chOp)) {
                Finish(pParent);
                continue;
            }
            if (ChecksDivisor(pParent->chOp))
                m_emit.Append(Make(kDivCheck));
            ExprNode* pSecond = Second(pParent);
            if (!IsLeaf(pSecond)) {
                Wait(pSecond);
                return false;
            }
            Leaf(pSecond);
            Finish(pParent);
        }
    }

    // Goes on with the second operand of the node at hand, which waits meanwhile.
    void Wait(ExprNode* pSecond) {
        m_waiting.push_back({m_pNode, m_pPath});
        m_pPath = nullptr;
        m_pNode = pSecond;
    }

    void Leaf(const ExprNode* pNode) {
        switch (pNode->chOp) {
        case kOpNumber:
            return m_emit.Append(Make(kConst, pNode->dValue));
        case kOpVariable:
            return m_emit.Append(Make(kVar, 0.0, m_names.Of(pNode->pName)));
        case kOpNone:
            return m_emit.Append(Make(kZero));
        default:
            if (IsChoice(pNode->chOp))
                return Choice(pNode);
            if (IsCall(pNode->chOp))
                return Call(pNode);
            return m_emit.Append(Make(kUnknown));
        }
    }

    // A condition that constants alone decide compiles to the branch it takes.
    void Choice(const ExprNode* pNode) {
        const ExprNode* pBranches = pNode->pRight;
        double c = 0.0;
        int nBudget = 16;
        if (FoldConstant(pNode->pLeft, nBudget, c))
            return Nested(c != 0.0 ? pBranches->pLeft : pBranches->pRight);
        Nested(pNode->pLeft);
        const std::size_t nTest = m_emit.Mark(Make(kJumpUnless));
        Nested(pBranches->pLeft);
        const std::size_t nJump = m_emit.Mark(Make(kJump));
        m_emit.Target(nTest);
        Nested(pBranches->pRight);
        m_emit.Target(nJump);
        m_emit.Mark(Make(kJoin));
    }

    // The arguments from the first, then the call.
    void Call(const ExprNode* pNode) {
        int nArgs = 0;
        for (ExprNode* pArgument = pNode->pLeft; pArgument != nullptr;
             pArgument = pArgument->pRight, ++nArgs)
            Nested(pArgument->pLeft);
        m_emit.Mark(Make(kCall, nArgs, pNode->nFunction));
    }

    void Nested(ExprNode* pRoot) { TreeWalk(m_emit, m_names).Run(pRoot); }

    // The operation of a node whose operands are done: a constant first operand goes into it.
    void Finish(ExprNode* pNode) {
        if (IsUnary(pNode->chOp)) {
            Instruction apply = Make(kApply);
            apply.nSlot = pNode->chOp;
            return m_emit.Append(apply);
        }
        const BinaryForms& f = *FormsOf(pNode->chOp);
        double c;
        if (ConstantOperand(FirstLink(pNode), pNode->chOp, c))
            return m_emit.Append(Make(f.bRightFirst ? f.sc : f.cs, c));
        m_emit.Append(Make(f.ss));
    }

    Emitter& m_emit;
    SlotTable& m_names;
    ExprNode* m_pNode = nullptr;
    ExprNode* m_pPath = nullptr;
    std::vector<Waiting> m_waiting;
};

} // namespace

void ProgramCompiler::Compile(ExprNode* pRoot, std::size_t nNodes, Program& program) {
    program.code.clear();
    program.slots.clear();
    program.nStackNeed = 0;
    program.pNative.reset();
    program.numbers.clear();
    program.ForgetBoundNumbers();
    program.nEvaluations = 0;
    program.bNativeDone = false;
    program.bCallsHost = false;
    // A program has at most one instruction a node and one to end, and a leaf operand fused
    // into its operation makes it about half as long: the room starts there.
    program.code.reserve(nNodes / 2 + 2);
    Emitter emit(program.code);
    SlotTable names(program.slots);
    TreeWalk(emit, names).Run(pRoot);
    emit.Append(Make(kEnd));
    int nDepth = 0;
    for (const Instruction& instruction : program.code) {
        nDepth += EffectOf(instruction);
        program.bCallsHost |= instruction.chCode == kCall;
        program.nStackNeed = std::max(program.nStackNeed, nDepth);
    }
}
