/*
 * Wraps a std::string, m_str, in string operations that tolerate bad arguments instead of failing
 * on them. Positions and counts mostly pass through Clamp, and null text through OrEmpty, before
 * they reach m_str, so std::string never sees a negative size or a null pointer. Extraction and
 * concatenation build new strings, while the editing methods change m_str in place. Positions
 * count bytes, and case changes touch ASCII letters only, so multi-byte UTF-8 characters keep
 * their bytes but can be split by an index.
 */
#include "platform/String.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Clamps an index or count to 0..nMax.
std::size_t Clamp(int n, std::size_t nMax) {
    // Negative values must be caught before the cast, which would turn -1 into a huge size_t and
    // so into nMax.
    if (n <= 0)
        return 0;
    return std::min(static_cast<std::size_t>(n), nMax);
}

// A null pointer stands for the empty string throughout.
const char* OrEmpty(const char* psz) {
    return psz ? psz : "";
}

char ToLowerAscii(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
}

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
}

} // namespace

CString::CString(const char* psz) : m_str(OrEmpty(psz)) {}

CString::CString(const char* pch, int nLength) {
    // Copies exactly nLength bytes without looking for a terminator, so the caller must supply
    // that many; embedded NULs are kept.
    if (pch && nLength > 0)
        m_str.assign(pch, static_cast<std::size_t>(nLength));
}

CString::CString(char ch, int nRepeat) {
    if (nRepeat > 0)
        m_str.assign(static_cast<std::size_t>(nRepeat), ch);
}

CString& CString::operator=(const char* psz) {
    m_str = OrEmpty(psz);
    return *this;
}

CString& CString::operator=(char ch) {
    m_str.assign(1, ch);
    return *this;
}

void CString::SetAt(int nIndex, char ch) {
    // An index outside the text is ignored; the string never grows here.
    if (nIndex >= 0 && static_cast<std::size_t>(nIndex) < m_str.size())
        m_str[static_cast<std::size_t>(nIndex)] = ch;
}

CString CString::Mid(int nFirst) const {
    return Mid(nFirst, GetLength());
}

CString CString::Mid(int nFirst, int nCount) const {
    std::size_t nStart = Clamp(nFirst, m_str.size());
    // The count is limited to what remains after the start: on "hello", Mid(3, 10) gives nStart 3
    // and nLen 2, hence "lo". A negative start becomes 0 without shortening the count, so Mid(-2,
    // 3) gives "hel".
    std::size_t nLen = Clamp(nCount, m_str.size() - nStart);
    return CString(m_str.substr(nStart, nLen));
}

CString CString::Left(int nCount) const {
    return CString(m_str.substr(0, Clamp(nCount, m_str.size())));
}

CString CString::Right(int nCount) const {
    std::size_t nLen = Clamp(nCount, m_str.size());
    return CString(m_str.substr(m_str.size() - nLen));
}

CString& CString::MakeUpper() {
    for (char& ch : m_str)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 32);
    return *this;
}

CString& CString::MakeLower() {
    for (char& ch : m_str)
        ch = ToLowerAscii(ch);
    return *this;
}

CString& CString::Trim() {
    std::size_t nEnd = m_str.size();
    // The end is trimmed first, so for an all-blank string nEnd reaches 0 and the second loop
    // stops at once.
    while (nEnd > 0 && IsBlank(m_str[nEnd - 1]))
        --nEnd;
    std::size_t nStart = 0;
    while (nStart < nEnd && IsBlank(m_str[nStart]))
        ++nStart;
    m_str = m_str.substr(nStart, nEnd - nStart);
    return *this;
}

int CString::Find(char ch, int nStart) const {
    std::size_t n = m_str.find(ch, Clamp(nStart, m_str.size()));
    return n == std::string::npos ? -1 : static_cast<int>(n);
}

int CString::Find(const char* pszSub, int nStart) const {
    // A start beyond the end must be refused before clamping, or an empty pszSub would be found at
    // the end.
    if (!pszSub || nStart > GetLength())
        return -1;
    std::size_t n = m_str.find(pszSub, Clamp(nStart, m_str.size()));
    return n == std::string::npos ? -1 : static_cast<int>(n);
}

int CString::ReverseFind(char ch) const {
    std::size_t n = m_str.rfind(ch);
    return n == std::string::npos ? -1 : static_cast<int>(n);
}

int CString::Insert(int nIndex, const char* psz) {
    // A negative index inserts at the front and one past the end appends: Insert(99, "x") on "abc"
    // gives "abcx" and returns 4.
    m_str.insert(Clamp(nIndex, m_str.size()), OrEmpty(psz));
    return GetLength();
}

int CString::Insert(int nIndex, char ch) {
    m_str.insert(Clamp(nIndex, m_str.size()), 1, ch);
    return GetLength();
}

int CString::Insert(int nIndex, const CString& str) {
    m_str.insert(Clamp(nIndex, m_str.size()), str.m_str);
    return GetLength();
}

int CString::Delete(int nIndex, int nCount) {
    std::size_t nStart = Clamp(nIndex, m_str.size());
    m_str.erase(nStart, Clamp(nCount, m_str.size() - nStart));
    return GetLength();
}

int CString::Replace(const char* pszOld, const char* pszNew) {
    // An empty search text would match at every position without advancing nFrom, so the loop
    // would never end.
    if (!pszOld || !*pszOld)
        return 0;
    const std::size_t nOld = std::strlen(pszOld);
    const std::string strNew = OrEmpty(pszNew);
    std::string result;
    int nReplaced = 0;
    std::size_t nFrom = 0;
    // Matches are taken left to right without overlap, and inserted text is not searched again:
    // replacing "aa" with "b" in "aaa" gives "ba" and returns 1.
    for (std::size_t n; (n = m_str.find(pszOld, nFrom, nOld)) != std::string::npos;
         nFrom = n + nOld) {
        result.append(m_str, nFrom, n - nFrom);
        result += strNew;
        ++nReplaced;
    }
    if (nReplaced > 0) {
        result.append(m_str, nFrom, std::string::npos);
        m_str = std::move(result);
    }
    return nReplaced;
}

int CString::Compare(const char* psz) const {
    int n = m_str.compare(OrEmpty(psz));
    return (n > 0) - (n < 0);
}

int CString::CompareNoCase(const char* psz) const {
    const char* p = OrEmpty(psz);
    const std::size_t nOther = std::strlen(p);
    const std::size_t nCommon = std::min(m_str.size(), nOther);
    for (std::size_t i = 0; i < nCommon; ++i) {
        // Compared as unsigned, bytes from 0x80 up sort after ASCII even where char is signed.
        auto a = static_cast<unsigned char>(ToLowerAscii(m_str[i]));
        auto b = static_cast<unsigned char>(ToLowerAscii(p[i]));
        if (a != b)
            return a < b ? -1 : 1;
    }
    // With equal common parts the shorter string sorts first: "ab" against "ABC" gives 0 - 1 = -1.
    return (m_str.size() > nOther) - (m_str.size() < nOther);
}

void CString::Format(const char* pszFormat, ...) {
    if (!pszFormat) {
        m_str.clear();
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    // The first vsnprintf uses up args, so the copy for a possible second pass must be made before
    // it.
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, pszFormat, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        m_str.clear();
        return;
    }
    // n excludes the terminator, so 255 characters still fit in small and 256 need the second
    // pass. m_str is replaced only after formatting, so an argument may point into its text.
    if (static_cast<std::size_t>(n) < sizeof small) {
        m_str.assign(small, static_cast<std::size_t>(n));
    } else {
        std::string buffer(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(buffer.data(), buffer.size(), pszFormat, copy);
        buffer.resize(static_cast<std::size_t>(n));
        m_str = std::move(buffer);
    }
    va_end(copy);
}

CString& CString::operator+=(const CString& str) {
    m_str += str.m_str;
    return *this;
}

CString& CString::operator+=(const char* psz) {
    m_str += OrEmpty(psz);
    return *this;
}

CString& CString::operator+=(char ch) {
    m_str += ch;
    return *this;
}

CString operator+(const CString& a, const CString& b) {
    return CString(a.m_str + b.m_str);
}

CString operator+(const CString& a, const char* b) {
    return CString(a.m_str + OrEmpty(b));
}

CString operator+(const char* a, const CString& b) {
    return CString(OrEmpty(a) + b.m_str);
}

CString operator+(const CString& a, char ch) {
    return CString(a.m_str + ch);
}

CString operator+(char ch, const CString& b) {
    // The right operand is a std::string, so ch is put in front as a character, not added as a
    // number.
    return CString(ch + b.m_str);
}
