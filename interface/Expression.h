#pragma once

#include "engine/ExpressionBase.h"
#include "platform/Map.h"
#include "platform/String.h"
#include "values/Value.h"

// Who owns what:
// - A CExpression owns its expression object (m_expression) and its map (m_varMap) by
//   value, and every value object stored in the map: the variable calls, the destructor and
//   AddVariable over a present name delete the value objects they take out.
// - The map owns its entries and key copies, never the value objects its entries point to.
// - A value object owns its payload: the heap double of a CNumericValue, the expression
//   object of a CExpValue. Its class fixes the payload's kind.
// - An expression object owns its tree; every node owns its children and, for a variable,
//   its name string. No expression object owns the map it is bound to, and trees share
//   nothing. The program its tree is compiled to at every parse, and the stacks its
//   evaluations reuse, are its own too.

#define QUORVEL_API __attribute__((visibility("default")))
// The members a host calls at every evaluation, and between evaluations, are called through
// the GOT rather than the PLT: one jump less per call.
#if defined(__has_attribute)
#if __has_attribute(noplt)
#define QUORVEL_NOPLT __attribute__((noplt))
#endif
#endif
#ifndef QUORVEL_NOPLT
#define QUORVEL_NOPLT
#endif

// The class a host uses: a formula and the variables its names stand for.
class QUORVEL_API CExpression {
public:
    CExpression();
    // Sets up the map with nHashSize buckets and binds the formula to it.
    explicit CExpression(int nHashSize);
    virtual ~CExpression();
    CExpression(const CExpression&) = delete;
    CExpression& operator=(const CExpression&) = delete;

    // -1 when the whole text is one formula, else the byte index where parsing stopped.
    int SetExpression(CString strExpression);
    // -1 without a parsed formula (value untouched); else the evaluation code, with the
    // value written.
    QUORVEL_NOPLT int GetValue(double& value);
    QUORVEL_NOPLT CTypedPtrMap<CMapStringToOb, CString, CValue*>* GetVarMap();
    // Opens the modal formula editor on a copy of strExpression: 1 and the edited text on
    // OK, 0 and the text unchanged otherwise.
    int EditExpression(CString& strExpression);

    // Sets the map's bucket count (17 for a count below 1; entries are kept) and binds the
    // formula to the map.
    void InitVariabileMap(int nHashSize);
    void AddVariable(CString strName, CString strExpression);
    void AddVariable(CString strName, double dValue);
    // Changes a variable's value; an absent name is entered with no value. A value of the
    // other kind replaces the value object by one of the right class.
    QUORVEL_NOPLT void SetVarValue(CString strName, CString strExpression);
    QUORVEL_NOPLT void SetVarValue(CString strName, double dValue);
    void RemoveVariable(CString strName);
    // Deletes every value object and empties the map; the binding stays.
    void DestroyVariableMap();

    // The program the formula compiled to, one instruction a line; empty without a tree.
    CString DescribeProgram() const;

protected:
    CExpressionBase m_expression;
    CTypedPtrMap<CMapStringToOb, CString, CValue*> m_varMap;
};
