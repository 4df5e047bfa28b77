#pragma once

#include <cstddef>

// Memory for the nodes and name strings of one tree, taken in blocks that grow up to a
// limit and freed all at once. Nodes are allocated one after the other while a parse runs,
// and the whole tree goes at once, so a bump pointer serves: one pointer addition for each
// node instead of a heap block with its header.
class NodeArena {
public:
    NodeArena() = default;
    ~NodeArena() { Release(); }
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

    void* Allocate(std::size_t nBytes) {
        nBytes = (nBytes + 7) & ~std::size_t{7};
        if (static_cast<std::size_t>(m_pEnd - m_pNext) < nBytes)
            Grow(nBytes);
        void* p = m_pNext;
        m_pNext += nBytes;
        return p;
    }
    // Frees every block; what lived in them must have been ended before.
    void Release();

private:
    void Grow(std::size_t nBytes);

    struct Block {
        Block* pPrevious;
        std::size_t nSize; // bytes after the header
    };
    Block* m_pLast = nullptr;
    char* m_pNext = nullptr;
    char* m_pEnd = nullptr;
};
