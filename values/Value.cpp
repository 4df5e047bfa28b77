/*
 * Gives formula variables their values: a base object that answers 0.0, one that owns a heap
 * double and one that asks an owned formula. SetData replaces a payload through the virtual
 * FreeData, so the object's own class deletes it with the right type. Constructing a value or
 * replacing its payload moves a shared count that tells readers their kept addresses may be stale.
 */
#include "values/Value.h"

#include "values/PayloadChanges.h"

std::atomic<unsigned long long> values::g_nPayloadChanges{1};

IMPLEMENT_SERIAL(CValue, CObject, 0)

// A new object may stand where one that a reader knew stood.
CValue::CValue() : m_pData(nullptr) {
    values::NotePayloadChange();
}

CValue::~CValue() {
    // During base destruction this call reaches only the empty CValue::FreeData, so a derived
    // class must free its payload in its own destructor.
    FreeData();
}

void CValue::Serialize(CArchive&) {}

void CValue::SetData(void* pData) {
    // pData must not be the payload already held, which the derived classes delete here.
    FreeData();
    m_pData = pData;
    values::NotePayloadChange();
}

double CValue::GetDouble() {
    return 0.0;
}

void CValue::Reparse() {}

void CValue::FreeData() {}

void CValue::SetNumber(double d) {
    if (!SetNumberInPlace(d))
        SetData(new double(d));
}

CNumericValue::CNumericValue() = default;

CNumericValue::~CNumericValue() {
    FreeData();
}

double CNumericValue::GetDouble() {
    return m_pData != nullptr ? *static_cast<const double*>(m_pData) : 0.0;
}

void CNumericValue::FreeData() {
    delete static_cast<double*>(m_pData);
    // With null here, the destructor can call FreeData again without deleting the double twice.
    m_pData = nullptr;
    values::NotePayloadChange();
}

CExpValue::CExpValue() = default;

CExpValue::~CExpValue() {
    FreeData();
}

// A formula without a tree leaves the local double as it starts: 0.0.
double CExpValue::GetDouble() {
    double value = 0.0;
    if (m_pData != nullptr)
        static_cast<CFormula*>(m_pData)->GetValue(value);
    return value;
}

void CExpValue::Reparse() {
    if (m_pData != nullptr)
        static_cast<CFormula*>(m_pData)->Parse();
}

void CExpValue::FreeData() {
    delete static_cast<CFormula*>(m_pData);
    m_pData = nullptr;
}
