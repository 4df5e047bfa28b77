#pragma once

#include "../platform/Archive.h"
#include "../platform/Map.h"
#include "../platform/Object.h"
#include "../platform/String.h"
#include "../platform/Types.h"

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
    // Stores text followed by two NULs and parses it: -1, or the index where parsing stopped.
    int SetExpression(const CString& text);
    // Parses the stored text again: -1, or the index where parsing stopped.
    int Parse();
    // -1 without a tree (value untouched); otherwise writes the value and returns the code
    // of the last failure during the evaluation (0 for none).
    int GetValue(double& value) {
        if (m_bEvaluating)
            return Reentered(value);
        m_nError = 0;
        if (m_pRoot == nullptr)
            return -1;
        value = Evaluate(m_pRoot);
        return m_nError;
    }
    // Releases a node and everything below it; null is allowed.
    static void FreeTree(ExprNode* pNode);
    double Evaluate(ExprNode* pNode) {
        if (pNode == m_pRoot && !m_program.empty())
            return Run(m_program.data(), m_nStackNeed);
        return EvaluateSubtree(pNode);
    }

    const CString& GetExpression() const { return m_strExpression; }
    const ExprNode* GetRoot() const { return m_pRoot; }
    int GetPos() const { return m_nPos; }
    int GetError() const { return m_nError; }

    // One step of the program the tree is compiled to after each successful parse. The
    // program evaluates the operands in the order the tree prescribes and writes the same
    // codes; it only saves the walk over the nodes. An instruction that reads a variable
    // keeps its own resolution cache, so that an evaluation touches the program alone.
    struct Instruction {
        BYTE chCode;     // what to do, see Evaluator.cpp
        BYTE chFunction; // the node's code, for functions
        union {
            double dValue;                        // a constant operand
            const CMapStringToOb::CAssoc* pAssoc; // the entry the variable was found at, or null
        };
        const ExprNode* pVar; // the variable node of this tree whose name is looked up
        // The value object the entry held when last read; a read checks that the entry still
        // holds it, and meanwhile already follows it to the number.
        const CObject* pObject;
        // The map's modification count when pAssoc was found; 0 means nothing is cached.
        ULONGLONG nCount;
    };

private:
    // Where a formula variable's program returns to.
    struct CallFrame {
        const Instruction* pReturn; // the instruction that reached the variable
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

    CExpressionBase* Resolve(const Instruction* pInstruction, double& value);
    ULONGLONG MapCount() const;
    static bool CachedNumber(const Instruction* pInstruction, ULONGLONG nCount, double& value);
    static int Compile(const ExprNode* pRoot, std::vector<Instruction>& program);
    struct RunGuard;
    // Runs a program whose stack holds at most nStackNeed values.
    double Run(const Instruction* pProgram, int nStackNeed) {
        if (m_values.size() > static_cast<std::size_t>(nStackNeed))
            return RunProgram<true>(pProgram, m_values.data(), 0.0);
        return RunGrown(pProgram, nStackNeed);
    }
    double RunGrown(const Instruction* pProgram, int nStackNeed);
    template <bool bFast>
    double RunProgram(const Instruction* pc, double* pBelow, double dTop);
    double EvaluateSubtree(const ExprNode* pNode);
    int Reentered(double& value);

    CTypedPtrMap<CMapStringToOb, CString, CValue*>* m_pVarMap;
    CString m_strExpression;
    int m_nPos;
    ExprNode* m_pRoot; // owned
    int m_nError;

    int m_nDepth = 0;                   // nesting levels open during a parse
    std::size_t m_nNodes = 0;           // nodes the last parse made
    bool m_bEvaluating = false;         // the tree is being evaluated (cycle detection)
    std::vector<Instruction> m_program; // the compiled tree; empty without a tree
    int m_nStackNeed = 0;               // values the program holds at most at once
    // Reused by every evaluation this object starts, so that evaluating allocates nothing
    // once they have grown.
    std::vector<double> m_values;
    std::vector<CallFrame> m_calls;
};
