#pragma once

#include <atomic>

// A count of the events that can move a number away from where a reader found it: the
// construction of any value object and every change of a payload's address (SetData, and
// FreeData of the library's number class). A reader that keeps the address of a number
// (the engine's native code) keeps the count it found it at and finds it again when the
// count has moved. Writing into a payload in place (SetNumberInPlace) is not counted: the
// address stays. One count for the process: objects used on other threads only make a
// reader find its numbers again sooner.
namespace values {

extern std::atomic<unsigned long long> g_nPayloadChanges;

inline unsigned long long PayloadChanges() {
    return g_nPayloadChanges.load(std::memory_order_relaxed);
}

inline void NotePayloadChange() {
    g_nPayloadChanges.fetch_add(1, std::memory_order_relaxed);
}

} // namespace values
