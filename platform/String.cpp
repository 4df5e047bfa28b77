/*
 * Builds, edits, searches, compares and formats byte strings that live in the object up to 15
 * bytes and on the heap from 16. Assign and Append do the storage work: they choose the place,
 * allocate and release. SetAt, MakeUpper and MakeLower write in place, since they leave the length
 * alone. Other edits work out the new bytes first, often in a std::string, and hand them to
 * Assign. The length also tells which union member is in use, so it must change together with the
 * storage.
 */
#include "platform/String.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Clamps an index or count to 0..nMax.
std::size_t Clamp(int n, std::size_t nMax) {
    // Tested before the cast: -1 as a size_t would be huge and come out as nMax instead of 0.
    if (n <= 0)
        return 0;
    return std::min(static_cast<std::size_t>(n), nMax);
}

// A null pointer stands for the empty string throughout.
const char* OrEmpty(const char* psz) {
    return psz ? psz : "";
}

// Works without the locale, and bytes of multi-byte UTF-8 characters fall outside A-Z, so they
// pass through unchanged.
char ToLowerAscii(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
}

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
}

} // namespace

// Call only while the string is on the heap; otherwise the inline bytes would be taken for a
// pointer. The pointer and length are left stale, so the caller must overwrite them.
void CString::Free() noexcept {
    delete[] m_heap.pBytes;
}

void CString::Assign(const char* p, std::size_t nLength) {
    if (nLength < kInline) {
        // Zeroed so that the full 16-byte copy below also clears the tail behind the text, as the
        // inline form requires.
        char bytes[kInline] = {};
        std::memcpy(bytes, p, nLength); // p may lie in the heap block freed below
        if (!IsInline())
            Free();
        std::memcpy(m_inline, bytes, kInline);
    } else if (!IsInline() && nLength <= m_heap.nCapacity) {
        // The block is kept when a long string shrinks but stays at 16 bytes or more: 40 to 20
        // reuses it, 40 to 15 moves inline. memmove, because p may overlap the target, as when
        // Trim drops leading blanks.
        std::memmove(m_heap.pBytes, p, nLength);
        m_heap.pBytes[nLength] = '\0';
    } else {
        // Allocated and filled before the old block goes, so p may point into that block, and a
        // throwing new leaves the string as it was.
        char* pBytes = new char[nLength + 1];
        std::memcpy(pBytes, p, nLength);
        pBytes[nLength] = '\0';
        if (!IsInline())
            Free();
        m_heap = CHeap{pBytes, nLength};
    }
    // Set last, because IsInline and thus the Free decisions above depend on the old length.
    m_nLength = nLength;
}

void CString::Append(const char* p, std::size_t nLength) {
    const std::size_t nOld = m_nLength, nNew = nOld + nLength;
    // 15 for an inline string, leaving one byte for the NUL. Appending within it keeps the zeroed
    // tail, as only bytes after the old text are written.
    const std::size_t nCapacity = IsInline() ? kInline - 1 : m_heap.nCapacity;
    if (nNew <= nCapacity) {
        char* pBytes = IsInline() ? m_inline : m_heap.pBytes;
        std::memmove(pBytes + nOld, p, nLength);
        pBytes[nNew] = '\0';
        m_nLength = nNew;
        return;
    }
    // Growing by half again at least, so that appending a byte at a time costs linear time.
    const std::size_t nNewCapacity = std::max(nNew, nCapacity + nCapacity / 2);
    // For example, 10 inline bytes plus 6 make 16, over 15; the new capacity is max(16, 15 + 7) =
    // 22, in a block of 23 bytes.
    char* pBytes = new char[nNewCapacity + 1];
    std::memcpy(pBytes, GetString(), nOld);
    std::memcpy(pBytes + nOld, p, nLength); // before the old bytes, where p may lie, are freed
    pBytes[nNew] = '\0';
    if (!IsInline())
        Free();
    // Overwrites the inline bytes, which share this memory, so they must have been copied out by
    // now.
    m_heap = CHeap{pBytes, nNewCapacity};
    m_nLength = nNew;
}

CString::CString(const char* psz) : m_inline{} {
    const char* p = OrEmpty(psz);
    Assign(p, std::strlen(p));
}

CString::CString(const char* pch, int nLength) : m_inline{} {
    if (pch && nLength > 0)
        Assign(pch, static_cast<std::size_t>(nLength));
}

CString::CString(char ch, int nRepeat) : m_inline{} {
    if (nRepeat > 0)
        Assign(std::string(static_cast<std::size_t>(nRepeat), ch).data(),
               static_cast<std::size_t>(nRepeat));
}

CString& CString::operator=(const char* psz) {
    const char* p = OrEmpty(psz);
    Assign(p, std::strlen(p));
    return *this;
}

CString& CString::operator=(char ch) {
    Assign(&ch, 1);
    return *this;
}

// Storing a NUL does not shorten the string, and the index equal to the length is refused, which
// protects the terminator.
void CString::SetAt(int nIndex, char ch) {
    if (nIndex >= 0 && static_cast<std::size_t>(nIndex) < m_nLength)
        (IsInline() ? m_inline : m_heap.pBytes)[static_cast<std::size_t>(nIndex)] = ch;
}

CString CString::Mid(int nFirst) const {
    return Mid(nFirst, GetLength());
}

// The count is limited to what follows the start: with 10 bytes, Mid(7, 5) gives 3. A negative
// start becomes 0 without reducing the count. Cuts fall on bytes and can split a UTF-8 character.
CString CString::Mid(int nFirst, int nCount) const {
    std::size_t nStart = Clamp(nFirst, m_nLength);
    std::size_t nLen = Clamp(nCount, m_nLength - nStart);
    return CString(GetString() + nStart, static_cast<int>(nLen));
}

CString CString::Left(int nCount) const {
    return CString(GetString(), static_cast<int>(Clamp(nCount, m_nLength)));
}

CString CString::Right(int nCount) const {
    std::size_t nLen = Clamp(nCount, m_nLength);
    return CString(GetString() + m_nLength - nLen, static_cast<int>(nLen));
}

CString& CString::MakeUpper() {
    char* p = IsInline() ? m_inline : m_heap.pBytes;
    for (std::size_t i = 0; i < m_nLength; ++i)
        if (p[i] >= 'a' && p[i] <= 'z')
            p[i] = static_cast<char>(p[i] - 32);
    return *this;
}

CString& CString::MakeLower() {
    char* p = IsInline() ? m_inline : m_heap.pBytes;
    for (std::size_t i = 0; i < m_nLength; ++i)
        p[i] = ToLowerAscii(p[i]);
    return *this;
}

CString& CString::Trim() {
    const char* p = GetString();
    std::size_t nEnd = m_nLength;
    // The end is trimmed first and bounds the second loop, so an all-blank string ends with both
    // at 0 and becomes empty.
    while (nEnd > 0 && IsBlank(p[nEnd - 1]))
        --nEnd;
    std::size_t nStart = 0;
    while (nStart < nEnd && IsBlank(p[nStart]))
        ++nStart;
    Assign(p + nStart, nEnd - nStart);
    return *this;
}

int CString::Find(char ch, int nStart) const {
    std::size_t n = View().find(ch, Clamp(nStart, m_nLength));
    return n == std::string_view::npos ? -1 : static_cast<int>(n);
}

int CString::Find(const char* pszSub, int nStart) const {
    // Needed for an empty pszSub, which would otherwise be found at the clamped start: Find("", 9)
    // on "abc" would give 3.
    if (!pszSub || nStart > GetLength())
        return -1;
    std::size_t n = View().find(pszSub, Clamp(nStart, m_nLength));
    return n == std::string_view::npos ? -1 : static_cast<int>(n);
}

int CString::ReverseFind(char ch) const {
    std::size_t n = View().rfind(ch);
    return n == std::string_view::npos ? -1 : static_cast<int>(n);
}

int CString::Insert(int nIndex, const char* psz) {
    std::string text = str();
    // Edits a copy, so psz may point into this string.
    text.insert(Clamp(nIndex, m_nLength), OrEmpty(psz));
    Assign(text.data(), text.size());
    return GetLength();
}

int CString::Insert(int nIndex, char ch) {
    // Goes through a CString of length 1, so even a NUL is inserted as one byte; as a C string it
    // would count as empty.
    return Insert(nIndex, CString(ch));
}

int CString::Insert(int nIndex, const CString& str) {
    std::string text = this->str();
    text.insert(Clamp(nIndex, m_nLength), str.View());
    Assign(text.data(), text.size());
    return GetLength();
}

int CString::Delete(int nIndex, int nCount) {
    std::size_t nStart = Clamp(nIndex, m_nLength);
    std::string text = str();
    text.erase(nStart, Clamp(nCount, m_nLength - nStart));
    Assign(text.data(), text.size());
    return GetLength();
}

int CString::Replace(const char* pszOld, const char* pszNew) {
    // An empty pattern would match without advancing nFrom, and the loop would never end.
    if (!pszOld || !*pszOld)
        return 0;
    const std::size_t nOld = std::strlen(pszOld);
    const std::string_view strNew = OrEmpty(pszNew);
    const std::string_view text = View();
    std::string result;
    int nReplaced = 0;
    std::size_t nFrom = 0;
    // Scans the original text left to right, so matches don't overlap and inserted text isn't
    // searched again: replacing "aa" by "b" in "aaa" gives "ba" and returns 1.
    for (std::size_t n; (n = text.find(pszOld, nFrom, nOld)) != std::string_view::npos;
         nFrom = n + nOld) {
        result.append(text, nFrom, n - nFrom);
        result += strNew;
        ++nReplaced;
    }
    // Without a match the string is untouched. Both arguments may point into it, since they are
    // last read before Assign.
    if (nReplaced > 0) {
        result.append(text.substr(nFrom));
        Assign(result.data(), result.size());
    }
    return nReplaced;
}

int CString::Compare(const char* psz) const {
    int n = View().compare(OrEmpty(psz));
    return (n > 0) - (n < 0);
}

int CString::CompareNoCase(const char* psz) const {
    const char* p = OrEmpty(psz);
    const std::size_t nOther = std::strlen(p);
    const std::size_t nCommon = std::min(m_nLength, nOther);
    const char* pThis = GetString();
    for (std::size_t i = 0; i < nCommon; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
        auto a = static_cast<unsigned char>(ToLowerAscii(pThis[i]));
        auto b = static_cast<unsigned char>(ToLowerAscii(p[i]));
        if (a != b)
            return a < b ? -1 : 1;
    }
    // With an equal common part the shorter string comes first: "abc" against "ABCD" gives -1.
    return (m_nLength > nOther) - (m_nLength < nOther);
}

void CString::Format(const char* pszFormat, ...) {
    if (!pszFormat) {
        Empty();
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy, ended on both paths.
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, pszFormat, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        Empty();
        return;
    }
    // n excludes the NUL: 255 bytes still fit, 256 need the second pass. Output never goes
    // straight into this string, so its own bytes may be among the arguments.
    if (static_cast<std::size_t>(n) < sizeof small) {
        Assign(small, static_cast<std::size_t>(n));
    } else {
        std::string buffer(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(buffer.data(), buffer.size(), pszFormat, copy);
        Assign(buffer.data(), static_cast<std::size_t>(n));
    }
    va_end(copy);
}

CString& CString::operator+=(const CString& str) {
    Append(str.GetString(), str.m_nLength);
    return *this;
}

CString& CString::operator+=(const char* psz) {
    const char* p = OrEmpty(psz);
    Append(p, std::strlen(p));
    return *this;
}

CString& CString::operator+=(char ch) {
    Append(&ch, 1);
    return *this;
}

// Each operator+ appends to a fresh result, leaving both operands unchanged.
CString operator+(const CString& a, const CString& b) {
    CString result(a);
    result += b;
    return result;
}

CString operator+(const CString& a, const char* b) {
    CString result(a);
    result += b;
    return result;
}

CString operator+(const char* a, const CString& b) {
    CString result(a);
    result += b;
    return result;
}

CString operator+(const CString& a, char ch) {
    CString result(a);
    result += ch;
    return result;
}

CString operator+(char ch, const CString& b) {
    CString result(ch);
    result += b;
    return result;
}
