#pragma once

#include "platform/Archive.h"
#include "platform/Map.h"
#include "platform/Object.h"
#include "platform/String.h"
#include "platform/Types.h"
#include "values/Formula.h"

#include <atomic>
#include <climits>
#include <vector>

class CValue;
struct CompiledFormula;
struct Dialect;
struct HostFunction;

// One node of a parsed formula. The parser takes nodes and name strings from the tree's own
// arena; FreeTree ends them, and the arena's memory goes with the tree.
struct ExprNode {
    ExprNode* pLeft;  // owned
    ExprNode* pRight; // owned
    BYTE chOp;
    union {
        double dValue;      // code 64
        CString* pName;     // code 96, owned
        unsigned nFunction; // a call's function, in the object's dialect
    };
};

// The expression object: a formula text, its tree, and the map its names are resolved in.
class CExpressionBase : public CFormula {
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
    // The dialect the object's texts are parsed with from the next parse on; null for the base
    // language. The dialect must outlive the object's parses.
    void SetDialect(const Dialect* pDialect) { m_pDialect = pDialect; }
    const Dialect* GetDialect() const { return m_pDialect; }
    // The longest text SetExpression takes: stored with its two NULs, its length is an int.
    static constexpr int kMaxTextLength = INT_MAX - 2;
    // Stores text followed by two NULs and parses it: -1, or the index where parsing stopped.
    // A text longer than kMaxTextLength is refused: 0, an empty text and no tree.
    int SetExpression(const CString& text);
    // Parses the stored text again: -1, or the index where parsing stopped.
    int Parse() override;
    // -1 without a tree (value untouched); otherwise writes the value and returns the code
    // of the last failure during the evaluation (0 for none).
    int GetValue(double& value) override;
    // Releases a node and everything below it; null is allowed.
    static void FreeTree(ExprNode* pNode);
    // The value of a node of this object's tree, or of any tree, with names resolved in
    // this object's map and failures written to its code.
    double Evaluate(ExprNode* pNode);

    const CString& GetExpression() const { return m_strExpression; }
    const ExprNode* GetRoot() const { return m_pRoot; }
    CTypedPtrMap<CMapStringToOb, CString, CValue*>* GetVarMap() const { return m_pVarMap; }
    int GetPos() const { return m_nPos; }
    int GetError() const { return m_nError; }
    // Whether the object's program runs, reached from its own GetValue or as a formula variable
    // of another formula: the one record of it, which the calls that would change what an
    // evaluation reads ask before they act.
    bool IsEvaluating() const { return m_bEvaluating.load(std::memory_order_relaxed); }
    // Marks the object as under evaluation for its life, as the machine marks it while its
    // program runs: GetValues holds one over its whole call, so that the calls a host's value
    // object makes from inside it are refused as they are under GetValue, and so that a
    // GetValue or GetValues reached again counts as a cycle.
    class EvaluationScope {
    public:
        explicit EvaluationScope(CExpressionBase& expr) : m_expr(expr) {
            m_expr.SetEvaluating(true);
        }
        ~EvaluationScope() { m_expr.SetEvaluating(false); }
        EvaluationScope(const EvaluationScope&) = delete;
        EvaluationScope& operator=(const EvaluationScope&) = delete;

    private:
        CExpressionBase& m_expr;
    };

    // The names the program reads, each once, in the order they first appear.
    std::size_t GetSlotCount() const;
    CString GetSlotName(std::size_t n) const;
    // The places in the dialect of the functions the text calls, formula functions included,
    // each once, in the order they first appear.
    const std::vector<int>& GetCalledFunctions() const { return m_calledFunctions; }
    // The name whose reading wrote the code 3 that the last evaluation ended with, or null when
    // it ended with another code, or its 3 came from no name.
    const CString* GetUnresolvedName() const { return m_nError == 3 ? m_pUnresolved : nullptr; }

private:
    // The text parsed whole, by the base grammar or the extended one; null where it stops.
    ExprNode* ParseText(bool bExtended);
    template <ExprNode* (CExpressionBase::*pfnOperand)(), int nLevel>
    ExprNode* ParseChain();
    // The loosest level inside parentheses and bars: the sum, or with the extended grammar
    // the conditional.
    ExprNode* ParseFormula();
    ExprNode* ParseConditional();
    ExprNode* ParseDisjunction();
    ExprNode* ParseConjunction();
    ExprNode* ParseSum();
    ExprNode* ParseTerm();
    ExprNode* ParsePower();
    ExprNode* ParseComparison();
    ExprNode* ParseNot();
    ExprNode* ParsePrimary();
    ExprNode* ParseToken();
    // The call of function nFunction, whose name starts at nStart, with the cursor on the
    // opening parenthesis.
    ExprNode* ParseCall(int nFunction, int nStart);
    // The tree of a formula function's formula with its parameters bound to the arguments.
    ExprNode* Expand(int nFunction, std::vector<ExprNode*>& args, int nStart);
    // The argument a name stands for inside a formula function being expanded, or null.
    ExprNode* BoundArgument(const char* pch, int nLength);
    void SkipBlanks();
    char Current() const;
    ExprNode* NewNode(BYTE chOp, ExprNode* pLeft, ExprNode* pRight);
    bool EnterLevel();
    // Drops the tree and what was compiled from it.
    void DropTree();
    // The evaluation of GetValue when no native code is ready: a cycle, the machine, or the
    // code made now.
    int GetValueSlowly(double& value);
    void SetEvaluating(bool bEvaluating) {
        m_bEvaluating.store(bEvaluating, std::memory_order_relaxed);
    }

    // The engine's own parts work on the object's members.
    friend class ProgramCompiler;
    friend class Machine;
    friend class CBlockProgram;

    CTypedPtrMap<CMapStringToOb, CString, CValue*>* m_pVarMap;
    CString m_strExpression;
    int m_nPos;
    ExprNode* m_pRoot; // owned
    int m_nError;

    int m_nDepth = 0;             // nesting levels open during a parse
    bool m_bExtendedPass = false; // the parse under way reads the extended grammar
    const Dialect* m_pDialect = nullptr;
    const CString* m_pUnresolved = nullptr; // a name of the tree, or a function's
    // The formula functions being expanded by the parse under way, innermost last, each with
    // its arguments' trees.
    struct Expansion {
        int nFunction;
        std::vector<ExprNode*>* pArgs;
    };
    std::vector<Expansion> m_expansions;
    std::vector<int> m_calledFunctions;
    // Atomic with relaxed loads and stores only (plain moves), so that another thread may look
    // at it for the debug build's thread check.
    std::atomic<bool> m_bEvaluating{false};
    // The tree's arena, the program compiled from the tree and the stacks that evaluations
    // started here reuse; owned, never null.
    CompiledFormula* m_pCompiled;
};
