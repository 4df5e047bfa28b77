#include "engine/NodeArena.h"

#include <new>

void NodeArena::Release() {
    while (m_pLast != nullptr) {
        Block* pPrevious = m_pLast->pPrevious;
        ::operator delete(m_pLast);
        m_pLast = pPrevious;
    }
    m_pNext = m_pEnd = nullptr;
}

// Blocks double from 512 bytes to 32 KB: a short formula takes one small block, a long one
// wastes at most the end of its last block.
void NodeArena::Grow(std::size_t nBytes) {
    constexpr std::size_t kFirst = 512;
    constexpr std::size_t kLargest = 32 * 1024;
    std::size_t nSize = m_pLast != nullptr ? m_pLast->nSize * 2 : kFirst;
    if (nSize > kLargest)
        nSize = kLargest;
    if (nSize < nBytes)
        nSize = nBytes;
    Block* pBlock = static_cast<Block*>(::operator new(sizeof(Block) + nSize));
    pBlock->pPrevious = m_pLast;
    pBlock->nSize = nSize;
    m_pLast = pBlock;
    m_pNext = reinterpret_cast<char*>(pBlock + 1);
    m_pEnd = m_pNext + nSize;
}
