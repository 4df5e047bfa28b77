#pragma once

#include "platform/Object.h"
#include "platform/String.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// CMapStringToOb: a hash map from strings to CObject pointers. Keys compare byte for byte
// up to their first NUL. The map never deletes what its values point to. Entries live at
// stable addresses until they are removed; they are allocated nBlockSize at a time and
// reused after removal. Every insertion, removal and rehash bumps the modification count, and
// so does every call that hands out a writable reference to an entry's value (operator[],
// SetAt: the store through it comes after the call) and NoteValueReplaced, so a cache of an
// entry, of its absence or of the value it held is valid exactly while the count it was taken
// at is current. The lookups give the entries as const, so that no store into one goes
// uncounted. The hash (HashOf) and the lookup by a key of known length
// are inline, so that callers compile them in: a change of either is a change of the
// platform's binary interface. InitHashTable on a map that
// holds entries keeps them all (they are rehashed); a size of 0 is taken as 1. The table grows by
// itself when it becomes crowded (more than two entries a bucket). A null key stands for the empty
// string.
//
// Serialize archives the map as the platform does, with the run-time class
// "CMapStringToOb": the count (WriteCount), then for each entry its key as an archived
// string and its value through WriteObject, so each value is written by its own run-time
// class and Serialize, and a value object is only as persistent as its class makes it.
// Reading fills an empty map (a map that holds entries throws genericException before
// anything is read) and gives every value object read to the map's owner, who must delete
// them as it deletes the rest. Because an owner that deletes each value it holds must not
// find one object under two names, nor an object the archive handed out before, a value
// that is a back-reference throws badIndex, and a key that appears twice throws
// genericException. A failed read (those causes, endOfFile, badClass...) deletes the
// value objects it had read and leaves the map empty.
class QUORVEL_PLATFORM_API CMapStringToOb : public CObject {
    DECLARE_SERIAL(CMapStringToOb)
public:
    struct CAssoc {
        CAssoc* pNext;
        UINT nHashValue;
        CString key;
        CObject* value;
    };

    typedef LPCTSTR BASE_KEY;

    explicit CMapStringToOb(INT_PTR nBlockSize = 10);
    ~CMapStringToOb() override;
    CMapStringToOb(const CMapStringToOb&) = delete;
    CMapStringToOb& operator=(const CMapStringToOb&) = delete;

    INT_PTR GetCount() const { return m_nCount; }
    INT_PTR GetSize() const { return m_nCount; }
    BOOL IsEmpty() const { return m_nCount == 0 ? TRUE : FALSE; }

    BOOL Lookup(LPCTSTR key, CObject*& rValue) const;
    BOOL LookupKey(LPCTSTR key, LPCTSTR& rKey) const;
    // The value slot of key; an absent key is first inserted with a null value.
    CObject*& operator[](LPCTSTR key);
    void SetAt(LPCTSTR key, CObject* newValue) { (*this)[key] = newValue; }
    BOOL RemoveKey(LPCTSTR key);
    void RemoveAll();

    POSITION GetStartPosition() const;
    void GetNextAssoc(POSITION& rNextPosition, CString& rKey, CObject*& rValue) const;

    UINT GetHashTableSize() const { return m_nHashTableSize; }
    void InitHashTable(UINT hashSize, BOOL bAllocNow = TRUE);
    UINT HashKey(LPCTSTR key) const;

    // The entry of key, or null when the map does not hold it.
    const CAssoc* FindAssoc(LPCTSTR key) const;
    // The same for a key whose length up to its first NUL, nLength, the caller knows: inline,
    // so that a caller that looks names up in a tight loop pays neither a call nor a strlen.
    const CAssoc* FindAssoc(LPCTSTR key, std::size_t nLength) const {
        return FindAssoc(key, nLength, HashOf(key, nLength));
    }
    // The hash of the nLength bytes at p (which need no NUL after them): a word at a time,
    // so that a name of 16 bytes costs two loads and three multiplications.
    static UINT HashOf(const char* p, std::size_t nLength);
    // The length of the key at psz up to its first NUL (psz not null) when that is at most 16
    // bytes, found without a call; kLongKey for a longer key, whose length strlen gives.
    static constexpr std::size_t kLongKey = ~std::size_t{0};
    static std::size_t ShortKeyLength(const char* psz);
    // Whether the nLength bytes at a and at b are the same, compared as HashOf reads them.
    static bool SameBytes(const char* a, const char* b, std::size_t nLength);
    ULONGLONG GetModificationCount() const { return m_nModifications; }
    // Where that count is kept, for readers that check it often.
    const ULONGLONG* GetModificationCounter() const { return &m_nModifications; }
    // Bumps that count, for an owner that wants every cache of the entries taken again.
    void NoteValueReplaced() { ++m_nModifications; }

    void Serialize(CArchive& ar) override;

protected:
    // Serialize, reading only values of the class named pszValueClass or of a class derived
    // from it (badClass otherwise); null accepts every class.
    void SerializeEntries(CArchive& ar, LPCSTR pszValueClass);

private:
    void LoadEntries(CArchive& ar, LPCSTR pszValueClass);
    // FindAssoc(key) compiled into the caller.
    const CAssoc* FindKey(LPCTSTR key) const;
    CAssoc* NewAssoc(LPCTSTR key, std::size_t nKeyLength, UINT nHash);
    void FreeAssoc(CAssoc* pAssoc);
    void Rehash(UINT nNewSize);
    UINT BucketOf(UINT nHash) const {
        return static_cast<UINT>((static_cast<ULONGLONG>(nHash) * m_nHashTableSize) >> 32);
    }
    CAssoc* FindAssoc(LPCTSTR key, std::size_t nKeyLength, UINT nHash) const {
        if (m_pHashTable == nullptr)
            return nullptr;
        const char* pKey = key != nullptr ? key : "";
        for (CAssoc* p = m_pHashTable[BucketOf(nHash)]; p != nullptr; p = p->pNext)
            if (p->nHashValue == nHash &&
                static_cast<std::size_t>(p->key.GetLength()) == nKeyLength &&
                SameBytes(p->key.GetString(), pKey, nKeyLength))
                return p;
        return nullptr;
    }

    CAssoc** m_pHashTable = nullptr; // owned
    UINT m_nHashTableSize = 17;
    INT_PTR m_nCount = 0;
    union CFreeSlot* m_pFreeList = nullptr;
    struct CPlex* m_pBlocks = nullptr; // owned
    INT_PTR m_nBlockSize;
    ULONGLONG m_nModifications = 1;
};

inline UINT CMapStringToOb::HashOf(const char* p, std::size_t nLength) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    auto mix = [](std::uint64_t h) {
        h *= kMultiplier;
        return h ^ (h >> 29);
    };
    auto load = [](const char* q, auto word) {
        std::memcpy(&word, q, sizeof word);
        return static_cast<std::uint64_t>(word);
    };
    std::uint64_t h = nLength;
    if (nLength >= 8) {
        // Whole words, then the last eight bytes, which may overlap the word before them.
        const char* pLast = p + nLength - 8;
        for (; p < pLast; p += 8)
            h = mix(h ^ load(p, std::uint64_t{}));
        h ^= load(pLast, std::uint64_t{});
    } else if (nLength >= 4) {
        h ^= load(p, std::uint32_t{}) << 32 | load(p + nLength - 4, std::uint32_t{});
    } else if (nLength > 0) {
        const auto* b = reinterpret_cast<const unsigned char*>(p);
        h ^= std::uint64_t{b[0]} << 16 | std::uint64_t{b[nLength / 2]} << 8 | b[nLength - 1];
    }
    // The bucket is taken from the high bits: the last mix brings every input bit there.
    return static_cast<UINT>(mix(mix(h)) >> 32);
}

// A short key is measured without a call: the NUL is looked for in the 16-byte aligned block
// that holds the key's first byte and in the block after it. Such a block never crosses a page,
// so reading all of it cannot fault, although it reads bytes on either side of the key (as the
// C library's strlen does); that is why the sanitizers, which would take those bytes for a
// fault, do not look at this function.
#if defined(__SSE2__)
__attribute__((no_sanitize("address", "thread"))) inline std::size_t
CMapStringToOb::ShortKeyLength(const char* psz) {
    const auto nAddress = reinterpret_cast<std::uintptr_t>(psz);
    const auto nOffset = static_cast<unsigned>(nAddress & 15u);
    const auto* pBlock = reinterpret_cast<const __m128i*>(nAddress - nOffset);
    const __m128i zero = _mm_setzero_si128();
    const unsigned nFirst =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(pBlock), zero))) >>
        nOffset;
    if (nFirst != 0)
        return static_cast<std::size_t>(__builtin_ctz(nFirst));
    const auto nSecond =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(pBlock + 1), zero)));
    const std::size_t nLength =
        16u - nOffset + static_cast<std::size_t>(__builtin_ctz(nSecond | 0x10000u));
    return nLength <= 16 ? nLength : kLongKey;
}
#else
inline std::size_t CMapStringToOb::ShortKeyLength(const char* psz) {
    const std::size_t nLength = std::strlen(psz);
    return nLength <= 16 ? nLength : kLongKey;
}
#endif

inline bool CMapStringToOb::SameBytes(const char* a, const char* b, std::size_t nLength) {
    auto load = [](const char* q, auto word) {
        std::memcpy(&word, q, sizeof word);
        return word;
    };
    if (nLength >= 8) {
        for (std::size_t i = 0; i + 8 < nLength; i += 8)
            if (load(a + i, std::uint64_t{}) != load(b + i, std::uint64_t{}))
                return false;
        return load(a + nLength - 8, std::uint64_t{}) == load(b + nLength - 8, std::uint64_t{});
    }
    if (nLength >= 4)
        return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
               load(a + nLength - 4, std::uint32_t{}) == load(b + nLength - 4, std::uint32_t{});
    // Bytes 0, n/2 and n-1 are every byte of a key shorter than four.
    return nLength == 0 ||
           (a[0] == b[0] && a[nLength / 2] == b[nLength / 2] && a[nLength - 1] == b[nLength - 1]);
}

// The name of T's own run-time class (by name: its record may live in a module whose
// symbols are hidden), or null when T declares none.
template <class T, class = void>
struct CValueClassName {
    static constexpr LPCSTR value = nullptr;
};
template <class T>
struct CValueClassName<T, std::void_t<decltype(T::lpszThisClassName)>> {
    static constexpr LPCSTR value = T::lpszThisClassName;
};

// CTypedPtrMap: a typed view of a pointer map; TYPE must derive from CObject by single
// inheritance. Its Serialize reads only values of TYPE's run-time class or of classes
// derived from it (badClass otherwise), TYPE's class being the nearest one declared with
// DECLARE_DYNAMIC or its kin in TYPE or its bases.
template <class BASE_CLASS, class KEY, class VALUE>
class CTypedPtrMap : public BASE_CLASS {
public:
    explicit CTypedPtrMap(INT_PTR nBlockSize = 10) : BASE_CLASS(nBlockSize) {}

    void Serialize(CArchive& ar) override {
        BASE_CLASS::SerializeEntries(ar, CValueClassName<std::remove_pointer_t<VALUE>>::value);
    }

    BOOL Lookup(typename BASE_CLASS::BASE_KEY key, VALUE& rValue) const {
        CObject* p = nullptr;
        BOOL b = BASE_CLASS::Lookup(key, p);
        if (b)
            rValue = static_cast<VALUE>(p);
        return b;
    }
    VALUE& operator[](typename BASE_CLASS::BASE_KEY key) {
        return reinterpret_cast<VALUE&>(BASE_CLASS::operator[](key));
    }
    void SetAt(typename BASE_CLASS::BASE_KEY key, VALUE newValue) {
        BASE_CLASS::SetAt(key, newValue);
    }
    BOOL RemoveKey(typename BASE_CLASS::BASE_KEY key) { return BASE_CLASS::RemoveKey(key); }
    void GetNextAssoc(POSITION& rPosition, KEY& rKey, VALUE& rValue) const {
        CObject* p = nullptr;
        BASE_CLASS::GetNextAssoc(rPosition, rKey, p);
        rValue = static_cast<VALUE>(p);
    }
};
