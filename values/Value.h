#pragma once

#include <typeinfo>

#include "platform/Archive.h"
#include "platform/Object.h"
#include "values/Formula.h"

// What the module exports to hosts: the value classes below, which a host may derive its own
// from, and CExpression.
#define QUORVEL_API __attribute__((visibility("default")))

// The value a variable name stands for. The class fixes the kind of the payload that
// m_pData points to: none for CValue, a double for CNumericValue, a formula (the engine's
// CExpressionBase) for CExpValue. The object owns its payload and frees it with its own FreeData.
//
// Values do not persist. Every value object, whatever its class, is archived as a record of
// class "CValue" with no contents, and reads back as a plain CValue whose GetDouble is 0.0:
// archiving the variable map (GetVarMap()->Serialize) keeps the names and loses every
// number and formula, as archives of the original platform do. A host that wants its
// variables back archives their numbers or formula texts itself.
class QUORVEL_API CValue : public CObject {
    DECLARE_SERIAL(CValue)

public:
    CValue();
    ~CValue() override;
    CValue(const CValue&) = delete;
    CValue& operator=(const CValue&) = delete;

    // Writes and reads nothing: a value is archived as its class alone.
    void Serialize(CArchive& ar) override;

    // Frees the payload held, then takes ownership of pData.
    virtual void SetData(void* pData);
    virtual double GetDouble();
    virtual void Reparse();
    virtual void FreeData();

    // Writes d into the double held, in place, or hands SetData a new heap double holding d
    // when there is none; meant for a CNumericValue only.
    void SetNumber(double d);
    // Writes d into the double held, in place: false, with nothing written, when there is
    // none. The payload keeps its address, so a reader that holds the value object reads the
    // new number at once, and nothing is allocated or freed. Meant for a CNumericValue only.
    bool SetNumberInPlace(double d) {
        if (m_pData == nullptr)
            return false;
        *static_cast<double*>(m_pData) = d;
        return true;
    }

    // The number a CNumericValue holds, or null for an object of any other class (a host's
    // subclass included) and for a number without payload. An evaluator reads a number
    // through this without a call; every other object answers through GetDouble.
    inline const double* NumberPayload() const;
    // The formula a CExpValue holds, or null for an object of any other class and for a
    // formula variable without payload.
    inline CFormula* FormulaPayload() const;

protected:
    void* m_pData; // owned
};

// A number variable: the payload is one heap double.
class QUORVEL_API CNumericValue : public CValue {
public:
    CNumericValue();
    ~CNumericValue() override;

    double GetDouble() override;
    void FreeData() override;
};

// A formula variable: the payload is an expression object bound to the same map as the
// formulas that use the variable.
class QUORVEL_API CExpValue : public CValue {
public:
    CExpValue();
    ~CExpValue() override;

    // The value of the held formula, 0.0 when it has no tree; its evaluation code is dropped.
    double GetDouble() override;
    void Reparse() override;
    void FreeData() override;
};

namespace values {

// The one test of what a value object is: a number variable or a formula variable of the
// library's own classes, exactly (a host's subclass is neither, and answers through
// GetDouble). The class is told by the address of its type information, which within the
// module is one object per class: a load and a compare, where comparing type_info objects may
// compare names.
inline bool IsNumber(const CObject* pObject) {
    return pObject != nullptr && &typeid(*pObject) == &typeid(CNumericValue);
}
inline bool IsFormula(const CObject* pObject) {
    return pObject != nullptr && &typeid(*pObject) == &typeid(CExpValue);
}

} // namespace values

inline const double* CValue::NumberPayload() const {
    return values::IsNumber(this) ? static_cast<const double*>(m_pData) : nullptr;
}

inline CFormula* CValue::FormulaPayload() const {
    return values::IsFormula(this) ? static_cast<CFormula*>(m_pData) : nullptr;
}
