#pragma once

#include "platform/Map.h"
#include "platform/Object.h"
#include "platform/Types.h"

#include <cstdint>

namespace values {

// No map has this modification count (a map's starts at 1 and only grows): a binding that
// holds it has nothing bound.
constexpr ULONGLONG kNothingBound = 0;

// Where a variable's name was found in a map, and the value object its entry held then: the one
// record by which every reader of a variable remembers where it lives (the machine's slots,
// the native code's numbers, the block machine's reads, the host's handles).
//
// The rule: the entry is alive while the map's modification count is still nCount, since the
// map frees no entry without counting; and it still holds the object found while its value is
// still pValue. The map counts every writable reference to a value it hands out, so the second
// half holds while the count does, but for a store through a reference kept from before; a
// reader of one entry at a time compares the object too, and a reader of many checks them all
// once, when it binds, and then the generation alone (values/PayloadChanges.h). Each reader
// then asks the object for what it needs (its payload, which may have moved, or its number).
struct EntryBinding {
    const CMapStringToOb::CAssoc* pAssoc = nullptr; // the entry, while nCount is the map's count
    CObject* pValue = nullptr;                      // the value object the entry held
    ULONGLONG nCount = kNothingBound;

    // Whether the entry still holds pValue at the map's count nMapCount. Each load is safe
    // because of the test before it: an unchanged count means the entry is alive.
    [[gnu::always_inline]] bool Holds(ULONGLONG nMapCount) const {
        return nCount == nMapCount && HoldsObject();
    }
    // The second half of the rule, for a reader that has found the map's count unchanged for
    // all its bindings at once.
    [[gnu::always_inline]] bool HoldsObject() const { return Moved() == 0; }
    // Nonzero when the entry holds another object than pValue: the bits in which the two
    // addresses differ, which a reader of many bindings ORs together to test once.
    [[gnu::always_inline]] std::uintptr_t Moved() const {
        return reinterpret_cast<std::uintptr_t>(pAssoc->value) ^
               reinterpret_cast<std::uintptr_t>(pValue);
    }
    // Binds to pFound, the entry of the name in a map of count nMapCount (null for none). Only
    // an entry that holds an object is bound, so that a bound object is never null.
    void Bind(const CMapStringToOb::CAssoc* pFound, ULONGLONG nMapCount) {
        pAssoc = pFound;
        pValue = pFound != nullptr ? pFound->value : nullptr;
        nCount = pValue != nullptr ? nMapCount : kNothingBound;
    }
    void Forget() { nCount = kNothingBound; }
};

} // namespace values
