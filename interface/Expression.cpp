#include "interface/Expression.h"

#include "engine/ProgramText.h"

#include <memory>
#include <typeinfo>

namespace {

constexpr int kDefaultHashSize = 17;

// A new formula variable's expression object, bound to pVarMap and holding text parsed.
std::unique_ptr<CExpressionBase> NewFormula(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap,
                                            const CString& text) {
    auto pFormula = std::make_unique<CExpressionBase>(pVarMap);
    pFormula->SetExpression(text);
    return pFormula;
}

// Puts pValue into the slot, deleting the value object it held.
void Store(CValue*& rSlot, std::unique_ptr<CValue> pValue) {
    delete rSlot;
    rSlot = pValue.release();
}

} // namespace

CExpression::CExpression() : m_varMap(10) {}

CExpression::CExpression(int nHashSize) : m_varMap(10) {
    InitVariabileMap(nHashSize);
}

CExpression::~CExpression() {
    DestroyVariableMap();
}

int CExpression::SetExpression(CString strExpression) {
    return m_expression.SetExpression(strExpression);
}

int CExpression::GetValue(double& value) {
    return m_expression.GetValue(value);
}

CTypedPtrMap<CMapStringToOb, CString, CValue*>* CExpression::GetVarMap() {
    return &m_varMap;
}

void CExpression::InitVariabileMap(int nHashSize) {
    // The platform's InitHashTable rehashes the entries a map already holds.
    m_varMap.InitHashTable(nHashSize >= 1 ? static_cast<UINT>(nHashSize) : kDefaultHashSize);
    m_expression.SetVarMap(&m_varMap);
}

void CExpression::AddVariable(CString strName, CString strExpression) {
    auto pValue = std::make_unique<CExpValue>();
    pValue->SetData(static_cast<CFormula*>(NewFormula(&m_varMap, strExpression).release()));
    Store(m_varMap[strName], std::move(pValue));
}

void CExpression::AddVariable(CString strName, double dValue) {
    auto pValue = std::make_unique<CNumericValue>();
    pValue->SetNumber(dValue);
    Store(m_varMap[strName], std::move(pValue));
}

// A value of another class is replaced by a value object of the right class, so that a
// payload always matches the class that frees it.
void CExpression::SetVarValue(CString strName, CString strExpression) {
    std::unique_ptr<CExpressionBase> pFormula = NewFormula(&m_varMap, strExpression);
    CValue*& rSlot = m_varMap[strName];
    if (rSlot == nullptr)
        return;
    if (typeid(*rSlot) == typeid(CExpValue)) {
        rSlot->SetData(static_cast<CFormula*>(pFormula.release()));
        return;
    }
    auto pValue = std::make_unique<CExpValue>();
    pValue->SetData(static_cast<CFormula*>(pFormula.release()));
    Store(rSlot, std::move(pValue));
}

void CExpression::SetVarValue(CString strName, double dValue) {
    CValue*& rSlot = m_varMap[strName];
    if (rSlot == nullptr)
        return;
    if (typeid(*rSlot) == typeid(CNumericValue)) {
        rSlot->SetNumber(dValue);
        return;
    }
    auto pValue = std::make_unique<CNumericValue>();
    pValue->SetNumber(dValue);
    Store(rSlot, std::move(pValue));
}

void CExpression::RemoveVariable(CString strName) {
    CValue* pValue = nullptr;
    if (!m_varMap.Lookup(strName, pValue))
        return;
    delete pValue;
    m_varMap.RemoveKey(strName);
}

void CExpression::DestroyVariableMap() {
    if (m_varMap.GetCount() == 0)
        return;
    POSITION pos = m_varMap.GetStartPosition();
    while (pos != nullptr) {
        CString strName;
        CValue* pValue = nullptr;
        m_varMap.GetNextAssoc(pos, strName, pValue);
        delete pValue;
    }
    m_varMap.RemoveAll();
}

CString CExpression::DescribeProgram() const {
    return ::DescribeProgram(m_expression);
}
