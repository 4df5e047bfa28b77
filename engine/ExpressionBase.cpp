#include "engine/ExpressionBase.h"

#include "engine/CompiledFormula.h"
#include "engine/Program.h"

#include <cstdlib>
#include <new>

IMPLEMENT_SERIAL(CExpressionBase, CObject, 0)

CExpressionBase::CExpressionBase() : CExpressionBase(nullptr) {}

CExpressionBase::CExpressionBase(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap)
    : m_pVarMap(pVarMap), m_nPos(0), m_pRoot(nullptr), m_nError(0),
      m_pCompiled(new CompiledFormula) {}

CExpressionBase::~CExpressionBase() {
    FreeTree(m_pRoot);
    m_pRoot = nullptr;
    m_pVarMap = nullptr;
    delete m_pCompiled;
}

void CExpressionBase::SetVarMap(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap) {
    m_pVarMap = pVarMap;
    // Cached entries belong to the map they were found in.
    ++m_pCompiled->nSourceChanges;
    m_pCompiled->program.ForgetBoundNumbers();
    for (VarSlot& slot : m_pCompiled->program.slots)
        slot.entry.Forget();
}

int CExpressionBase::SetExpression(const CString& text) {
    // The stored text, two NULs included, and every position the parser reaches must fit
    // an int: a longer text is refused before it is copied, and the object keeps no tree.
    if (text.str().size() > static_cast<std::size_t>(kMaxTextLength)) {
        m_strExpression.Empty();
        DropTree();
        m_nPos = 0;
        return 0;
    }
    m_strExpression = (text + '\0') + '\0';
    return Parse();
}

// Ends the names of a tree without recursion: a left-deep chain of a million terms takes
// constant space. A node with a left child is rotated so that the child becomes the parent,
// until the node at the top has none and can go, its right subtree taking its place. The
// nodes' memory is the tree's arena's.
void CExpressionBase::FreeTree(ExprNode* pNode) {
    while (pNode != nullptr) {
        if (ExprNode* pLeft = pNode->pLeft) {
            pNode->pLeft = pLeft->pRight;
            pLeft->pRight = pNode;
            pNode = pLeft;
            continue;
        }
        ExprNode* pRight = pNode->pRight;
        if (pNode->chOp == kOpVariable)
            pNode->pName->~CString();
        pNode->~ExprNode();
        pNode = pRight;
    }
}

void CExpressionBase::DropTree() {
    FreeTree(m_pRoot);
    m_pRoot = nullptr;
    m_pCompiled->program = Program();
    ++m_pCompiled->nSourceChanges;
    m_pCompiled->arena.Release();
}

std::size_t CExpressionBase::GetSlotCount() const {
    return m_pCompiled->program.slots.size();
}

CString CExpressionBase::GetSlotName(std::size_t n) const {
    return *m_pCompiled->program.slots[n].pName;
}

void CExpressionBase::Serialize(CArchive& ar) {
    if (ar.IsStoring()) {
        ar << m_strExpression;
        return;
    }
    ar >> m_strExpression;
    // An empty text leaves Parse without effect, so the old tree goes here.
    DropTree();
    m_nPos = 0;
    Parse();
}
