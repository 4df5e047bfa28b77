#pragma once

#include "Oracle.h"

#include "interface/Expression.h"

#include <string>
#include <string_view>

// A CExpression and an oracle environment that receive the same calls, so that the
// engine's answers can be checked against the oracle's after each one.
namespace oracle {

class Twin {
public:
    // Default-constructed: the formula does not see the variables until InitVariabileMap.
    Twin();
    explicit Twin(int nHashSize);

    void InitVariabileMap(int nHashSize);
    void AddVariable(std::string_view name, double dValue);
    void AddVariable(std::string_view name, std::string_view text);
    void SetVarValue(std::string_view name, double dValue);
    void SetVarValue(std::string_view name, std::string_view text);
    void RemoveVariable(std::string_view name);
    void DestroyVariableMap();

    // What a host may do through GetVarMap: store a value object of its own (or none) under
    // a name, deleting the one it replaces, or take an entry out and delete its value.
    void HostStore(std::string_view name, double dValue);
    void HostStore(std::string_view name, std::string_view text);
    void HostStoreNull(std::string_view name);
    void HostRemoveKey(std::string_view name);

    // Sets text as the formula of both and compares the parse result, then GetValue's
    // result and value. Empty when they agree, else the formula and both answers.
    std::string CheckFormula(std::string_view text);
    // Evaluates the formula set last on both again and compares.
    std::string CheckValue();
    // Empty when the engine's map holds what the environment holds: the same names, each
    // without a value or with a value object of the right class holding the same number or
    // formula text, and giving the same number through GetDouble.
    std::string CheckMap();

    CExpression& Engine() { return m_expression; }
    Environment& Model() { return m_env; }

    // The variables the differential test and the fuzzers evaluate formulas over: numbers
    // (zero, negative, huge, NaN), formula variables that use numbers, each other and
    // themselves, one whose formula does not parse, one with an error inside, and a name
    // without a value.
    void AddFixture();

private:
    void HostStore(std::string_view name, CValue* pValue);

    CExpression m_expression;
    Environment m_env;
    std::string m_strFormula;
    Formula m_formula{""};
};

// Equal bit for bit: a NaN matches only a NaN of the same sign and payload, which the
// language's NaN rule decides on every path.
bool SameValue(double a, double b);

} // namespace oracle
