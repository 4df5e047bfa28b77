#include "Check.h"

#include "engine/BlockOperations.h"
#include "engine/Power.h"

#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

// An exponent the compiler cannot see, so that pow(x, 2) below is the library's own call.
volatile double g_dTwo = 2.0;

double LibraryPow(double x, double y) {
    return std::pow(x, y);
}

// How far the exact square of x lies from x*x, in units in the last place of x*x.
double ErrorOfProduct(double x) {
    const double dHigh = x * x;
    const double dLow = std::fma(x, x, -dHigh);
    return std::fabs(dLow) / (std::nextafter(dHigh, HUGE_VAL) - dHigh);
}

// Squares of every kind: random magnitudes, the ones whose exact square lies near the midpoint
// between two doubles, where x*x gives way to pow, exact squares, values at the edges of the
// range where x*x may be taken, and the special values.
std::vector<double> Bases() {
    std::vector<double> bases = {0.0,
                                 -0.0,
                                 1.0,
                                 -1.0,
                                 3.0,
                                 0.1,
                                 HUGE_VAL,
                                 -HUGE_VAL,
                                 std::nan(""),
                                 5e-324,
                                 2.2250738585072014e-308,
                                 1e154,
                                 1.3407807929942596e154, // about the largest square that is finite
                                 1e200,
                                 0x1p-450,
                                 -0x1p-450,
                                 std::nextafter(0x1p-450, 0.0),
                                 0x1p450,
                                 std::nextafter(0x1p450, HUGE_VAL),
                                 0x1p64,
                                 std::nextafter(0x1p64, HUGE_VAL),
                                 -0x1p-64,
                                 std::nextafter(-0x1p-64, 0.0),
                                 1.4142135623730951}; // x*x just below a power of two
    for (int k = -70; k <= 70; ++k)
        for (double m : {1.0, 1.5, 3.0, 1.25, 1.4142135623730951})
            bases.push_back(std::ldexp(m, k));
    std::mt19937_64 random(20261222);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-120, 120);
    int nNearBand = 0;
    while (bases.size() < 400000) {
        const double x = std::ldexp(mantissa(random), exponent(random));
        const double dError = ErrorOfProduct(x);
        // Every case near a midpoint, and one in fifty of the others.
        if (dError > 0.46) {
            bases.push_back(x);
            ++nNearBand;
        } else if (random() % 50 == 0) {
            bases.push_back(x);
        }
    }
    EXPECT_GT(nNearBand, 10000) << "too few squares near a midpoint";
    return bases;
}

// Power, and the square's test both ways: from the fused multiply-add's rounding error and
// from the integer square of the significand, which machines without one use.
TEST(Power, SquaresGiveTheBitsOfTheLibrarysPow) {
    using Square = bool (*)(double, double&);
    const Square both[] = {power::SquareWith<false>, power::SquareWith<true>};
    int nShown = 0;
    for (double x : Bases()) {
        const double dExpected = LibraryPow(x, g_dTwo);
        const double dActual = power::Power(x, 2.0);
        if (!SameDouble(dActual, dExpected) && nShown++ < 10)
            ADD_FAILURE() << "x = " << Show(x) << ": pow gives " << Show(dExpected)
                          << ", Power gives " << Show(dActual);
        for (Square pfnSquare : both) {
            double dResult;
            if (pfnSquare(x, dResult) && !SameDouble(dResult, dExpected) && nShown++ < 10)
                ADD_FAILURE() << "x = " << Show(x) << ": pow gives " << Show(dExpected)
                              << ", the product gives " << Show(dResult);
        }
    }
    EXPECT_EQ(nShown, 0);
}

// x^1, x^3 and x^4 over random magnitudes across the range taken without the call and beyond
// it, with both signs; about one in twenty lies near a midpoint, where the call is made.
TEST(Power, SmallIntegerExponentsGiveTheBitsOfTheLibrarysPow) {
    std::mt19937_64 random(20261224);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-90, 90);
    std::vector<double> bases = {0.0,
                                 -0.0,
                                 1.0,
                                 -1.0,
                                 2.0,
                                 3.0,
                                 HUGE_VAL,
                                 -HUGE_VAL,
                                 std::nan(""),
                                 5e-324,
                                 0x1p-64,
                                 -0x1p64,
                                 1.0000000000000002};
    while (bases.size() < 300000)
        bases.push_back(std::ldexp(mantissa(random), exponent(random)));
    // Power, and the exact products both ways, with and without a fused multiply-add.
    using SmallPower = bool (*)(double, int, double&);
    const SmallPower both[] = {power::SmallPowerWith<false>, power::SmallPowerWith<true>};
    for (volatile double y : {1.0, 3.0, 4.0}) {
        int nShown = 0;
        for (double x : bases) {
            const double dExpected = LibraryPow(x, y);
            const double dActual = power::Power(x, y);
            if (!SameDouble(dActual, dExpected) && nShown++ < 10)
                ADD_FAILURE() << "x = " << Show(x) << ", y = " << y << ": pow gives "
                              << Show(dExpected) << ", Power gives " << Show(dActual);
            for (SmallPower pfnPower : both) {
                double dResult;
                if (pfnPower(x, static_cast<int>(y), dResult) && !SameDouble(dResult, dExpected) &&
                    nShown++ < 10)
                    ADD_FAILURE() << "x = " << Show(x) << ", y = " << y << ": pow gives "
                                  << Show(dExpected) << ", the exact product gives "
                                  << Show(dResult);
            }
        }
        EXPECT_EQ(nShown, 0) << "y = " << y;
    }
}

// The block forms give the same bits: two lanes at a time, four with AVX2 and FMA (where the
// processor has them), and in the rows left over.
TEST(Power, BlockSquaresGiveTheBitsOfTheLibrarysPow) {
    using BlockSquare = void (*)(double*, const double*, std::size_t, std::uint16_t*);
    std::vector<std::pair<const char*, BlockSquare>> forms = {
        {"two lanes", block_operations::Square}};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        forms.emplace_back("four lanes", block_operations::wide::Square);
#endif
    const std::vector<double> bases = Bases();
    constexpr std::size_t kBlock = 255;
    for (const auto& [pszForm, pfnSquare] : forms) {
        std::vector<double> squares(bases.size());
        std::vector<std::uint16_t> powRows(kBlock);
        for (std::size_t i = 0; i < bases.size(); i += kBlock)
            pfnSquare(squares.data() + i, bases.data() + i, std::min(kBlock, bases.size() - i),
                      powRows.data());
        int nShown = 0;
        for (std::size_t i = 0; i < bases.size(); ++i) {
            const double dExpected = LibraryPow(bases[i], g_dTwo);
            if (!SameDouble(squares[i], dExpected) && nShown++ < 10)
                ADD_FAILURE() << pszForm << ", x = " << Show(bases[i]) << ": pow gives "
                              << Show(dExpected) << ", the block gives " << Show(squares[i]);
        }
        EXPECT_EQ(nShown, 0) << pszForm;
    }
}

TEST(Power, OtherExponentsAreThePowCall) {
    for (double x : {2.0, -2.0, 0.5, 10.0, -0.0, 1e300})
        for (double y : {3.0, 0.5, -2.0, 2.5, 0.0, 1e10})
            EXPECT_TRUE(SameDouble(power::Power(x, y), LibraryPow(x, y)))
                << "x = " << Show(x) << ", y = " << Show(y);
}

// x^2 through every path of the evaluator: a constant exponent, an exponent in a variable, an
// exponent that is a sum, and a square of constants folded at the parse.
TEST(Power, EveryPathOfTheEvaluatorSquaresAsPow) {
    CExpression expr(17);
    expr.AddVariable("two", 2.0);
    expr.AddVariable("x", 0.0);
    const char* const formulas[] = {"x^2", "x^two", "x^(1+1)", "(x+0)^2*1"};
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> base(-1e6, 1e6);
    for (const char* pszFormula : formulas) {
        ASSERT_EQ(expr.SetExpression(pszFormula), -1) << pszFormula;
        int nShown = 0;
        for (int i = 0; i < 20000; ++i) {
            double x = base(random);
            if (i % 2 == 0) {
                // Keep the squares whose error of the product lies near a midpoint, where
                // pow and x*x may differ.
                while (ErrorOfProduct(x) < 0.45)
                    x = base(random);
            }
            expr.SetVarValue("x", x);
            double dValue = 0.0;
            EXPECT_EQ(expr.GetValue(dValue), 0);
            const double dExpected = LibraryPow(x, g_dTwo);
            if (!SameDouble(dValue, dExpected) && nShown++ < 5)
                ADD_FAILURE() << pszFormula << " with x = " << Show(x) << ": expected "
                              << Show(dExpected) << ", actual " << Show(dValue);
        }
    }
    CheckFormula(expr, {"1.0000000000000002^2", LibraryPow(1.0000000000000002, g_dTwo), 0});
}

// Short formulas of a variable and constants, whose constants the compiler takes into the
// operations, give the bits of the tree's own order of operations.
TEST(ShortForms, GiveTheBitsOfTheTree) {
    struct Case {
        const char* pszFormula;
        double (*pfnTree)(double);
    };
    const Case cases[] = {
        {"x*2+1", [](double x) { return x * 2 + 1; }},
        {"2*x+1", [](double x) { return 2 * x + 1; }},
        {"1+x*2", [](double x) { return 1 + x * 2; }},
        {"sin(30)+x*2", [](double x) { return 0.49999999999999994 + x * 2; }},
        {"x*-0.5", [](double x) { return x * -0.5; }},
        {"x*0", [](double x) { return x * 0.0; }},
        {"0*x", [](double x) { return 0.0 * x; }},
        {"x+0", [](double x) { return x + 0.0; }},
        {"0+x", [](double x) { return 0.0 + x; }},
        {"x-0.25", [](double x) { return x - 0.25; }},
        {"x/4", [](double x) { return x / 4; }},
        {"x*3-1", [](double x) { return x * 3 - 1; }},
    };
    const double values[] = {0.0,    -0.0,   1.5,      -7.25,     1e308,
                             -1e308, 5e-324, HUGE_VAL, -HUGE_VAL, std::nan("")};
    CExpression expr(17);
    for (const Case& c : cases) {
        ASSERT_EQ(expr.SetExpression(c.pszFormula), -1) << c.pszFormula;
        expr.AddVariable("x", 0.0);
        for (double x : values) {
            expr.SetVarValue("x", x);
            double dValue = 12345.0;
            const int nCode = expr.GetValue(dValue);
            const double dExpected = c.pfnTree(x);
            EXPECT_TRUE(nCode == 0 && SameDouble(dValue, dExpected))
                << c.pszFormula << " with x = " << Show(x) << ": expected " << Show(dExpected)
                << ", actual " << Show(dValue) << " code " << nCode;
        }
        // Each case starts with a new entry for x.
        expr.RemoveVariable("x");
    }
}

// The cached read of a variable follows every change of the variable and of the map.
TEST(ShortForms, FollowEveryChange) {
    CExpression expr(3);
    auto* pMap = expr.GetVarMap();
    ASSERT_EQ(expr.SetExpression("x*2+1"), -1);
    auto evaluate = [&](double dExpected, int nExpected, const char* pszStep) {
        double dValue = 12345.0;
        const int nCode = expr.GetValue(dValue);
        EXPECT_TRUE(nCode == nExpected && SameDouble(dValue, dExpected))
            << pszStep << ": expected " << Show(dExpected) << " code " << nExpected << ", actual "
            << Show(dValue) << " code " << nCode;
    };
    evaluate(1.0, 3, "absent");
    expr.AddVariable("x", 3.0);
    evaluate(7.0, 0, "added");
    evaluate(7.0, 0, "again");
    expr.SetVarValue("x", 10.0);
    evaluate(21.0, 0, "changed");

    auto pOther = std::make_unique<CNumericValue>();
    pOther->SetNumber(4.0);
    CValue* pOld = nullptr;
    ASSERT_TRUE(pMap->Lookup("x", pOld));
    (*pMap)["x"] = pOther.get();
    evaluate(9.0, 0, "another object through operator[]");
    (*pMap)["x"] = pOld;
    evaluate(21.0, 0, "the first object back");

    for (int i = 0; i < 50; ++i)
        expr.AddVariable(CString("n") + CString(std::to_string(i).c_str()), 0.0);
    pMap->InitHashTable(101);
    evaluate(21.0, 0, "grown and rehashed");

    expr.SetVarValue("x", CString("5"));
    evaluate(11.0, 0, "a formula variable");
    expr.SetVarValue("x", 0.5);
    evaluate(2.0, 0, "a number again");

    expr.RemoveVariable("x");
    evaluate(1.0, 3, "removed");
    expr.AddVariable("x", 1.0);
    evaluate(3.0, 0, "added again");

    expr.InitVariabileMap(17);
    evaluate(3.0, 0, "InitVariabileMap");
    expr.DestroyVariableMap();
    evaluate(1.0, 3, "map destroyed");
}

} // namespace
