#pragma once

#include "platform/Map.h"

// Calls fn with each value of pObject when it is a map (a hostile archive can hold one
// wherever an object of any class may come), so that its reader can take them over.
template <class Fn>
void ForEachMapValue(CObject* pObject, Fn fn) {
    auto* pMap = dynamic_cast<CMapStringToOb*>(pObject);
    if (pMap == nullptr)
        return;
    CString key;
    CObject* pValue = nullptr;
    for (POSITION pos = pMap->GetStartPosition(); pos;) {
        pMap->GetNextAssoc(pos, key, pValue);
        fn(pValue);
    }
}
