/*
 * Keeps string-keyed entries in chained hash buckets, with the entries themselves carved out of
 * blocks and recycled through a free list. A lookup hashes the key once, picks a bucket from the
 * hash and walks that chain; insertion takes a slot from the free list, links it at the head of
 * its chain and may then enlarge the table. Growing relinks entries without moving them, while
 * removal returns a slot to the free list and keeps its block until the map is emptied. Archiving
 * walks the entries through the ordinary iteration calls, and loading inserts through the ordinary
 * subscript operator.
 */
#include "platform/Map.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

IMPLEMENT_SERIAL(CMapStringToOb, CObject, 0)

// A slot of an entry block: an entry while it is in use, a link of the free list otherwise.
union CFreeSlot {
    CFreeSlot* pNextFree;
    // Raw bytes, so that the union needs no constructor or destructor for the CString inside an
    // entry; NewAssoc and FreeAssoc run those by hand.
    alignas(CMapStringToOb::CAssoc) unsigned char storage[sizeof(CMapStringToOb::CAssoc)];
};

// A block of entry slots; the slots follow the header in the same allocation.
struct alignas(CFreeSlot) CPlex {
    CPlex* pNext;
    // The alignment given to CPlex makes its size a multiple of the slot alignment, so the address
    // just past the header suits a slot.
    CFreeSlot* Slots() { return reinterpret_cast<CFreeSlot*>(this + 1); }
};

namespace {

// The hash of a key up to its first NUL, and that length. Inline in every lookup, as the
// lookups are in Lookup: a call from one of the library's exported members to another goes
// through the PLT, since a host could interpose it.
[[gnu::always_inline]] inline UINT HashBytes(LPCTSTR key, std::size_t& rLength) {
    const char* p = key != nullptr ? key : "";
    const std::size_t nShort = CMapStringToOb::ShortKeyLength(p);
    // A 16-byte key is measured by ShortKeyLength alone; a 17-byte key yields kLongKey and falls
    // back to strlen.
    rLength = nShort != CMapStringToOb::kLongKey ? nShort : std::strlen(p);
    return CMapStringToOb::HashOf(p, rLength);
}

CMapStringToOb::CAssoc** NewTable(UINT nSize) {
    // The trailing parentheses zero the array, so each bucket starts as an empty chain.
    return new CMapStringToOb::CAssoc*[nSize]();
}

} // namespace

// At least one slot per block: with none, NewAssoc would find its free list still empty after
// allocating.
CMapStringToOb::CMapStringToOb(INT_PTR nBlockSize)
    : m_nBlockSize(std::max<INT_PTR>(nBlockSize, 1)) {}

CMapStringToOb::~CMapStringToOb() {
    RemoveAll();
}

UINT CMapStringToOb::HashKey(LPCTSTR key) const {
    std::size_t nLength;
    return HashBytes(key, nLength);
}

[[gnu::always_inline]] inline const CMapStringToOb::CAssoc*
CMapStringToOb::FindKey(LPCTSTR key) const {
    std::size_t nLength;
    UINT nHash = HashBytes(key, nLength);
    return FindAssoc(key, nLength, nHash);
}

const CMapStringToOb::CAssoc* CMapStringToOb::FindAssoc(LPCTSTR key) const {
    return FindKey(key);
}

BOOL CMapStringToOb::Lookup(LPCTSTR key, CObject*& rValue) const {
    const CAssoc* p = FindKey(key);
    if (!p)
        return FALSE;
    rValue = p->value;
    return TRUE;
}

BOOL CMapStringToOb::LookupKey(LPCTSTR key, LPCTSTR& rKey) const {
    const CAssoc* p = FindKey(key);
    if (!p)
        return FALSE;
    // Points into the entry's own key, so it must not be used after that entry is removed.
    rKey = p->key.GetString();
    return TRUE;
}

CObject*& CMapStringToOb::operator[](LPCTSTR key) {
    std::size_t nLength;
    UINT nHash = HashBytes(key, nLength);
    ++m_nModifications; // the caller may store another value through the reference
    if (CAssoc* p = FindAssoc(key, nLength, nHash))
        return p->value;
    if (!m_pHashTable)
        m_pHashTable = NewTable(m_nHashTableSize);
    // Allocation comes before any linking, so a throw here leaves the chains and the count as they
    // were.
    CAssoc* p = NewAssoc(key, nLength, nHash);
    CAssoc*& rBucket = m_pHashTable[BucketOf(nHash)];
    p->pNext = rBucket;
    rBucket = p;
    // With 17 buckets the 35th entry exceeds 2 * 17 and the table grows to 35; the 71st then takes
    // it to 71.
    ++m_nCount;
    // Growing keeps chains short for big maps; entries keep their addresses.
    if (static_cast<ULONGLONG>(m_nCount) > 2ull * m_nHashTableSize &&
        m_nHashTableSize < 0x7FFFFFFFu)
        Rehash(m_nHashTableSize * 2 + 1);
    return p->value;
}

BOOL CMapStringToOb::RemoveKey(LPCTSTR key) {
    if (!m_pHashTable)
        return FALSE;
    std::size_t nLength;
    UINT nHash = HashBytes(key, nLength);
    const char* pKey = key ? key : "";
    // pp addresses the link that leads to the entry, either the bucket head or the previous
    // entry's pNext, so both unlink the same way.
    for (CAssoc** pp = &m_pHashTable[BucketOf(nHash)]; *pp; pp = &(*pp)->pNext) {
        CAssoc* p = *pp;
        if (p->nHashValue == nHash && static_cast<std::size_t>(p->key.GetLength()) == nLength &&
            SameBytes(p->key.GetString(), pKey, nLength)) {
            *pp = p->pNext;
            // Must follow the unlinking, since the freed slot's list link overwrites the start of
            // the entry.
            FreeAssoc(p);
            --m_nCount;
            ++m_nModifications;
            return TRUE;
        }
    }
    return FALSE;
}

void CMapStringToOb::RemoveAll() {
    if (m_nCount > 0)
        ++m_nModifications;
    if (m_pHashTable) {
        // Destructors run just for entries reached through the chains; free slots hold no CAssoc
        // to destroy.
        for (UINT i = 0; i < m_nHashTableSize; ++i)
            for (CAssoc* p = m_pHashTable[i]; p;) {
                CAssoc* pNext = p->pNext;
                p->~CAssoc();
                p = pNext;
            }
        delete[] m_pHashTable;
        m_pHashTable = nullptr;
    }
    while (m_pBlocks) {
        CPlex* pNext = m_pBlocks->pNext;
        ::operator delete(m_pBlocks);
        m_pBlocks = pNext;
    }
    // The free list pointed into the blocks just released. The bucket count is kept, so the next
    // insertion builds a table of the same size.
    m_pFreeList = nullptr;
    m_nCount = 0;
}

POSITION CMapStringToOb::GetStartPosition() const {
    if (m_nCount == 0 || !m_pHashTable)
        return nullptr;
    for (UINT i = 0; i < m_nHashTableSize; ++i)
        if (m_pHashTable[i])
            return reinterpret_cast<POSITION>(m_pHashTable[i]);
    return nullptr;
}

// A position is the address of the entry to be returned next. The successor is found before
// returning, so the caller may remove the entry just received, but not the one the position now
// names. A rehash in between changes the order, and the walk may then skip or repeat entries.
void CMapStringToOb::GetNextAssoc(POSITION& rNextPosition, CString& rKey, CObject*& rValue) const {
    const CAssoc* p = reinterpret_cast<const CAssoc*>(rNextPosition);
    if (!p)
        return;
    rKey = p->key;
    rValue = p->value;
    const CAssoc* pNext = p->pNext;
    for (UINT i = BucketOf(p->nHashValue) + 1; !pNext && i < m_nHashTableSize; ++i)
        pNext = m_pHashTable[i];
    rNextPosition = reinterpret_cast<POSITION>(const_cast<CAssoc*>(pNext));
}

void CMapStringToOb::InitHashTable(UINT hashSize, BOOL bAllocNow) {
    hashSize = std::max(hashSize, 1u);
    // A map with entries is rehashed at once, whatever bAllocNow says, because its chains need a
    // table.
    if (m_nCount > 0) {
        Rehash(hashSize);
        return;
    }
    delete[] m_pHashTable;
    // Cleared before allocating, so that if NewTable throws the map is left with no table rather
    // than a dangling one.
    m_pHashTable = nullptr;
    m_nHashTableSize = hashSize;
    if (bAllocNow)
        m_pHashTable = NewTable(hashSize);
    ++m_nModifications;
}

void CMapStringToOb::Rehash(UINT nNewSize) {
    // Allocated before any member changes, so a failure leaves the old table in use.
    CAssoc** pNewTable = NewTable(nNewSize);
    CAssoc** pOldTable = m_pHashTable;
    const UINT nOldSize = m_nHashTableSize;
    m_pHashTable = pNewTable;
    // BucketOf reads this member, so it has to hold the new size before the entries are
    // redistributed.
    m_nHashTableSize = nNewSize;
    if (pOldTable) {
        for (UINT i = 0; i < nOldSize; ++i)
            for (CAssoc* p = pOldTable[i]; p;) {
                CAssoc* pNext = p->pNext;
                // The bucket is hash * size / 2^32: a hash of 0x80000000 falls in bucket 8 of 17
                // and in bucket 17 of 35.
                CAssoc*& rBucket = pNewTable[BucketOf(p->nHashValue)];
                p->pNext = rBucket;
                rBucket = p;
                p = pNext;
            }
        delete[] pOldTable;
    }
    ++m_nModifications;
}

CMapStringToOb::CAssoc* CMapStringToOb::NewAssoc(LPCTSTR key, std::size_t nKeyLength, UINT nHash) {
    if (!m_pFreeList) {
        const auto nSlots = static_cast<std::size_t>(m_nBlockSize);
        void* pMemory = ::operator new(sizeof(CPlex) + nSlots * sizeof(CFreeSlot));
        CPlex* pBlock = new (pMemory) CPlex{m_pBlocks};
        m_pBlocks = pBlock;
        CFreeSlot* pSlots = pBlock->Slots();
        // Slots are pushed from last to first, so they are handed out in ascending address order.
        for (std::size_t i = nSlots; i-- > 0;) {
            CFreeSlot* pSlot = new (&pSlots[i]) CFreeSlot;
            pSlot->pNextFree = m_pFreeList;
            m_pFreeList = pSlot;
        }
    }
    CFreeSlot* pSlot = m_pFreeList;
    // Built while the slot is still on the free list, so a throw here does not lose the slot.
    CString strKey(key, static_cast<int>(nKeyLength));
    // The link is read before the entry is constructed over the same bytes.
    m_pFreeList = pSlot->pNextFree;
    return new (pSlot->storage) CAssoc{nullptr, nHash, std::move(strKey), nullptr};
}

// The entry must already be out of its chain. Its slot goes to the front of the free list and is
// the next one reused.
void CMapStringToOb::FreeAssoc(CAssoc* pAssoc) {
    pAssoc->~CAssoc();
    CFreeSlot* pSlot = new (pAssoc) CFreeSlot;
    pSlot->pNextFree = m_pFreeList;
    m_pFreeList = pSlot;
}

namespace {

[[noreturn]] void FailReading(const CArchive& ar, int nCause) {
    const CFile* pFile = ar.GetFile();
    throw CArchiveException(nCause, pFile ? pFile->GetFilePath().GetString() : nullptr);
}

// Whether the object's class, or one of its bases, is named pszClass.
bool IsOfClassNamed(const CObject& object, LPCSTR pszClass) {
    // Classes are matched by name, not by record address, walking from the object's own class up
    // through its bases.
    for (const CRuntimeClass* p = object.GetRuntimeClass(); p; p = p->m_pBaseClass)
        if (p->m_lpszClassName && std::strcmp(p->m_lpszClassName, pszClass) == 0)
            return true;
    return false;
}

} // namespace

void CMapStringToOb::Serialize(CArchive& ar) {
    SerializeEntries(ar, nullptr);
}

void CMapStringToOb::SerializeEntries(CArchive& ar, LPCSTR pszValueClass) {
    if (ar.IsStoring()) {
        ar.WriteCount(static_cast<ULONGLONG>(m_nCount));
        CString key;
        CObject* pValue = nullptr;
        for (POSITION pos = GetStartPosition(); pos;) {
            GetNextAssoc(pos, key, pValue);
            ar << key;
            ar.WriteObject(pValue);
        }
        return;
    }
    // Checked before reading, so that the cleanup below cannot delete values the map held
    // beforehand.
    if (!IsEmpty())
        FailReading(ar, CArchiveException::genericException);
    try {
        LoadEntries(ar, pszValueClass);
    } catch (...) {
        // Every value in the map was read here: none may outlive the failed read.
        CString key;
        CObject* pValue = nullptr;
        for (POSITION pos = GetStartPosition(); pos;) {
            GetNextAssoc(pos, key, pValue);
            delete pValue;
        }
        // Drops the entries whose pointers were just deleted, before the exception goes on to the
        // caller.
        RemoveAll();
        throw;
    }
}

void CMapStringToOb::LoadEntries(CArchive& ar, LPCSTR pszValueClass) {
    // The record, when registered, lets ReadObject refuse a wrong class before creating it.
    const CRuntimeClass* pValueClass =
        pszValueClass ? CRuntimeClass::FromName(pszValueClass) : nullptr;
    // Entries are added as they are read, so a lying count costs nothing in advance.
    for (ULONGLONG nLeft = ar.ReadCount(); nLeft > 0; --nLeft) {
        CString key;
        ar >> key;
        // Without this check, storing through operator[] would overwrite the earlier value and
        // leave that object with no owner.
        if (FindAssoc(key) != nullptr)
            FailReading(ar, CArchiveException::genericException);
        // Holds the object while the class check or the insertion may still throw.
        std::unique_ptr<CObject> pValue(ar.ReadNewObject(pValueClass));
        // A null value passes whatever class is required. The check also covers a class that
        // FromName did not find.
        if (pValue && pszValueClass && !IsOfClassNamed(*pValue, pszValueClass))
            FailReading(ar, CArchiveException::badClass);
        // The slot is obtained before ownership is released: if the insertion throws, even while
        // growing the table, the slot still holds null and the object is deleted once, by pValue.
        CObject*& rSlot = (*this)[key];
        rSlot = pValue.release();
    }
}
