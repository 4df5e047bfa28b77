#pragma once

#include <cstddef>

// For a test executable that replaces the global allocation functions: every form of new and
// delete goes to the executable's own Allocate and Release, which it defines. Include this
// in exactly one file of the executable.
namespace allocation {
void* Allocate(std::size_t n);
void Release(void* p) noexcept;
} // namespace allocation

void* operator new(std::size_t n) {
    return allocation::Allocate(n);
}
void* operator new[](std::size_t n) {
    return allocation::Allocate(n);
}
void operator delete(void* p) noexcept {
    allocation::Release(p);
}
void operator delete[](void* p) noexcept {
    allocation::Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    allocation::Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    allocation::Release(p);
}
