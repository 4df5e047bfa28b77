#pragma once

#include "engine/ExpressionBase.h"
#include "platform/Map.h"
#include "platform/String.h"
#include "values/EntryBinding.h"
#include "values/Value.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <typeinfo>

// Who owns what:
// - A CExpression owns its expression object (m_expression) and its map (m_varMap) by
//   value, and every value object stored in the map: the variable calls, the destructor and
//   AddVariable over a present name delete the value objects they take out.
// - The map owns its entries and key copies, never the value objects its entries point to.
// - A value object owns its payload: the heap double of a CNumericValue, the expression
//   object of a CExpValue. Its class fixes the payload's kind.
// - An expression object owns its tree; every node owns its children and, for a variable,
//   its name string. No expression object owns the map it is bound to, and trees share
//   nothing. The program its tree is compiled to at every parse, and the stacks its
//   evaluations reuse, are its own too.

// The members a host calls at every evaluation, and between evaluations, are called through
// the GOT rather than the PLT: one jump less per call.
#if defined(__has_attribute)
#if __has_attribute(noplt)
#define QUORVEL_NOPLT __attribute__((noplt))
#endif
#endif
#ifndef QUORVEL_NOPLT
#define QUORVEL_NOPLT
#endif

// The class a host uses: a formula and the variables its names stand for.
//
// Threads: each CExpression, with its map, its value objects and the handles FindVariable
// gave, is used by one thread at a time; separate objects may be used on separate threads
// freely. In a debug build of the library (NDEBUG not defined), a call into an object that is
// being evaluated on another thread prints a message to standard error and aborts.
//
// Calls made while the object's own GetValue or GetValues runs (from the GetDouble of a value
// object of the host's own class): GetValue reached again yields 0.0 with code 3, as a cycle
// does, and GetValues reached again gives every row 0.0 with code 3.
// SetVarValue with a number on a number variable, and a handle's SetValue, write the number
// in place, which frees nothing, and are done; every other call that would change the formula
// or the map is refused and changes nothing: SetExpression returns 0, and InitVariabileMap,
// AddVariable, SetVarValue (with a text, or on a name that holds no number), RemoveVariable
// and DestroyVariableMap return at once. The map must not be changed through GetVarMap()
// meanwhile either.
class QUORVEL_API CExpression {
public:
    class CVariable;

    // Bucket counts above this are taken as this: a prime near 2^24, one bucket a name for a
    // map of 2^24 names (the map grows by itself beyond that), a table of 128 MiB.
    static constexpr int kMaxHashSize = 16777213;

    CExpression();
    // Sets up the map with nHashSize buckets (see InitVariabileMap) and binds the formula to
    // it.
    explicit CExpression(int nHashSize);
    virtual ~CExpression();
    CExpression(const CExpression&) = delete;
    CExpression& operator=(const CExpression&) = delete;

    // -1 when the whole text is one formula, else the byte index where parsing stopped. A
    // text longer than INT_MAX - 2 bytes (stored with two NULs, it would outgrow an int
    // position) is refused: the call returns 0 and the object keeps no formula.
    int SetExpression(CString strExpression);
    // -1 without a parsed formula (value untouched); else the evaluation code, with the
    // value written.
    QUORVEL_NOPLT int GetValue(double& value);
    // The variables. The map archives with its Serialize (names kept, values read back as
    // plain CValue objects holding 0.0, see CValue); reading fills an empty map, refuses
    // a value of another class than CValue, and the object then owns and deletes the value
    // objects read like its own.
    QUORVEL_NOPLT CTypedPtrMap<CMapStringToOb, CString, CValue*>* GetVarMap();

    // What GetValues returns.
    enum {
        kValuesDone = 0,           // every row evaluated
        kValuesNoFormula = -1,     // no parsed formula: nothing written
        kValuesBadArgument = -2,   // a count below 0, or a pointer missing
        kValuesUnknownColumn = -3, // a column names no variable, or one without a value
        kValuesFormulaColumn = -4, // a column names a formula variable
        kValuesSameColumn = -5,    // two columns name the same variable
    };
    // Evaluates the formula for nRows rows at once. Column k gives the variable named
    // ppszNames[k] its number for row i, ppColumns[k][i]; every other name resolves in the
    // map as usual. pValues[i] and, unless pCodes is null, pCodes[i] receive what GetValue
    // would give for row i after SetVarValue(ppszNames[k], ppColumns[k][i]) for every k, to
    // the bit. Each column must name a variable of the map that has a value object, and not a
    // formula's. Nothing is changed: the variables keep their values, and the object is under
    // evaluation for the whole call, as under GetValue (see above); a value object of a class
    // of the host's own is asked for its number once, before the rows are computed. nThreads
    // threads share the rows (0: one for each core), started and joined within the call, and fewer
    // when the rows are too few to pay for them; the results do not depend on it. The object keeps
    // what it compiled for the next call, which reuses it unless a variable the formula reads, the
    // tree or the map has changed since. Returns kValuesDone, or one of the failures above with
    // nothing written; for a failure that concerns one column, *pnColumn (unless null) receives its
    // index, else -1. pValues and pCodes must not overlap the columns.
    int GetValues(int nRows, int nColumns, const char* const* ppszNames,
                  const double* const* ppColumns, double* pValues, int* pCodes = nullptr,
                  int nThreads = 1, int* pnColumn = nullptr);
    // Opens the modal formula editor on a copy of strExpression: 1 and the edited text on
    // OK, 0 and the text unchanged otherwise.
    int EditExpression(CString& strExpression);

    // Sets the map's bucket count (17 for a count below 1, kMaxHashSize for one above it;
    // entries are kept) and binds the formula to the map.
    void InitVariabileMap(int nHashSize);
    void AddVariable(CString strName, CString strExpression);
    void AddVariable(CString strName, double dValue);
    // Changes a variable's value; an absent name is entered with no value. A value of the
    // other kind replaces the value object by one of the right class. A number given to a
    // number variable is written into its value object in place: nothing is allocated, and
    // formulas, formula variables and handles keep reading the same object.
    QUORVEL_NOPLT void SetVarValue(CString strName, CString strExpression);
    QUORVEL_NOPLT void SetVarValue(CString strName, double dValue);
    // The same for a name given as a C string, which a string literal picks: no CString is
    // made for the name of a number variable.
    QUORVEL_NOPLT void SetVarValue(LPCTSTR pszName, double dValue);
    // Where the formula of the variable strName stopped parsing, as SetExpression reports
    // it: -1 when its whole text is one formula, otherwise the byte index (such a variable is
    // kept and counts as 0). kNoFormulaVariable when the map holds no formula under the name.
    // A host that shows its users their formula variables' errors needs no parse of its own.
    static constexpr int kNoFormulaVariable = -2;
    int GetVarParsePos(CString strName);
    void RemoveVariable(CString strName);
    // Deletes every value object and empties the map; the binding stays.
    void DestroyVariableMap();

    // The syntax the formula and the formula variables are read with. kSyntaxParts, the
    // default, reads the base language exactly; kSyntaxExtended reads, in a text that the
    // base language does not read whole, exponents in numbers (1e-3), <= >= == != (at the
    // level of < and >), && and || (1 or 0, above the sum) and the conditional c ? a : b,
    // whose untaken branch is not evaluated. A text that the base language reads keeps its
    // tree, value and code under either. SetSyntax parses the formula and every formula
    // variable again; another value, or a call during an evaluation, changes nothing.
    enum { kSyntaxParts = 0, kSyntaxExtended = 1 };
    void SetSyntax(int nSyntax);
    int GetSyntax() const;
    // The text of an evaluation code (0, 1, 3, 4, 10, -1, or any other, a callback's), in
    // English or Chinese as the module's resources are picked by the locale.
    static CString GetCodeText(int nCode);
    // After a GetValue that returned 3: the name that could not be resolved, as the formula
    // spells it; empty after any other code, or when the 3 came from no name.
    CString GetUnresolvedName() const;

    // The host's functions. A call name(a, b, ...) parses when the object knows a function of
    // that name as the text is parsed (the texts of formula variables too), with as many
    // arguments as it takes; otherwise the text parses without it. Each change of the
    // functions parses the formula and every formula variable again, so that a text reads the
    // functions the object has: a call of a removed function then stops parsing at its name.
    // AddFunction returns kFunctionDone, or one of the refusals below with nothing changed.
    enum {
        kFunctionDone = 0,
        kFunctionBadName = -1,     // the name is no name (a letter, then letters and digits)
        kFunctionKeyword = -2,     // the name, or a parameter's, is a function keyword
        kFunctionEvaluating = -3,  // the object is under evaluation
        kFunctionBadArgument = -4, // no callback, a count below -1, or a head that is no head
    };
    // A callback: the value of the call for its nArgs arguments at pArgs. It may write a code
    // other than 0 into *pCode, which then counts as the code the call writes, under the rule
    // that the last code written survives. GetValues calls it from several threads at once
    // when it is given more than one, so a callback it calls must be safe for that; a callback
    // must not throw out of a GetValues call.
    typedef double (*PFNFUNCTION)(const double* pArgs, int nArgs, int* pCode, void* pContext);
    // A function of the host's: nArgs >= 0 arguments, or any count from 1 up for -1. pContext
    // is handed to every call. A function of the same name is replaced.
    int AddFunction(CString strName, int nArgs,
                    double (*pfn)(const double* pArgs, int nArgs, int* pCode, void* pContext),
                    void* pContext = nullptr);
    // A formula function, strHead "name(p1, p2, ...)" and its formula of the parameters:
    // AddFunction("hyp(a,b)", "sqrt(a^2+b^2)"). A parameter hides a variable of its name in
    // the formula; the formula may call other functions. A call is read as the formula with
    // each parameter standing for its argument, which is evaluated wherever the parameter is
    // used; a formula function that reaches itself gives 0 with code 3 there. A formula that
    // does not parse makes each call stop parsing at its name.
    int AddFunction(CString strHead, CString strFormula);
    void RemoveFunction(CString strName);
    // The help text the editor's catalogue shows for the function strName; false when the
    // object has no such function.
    BOOL SetFunctionHelp(CString strName, CString strHelp);

    // The names the formula uses, each once, in the order they first appear: the variables
    // (bFunctions FALSE; those that formula functions read included) or the functions. None
    // without a formula.
    int GetNameCount(BOOL bFunctions) const;
    CString GetName(BOOL bFunctions, int nIndex) const;

    // The program the formula compiled to, one instruction a line; empty without a tree.
    CString DescribeProgram() const;

    // Whether strName is one of the language's function keywords (sin, SQRT, Fabs, ...),
    // compared without letter case, as the parser reads them. A formula reads such a name as
    // its function, never as a variable, so a host refuses it as the name of a variable its
    // users define.
    static BOOL IsFunctionKeyword(const CString& strName);

    // A handle to the variable pszName, for a host that changes it many times (see CVariable).
    // Every name gives a handle, and none is entered in the map: for a name that holds no
    // number variable (absent, without a value, or a formula), the handle's SetValue returns
    // false and writes nothing until the name holds one. The handle writes into this object's
    // own map, which every object has; before the formula is bound to it (a default-constructed
    // object before InitVariabileMap), the formula sees the number once it is bound.
    CVariable FindVariable(LPCTSTR pszName);

protected:
    CExpressionBase m_expression;
    CTypedPtrMap<CMapStringToOb, CString, CValue*> m_varMap;

private:
    // What the handles of this object share with it, and keep after it is destroyed.
    struct CAnchor {
        const ULONGLONG* pCount; // the map's modification count; kGoneCount once the object is gone
        CExpression* pOwner;     // null once the object is gone
        long nUsers;             // handles pointing here, plus one while the object lives
    };
    // A count that no map reaches and no handle holds.
    static constexpr ULONGLONG kGoneCount = ~0ull;

    void SetVarNumber(LPCTSTR pszName, std::size_t nLength, double dValue);
    void SetVarNumberSlowly(LPCTSTR pszName, double dValue);
    void SetVarNumberByLongName(LPCTSTR pszName, double dValue);
    // Parses the formula and every formula variable again, after a change of the dialect.
    void ParseAgain();
    int StoreFunction(HostFunction function);
    void Store(const CString& strName, std::unique_ptr<CValue> pValue);
    bool IsEvaluating() const { return m_expression.IsEvaluating(); }
    void CheckThread() const;
    void StartEvaluation();

    CAnchor* m_pAnchor = nullptr; // shared with the handles; made by the first FindVariable
    // What the formula and the formula variables are parsed with; owned, never null.
    Dialect* m_pDialect;
    // The thread of the last GetValue or GetValues, set in debug builds only, for CheckThread.
    std::atomic<std::thread::id> m_evaluatingThread{};
};

// A variable found by name once, for a host that changes it many times. SetValue writes the
// number into the variable's value object in place, after a check that the map has not changed
// since the variable was found and that its entry still holds the same object: a store and two
// comparisons, inline in the caller. Every call that removes or replaces a value object changes
// the map's count, so a handle never writes into an object that is gone; an object that the
// host swaps into an entry through GetVarMap() is seen by the second comparison, as long as
// the host stores the new object before it deletes the old one. When the map has
// changed, the name is looked up again: the handle follows its name, goes on working after
// other variables come and go or after its variable is replaced by another number, and refuses
// (false, nothing written) while the name is absent, holds no value, or holds a formula. A
// handle that outlives its CExpression refuses from then on and touches none of its memory; the
// last of the object and its handles frees what they share. A default-constructed handle
// refuses. Handles are copied, used and destroyed on the thread that uses their CExpression;
// SetValue, unlike the object's calls, is not checked against another thread's evaluation.
class QUORVEL_API CExpression::CVariable {
public:
    CVariable() = default;
    CVariable(const CVariable& other);
    CVariable& operator=(const CVariable& other);
    ~CVariable();

    // True, with the number written, when the name holds a number variable; false otherwise.
    bool SetValue(double dValue) {
        if (m_pAnchor != nullptr && m_entry.Holds(*m_pAnchor->pCount) &&
            static_cast<CValue*>(m_entry.pValue)->SetNumberInPlace(dValue)) [[likely]]
            return true;
        return SetValueSlowly(dValue);
    }
    const CString& GetName() const { return m_strName; }

private:
    friend class CExpression;
    CVariable(CAnchor* pAnchor, LPCTSTR pszName);
    bool SetValueSlowly(double dValue);
    // Looks the name up in the owner's map: true when it holds a number variable, which the
    // handle then caches with the map's count.
    bool Find();
    void Release();

    CAnchor* m_pAnchor = nullptr;
    values::EntryBinding m_entry; // a number variable's entry, when one was found
    CString m_strName;
};
