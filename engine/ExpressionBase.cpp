#include "ExpressionBase.h"

#include <cstdint>

IMPLEMENT_SERIAL(CExpressionBase, CObject, 0)

namespace {

// The count of no map: 0, which matches no cache that holds an entry.
constexpr ULONGLONG kNoMapCount = 0;

const ULONGLONG* CounterOf(const CMapStringToOb* pMap) {
    return pMap != nullptr ? pMap->GetModificationCounter() : &kNoMapCount;
}

} // namespace

CExpressionBase::CExpressionBase() : CExpressionBase(nullptr) {}

CExpressionBase::CExpressionBase(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap)
    : m_pVarMap(pVarMap), m_nPos(0), m_pRoot(nullptr), m_nError(0), m_pMapCount(CounterOf(pVarMap)),
      m_pShortObject(s_pNoObject), m_shortSlot{nullptr, s_pNoEntry, 0} {}

CExpressionBase::~CExpressionBase() {
    FreeTree(m_pRoot);
    m_pRoot = nullptr;
    m_pVarMap = nullptr;
    m_pMapCount = CounterOf(nullptr);
}

void CExpressionBase::SetVarMap(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap) {
    m_pVarMap = pVarMap;
    m_pMapCount = CounterOf(pVarMap);
    // Cached entries belong to the map they were found in.
    ClearCache();
}

int CExpressionBase::SetExpression(const CString& text) {
    // The stored text, two NULs included, and every position the parser reaches must fit
    // an int: a longer text is refused before it is copied, and the object keeps no tree.
    if (text.str().size() > static_cast<std::size_t>(kMaxTextLength)) {
        m_strExpression.Empty();
        FreeTree(m_pRoot);
        m_pRoot = nullptr;
        DropProgram();
        m_nPos = 0;
        return 0;
    }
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

// The copy is forgotten while the program runs, so that a GetValue reached again meanwhile,
// through a value object of the host's own, takes the path that finds the cycle.
int CExpressionBase::GetValueAndKeepShortcut(double& value) {
    ForgetShortcut();
    const int nCode = GetValue(value);
    if (nCode == 0 && m_bAffine && !m_bEvaluating) {
        m_pShortObject = m_pEntry[0].pObject;
        m_shortSlot = m_slots[m_pEntry[0].nSlot];
    }
    return nCode;
}

void CExpressionBase::ForgetShortcut() {
    m_pShortObject = s_pNoObject;
    m_shortSlot = VarSlot{nullptr, s_pNoEntry, 0};
}

// GetValue reached again through a value object of the host's own while this tree is being
// evaluated: a cycle, which counts as an unresolved name. The code of the evaluation under
// way is left alone.
int CExpressionBase::Reentered(double& value) {
    value = 0.0;
    return 3;
}

// Frees the tree without recursion (see FreeNodes, in Parser.cpp beside its other user): a
// left-deep chain of a million terms is freed in constant space.
void CExpressionBase::FreeTree(ExprNode* pNode) {
    FreeNodes(pNode, SIZE_MAX);
}

void CExpressionBase::DropProgram() {
    m_pEntry = nullptr;
    m_bAffine = false;
    ForgetShortcut();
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
