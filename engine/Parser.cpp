#include "ExpressionBase.h"

#include <charconv>
#include <cmath>
#include <memory>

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

struct Keyword {
    const char* pszName;
    BYTE chOp;
};

constexpr Keyword kKeywords[] = {
    {"SIN", 150}, {"COS", 151},  {"EXP", 152},  {"SQRT", 153}, {"LOG", 154},  {"TG", 155},
    {"CTG", 156}, {"ASIN", 157}, {"ACOS", 158}, {"ATG", 159},  {"FABS", 160}, {"INT", 161},
};

// The function code of a name compared in upper case with the keywords, or 0.
BYTE KeywordCode(const char* pch, int nLength) {
    if (nLength < 2 || nLength > 4)
        return 0;
    for (const Keyword& keyword : kKeywords) {
        int i = 0;
        while (i < nLength && keyword.pszName[i] != '\0' && ToUpper(pch[i]) == keyword.pszName[i])
            ++i;
        if (i == nLength && keyword.pszName[i] == '\0')
            return keyword.chOp;
    }
    return 0;
}

// The value of a run of digits and points as atof reads it in the C locale: the longest
// leading part that is a decimal number, correctly rounded. from_chars refuses a value
// that overflows or underflows; atof gives infinity or zero there, and which one it is
// follows from the digits before the first point.
double ReadNumber(const char* pchFirst, const char* pchLast) {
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

} // namespace

ExprNode* CExpressionBase::NewNode(BYTE chOp, ExprNode* pLeft, ExprNode* pRight) {
    ExprNode* pNode = new ExprNode;
    ++m_nNodes;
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

int CExpressionBase::Parse() {
    if (m_strExpression.IsEmpty())
        return 0;
    FreeTree(m_pRoot);
    m_pRoot = nullptr;
    m_nPos = 0;
    m_nDepth = 0;
    m_nNodes = 0;
    DropProgram();
    m_pRoot = ParseSum();
    if (m_strExpression.GetAt(m_nPos) != '\0') {
        FreeTree(m_pRoot);
        m_pRoot = nullptr;
    }
    if (m_pRoot == nullptr)
        return m_nPos;
    CompileRoot();
    return -1;
}

// The four levels with two operands differ only in their operators and the level below.
// The chain is a loop, so a flat sum of a million terms needs no deeper stack than one.
ExprNode* CExpressionBase::ParseChain(ExprNode* (CExpressionBase::*pfnOperand)(), char chOp1,
                                      char chOp2) {
    NodePtr pTree((this->*pfnOperand)());
    if (!pTree)
        return nullptr;
    for (char ch = m_strExpression.GetAt(m_nPos); ch == chOp1 || ch == chOp2;
         ch = m_strExpression.GetAt(m_nPos)) {
        ExprNode* pNode = NewNode(static_cast<BYTE>(ch), pTree.get(), nullptr);
        pTree.release();
        pTree.reset(pNode);
        ++m_nPos;
        pNode->pRight = (this->*pfnOperand)();
        if (pNode->pRight == nullptr)
            return nullptr;
    }
    return pTree.release();
}

// sum := term { ("+" | "-") term }
ExprNode* CExpressionBase::ParseSum() {
    return ParseChain(&CExpressionBase::ParseTerm, '+', '-');
}

// term := power { ("*" | "/") power }
ExprNode* CExpressionBase::ParseTerm() {
    return ParseChain(&CExpressionBase::ParsePower, '*', '/');
}

// power := comparison { "^" comparison }
ExprNode* CExpressionBase::ParsePower() {
    return ParseChain(&CExpressionBase::ParseComparison, '^', '^');
}

// comparison := not { ("<" | ">") not }
ExprNode* CExpressionBase::ParseComparison() {
    return ParseChain(&CExpressionBase::ParseNot, '<', '>');
}

// not := "!" not | primary
ExprNode* CExpressionBase::ParseNot() {
    SkipBlanks();
    if (m_strExpression.GetAt(m_nPos) != '!')
        return ParsePrimary();
    if (!EnterLevel())
        return nullptr;
    NodePtr pNode(NewNode(33, nullptr, nullptr));
    ++m_nPos;
    pNode->pRight = ParseNot();
    --m_nDepth;
    if (pNode->pRight == nullptr)
        return nullptr;
    return pNode.release();
}

// primary := "-" sum | "(" sum ")" | "|" sum "|" | token
ExprNode* CExpressionBase::ParsePrimary() {
    SkipBlanks();
    char ch = m_strExpression.GetAt(m_nPos);
    if (ch == '-') {
        // A leading minus negates the whole sum after it, as -1.0 times that sum.
        if (!EnterLevel())
            return nullptr;
        NodePtr pNode(NewNode(42, nullptr, nullptr));
        pNode->pLeft = NewNode(64, nullptr, nullptr);
        pNode->pLeft->dValue = -1.0;
        ++m_nPos;
        pNode->pRight = ParseSum();
        --m_nDepth;
        if (pNode->pRight == nullptr)
            return nullptr;
        return pNode.release();
    }
    if (ch == '(' || ch == '|') {
        if (!EnterLevel())
            return nullptr;
        ++m_nPos;
        NodePtr pInner(ParseSum());
        --m_nDepth;
        const char chClose = ch == '(' ? ')' : '|';
        if (!pInner || m_strExpression.GetAt(m_nPos) != chClose)
            return nullptr;
        if (ch == '|') {
            ExprNode* pNode = NewNode(124, pInner.get(), nullptr);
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
ExprNode* CExpressionBase::ParseToken() {
    SkipBlanks();
    const int nStart = m_nPos;
    const char* pchText = m_strExpression.GetString();
    char ch = m_strExpression.GetAt(m_nPos);
    if (IsDigit(ch)) {
        do {
            ch = m_strExpression.GetAt(++m_nPos);
        } while (IsDigit(ch) || ch == '.');
        // 2x or 2.5e3 is neither a number nor a name: parsing stops at the letter.
        if (IsLetter(ch))
            return nullptr;
        ExprNode* pNode = NewNode(64, nullptr, nullptr);
        pNode->dValue = ReadNumber(pchText + nStart, pchText + m_nPos);
        SkipBlanks();
        return pNode;
    }
    if (!IsLetter(ch))
        return nullptr;
    do {
        ch = m_strExpression.GetAt(++m_nPos);
    } while (IsLetterOrDigit(ch));
    const int nLength = m_nPos - nStart;
    if (BYTE chOp = KeywordCode(pchText + nStart, nLength)) {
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
    std::unique_ptr<CString> pName(new CString(pchText + nStart, nLength));
    ExprNode* pNode = NewNode(96, nullptr, nullptr);
    pNode->pName = pName.release();
    SkipBlanks();
    return pNode;
}

// Only the space character is a blank; the end mark stops it like any other character.
void CExpressionBase::SkipBlanks() {
    while (m_strExpression.GetAt(m_nPos) == ' ')
        ++m_nPos;
}
