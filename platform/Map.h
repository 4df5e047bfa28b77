#pragma once

#include "platform/Object.h"
#include "platform/String.h"

// CMapStringToOb: a hash map from strings to CObject pointers. Keys compare byte for byte
// up to their first NUL. The map never deletes what its values point to. Entries live at
// stable addresses until they are removed; they are allocated nBlockSize at a time and
// reused after removal. Every insertion, removal and rehash bumps the modification count
// (giving an existing entry a new value does not), so a cache of an entry (or of its
// absence) is valid exactly while the count it was taken at is current. InitHashTable on a map that
// holds entries keeps them all (they are rehashed); a size of 0 is taken as 1. The table grows by
// itself when it becomes crowded (more than two entries a bucket). A null key stands for the empty
// string.
class QUORVEL_PLATFORM_API CMapStringToOb : public CObject {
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
    CAssoc* FindAssoc(LPCTSTR key);
    ULONGLONG GetModificationCount() const { return m_nModifications; }
    // Where that count is kept, for readers that check it often.
    const ULONGLONG* GetModificationCounter() const { return &m_nModifications; }

private:
    CAssoc* NewAssoc(LPCTSTR key, std::size_t nKeyLength, UINT nHash);
    void FreeAssoc(CAssoc* pAssoc);
    void Rehash(UINT nNewSize);
    UINT BucketOf(UINT nHash) const {
        return static_cast<UINT>((static_cast<ULONGLONG>(nHash) * m_nHashTableSize) >> 32);
    }
    CAssoc* FindAssoc(LPCTSTR key, std::size_t nKeyLength, UINT nHash) const;

    CAssoc** m_pHashTable = nullptr; // owned
    UINT m_nHashTableSize = 17;
    INT_PTR m_nCount = 0;
    union CFreeSlot* m_pFreeList = nullptr;
    struct CPlex* m_pBlocks = nullptr; // owned
    INT_PTR m_nBlockSize;
    ULONGLONG m_nModifications = 1;
};

// CTypedPtrMap: a typed view of a pointer map; TYPE must derive from CObject by single
// inheritance.
template <class BASE_CLASS, class KEY, class VALUE>
class CTypedPtrMap : public BASE_CLASS {
public:
    explicit CTypedPtrMap(INT_PTR nBlockSize = 10) : BASE_CLASS(nBlockSize) {}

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
