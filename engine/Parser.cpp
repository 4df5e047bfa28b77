#include "engine/ExpressionBase.h"

#include "engine/CompiledFormula.h"
#include "engine/Compiler.h"
#include "engine/Dialect.h"
#include "engine/Language.h"
#include "engine/Machine.h"
#include "engine/OpCode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Holds a subtree while the parser builds on it, so that every way out of a rule, a
// failure or an exception from an allocation, releases what the rule built.
struct TreeDeleter {
    void operator()(ExprNode* pNode) const { CExpressionBase::FreeTree(pNode); }
};
using NodePtr = std::unique_ptr<ExprNode, TreeDeleter>;

// Character classes of the C locale, by byte value, whatever locale the host has set.
bool IsDigit(char ch) {
    return ch >= '0' && ch <= '9';
}
bool IsLetter(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}
bool IsLetterOrDigit(char ch) {
    return IsLetter(ch) || IsDigit(ch);
}
char ToUpper(char ch) {
    return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
}

// The function code of a name compared in upper case with the keywords, or 0.
BYTE KeywordCode(const char* pch, int nLength) {
    for (const language::Operation& op : language::kOperations) {
        if (op.syntax != language::kKeyword)
            continue;
        const char* pszName = op.pszSpelling;
        int i = 0;
        while (i < nLength && pszName[i] != '\0' && ToUpper(pch[i]) == pszName[i])
            ++i;
        if (i == nLength && pszName[i] == '\0')
            return op.chCode;
    }
    return 0;
}

// The value of a run of digits and points as atof reads it in the C locale: the longest
// leading part that is a decimal number, correctly rounded. from_chars refuses a value
// that overflows or underflows; atof gives infinity or zero there, and which one it is
// follows from the digits before the first point.
double ReadNumberSlowly(const char* pchFirst, const char* pchLast) {
    double dValue = 0.0;
    std::from_chars_result result =
        std::from_chars(pchFirst, pchLast, dValue, std::chars_format::fixed);
    if (result.ec == std::errc::result_out_of_range) {
        for (const char* pch = pchFirst; pch != pchLast && *pch != '.'; ++pch) {
            if (*pch != '0')
                return HUGE_VAL;
        }
        return 0.0;
    }
    return dValue;
}

// A number with an exponent, as strtod reads it in the C locale; a value beyond the range of a
// double gives infinity, or zero for a negative exponent.
double ReadScientific(const char* pchFirst, const char* pchLast) {
    double dValue = 0.0;
    const std::from_chars_result result =
        std::from_chars(pchFirst, pchLast, dValue, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        const char* pchExponent = pchFirst;
        while (*pchExponent != 'e' && *pchExponent != 'E')
            ++pchExponent;
        return pchExponent[1] == '-' ? 0.0 : HUGE_VAL;
    }
    return dValue;
}

// The end of an exponent part at pch ("e3", "E+2", "e-10") after a number of at most one
// point, or pch itself when none follows.
const char* ExponentEnd(const char* pchNumber, const char* pch) {
    int nPoints = 0;
    for (const char* p = pchNumber; p != pch; ++p)
        nPoints += *p == '.';
    if (nPoints > 1 || (*pch != 'e' && *pch != 'E'))
        return pch;
    const char* pchDigits = pch + 1;
    if (*pchDigits == '+' || *pchDigits == '-')
        ++pchDigits;
    if (!IsDigit(*pchDigits))
        return pch;
    while (IsDigit(*pchDigits))
        ++pchDigits;
    return pchDigits;
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The same value as ReadNumberSlowly. Most numbers in formulas have few digits: when the
// digits, read as one integer, fit in the 53 bits of a double and at most 22 of them
// follow the point, both that integer and the power of ten are exact doubles, and the one
// correctly rounded division gives the correctly rounded value of the decimal number.
double ReadNumber(const char* pchFirst, const char* pchLast) {
    constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
    constexpr int kMaxDigits = 19; // 19 decimal digits always fit in 64 bits
    std::uint64_t nDigits = 0;
    int nCount = 0;
    int nFraction = 0;
    const char* pch = pchFirst;
    for (; pch != pchLast && IsDigit(*pch); ++pch, ++nCount)
        nDigits = nDigits * 10 + static_cast<std::uint64_t>(*pch - '0');
    if (pch != pchLast && *pch == '.') {
        for (++pch; pch != pchLast && IsDigit(*pch); ++pch, ++nCount, ++nFraction)
            nDigits = nDigits * 10 + static_cast<std::uint64_t>(*pch - '0');
    }
    if (nCount > kMaxDigits || nDigits > kExactLimit || nFraction > 22)
        return ReadNumberSlowly(pchFirst, pchLast);
    return static_cast<double>(nDigits) / kPowersOfTen[nFraction];
}

} // namespace

// A node from the tree's arena.
inline ExprNode* CExpressionBase::NewNode(BYTE chOp, ExprNode* pLeft, ExprNode* pRight) {
    ExprNode* pNode = new (m_pCompiled->arena.Allocate(sizeof(ExprNode))) ExprNode;
    ++m_pCompiled->nNodes;
    pNode->pLeft = pLeft;
    pNode->pRight = pRight;
    pNode->chOp = chOp;
    pNode->dValue = 0.0;
    return pNode;
}

// Opens one level of nesting, or fails with the cursor left on the character that would
// have opened the level beyond the limit.
bool CExpressionBase::EnterLevel() {
    if (m_nDepth >= kMaxNesting)
        return false;
    ++m_nDepth;
    return true;
}

// The character at the cursor. The parser never moves past a NUL, and the string's own
// terminator follows the text in any case, so the read needs no bounds check.
inline char CExpressionBase::Current() const {
    return m_strExpression.GetString()[m_nPos];
}

ExprNode* CExpressionBase::ParseText(bool bExtended) {
    m_nPos = 0;
    m_nDepth = 0;
    m_bExtendedPass = bExtended;
    m_calledFunctions.clear();
    m_pCompiled->nNodes = 0;
    ExprNode* pTree = ParseFormula();
    if (Current() != '\0') {
        FreeTree(pTree);
        pTree = nullptr;
    }
    return pTree;
}

// The extended grammar reads only a text that the base grammar does not read whole, so that
// every text of the base language keeps its tree, value and code under either syntax; a text
// that neither reads stops where the extended grammar stops.
int CExpressionBase::Parse() {
    if (m_strExpression.IsEmpty())
        return 0;
    // The tree held before goes first, also when the new text fails or an allocation throws.
    DropTree();
    m_pUnresolved = nullptr;
    m_calledFunctions.clear();
    ExprNode* pTree = ParseText(false);
    if (pTree == nullptr && m_pDialect != nullptr && m_pDialect->nSyntax == Dialect::kExtended)
        pTree = ParseText(true);
    m_bExtendedPass = false;
    if (pTree == nullptr) {
        DropTree();
        return m_nPos;
    }
    try {
        ProgramCompiler::Compile(pTree, m_pCompiled->nNodes, m_pCompiled->program);
        m_pCompiled->program.pDialect = m_pDialect;
        Machine::Reserve(*m_pCompiled, m_pCompiled->program.nStackNeed);
    } catch (...) {
        // Without memory for the program the object holds no tree.
        FreeTree(pTree);
        DropTree();
        throw;
    }
    m_pRoot = pTree;
    return -1;
}

// The four levels with two operands differ only in their operators, which the language's
// rows of that level give, and the level below,
// which is a template argument so that the call to it is direct and can be inlined. The
// chain is a loop, so a flat sum of a million terms needs no deeper stack than one. Every
// operand passes through all levels, and a call at each would cost more than the level's
// own work, so the power and comparison levels are always inlined into the term level, and
// the token into the primary.
template <ExprNode* (CExpressionBase::*pfnOperand)(), int nLevel>
[[gnu::always_inline]] inline ExprNode* CExpressionBase::ParseChain() {
    constexpr auto level = static_cast<language::Syntax>(nLevel);
    NodePtr pTree((this->*pfnOperand)());
    if (!pTree)
        return nullptr;
    for (;;) {
        const char* pch = m_strExpression.GetString() + m_nPos;
        BYTE chOp = m_bExtendedPass ? language::ExtendedOperatorAt(level, pch) : BYTE{0};
        const int nLength = chOp != 0 ? 2 : 1;
        if (chOp == 0 && language::IsOperatorAt(level, *pch))
            chOp = static_cast<BYTE>(*pch);
        if (chOp == 0)
            break;
        ExprNode* pNode = NewNode(chOp, pTree.get(), nullptr);
        pTree.release();
        pTree.reset(pNode);
        m_nPos += nLength;
        pNode->pRight = (this->*pfnOperand)();
        if (pNode->pRight == nullptr)
            return nullptr;
    }
    return pTree.release();
}

ExprNode* CExpressionBase::ParseFormula() {
    return m_bExtendedPass ? ParseConditional() : ParseSum();
}

// conditional := disjunction [ "?" formula ":" formula ], which opens a level of nesting
ExprNode* CExpressionBase::ParseConditional() {
    const char* pszMarks = language::Conditional().pszSpelling;
    NodePtr pCondition(ParseDisjunction());
    if (!pCondition || Current() != pszMarks[0])
        return pCondition.release();
    if (!EnterLevel())
        return nullptr;
    ++m_nPos;
    NodePtr pChoice(NewNode(language::Conditional().chCode, pCondition.release(), nullptr));
    pChoice->pRight = NewNode(kOpBranches, nullptr, nullptr);
    pChoice->pRight->pLeft = ParseFormula();
    if (pChoice->pRight->pLeft == nullptr || Current() != pszMarks[1])
        return nullptr;
    ++m_nPos;
    pChoice->pRight->pRight = ParseFormula();
    --m_nDepth;
    if (pChoice->pRight->pRight == nullptr)
        return nullptr;
    return pChoice.release();
}

// disjunction := conjunction { disjunction-operator conjunction }
ExprNode* CExpressionBase::ParseDisjunction() {
    return ParseChain<&CExpressionBase::ParseConjunction, language::kDisjunction>();
}

// conjunction := sum { conjunction-operator sum }
ExprNode* CExpressionBase::ParseConjunction() {
    return ParseChain<&CExpressionBase::ParseSum, language::kConjunction>();
}

// sum := term { sum-operator term }
ExprNode* CExpressionBase::ParseSum() {
    return ParseChain<&CExpressionBase::ParseTerm, language::kSum>();
}

// term := power { term-operator power }
ExprNode* CExpressionBase::ParseTerm() {
    return ParseChain<&CExpressionBase::ParsePower, language::kTerm>();
}

// power := comparison { power-operator comparison }
[[gnu::always_inline]] inline ExprNode* CExpressionBase::ParsePower() {
    return ParseChain<&CExpressionBase::ParseComparison, language::kPower>();
}

// comparison := not { comparison-operator not }
[[gnu::always_inline]] inline ExprNode* CExpressionBase::ParseComparison() {
    return ParseChain<&CExpressionBase::ParseNot, language::kComparison>();
}

// not := prefix-operator not | primary
ExprNode* CExpressionBase::ParseNot() {
    SkipBlanks();
    const BYTE chPrefix = language::PrefixOf(Current());
    if (chPrefix == 0)
        return ParsePrimary();
    if (!EnterLevel())
        return nullptr;
    NodePtr pNode(NewNode(chPrefix, nullptr, nullptr));
    ++m_nPos;
    pNode->pRight = ParseNot();
    --m_nDepth;
    if (pNode->pRight == nullptr)
        return nullptr;
    return pNode.release();
}

// primary := "-" sum | "(" formula ")" | bar formula bar | token
ExprNode* CExpressionBase::ParsePrimary() {
    SkipBlanks();
    char ch = Current();
    if (ch == '-') {
        // A leading minus negates the whole sum after it, as -1.0 times that sum.
        if (!EnterLevel())
            return nullptr;
        NodePtr pNode(NewNode(kOpMultiply, nullptr, nullptr));
        pNode->pLeft = NewNode(kOpNumber, nullptr, nullptr);
        pNode->pLeft->dValue = -1.0;
        ++m_nPos;
        pNode->pRight = ParseSum();
        --m_nDepth;
        if (pNode->pRight == nullptr)
            return nullptr;
        return pNode.release();
    }
    const BYTE chBars = language::BarsOf(ch);
    if (ch == '(' || chBars != 0) {
        if (!EnterLevel())
            return nullptr;
        ++m_nPos;
        NodePtr pInner(ParseFormula());
        --m_nDepth;
        const char chClose = ch == '(' ? ')' : ch;
        if (!pInner || Current() != chClose)
            return nullptr;
        if (chBars != 0) {
            ExprNode* pNode = NewNode(chBars, pInner.get(), nullptr);
            pInner.release();
            pInner.reset(pNode);
        }
        ++m_nPos;
        SkipBlanks();
        return pInner.release();
    }
    return ParseToken();
}

// token := number | keyword primary | name
// number := digit { digit | "." }, not followed by a letter
// name := letter { letter | digit }
[[gnu::always_inline]] inline ExprNode* CExpressionBase::ParseToken() {
    SkipBlanks();
    const int nStart = m_nPos;
    const char* pchText = m_strExpression.GetString();
    const char* pchStart = pchText + nStart;
    const char* pch = pchStart;
    if (IsDigit(*pch)) {
        do {
            ++pch;
        } while (IsDigit(*pch) || *pch == '.');
        // The extended grammar reads an exponent part.
        const char* pchEnd = m_bExtendedPass ? ExponentEnd(pchStart, pch) : pch;
        m_nPos = static_cast<int>(pchEnd - pchText);
        // 2x, or 2.5e3 in the base grammar, is neither a number nor a name: parsing stops at
        // the letter.
        if (IsLetter(*pchEnd))
            return nullptr;
        ExprNode* pNode = NewNode(kOpNumber, nullptr, nullptr);
        pNode->dValue =
            pchEnd != pch ? ReadScientific(pchStart, pchEnd) : ReadNumber(pchStart, pch);
        pch = pchEnd;
        SkipBlanks();
        return pNode;
    }
    if (!IsLetter(*pch))
        return nullptr;
    do {
        ++pch;
    } while (IsLetterOrDigit(*pch));
    m_nPos = static_cast<int>(pch - pchText);
    const int nLength = m_nPos - nStart;
    if (BYTE chOp = KeywordCode(pchStart, nLength)) {
        if (!EnterLevel()) {
            m_nPos = nStart;
            return nullptr;
        }
        NodePtr pOperand(ParsePrimary());
        --m_nDepth;
        if (!pOperand)
            return nullptr;
        ExprNode* pNode = NewNode(chOp, pOperand.get(), nullptr);
        pOperand.release();
        SkipBlanks();
        return pNode;
    }
    if (!m_expansions.empty()) {
        if (ExprNode* pArgument = BoundArgument(pchStart, nLength)) {
            SkipBlanks();
            return pArgument;
        }
        if (m_nPos == -1) // the clone grew beyond the limit
            return nullptr;
    }
    // A name the object knows as a function, with its arguments.
    if (m_pDialect != nullptr && !m_pDialect->functions.empty()) {
        const int nFunction = m_pDialect->Find(pchStart, nLength);
        const int nAfterName = m_nPos;
        SkipBlanks();
        if (nFunction >= 0 && Current() == '(')
            return ParseCall(nFunction, nStart);
        m_nPos = nAfterName;
    }
    // The node is a variable only once it holds its name: one left without, by an allocation
    // that throws, belongs to no tree and ends with the arena.
    ExprNode* pNode = NewNode(kOpNumber, nullptr, nullptr);
    pNode->pName = new (m_pCompiled->arena.Allocate(sizeof(CString))) CString(pchStart, nLength);
    pNode->chOp = kOpVariable;
    SkipBlanks();
    return pNode;
}

// call := function "(" [ formula { "," formula } ] ")", which opens a level of nesting. A
// count of arguments the function does not take stops parsing at its name.
ExprNode* CExpressionBase::ParseCall(int nFunction, int nStart) {
    if (!EnterLevel())
        return nullptr;
    if (std::find(m_calledFunctions.begin(), m_calledFunctions.end(), nFunction) ==
        m_calledFunctions.end())
        m_calledFunctions.push_back(nFunction);
    ++m_nPos;
    SkipBlanks();
    std::vector<ExprNode*> args;
    struct ArgumentsDeleter {
        std::vector<ExprNode*>& args;
        ~ArgumentsDeleter() {
            for (ExprNode* pArgument : args)
                FreeTree(pArgument);
        }
    } deleter{args};
    if (Current() != ')') {
        for (;;) {
            args.push_back(nullptr);
            args.back() = ParseFormula();
            if (args.back() == nullptr)
                return nullptr;
            if (Current() != ',')
                break;
            ++m_nPos;
        }
    }
    if (Current() != ')')
        return nullptr;
    ++m_nPos;
    --m_nDepth;
    const HostFunction& function = m_pDialect->functions[static_cast<std::size_t>(nFunction)];
    if (!function.Accepts(static_cast<int>(args.size()))) {
        m_nPos = nStart;
        return nullptr;
    }
    const bool bExpanding =
        std::any_of(m_expansions.begin(), m_expansions.end(),
                    [nFunction](const Expansion& e) { return e.nFunction == nFunction; });
    if (function.bFormula && !bExpanding) {
        ExprNode* pTree = Expand(nFunction, args, nStart);
        SkipBlanks();
        return pTree;
    }
    // A formula function reached again inside itself stays a call, which gives 0 with code 3.
    NodePtr pCall(NewNode(kOpCall, nullptr, nullptr));
    pCall->nFunction = static_cast<unsigned>(nFunction);
    ExprNode** ppLink = &pCall->pLeft;
    for (ExprNode*& pArgument : args) {
        *ppLink = NewNode(kOpArgument, pArgument, nullptr);
        pArgument = nullptr;
        ppLink = &(*ppLink)->pRight;
    }
    SkipBlanks();
    return pCall.release();
}

namespace {

// The most nodes a parse makes: formula functions that use their parameters more than once
// grow a tree beyond its text's length, nested ones exponentially.
constexpr std::size_t kMaxNodes = std::size_t{1} << 24;

} // namespace

// The formula is parsed in place of the call, with the cursor and the text of the object
// swapped for the formula's while it is. Each use of a parameter is a copy of its argument's
// tree; the arguments themselves go when the call is done.
ExprNode* CExpressionBase::Expand(int nFunction, std::vector<ExprNode*>& args, int nStart) {
    const HostFunction& function = m_pDialect->functions[static_cast<std::size_t>(nFunction)];
    struct Swap {
        CExpressionBase& expr;
        CString strText;
        int nPos;
        ~Swap() {
            std::swap(expr.m_strExpression, strText);
            expr.m_nPos = nPos;
            expr.m_expansions.pop_back();
        }
    } swap{*this, function.strFormula, m_nPos};
    std::swap(m_strExpression, swap.strText);
    m_expansions.push_back({nFunction, &args});
    m_nPos = 0;
    NodePtr pTree(ParseFormula());
    const bool bWhole = pTree && Current() == '\0' && m_pCompiled->nNodes <= kMaxNodes;
    if (!bWhole) {
        swap.nPos = nStart; // the call stops parsing where it starts
        return nullptr;
    }
    return pTree.release();
}

// A copy of the argument bound to the parameter spelt by the nLength bytes at pch, in the
// innermost formula function being expanded; null for a name that is no parameter of it, and
// with m_nPos -1 once the tree grows beyond kMaxNodes. The copy is made without recursion.
ExprNode* CExpressionBase::BoundArgument(const char* pch, int nLength) {
    const Expansion& expansion = m_expansions.back();
    const HostFunction& function =
        m_pDialect->functions[static_cast<std::size_t>(expansion.nFunction)];
    std::size_t k = 0;
    while (k < function.params.size() && !(function.params[k].GetLength() == nLength &&
                                           std::memcmp(function.params[k].GetString(), pch,
                                                       static_cast<std::size_t>(nLength)) == 0))
        ++k;
    if (k == function.params.size())
        return nullptr;
    // Each node to copy with the link that receives its copy.
    std::vector<std::pair<const ExprNode*, ExprNode**>> pending;
    ExprNode* pCopy = nullptr;
    pending.emplace_back((*expansion.pArgs)[k], &pCopy);
    NodePtr pOwned;
    while (!pending.empty()) {
        const auto [pFrom, ppTo] = pending.back();
        pending.pop_back();
        if (m_pCompiled->nNodes > kMaxNodes) {
            m_nPos = -1;
            return nullptr;
        }
        ExprNode* pNode = NewNode(pFrom->chOp, nullptr, nullptr);
        if (pFrom->chOp == kOpVariable) {
            pNode->chOp = kOpNumber;
            pNode->pName =
                new (m_pCompiled->arena.Allocate(sizeof(CString))) CString(*pFrom->pName);
            pNode->chOp = kOpVariable;
        } else if (pFrom->chOp == kOpCall) {
            pNode->nFunction = pFrom->nFunction;
        } else {
            pNode->dValue = pFrom->dValue;
        }
        *ppTo = pNode;
        if (!pOwned)
            pOwned.reset(pNode);
        if (pFrom->pLeft != nullptr)
            pending.emplace_back(pFrom->pLeft, &pNode->pLeft);
        if (pFrom->pRight != nullptr)
            pending.emplace_back(pFrom->pRight, &pNode->pRight);
    }
    return pOwned.release();
}

// Only the space character is a blank; the end mark stops it like any other character.
inline void CExpressionBase::SkipBlanks() {
    while (Current() == ' ')
        ++m_nPos;
}
