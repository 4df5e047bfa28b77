#pragma once

#include "platform/Types.h"

#include <string>
#include <utility>

// CString: the narrow string. It holds UTF-8 bytes; every position and length is a byte
// count. NUL bytes inside the length are kept, and GetAt(GetLength()) gives NUL.
// Bad input policy: indexes are clamped to the string (Mid, Left, Right, Insert, Delete);
// GetAt outside 0..GetLength() returns NUL and SetAt there does nothing; a null pointer
// stands for the empty string. Find with a start beyond the length gives -1.
class QUORVEL_PLATFORM_API CString {
public:
    CString() = default;
    CString(const char* psz);
    CString(const char* pch, int nLength);
    CString(char ch, int nRepeat = 1);
    explicit CString(const std::string& str) : m_str(str) {}
    explicit CString(std::string&& str) noexcept : m_str(std::move(str)) {}
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    ~CString() = default;

    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(const char* psz);
    CString& operator=(char ch);

    int GetLength() const { return static_cast<int>(m_str.size()); }
    BOOL IsEmpty() const { return m_str.empty() ? TRUE : FALSE; }
    void Empty() { m_str.clear(); }

    char GetAt(int nIndex) const {
        return (nIndex >= 0 && static_cast<std::size_t>(nIndex) < m_str.size()) ? m_str[nIndex]
                                                                                : '\0';
    }
    char operator[](int nIndex) const { return GetAt(nIndex); }
    void SetAt(int nIndex, char ch);

    // The bytes, followed by a NUL that is not part of the length.
    const char* GetString() const { return m_str.c_str(); }
    operator const char*() const { return m_str.c_str(); }
    const std::string& str() const { return m_str; }

    CString Mid(int nFirst) const;
    CString Mid(int nFirst, int nCount) const;
    CString Left(int nCount) const;
    CString Right(int nCount) const;

    // Changes a-z only (MakeUpper) or A-Z only (MakeLower); other bytes stay as they are.
    CString& MakeUpper();
    CString& MakeLower();
    CString& Trim();

    // Byte index of the first occurrence at or after nStart, or -1.
    int Find(char ch, int nStart = 0) const;
    int Find(const char* pszSub, int nStart = 0) const;
    int ReverseFind(char ch) const;

    // Inserts in front of byte nIndex (clamped to 0..length); returns the new length.
    int Insert(int nIndex, const char* psz);
    int Insert(int nIndex, char ch);
    int Insert(int nIndex, const CString& str);
    // Removes up to nCount bytes from nIndex; returns the new length.
    int Delete(int nIndex, int nCount = 1);
    int Replace(const char* pszOld, const char* pszNew);

    int Compare(const char* psz) const;
    int CompareNoCase(const char* psz) const;

    // The string resource nID found along the resource chain, in UTF-8. FALSE and an empty
    // string when no module on the chain has it.
    BOOL LoadString(UINT nID);

    void Format(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

    CString& operator+=(const CString& str);
    CString& operator+=(const char* psz);
    CString& operator+=(char ch);

    friend QUORVEL_PLATFORM_API CString operator+(const CString& a, const CString& b);
    friend QUORVEL_PLATFORM_API CString operator+(const CString& a, const char* b);
    friend QUORVEL_PLATFORM_API CString operator+(const char* a, const CString& b);
    friend QUORVEL_PLATFORM_API CString operator+(const CString& a, char ch);
    friend QUORVEL_PLATFORM_API CString operator+(char ch, const CString& b);

    // Comparison byte for byte over the whole length (NULs included); a null pointer
    // compares as the empty string. Every operator is spelled out, so that hosts built as
    // C++17 can include this header too.
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator!=(const CString& a, const CString& b) { return a.m_str != b.m_str; }
    friend bool operator<(const CString& a, const CString& b) { return a.m_str < b.m_str; }
    friend bool operator<=(const CString& a, const CString& b) { return a.m_str <= b.m_str; }
    friend bool operator>(const CString& a, const CString& b) { return a.m_str > b.m_str; }
    friend bool operator>=(const CString& a, const CString& b) { return a.m_str >= b.m_str; }
    friend bool operator==(const CString& a, const char* b) { return a.m_str == Text(b); }
    friend bool operator!=(const CString& a, const char* b) { return a.m_str != Text(b); }
    friend bool operator<(const CString& a, const char* b) { return a.m_str < Text(b); }
    friend bool operator<=(const CString& a, const char* b) { return a.m_str <= Text(b); }
    friend bool operator>(const CString& a, const char* b) { return a.m_str > Text(b); }
    friend bool operator>=(const CString& a, const char* b) { return a.m_str >= Text(b); }
    friend bool operator==(const char* a, const CString& b) { return Text(a) == b.m_str; }
    friend bool operator!=(const char* a, const CString& b) { return Text(a) != b.m_str; }
    friend bool operator<(const char* a, const CString& b) { return Text(a) < b.m_str; }
    friend bool operator<=(const char* a, const CString& b) { return Text(a) <= b.m_str; }
    friend bool operator>(const char* a, const CString& b) { return Text(a) > b.m_str; }
    friend bool operator>=(const char* a, const CString& b) { return Text(a) >= b.m_str; }

private:
    static const char* Text(const char* psz) { return psz ? psz : ""; }

    std::string m_str;
};
