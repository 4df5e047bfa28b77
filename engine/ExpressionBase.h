#pragma once

#include "../platform/Archive.h"
#include "../platform/Map.h"
#include "../platform/Object.h"
#include "../platform/String.h"
#include "../platform/Types.h"

#include <climits>
#include <vector>

class CValue;

// One node of a parsed formula.
struct ExprNode {
    ExprNode* pLeft;  // owned
    ExprNode* pRight; // owned
    BYTE chOp;
    union {
        double dValue;  // code 64
        CString* pName; // code 96, owned
    };
};

// The expression object: a formula text, its tree, and the map its names are resolved in.
class CExpressionBase : public CObject {
    DECLARE_SERIAL(CExpressionBase)

public:
    // Nesting of parentheses, bars, leading minus, ! and function keywords deeper than
    // this fails to parse at the character that opens the level beyond it.
    static constexpr int kMaxNesting = 256;

    CExpressionBase();
    explicit CExpressionBase(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap);
    ~CExpressionBase() override;
    CExpressionBase(const CExpressionBase&) = delete;
    CExpressionBase& operator=(const CExpressionBase&) = delete;

    void Serialize(CArchive& ar) override;

    // Binds the object to a map (or unbinds it with null). The tree is kept.
    void SetVarMap(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap);
    // The longest text SetExpression takes: stored with its two NULs, its length is an int.
    static constexpr int kMaxTextLength = INT_MAX - 2;
    // Stores text followed by two NULs and parses it: -1, or the index where parsing stopped.
    // A text longer than kMaxTextLength is refused: 0, an empty text and no tree.
    int SetExpression(const CString& text);
    // Parses the stored text again: -1, or the index where parsing stopped.
    int Parse();
    // -1 without a tree (value untouched); otherwise writes the value and returns the code
    // of the last failure during the evaluation (0 for none).
    int GetValue(double& value) {
        // A compiled root with its value stack grown, not under evaluation: the common case
        // goes straight to the program.
        if (m_pEntry != nullptr && !m_bEvaluating) {
            m_nError = 0;
            return RunProgram<true>(m_pEntry, m_slots.data(), m_values.data(), 0.0, value);
        }
        return GetValueSlowly(value);
    }
    // GetValue with a shortcut for formulas of the form x*m + c whose variable holds a number
    // (ShortPath.h): the public class's GetValue.
    inline int GetValueShortly(double& value);
    // Releases a node and everything below it; null is allowed.
    static void FreeTree(ExprNode* pNode);
    double Evaluate(ExprNode* pNode) {
        if (pNode == m_pRoot && !m_program.empty())
            return Run(m_program.data(), m_slots.data(), m_nStackNeed);
        return EvaluateSubtree(pNode);
    }

    const CString& GetExpression() const { return m_strExpression; }
    const ExprNode* GetRoot() const { return m_pRoot; }
    CTypedPtrMap<CMapStringToOb, CString, CValue*>* GetVarMap() const { return m_pVarMap; }
    int GetPos() const { return m_nPos; }
    int GetError() const { return m_nError; }

    // One step of the program the tree is compiled to after each successful parse. The
    // program evaluates the operands in the order the tree prescribes and writes the same
    // codes; it only saves the walk over the nodes.
    struct Instruction {
        BYTE chCode;     // what to do, see Evaluator.cpp
        BYTE chFunction; // the node's code, for functions
        UINT nSlot;      // for an instruction that reads a variable: its name's slot
        union {
            double dValue; // a constant operand
            // For an instruction that reads a variable, the value object the entry held when
            // last read here; a read checks that the entry still holds it, and meanwhile
            // already follows it to the number.
            const CObject* pObject;
        };
    };
    // Where one name of a program was found in the map, shared by all the instructions that
    // read it.
    struct VarSlot {
        const CString* pName;                 // the name, held by a variable node of the tree
        const CMapStringToOb::CAssoc* pAssoc; // the entry the name was found at, or s_pNoEntry
        // The map's modification count when pAssoc was found; 0 means nothing is cached.
        ULONGLONG nCount;
    };

private:
    // Where a formula variable's program returns to.
    struct CallFrame {
        const Instruction* pReturn; // the instruction that reached the variable
        VarSlot* pSlots;            // the slots of that instruction's program
        CExpressionBase* pCaller;   // the object whose program that instruction belongs to
        CExpressionBase* pCallee;   // the formula variable's own object
        BYTE chResume;              // the operation to finish there with the value, or 0
    };

    template <ExprNode* (CExpressionBase::*pfnOperand)(), char chOp1, char chOp2>
    ExprNode* ParseChain();
    ExprNode* ParseSum();
    ExprNode* ParseTerm();
    ExprNode* ParsePower();
    ExprNode* ParseComparison();
    ExprNode* ParseNot();
    ExprNode* ParsePrimary();
    ExprNode* ParseToken();
    void SkipBlanks();
    char Current() const;

    ExprNode* NewNode(BYTE chOp, ExprNode* pLeft, ExprNode* pRight);
    bool EnterLevel();
    static ExprNode* FreeNodes(ExprNode* pNode, std::size_t nNodes);
    void ClearCache();
    void ForgetShortcut();

    CExpressionBase* Resolve(Instruction& instruction, VarSlot& slot, double& value);
    inline ULONGLONG MapCount() const;
    static inline bool IsLibraryNumber(const CObject* pObject);
    static inline bool CachedNumber(const CObject* pObject, const VarSlot& slot, ULONGLONG nCount,
                                    double& value);
    static int Compile(const ExprNode* pRoot, std::vector<Instruction>& program,
                       std::vector<VarSlot>& slots);
    // Compiles the tree under m_pRoot into m_program and m_slots and grows the value stack;
    // without a tree, leaves no program.
    void CompileRoot();
    void DropProgram();
    struct RunGuard;
    // Runs a program whose stack holds at most nStackNeed values.
    double Run(const Instruction* pProgram, VarSlot* pSlots, int nStackNeed) {
        if (m_values.size() > static_cast<std::size_t>(nStackNeed)) {
            double value;
            RunProgram<true>(pProgram, pSlots, m_values.data(), 0.0, value);
            return value;
        }
        return RunGrown(pProgram, pSlots, nStackNeed);
    }
    double RunGrown(const Instruction* pProgram, VarSlot* pSlots, int nStackNeed);
    template <bool bFast>
    int RunProgram(const Instruction* pc, VarSlot* pSlots, double* pBelow, double dTop,
                   double& rResult);
    double EvaluateSubtree(const ExprNode* pNode);
    int GetValueSlowly(double& value);
    // GetValue of x*m + c when the shortcut declined: runs the program, then gives the
    // shortcut what the program's read of the variable found.
    int GetValueAndKeepShortcut(double& value);
    int Reentered(double& value);

    CTypedPtrMap<CMapStringToOb, CString, CValue*>* m_pVarMap;
    CString m_strExpression;
    int m_nPos;
    ExprNode* m_pRoot; // owned
    int m_nError;

    // The modification count of m_pVarMap, or a count of 0 without a map.
    const ULONGLONG* m_pMapCount;
    int m_nDepth = 0;                   // nesting levels open during a parse
    std::size_t m_nNodes = 0;           // nodes the last parse made
    bool m_bEvaluating = false;         // the tree is being evaluated (cycle detection)
    std::vector<Instruction> m_program; // the compiled tree; empty without a tree
    std::vector<VarSlot> m_slots;       // one for each name the program reads
    int m_nStackNeed = 0;               // values the program holds at most at once
    // m_program's first instruction once the value stack has room for it; null otherwise.
    const Instruction* m_pEntry = nullptr;
    // The program is x*m + c: a variable, then at most a product and a sum with constants.
    bool m_bAffine = false;
    double m_dScale = 1.0;
    double m_dOffset = -0.0;
    // GetValueShortly's copy of the cache of the program's read of x, held in the object so
    // that the number is one load nearer. It is checked exactly as the program's own cache
    // is, and holds the stand-ins, which fail every check, unless the program is x*m + c, has
    // run with code 0 since it was compiled or the map last changed, and no run is under way.
    const CObject* m_pShortObject;
    VarSlot m_shortSlot;
    static const void* const s_pNumberVtable; // what IsLibraryNumber compares with
    // Stand-ins that keep the cached reads free of tests for null: the entry of a name that is
    // not in the map, which holds no value object, and the value object of an instruction
    // that has found none, which no entry holds.
    static const CMapStringToOb::CAssoc* const s_pNoEntry;
    static const CObject* const s_pNoObject;
    // Reused by every evaluation this object starts, so that evaluating allocates nothing
    // once they have grown.
    std::vector<double> m_values;
    std::vector<CallFrame> m_calls;
};
