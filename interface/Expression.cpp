#include "interface/Expression.h"
#include "interface/ThreadCheck.h"

#include "engine/Codes.h"
#include "engine/Dialect.h"
#include "engine/Language.h"
#include "engine/Machine.h"
#include "engine/ProgramText.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

constexpr int kDefaultHashSize = 17;

// A new formula variable's expression object, bound to pVarMap and holding text parsed with
// the dialect.
std::unique_ptr<CExpressionBase> NewFormula(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap,
                                            const Dialect* pDialect, const CString& text) {
    auto pFormula = std::make_unique<CExpressionBase>(pVarMap);
    pFormula->SetDialect(pDialect);
    pFormula->SetExpression(text);
    return pFormula;
}

} // namespace

CExpression::CExpression() : m_varMap(10), m_pDialect(new Dialect) {
    m_expression.SetDialect(m_pDialect);
}

CExpression::CExpression(int nHashSize) : CExpression() {
    InitVariabileMap(nHashSize);
}

CExpression::~CExpression() {
    CheckThread();
    DestroyVariableMap();
    if (m_pAnchor != nullptr) {
        m_pAnchor->pCount = &kGoneCount;
        m_pAnchor->pOwner = nullptr;
        if (--m_pAnchor->nUsers == 0)
            delete m_pAnchor;
    }
    m_expression.SetDialect(nullptr);
    delete m_pDialect;
}

int CExpression::SetExpression(CString strExpression) {
    CheckThread();
    if (IsEvaluating())
        return 0;
    return m_expression.SetExpression(strExpression);
}

// The engine's GetValue is the one evaluation.
int CExpression::GetValue(double& value) {
    StartEvaluation();
    return Machine::GetValue(m_expression, value);
}

CTypedPtrMap<CMapStringToOb, CString, CValue*>* CExpression::GetVarMap() {
    return &m_varMap;
}

void CExpression::InitVariabileMap(int nHashSize) {
    CheckThread();
    if (IsEvaluating())
        return;
    // The platform's InitHashTable rehashes the entries a map already holds.
    const int nSize = nHashSize >= 1 ? std::min(nHashSize, kMaxHashSize) : kDefaultHashSize;
    m_varMap.InitHashTable(static_cast<UINT>(nSize));
    m_expression.SetVarMap(&m_varMap);
}

// Puts pValue into the slot of strName, deleting the value object it held. The map counts the
// reference it gives, so that no cache of the entry takes the new object for the old one, whose
// address it may have.
void CExpression::Store(const CString& strName, std::unique_ptr<CValue> pValue) {
    CValue*& rSlot = m_varMap[strName];
    delete rSlot;
    rSlot = pValue.release();
}

void CExpression::AddVariable(CString strName, CString strExpression) {
    CheckThread();
    if (IsEvaluating())
        return;
    auto pValue = std::make_unique<CExpValue>();
    pValue->SetData(
        static_cast<CFormula*>(NewFormula(&m_varMap, m_pDialect, strExpression).release()));
    Store(strName, std::move(pValue));
}

int CExpression::GetVarParsePos(CString strName) {
    CheckThread();
    CValue* pValue = nullptr;
    if (!m_varMap.Lookup(strName, pValue) || pValue == nullptr)
        return kNoFormulaVariable;
    CFormula* pFormula = pValue->FormulaPayload();
    if (pFormula == nullptr || typeid(*pFormula) != typeid(CExpressionBase))
        return kNoFormulaVariable;
    const auto* pExpression = static_cast<const CExpressionBase*>(pFormula);
    return pExpression->GetRoot() != nullptr ? -1 : pExpression->GetPos();
}

void CExpression::AddVariable(CString strName, double dValue) {
    CheckThread();
    if (IsEvaluating())
        return;
    auto pValue = std::make_unique<CNumericValue>();
    pValue->SetNumber(dValue);
    Store(strName, std::move(pValue));
}

// A value of another class is replaced by a value object of the right class, so that a
// payload always matches the class that frees it.
void CExpression::SetVarValue(CString strName, CString strExpression) {
    CheckThread();
    if (IsEvaluating())
        return;
    std::unique_ptr<CExpressionBase> pFormula = NewFormula(&m_varMap, m_pDialect, strExpression);
    CValue* pSlot = m_varMap[strName];
    if (pSlot == nullptr)
        return;
    if (values::IsFormula(pSlot)) {
        pSlot->SetData(static_cast<CFormula*>(pFormula.release()));
        return;
    }
    auto pValue = std::make_unique<CExpValue>();
    pValue->SetData(static_cast<CFormula*>(pFormula.release()));
    Store(strName, std::move(pValue));
}

// SetVarValue of a number by a name nLength bytes long: a number variable's number is written
// in place, found without a copy of the name, by the map's inline lookup and the class's inline
// test; everything else goes to SetVarNumberSlowly, so that nothing here needs a frame. A name
// with a NUL inside its length is not found here and is looked up there, up to its NUL.
[[gnu::always_inline]] inline void CExpression::SetVarNumber(LPCTSTR pszName, std::size_t nLength,
                                                             double dValue) {
    CheckThread();
    const CMapStringToOb::CAssoc* pAssoc = m_varMap.FindAssoc(pszName, nLength);
    if (pAssoc != nullptr && values::IsNumber(pAssoc->value) &&
        static_cast<CValue*>(pAssoc->value)->SetNumberInPlace(dValue)) [[likely]]
        return;
    SetVarNumberSlowly(pszName, dValue);
}

void CExpression::SetVarValue(CString strName, double dValue) {
    SetVarNumber(strName.GetString(), static_cast<std::size_t>(strName.GetLength()), dValue);
}

// A name longer than the map measures inline is measured by strlen in a call of its own, so
// that the short names' path needs no frame.
void CExpression::SetVarValue(LPCTSTR pszName, double dValue) {
    LPCTSTR pszKey = pszName != nullptr ? pszName : "";
    const std::size_t nLength = CMapStringToOb::ShortKeyLength(pszKey);
    if (nLength == CMapStringToOb::kLongKey) [[unlikely]]
        return SetVarNumberByLongName(pszKey, dValue);
    SetVarNumber(pszKey, nLength, dValue);
}

void CExpression::SetVarNumberByLongName(LPCTSTR pszName, double dValue) {
    SetVarNumber(pszName, std::strlen(pszName), dValue);
}

// An absent name is entered with no value; a value of another class is replaced by a new
// number object. A number object without a payload is given one, which frees nothing.
void CExpression::SetVarNumberSlowly(LPCTSTR pszName, double dValue) {
    const CString strName(pszName);
    CValue* pValue = nullptr;
    if (m_varMap.Lookup(strName, pValue) && values::IsNumber(pValue)) {
        pValue->SetNumber(dValue);
        return;
    }
    if (IsEvaluating() || m_varMap[strName] == nullptr)
        return;
    auto pNumber = std::make_unique<CNumericValue>();
    pNumber->SetNumber(dValue);
    Store(strName, std::move(pNumber));
}

void CExpression::RemoveVariable(CString strName) {
    CheckThread();
    if (IsEvaluating())
        return;
    CValue* pValue = nullptr;
    if (!m_varMap.Lookup(strName, pValue))
        return;
    delete pValue;
    m_varMap.RemoveKey(strName);
}

void CExpression::DestroyVariableMap() {
    CheckThread();
    if (IsEvaluating() || m_varMap.GetCount() == 0)
        return;
    POSITION pos = m_varMap.GetStartPosition();
    while (pos != nullptr) {
        CString strName;
        CValue* pValue = nullptr;
        m_varMap.GetNextAssoc(pos, strName, pValue);
        delete pValue;
    }
    m_varMap.RemoveAll();
}

void CExpression::SetSyntax(int nSyntax) {
    CheckThread();
    if (IsEvaluating() || (nSyntax != kSyntaxParts && nSyntax != kSyntaxExtended) ||
        nSyntax == m_pDialect->nSyntax)
        return;
    m_pDialect->nSyntax = nSyntax;
    ParseAgain();
}

namespace {

bool IsLetter(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

// A letter followed by letters and digits, as the parser reads a name.
bool IsName(const CString& str) {
    const char* pch = str.GetString();
    if (!IsLetter(*pch))
        return false;
    for (++pch; *pch != '\0'; ++pch)
        if (!IsLetter(*pch) && !(*pch >= '0' && *pch <= '9'))
            return false;
    return true;
}

// The blanks at the cursor, then whether ch is there (moving over it).
bool Take(const char*& pch, char ch) {
    while (*pch == ' ')
        ++pch;
    if (*pch != ch)
        return false;
    ++pch;
    return true;
}

// The name at the cursor, after blanks; empty for none.
CString TakeName(const char*& pch) {
    while (*pch == ' ')
        ++pch;
    const char* pchStart = pch;
    if (IsLetter(*pch))
        while (IsLetter(*pch) || (*pch >= '0' && *pch <= '9'))
            ++pch;
    return CString(pchStart, static_cast<int>(pch - pchStart));
}

// The places of the functions a formula object calls.
const std::vector<int>* CalledFunctions(const CExpressionBase& expr) {
    return expr.GetRoot() != nullptr ? &expr.GetCalledFunctions() : nullptr;
}

} // namespace

// A function of the same name is replaced in its place when both are callbacks taking the same
// count, so that programs keep finding it; otherwise its place is marked removed and the new
// function takes a new one. The dialect's places are never reused.
int CExpression::StoreFunction(HostFunction function) {
    CheckThread();
    if (IsEvaluating())
        return kFunctionEvaluating;
    if (!IsName(function.strName))
        return kFunctionBadName;
    if (IsFunctionKeyword(function.strName))
        return kFunctionKeyword;
    for (const CString& strParameter : function.params)
        if (IsFunctionKeyword(strParameter))
            return kFunctionKeyword;
    FunctionList& functions = m_pDialect->functions;
    const int nOld = m_pDialect->Find(function.strName.GetString(), function.strName.GetLength());
    if (nOld >= 0) {
        HostFunction& old = functions[static_cast<std::size_t>(nOld)];
        if (!old.bFormula && !function.bFormula && old.nArgs == function.nArgs) {
            function.strHelp = old.strHelp;
            function.pDialect = m_pDialect;
            old = std::move(function);
            ParseAgain();
            return kFunctionDone;
        }
        function.strHelp = old.strHelp;
        old.bRemoved = true;
        old.pfn = nullptr;
    }
    if (functions.size() >= (std::size_t{1} << 24))
        return kFunctionBadArgument; // more than a program's call tells apart
    function.pDialect = m_pDialect;
    functions.push_back(std::move(function));
    ParseAgain();
    return kFunctionDone;
}

int CExpression::AddFunction(CString strName, int nArgs,
                             double (*pfn)(const double* pArgs, int nArgs, int* pCode,
                                           void* pContext),
                             void* pContext) {
    if (pfn == nullptr || nArgs < HostFunction::kAnyCount)
        return kFunctionBadArgument;
    HostFunction function;
    function.strName = strName;
    function.nArgs = nArgs;
    function.pfn = pfn;
    function.pContext = pContext;
    return StoreFunction(std::move(function));
}

// name "(" [ parameter { "," parameter } ] ")", blanks allowed between them; the parameters
// are distinct names.
int CExpression::AddFunction(CString strHead, CString strFormula) {
    HostFunction function;
    const char* pch = strHead.GetString();
    function.strName = TakeName(pch);
    if (function.strName.IsEmpty())
        return kFunctionBadName;
    if (!Take(pch, '('))
        return kFunctionBadArgument;
    if (!Take(pch, ')')) {
        do {
            const CString strParameter = TakeName(pch);
            if (strParameter.IsEmpty() || std::find(function.params.begin(), function.params.end(),
                                                    strParameter) != function.params.end())
                return kFunctionBadArgument;
            function.params.push_back(strParameter);
        } while (Take(pch, ','));
        if (!Take(pch, ')'))
            return kFunctionBadArgument;
    }
    while (*pch == ' ')
        ++pch;
    if (*pch != '\0')
        return kFunctionBadArgument;
    function.nArgs = static_cast<int>(function.params.size());
    function.bFormula = true;
    function.strFormula = (strFormula + '\0') + '\0';
    return StoreFunction(std::move(function));
}

void CExpression::RemoveFunction(CString strName) {
    CheckThread();
    if (IsEvaluating())
        return;
    const int n = m_pDialect->Find(strName.GetString(), strName.GetLength());
    if (n < 0)
        return;
    HostFunction& function = m_pDialect->functions[static_cast<std::size_t>(n)];
    function.bRemoved = true;
    function.pfn = nullptr;
    ParseAgain();
}

BOOL CExpression::SetFunctionHelp(CString strName, CString strHelp) {
    const int n = m_pDialect->Find(strName.GetString(), strName.GetLength());
    if (n < 0)
        return FALSE;
    m_pDialect->functions[static_cast<std::size_t>(n)].strHelp = strHelp;
    return TRUE;
}

int CExpression::GetNameCount(BOOL bFunctions) const {
    if (!bFunctions)
        return static_cast<int>(m_expression.GetSlotCount());
    const std::vector<int>* pCalled = CalledFunctions(m_expression);
    return pCalled != nullptr ? static_cast<int>(pCalled->size()) : 0;
}

CString CExpression::GetName(BOOL bFunctions, int nIndex) const {
    if (nIndex < 0 || nIndex >= GetNameCount(bFunctions))
        return CString();
    if (!bFunctions)
        return m_expression.GetSlotName(static_cast<std::size_t>(nIndex));
    const int nFunction = (*CalledFunctions(m_expression))[static_cast<std::size_t>(nIndex)];
    return m_pDialect->functions[static_cast<std::size_t>(nFunction)].strName;
}

void CExpression::ParseAgain() {
    m_expression.Parse();
    POSITION pos = m_varMap.GetStartPosition();
    while (pos != nullptr) {
        CString strName;
        CValue* pValue = nullptr;
        m_varMap.GetNextAssoc(pos, strName, pValue);
        if (values::IsFormula(pValue))
            pValue->Reparse();
    }
}

int CExpression::GetSyntax() const {
    return m_pDialect->nSyntax;
}

CString CExpression::GetCodeText(int nCode) {
    CString strText;
    strText.LoadString(codes::TextIdOf(nCode));
    return strText;
}

CString CExpression::GetUnresolvedName() const {
    const CString* pName = m_expression.GetUnresolvedName();
    return pName != nullptr ? *pName : CString();
}

CString CExpression::DescribeProgram() const {
    CheckThread();
    return ::DescribeProgram(m_expression);
}

// The keywords are the spellings of the table's rows read at the keyword level; the parser
// takes a name for one when its letters, in upper case, spell the row's keyword exactly.
BOOL CExpression::IsFunctionKeyword(const CString& strName) {
    const char* pch = strName.GetString();
    const auto nLength = static_cast<std::size_t>(strName.GetLength());
    for (const language::Operation& op : language::kOperations) {
        if (op.syntax != language::kKeyword || std::strlen(op.pszSpelling) != nLength)
            continue;
        bool bSame = true;
        for (std::size_t i = 0; i < nLength && bSame; ++i) {
            const char ch = pch[i];
            bSame = (ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch) ==
                    op.pszSpelling[i];
        }
        if (bSame)
            return TRUE;
    }
    return FALSE;
}

CExpression::CVariable CExpression::FindVariable(LPCTSTR pszName) {
    CheckThread();
    if (m_pAnchor == nullptr)
        m_pAnchor = new CAnchor{m_varMap.GetModificationCounter(), this, 1};
    return CVariable(m_pAnchor, pszName);
}

CExpression::CVariable::CVariable(CAnchor* pAnchor, LPCTSTR pszName)
    : m_pAnchor(pAnchor), m_strName(pszName) {
    ++m_pAnchor->nUsers;
    Find();
}

CExpression::CVariable::CVariable(const CVariable& other)
    : m_pAnchor(other.m_pAnchor), m_entry(other.m_entry), m_strName(other.m_strName) {
    if (m_pAnchor != nullptr)
        ++m_pAnchor->nUsers;
}

CExpression::CVariable& CExpression::CVariable::operator=(const CVariable& other) {
    if (this == &other)
        return *this;
    if (other.m_pAnchor != nullptr)
        ++other.m_pAnchor->nUsers;
    Release();
    m_pAnchor = other.m_pAnchor;
    m_entry = other.m_entry;
    m_strName = other.m_strName;
    return *this;
}

CExpression::CVariable::~CVariable() {
    Release();
}

void CExpression::CVariable::Release() {
    if (m_pAnchor != nullptr && --m_pAnchor->nUsers == 0)
        delete m_pAnchor;
    m_pAnchor = nullptr;
}

bool CExpression::CVariable::Find() {
    CExpression* pOwner = m_pAnchor->pOwner;
    m_entry.Forget();
    if (pOwner == nullptr)
        return false;
    pOwner->CheckThread();
    const CString& strName = m_strName;
    const CMapStringToOb::CAssoc* pAssoc =
        pOwner->m_varMap.FindAssoc(strName.GetString(), std::strlen(strName.GetString()));
    if (pAssoc == nullptr || !values::IsNumber(pAssoc->value))
        return false;
    m_entry.Bind(pAssoc, *m_pAnchor->pCount);
    return true;
}

// The map changed since the cache was taken, or the number object has no payload: the name is
// looked up again, and a number object without a payload gets one (which frees nothing).
bool CExpression::CVariable::SetValueSlowly(double dValue) {
    if (m_pAnchor == nullptr || !Find())
        return false;
    static_cast<CValue*>(m_entry.pValue)->SetNumber(dValue);
    return true;
}
