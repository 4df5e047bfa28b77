#pragma once

#include "ExpressionBase.h"

#include "../values/Value.h"

#include <cstring>

// The reads of cached numbers, inline for the evaluator and for the public class's GetValue,
// which evaluates the shortest formulas without entering the evaluator. The value objects of
// values/ are read here directly, as the evaluator reads them.

// The modification count of the map an object resolves its names in; 0 without a map,
// which matches no cache that holds an entry.
inline ULONGLONG CExpressionBase::MapCount() const {
    return *m_pMapCount;
}

// An object of exactly the library's CNumericValue class, told by its first word, the table of
// virtual functions: one load less than typeid. An object of any other class, a host's
// subclass included, fails the test and is read through Resolve.
inline bool CExpressionBase::IsLibraryNumber(const CObject* pObject) {
    const void* pVtable = nullptr;
    std::memcpy(&pVtable, static_cast<const void*>(pObject), sizeof pVtable);
    return pVtable == s_pNumberVtable;
}

// The value of a variable whose map entry is cached at the map's current count nCount and
// holds a number, read without a call; false sends the variable through Resolve.
inline bool CExpressionBase::CachedNumber(const CObject* pObject, const VarSlot& slot,
                                          ULONGLONG nCount, double& value) {
    // The order of the tests is what makes each load safe: an unchanged count means the
    // entry is still alive, and an entry still holding the object means the object is too.
    // Another instruction of the slot may have found the name gone since this one cached its
    // object; the stand-ins make that case fail the comparison of entry and object.
    if (slot.nCount != nCount || slot.pAssoc->value != pObject || !IsLibraryNumber(pObject))
        [[unlikely]]
        return false;
    const void* pData = static_cast<const CValue*>(pObject)->m_pData;
    if (pData == nullptr) [[unlikely]]
        return false;
    value = *static_cast<const double*>(pData);
    return true;
}

// GetValue, with formulas that compiled to x*m + c computed here while x is a number that the
// shortcut's copy of the cache still holds: the same two roundings the program would make, and
// no code to write. The copy holds the stand-ins unless the program is x*m + c, its last run
// ended with code 0 (which left m_nError at 0) and no run is under way
// (GetValueAndKeepShortcut), so none of these needs a test before the copy's own.
inline int CExpressionBase::GetValueShortly(double& value) {
    double x;
    if (CachedNumber(m_pShortObject, m_shortSlot, MapCount(), x)) [[likely]] {
        value = x * m_dScale + m_dOffset;
        return 0;
    }
    if (!m_bAffine)
        return GetValue(value);
    return GetValueAndKeepShortcut(value);
}
