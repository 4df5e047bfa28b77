#pragma once

#include "interface/Expression.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

// Helpers shared by the engine tests: exact comparison of doubles, and running code on a
// thread with a small stack.

inline std::string Show(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g (bits %016llx)", d,
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    return buf;
}

// Equal to the last bit: a NaN matches only a NaN of the same sign and payload.
inline bool SameDouble(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// One row of a table of formulas: the value to the bit and the code GetValue returns.
struct FormulaCase {
    const char* pszFormula;
    double dValue;
    int nCode;
};

// Sets the formula on expr, which must parse, and compares the value and code.
inline void CheckFormula(CExpression& expr, const FormulaCase& c) {
    SCOPED_TRACE(std::string("formula: ") + c.pszFormula);
    ASSERT_EQ(expr.SetExpression(c.pszFormula), -1) << "does not parse";
    double dValue = 12345.0;
    int nCode = expr.GetValue(dValue);
    EXPECT_TRUE(SameDouble(dValue, c.dValue) && nCode == c.nCode)
        << "formula " << c.pszFormula << "\n  expected " << Show(c.dValue) << " code " << c.nCode
        << "\n  actual   " << Show(dValue) << " code " << nCode;
}

// Runs fn on a new thread whose stack is nStackSize bytes, and waits for it.
void RunOnSmallStack(const std::function<void()>& fn, std::size_t nStackSize = 1 << 20);
