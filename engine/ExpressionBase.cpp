#include "ExpressionBase.h"

IMPLEMENT_SERIAL(CExpressionBase, CObject, 0)

CExpressionBase::CExpressionBase() : CExpressionBase(nullptr) {}

CExpressionBase::CExpressionBase(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap)
    : m_pVarMap(pVarMap), m_nPos(0), m_pRoot(nullptr), m_nError(0) {}

CExpressionBase::~CExpressionBase() {
    FreeTree(m_pRoot);
    m_pRoot = nullptr;
    m_pVarMap = nullptr;
}

void CExpressionBase::SetVarMap(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap) {
    m_pVarMap = pVarMap;
    // Cached entries belong to the map they were found in.
    ClearCache();
}

int CExpressionBase::SetExpression(const CString& text) {
    m_strExpression = (text + '\0') + '\0';
    return Parse();
}

// GetValue without a program ready to run: under evaluation, without a tree, or before the
// value stack has grown.
int CExpressionBase::GetValueSlowly(double& value) {
    if (m_bEvaluating)
        return Reentered(value);
    m_nError = 0;
    if (m_pRoot == nullptr)
        return -1;
    value = Evaluate(m_pRoot);
    return m_nError;
}

// GetValue reached again through a value object of the host's own while this tree is being
// evaluated: a cycle, which counts as an unresolved name. The code of the evaluation under
// way is left alone.
int CExpressionBase::Reentered(double& value) {
    value = 0.0;
    return 3;
}

// Frees the tree without recursion: a node with a left child is rotated so that the child
// becomes the parent, until the node at the top has none and can be deleted with the right
// subtree taking its place. A left-deep chain of a million terms is freed in constant space.
void CExpressionBase::FreeTree(ExprNode* pNode) {
    while (pNode != nullptr) {
        if (ExprNode* pLeft = pNode->pLeft) {
            pNode->pLeft = pLeft->pRight;
            pLeft->pRight = pNode;
            pNode = pLeft;
            continue;
        }
        ExprNode* pRight = pNode->pRight;
        if (pNode->chOp == 96)
            delete pNode->pName;
        delete pNode;
        pNode = pRight;
    }
}

void CExpressionBase::DropProgram() {
    m_pEntry = nullptr;
    m_bAffine = false;
    m_program.clear();
    m_slots.clear();
}

void CExpressionBase::Serialize(CArchive& ar) {
    if (ar.IsStoring()) {
        ar << m_strExpression;
        return;
    }
    ar >> m_strExpression;
    // An empty text leaves Parse without effect, so the old tree goes here.
    FreeTree(m_pRoot);
    m_pRoot = nullptr;
    DropProgram();
    m_nPos = 0;
    Parse();
}
