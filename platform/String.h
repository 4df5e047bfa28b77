#pragma once

#include "platform/Types.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// CString: the narrow string. It holds UTF-8 bytes; every position and length is a byte
// count. NUL bytes inside the length are kept, and GetAt(GetLength()) gives NUL.
// Bad input policy: indexes are clamped to the string (Mid, Left, Right, Insert, Delete);
// GetAt outside 0..GetLength() returns NUL and SetAt there does nothing; a null pointer
// stands for the empty string. Find with a start beyond the length gives -1.
//
// The bytes of a string shorter than kInline (NUL included) live in the object itself, the
// rest of the inline buffer zeroed; longer ones on the heap. A short string is copied as its
// whole buffer, one 16-byte store and no call, so a name passed by value costs a few
// instructions, and a reader that loads its bytes a word at a time right after the copy (the
// map's hash) gets them forwarded from that one store: a copy of exactly the length would
// write 9 to 15 bytes as two overlapping stores, whose bytes no later word load can take from
// the store buffer.
class QUORVEL_PLATFORM_API CString {
public:
    CString() : m_inline{} {}
    CString(const char* psz);
    CString(const char* pch, int nLength);
    CString(char ch, int nRepeat = 1);
    explicit CString(const std::string& str) : m_inline{} { Assign(str.data(), str.size()); }
    explicit CString(std::string&& str) : CString(static_cast<const std::string&>(str)) {}
    CString(const CString& other) : m_inline{} {
        if (other.IsInline()) [[likely]] {
            std::memcpy(m_inline, other.m_inline, kInline);
            m_nLength = other.m_nLength;
        } else {
            Assign(other.m_heap.pBytes, other.m_nLength);
        }
    }
    CString(CString&& other) noexcept : m_inline{} { Take(other); }
    ~CString() {
        if (!IsInline())
            Free();
    }

    CString& operator=(const CString& other) {
        if (this != &other)
            Assign(other.GetString(), other.m_nLength);
        return *this;
    }
    CString& operator=(CString&& other) noexcept {
        if (this != &other) {
            if (!IsInline())
                Free();
            Take(other);
        }
        return *this;
    }
    CString& operator=(const char* psz);
    CString& operator=(char ch);

    int GetLength() const { return static_cast<int>(m_nLength); }
    BOOL IsEmpty() const { return m_nLength == 0 ? TRUE : FALSE; }
    void Empty() { Assign("", 0); }

    char GetAt(int nIndex) const {
        return (nIndex >= 0 && static_cast<std::size_t>(nIndex) < m_nLength) ? GetString()[nIndex]
                                                                             : '\0';
    }
    char operator[](int nIndex) const { return GetAt(nIndex); }
    void SetAt(int nIndex, char ch);

    // The bytes, followed by a NUL that is not part of the length.
    const char* GetString() const { return IsInline() ? m_inline : m_heap.pBytes; }
    operator const char*() const { return GetString(); }
    std::string str() const { return std::string(GetString(), m_nLength); }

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
    friend bool operator==(const CString& a, const CString& b) { return a.View() == b.View(); }
    friend bool operator!=(const CString& a, const CString& b) { return a.View() != b.View(); }
    friend bool operator<(const CString& a, const CString& b) { return a.View() < b.View(); }
    friend bool operator<=(const CString& a, const CString& b) { return a.View() <= b.View(); }
    friend bool operator>(const CString& a, const CString& b) { return a.View() > b.View(); }
    friend bool operator>=(const CString& a, const CString& b) { return a.View() >= b.View(); }
    friend bool operator==(const CString& a, const char* b) { return a.View() == Text(b); }
    friend bool operator!=(const CString& a, const char* b) { return a.View() != Text(b); }
    friend bool operator<(const CString& a, const char* b) { return a.View() < Text(b); }
    friend bool operator<=(const CString& a, const char* b) { return a.View() <= Text(b); }
    friend bool operator>(const CString& a, const char* b) { return a.View() > Text(b); }
    friend bool operator>=(const CString& a, const char* b) { return a.View() >= Text(b); }
    friend bool operator==(const char* a, const CString& b) { return Text(a) == b.View(); }
    friend bool operator!=(const char* a, const CString& b) { return Text(a) != b.View(); }
    friend bool operator<(const char* a, const CString& b) { return Text(a) < b.View(); }
    friend bool operator<=(const char* a, const CString& b) { return Text(a) <= b.View(); }
    friend bool operator>(const char* a, const CString& b) { return Text(a) > b.View(); }
    friend bool operator>=(const char* a, const CString& b) { return Text(a) >= b.View(); }

private:
    // Bytes held in the object, the NUL included.
    static constexpr std::size_t kInline = 16;
    struct CHeap {
        char* pBytes; // owned; nCapacity bytes plus a NUL
        std::size_t nCapacity;
    };

    static std::string_view Text(const char* psz) { return psz ? psz : ""; }
    std::string_view View() const { return {GetString(), m_nLength}; }
    bool IsInline() const { return m_nLength < kInline; }
    // The nLength bytes at p (which may lie in this string) become the string.
    void Assign(const char* p, std::size_t nLength);
    // Appends the nLength bytes at p (which may lie in this string).
    void Append(const char* p, std::size_t nLength);
    // Moves other's bytes here (this holding none on the heap) and empties other.
    void Take(CString& other) noexcept {
        std::memcpy(m_inline, other.m_inline, kInline);
        if (!other.IsInline())
            m_heap = other.m_heap;
        m_nLength = other.m_nLength;
        std::memset(other.m_inline, 0, kInline);
        other.m_nLength = 0;
    }
    void Free() noexcept;

    union {
        char m_inline[kInline]; // while m_nLength < kInline: the bytes, then zeros
        CHeap m_heap;           // otherwise
    };
    std::size_t m_nLength = 0;
};
