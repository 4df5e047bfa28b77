#pragma once

#include "platform/Types.h"

#include <atomic>

// A count of the events that can move a number away from where a reader found it: the
// construction of any value object and every change of a payload's address (SetData, and
// FreeData of the library's number class). A reader that keeps the address of a number
// (the engine's native code) keeps the count it found it at and finds it again when the
// count has moved. Writing into a payload in place (SetNumberInPlace) is not counted: the
// address stays. One count for the process: objects used on other threads only make a
// reader find its numbers again sooner.
namespace values {

// Hidden, so that the library reads it at its own address rather than through the GOT.
extern __attribute__((visibility("hidden"))) std::atomic<unsigned long long> g_nPayloadChanges;

inline unsigned long long PayloadChanges() {
    return g_nPayloadChanges.load(std::memory_order_relaxed);
}

inline void NotePayloadChange() {
    g_nPayloadChanges.fetch_add(1, std::memory_order_relaxed);
}

// The generation of what a map's variables are: the map's modification count plus the count
// of payload changes. Both only grow, so the sum stays the same exactly while neither moves,
// and one comparison tells a reader that kept the addresses of numbers found at one generation
// whether all of them are still exact. The rule behind it: every event that can make a found
// address wrong moves one of the two counts. The map counts every insertion, removal and
// rehash, and every writable reference to an entry's value it hands out (operator[], SetAt),
// so that a host's store into an entry through GetVarMap() is seen at the next evaluation as
// the library's own stores are; the value classes count the construction of every value
// object, every SetData and the freeing of a number's payload. Writing a number into its
// payload in place moves neither, as the address stays. A store through a reference to an
// entry kept from before the last evaluation is seen when it stores an object made since or
// frees the one it replaces; another object that already existed, stored through such a kept
// reference, is not seen, and still no freed memory is read. The readers that check once an
// evaluation (Machine::GetValue, for the native code's numbers) compare this; readers of one
// entry at a time also compare the entry's object (EntryBinding::Holds).
inline ULONGLONG GenerationOf(const ULONGLONG* pMapCount) {
    return *pMapCount + PayloadChanges();
}

// The modification count that stands for no map: a map's count starts at 1 and only grows,
// and no map is this one, so a binding taken without a map lasts until a map is bound.
inline constexpr ULONGLONG kNoMapCount = 1;

} // namespace values
