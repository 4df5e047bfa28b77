#pragma once

#include <quorvel/Expression.h>

#include <utility>

// Changes a host can make to a CExpression's map behind the object's back, through the map
// itself: the entry's count stays the same, so that a cache of the entry must notice the change
// by other means.
namespace host_changes {

// Frees the object of the entry pszName and stores a new number object in its place.
inline void StoreAnotherNumberUnseen(CExpression& expr, const char* pszName, double dValue) {
    CValue*& rSlot = (*expr.GetVarMap())[pszName];
    delete rSlot;
    auto* pNumber = new CNumericValue;
    pNumber->SetNumber(dValue);
    rSlot = pNumber;
}

// Swaps the objects of two entries.
inline void SwapObjectsUnseen(CExpression& expr, const char* pszFirst, const char* pszSecond) {
    CValue*& rFirst = (*expr.GetVarMap())[pszFirst];
    CValue*& rSecond = (*expr.GetVarMap())[pszSecond];
    std::swap(rFirst, rSecond);
}

} // namespace host_changes
