#include "ExpressionBase.h"

#include <string>
#include <utility>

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
    // The text and its two NULs are written into the stored string's own buffer when it is
    // large enough and not more than twice as large as needed, and otherwise into one new
    // buffer of the final length: no temporary copy of a long text is made.
    const std::size_t nStored = text.str().size() + 2;
    const std::size_t nCapacity = m_strExpression.str().capacity();
    if (nCapacity >= nStored && nCapacity / 2 <= nStored) {
        m_strExpression = text;
        m_strExpression += '\0';
        m_strExpression += '\0';
    } else {
        std::string strStored;
        strStored.reserve(nStored);
        strStored.append(text.str()).append(2, '\0');
        m_strExpression = CString(std::move(strStored));
    }
    return Parse();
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

void CExpressionBase::ClearCache() {
    // Without a map the count is 0 as well, so the entry goes too.
    for (Instruction& instruction : m_program) {
        if (instruction.pVar != nullptr) {
            instruction.pAssoc = nullptr;
            instruction.pObject = nullptr;
            instruction.nCount = 0;
        }
    }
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
    m_program.clear();
    m_nPos = 0;
    Parse();
}
