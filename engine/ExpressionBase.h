#pragma once

#include "../platform/Archive.h"
#include "../platform/Map.h"
#include "../platform/Object.h"
#include "../platform/String.h"
#include "../platform/Types.h"

#include <vector>

class CValue;

// One node of a parsed formula. The first four fields are the record every part of the
// library reads; the rest is derived data the evaluator keeps to go faster.
struct ExprNode {
    ExprNode* pLeft;  // owned
    ExprNode* pRight; // owned
    BYTE chOp;
    // Set by the parser on a node other than 64 and 96 whose subtree names no variable and
    // writes no evaluation code: dFolded then holds the subtree's value.
    BYTE bFolded;
    union {
        double dValue;  // code 64
        CString* pName; // code 96, owned
    };
    // Code 96: the map entry the name was found at (null: the name was absent) and the
    // map's modification count at that time; a count of 0 means nothing is cached.
    const CMapStringToOb::CAssoc* pAssoc;
    union {
        ULONGLONG nAssocCount;
        double dFolded;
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
    int GetValue(double& value);
    // Releases a node and everything below it; null is allowed.
    static void FreeTree(ExprNode* pNode);
    double Evaluate(ExprNode* pNode);

    const CString& GetExpression() const { return m_strExpression; }
    const ExprNode* GetRoot() const { return m_pRoot; }
    int GetPos() const { return m_nPos; }
    int GetError() const { return m_nError; }

private:
    // A pending step of the evaluator's explicit stack.
    struct EvalFrame {
        const ExprNode*
            pNode; // the operation waiting for an operand; null: a formula variable ends
        union {
            double dFirst;            // the operand evaluated first
            CExpressionBase* pCaller; // for the end of a formula variable: who reached it
        };
        int nState;
    };

    ExprNode* ParseChain(ExprNode* (CExpressionBase::*pfnOperand)(), char chOp1, char chOp2);
    ExprNode* ParseSum();
    ExprNode* ParseTerm();
    ExprNode* ParsePower();
    ExprNode* ParseComparison();
    ExprNode* ParseNot();
    ExprNode* ParsePrimary();
    ExprNode* ParseToken();
    void SkipBlanks();

    ExprNode* NewNode(BYTE chOp, ExprNode* pLeft, ExprNode* pRight);
    bool EnterLevel();
    static void Fold(ExprNode* pNode);
    void ClearCache();

    CExpressionBase* Resolve(const ExprNode* pNode, double& value);
    bool Leaf(const ExprNode* pNode, double& value);
    double Operate(const ExprNode* pNode, double dFirst, double dSecond);

    CTypedPtrMap<CMapStringToOb, CString, CValue*>* m_pVarMap;
    CString m_strExpression;
    int m_nPos;
    ExprNode* m_pRoot; // owned
    int m_nError;

    int m_nDepth = 0;               // nesting levels open during a parse
    bool m_bEvaluating = false;     // the tree is being evaluated (cycle detection)
    std::vector<EvalFrame> m_stack; // reused by every evaluation this object starts
};
