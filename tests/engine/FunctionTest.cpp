#include "Check.h"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

// The host's functions: callbacks and formula functions, how calls parse, their values and
// codes on every path (the machine, native code in the .native run, GetValues on one thread
// and on four), replacing and removing them, and the names a formula uses.
namespace {

double Atan2(const double* pArgs, int, int*, void*) {
    return std::atan2(pArgs[0], pArgs[1]);
}
double Max(const double* pArgs, int nArgs, int*, void*) {
    double d = pArgs[0];
    for (int i = 1; i < nArgs; ++i)
        d = pArgs[i] > d ? pArgs[i] : d;
    return d;
}
// Twice its argument; code 4 for a negative one. Counts its calls in *pContext.
double Counted(const double* pArgs, int, int* pCode, void* pContext) {
    static_cast<std::atomic<int>*>(pContext)->fetch_add(1);
    if (pArgs[0] < 0)
        *pCode = 4;
    return pArgs[0] * 2;
}
double Seven(const double*, int, int*, void*) {
    return 7.0;
}
double Eight(const double*, int, int*, void*) {
    return 8.0;
}
double Throws(const double*, int, int*, void*) {
    throw std::runtime_error("from the host");
}
// Counts its calls in *pContext, then throws.
double CountsAndThrows(const double*, int, int*, void* pContext) {
    static_cast<std::atomic<int>*>(pContext)->fetch_add(1);
    throw std::runtime_error("from the host");
}

class FunctionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_expr.AddVariable("x", 2.0);
        m_expr.AddVariable("y", -1.0);
        ASSERT_EQ(m_expr.AddFunction("atan2", 2, Atan2), CExpression::kFunctionDone);
        ASSERT_EQ(m_expr.AddFunction("max", -1, Max), CExpression::kFunctionDone);
        ASSERT_EQ(m_expr.AddFunction("twice", 1, Counted, &m_nCalls), CExpression::kFunctionDone);
        ASSERT_EQ(m_expr.AddFunction("seven", 0, Seven), CExpression::kFunctionDone);
        ASSERT_EQ(m_expr.AddFunction("hyp(a, b)", "sqrt(a^2+b^2)"), CExpression::kFunctionDone);
    }

    // The formula's value and code by GetValue, and by GetValues with x from a column of
    // rows on one thread and on four, row by row the same.
    void CheckEveryPath(const FormulaCase& c) {
        CheckFormula(m_expr, c);
        std::vector<double> xs(600);
        for (std::size_t i = 0; i < xs.size(); ++i)
            xs[i] = static_cast<double>(i % 7) - 3.0;
        xs[5] = 2.0;
        const char* const names[] = {"x"};
        const double* const columns[] = {xs.data()};
        for (const int nThreads : {1, 4}) {
            std::vector<double> values(xs.size());
            std::vector<int> codes(xs.size());
            ASSERT_EQ(m_expr.GetValues(static_cast<int>(xs.size()), 1, names, columns,
                                       values.data(), codes.data(), nThreads),
                      CExpression::kValuesDone);
            EXPECT_TRUE(SameDouble(values[5], c.dValue) && codes[5] == c.nCode)
                << c.pszFormula << " by GetValues: " << Show(values[5]) << " code " << codes[5];
            for (std::size_t i = 0; i < xs.size(); i += 97) {
                m_expr.SetVarValue("x", xs[i]);
                double dValue = 0.0;
                const int nCode = m_expr.GetValue(dValue);
                EXPECT_TRUE(SameDouble(values[i], dValue) && codes[i] == nCode)
                    << c.pszFormula << " row " << i;
            }
            m_expr.SetVarValue("x", 2.0);
        }
    }

    std::atomic<int> m_nCalls{0};
    CExpression m_expr{17};
};

TEST_F(FunctionTest, CallsOnEveryPath) {
    const FormulaCase cases[] = {
        {"atan2(1,1)*4", 3.141592653589793, 0},
        {"max(x, 5, y)", 5.0, 0},
        {"max(x)", 2.0, 0},
        {"max(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,x)+1", 18.0, 0},
        {"seven()*x", 14.0, 0},
        {"seven( )", 7.0, 0},
        {"twice(y)+twice(x)", 2.0, 4}, // the callback's code
        {"twice(y)+1/0", -1002.0, 1},  // the last code written survives
        {"1/0+twice(y)", -1002.0, 4},
        {"twice(twice(x)+max(x,y))", 12.0, 0},
        {"hyp(3, 4)", 5.0, 0},
        {"hyp(x, y) + z", std::sqrt(5.0), 3},
        {"sin(30)+hyp(x,0)", 2.5, 0},
    };
    for (const FormulaCase& c : cases)
        CheckEveryPath(c);
}

// A call parses when the object knows the function, with as many arguments as it takes; any
// other text parses as without it. Each change of the functions parses the formula again.
TEST_F(FunctionTest, CallsParseWhenTheFunctionIsKnown) {
    const struct {
        const char* pszText;
        int nStop;
    } cases[] = {
        {"atan2(1)", 0},  {"x+atan2(1,2,3)", 2}, {"max()", 0},    {"seven(1)", 0}, {"atan2(1,)", 8},
        {"atan2 1,2", 6}, {"cube(2)", 4},        {"max(1;2)", 5}, {"max", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_expr.SetExpression(c.pszText), c.nStop) << c.pszText;

    CExpression expr(17);
    EXPECT_EQ(expr.SetExpression("cube(3)"), 4); // not yet a function
    ASSERT_EQ(expr.AddFunction("cube(v)", "v*v*v"), CExpression::kFunctionDone);
    double dValue = 0.0;
    EXPECT_EQ(expr.GetValue(dValue), 0); // parsed again with the function
    EXPECT_EQ(dValue, 27.0);
    expr.RemoveFunction("cube");
    EXPECT_EQ(expr.GetValue(dValue), -1); // and again without it: no formula
    EXPECT_EQ(expr.SetExpression("cube(3)"), 4);
}

TEST_F(FunctionTest, RefusedFunctions) {
    struct Case {
        int nResult;
        int nExpected;
    };
    const Case cases[] = {
        {m_expr.AddFunction("", 1, Max), CExpression::kFunctionBadName},
        {m_expr.AddFunction("2f", 1, Max), CExpression::kFunctionBadName},
        {m_expr.AddFunction("f_1", 1, Max), CExpression::kFunctionBadName},
        {m_expr.AddFunction("Sqrt", 1, Max), CExpression::kFunctionKeyword},
        {m_expr.AddFunction("f", -2, Max), CExpression::kFunctionBadArgument},
        {m_expr.AddFunction("f", 1, nullptr), CExpression::kFunctionBadArgument},
        {m_expr.AddFunction("f(a, a)", "a"), CExpression::kFunctionBadArgument},
        {m_expr.AddFunction("f(a,)", "a"), CExpression::kFunctionBadArgument},
        {m_expr.AddFunction("f(a) x", "a"), CExpression::kFunctionBadArgument},
        {m_expr.AddFunction("f a", "a"), CExpression::kFunctionBadArgument},
        {m_expr.AddFunction("f(sin)", "1"), CExpression::kFunctionKeyword},
        {m_expr.AddFunction("cos(a)", "a"), CExpression::kFunctionKeyword},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].nResult, cases[i].nExpected) << "case " << i;
    EXPECT_EQ(m_expr.SetExpression("f(1)"), 1);
}

// A callback that adds a function to the object it is called from is refused.
double AddsAFunction(const double*, int, int*, void* pContext) {
    return static_cast<CExpression*>(pContext)->AddFunction("late", 0, Seven);
}

// A callback that evaluates the object it is called from gets code 3, as a cycle does.
double EvaluatesItsObject(const double*, int, int*, void* pContext) {
    double dValue = 1.0;
    const int nCode = static_cast<CExpression*>(pContext)->GetValue(dValue);
    return nCode * 10 + dValue;
}

TEST_F(FunctionTest, NoChangeDuringAnEvaluation) {
    ASSERT_EQ(m_expr.AddFunction("adder", 0, AddsAFunction, &m_expr), CExpression::kFunctionDone);
    ASSERT_EQ(m_expr.AddFunction("again", 0, EvaluatesItsObject, &m_expr),
              CExpression::kFunctionDone);
    const FormulaCase cases[] = {
        {"adder()", static_cast<double>(CExpression::kFunctionEvaluating), 0},
        {"x + again()", 2.0 + 30.0, 0},
    };
    for (const FormulaCase& c : cases)
        for (int i = 0; i < 3; ++i)
            CheckFormula(m_expr, c);
    EXPECT_EQ(m_expr.SetExpression("late()"), 4);
}

// A callback replaced by one of the same count is called from then on, without a new parse;
// replaced by another count, calls parse with the new count.
TEST_F(FunctionTest, ReplacedFunctions) {
    ASSERT_EQ(m_expr.SetExpression("seven()+1"), -1);
    for (int i = 0; i < 40; ++i) {
        double dValue = 0.0;
        ASSERT_EQ(m_expr.GetValue(dValue), 0);
        ASSERT_EQ(dValue, 8.0);
    }
    ASSERT_EQ(m_expr.AddFunction("seven", 0, Eight), CExpression::kFunctionDone);
    for (int i = 0; i < 3; ++i) {
        double dValue = 0.0;
        ASSERT_EQ(m_expr.GetValue(dValue), 0);
        EXPECT_EQ(dValue, 9.0);
    }
    ASSERT_EQ(m_expr.AddFunction("seven", 1, Max), CExpression::kFunctionDone);
    double dValue = 0.0;
    EXPECT_EQ(m_expr.GetValue(dValue), -1); // seven() takes one argument now
    ASSERT_EQ(m_expr.SetExpression("seven(3)+1"), -1);
    EXPECT_EQ(m_expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 4.0);
    ASSERT_EQ(m_expr.AddFunction("seven(a)", "a*7"), CExpression::kFunctionDone);
    EXPECT_EQ(m_expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 22.0);
}

TEST_F(FunctionTest, FormulaFunctions) {
    ASSERT_EQ(m_expr.AddFunction("sq(x)", "x*x"), CExpression::kFunctionDone); // hides x
    ASSERT_EQ(m_expr.AddFunction("norm(a,b,c)", "sqrt(sq(a)+sq(b)+sq(c))"),
              CExpression::kFunctionDone);
    ASSERT_EQ(m_expr.AddFunction("addx(a)", "a+x"), CExpression::kFunctionDone); // reads x
    ASSERT_EQ(m_expr.AddFunction("loop(n)", "loop(n-1)+1"), CExpression::kFunctionDone);
    ASSERT_EQ(m_expr.AddFunction("ping(n)", "pong(n)*2"), CExpression::kFunctionDone);
    ASSERT_EQ(m_expr.AddFunction("pong(n)", "ping(n)+1"), CExpression::kFunctionDone);
    ASSERT_EQ(m_expr.AddFunction("broken(a)", "a+"), CExpression::kFunctionDone);
    ASSERT_EQ(m_expr.AddFunction("zero()", "seven()-7"), CExpression::kFunctionDone);
    const FormulaCase cases[] = {
        {"sq(3)", 9.0, 0},
        {"sq(x+1)", 9.0, 0},
        {"norm(2, 3, 6)", 7.0, 0},
        {"addx(1)", 3.0, 0},
        {"sq(twice(y))", 4.0, 4}, // an argument is evaluated where its
                                  // parameter is used
        {"loop(3)", 1.0, 3},      // reaches itself: 0 with code 3 there
        {"ping(1)", 2.0, 3},
        {"zero()", 0.0, 0},
        {"x > 1 ? 1 : sq(1/0)", 1.0, 0},
    };
    m_expr.SetSyntax(CExpression::kSyntaxExtended);
    for (const FormulaCase& c : cases)
        CheckEveryPath(c);
    ASSERT_EQ(m_expr.SetExpression("loop(3)"), -1);
    double dValue = 0.0;
    ASSERT_EQ(m_expr.GetValue(dValue), 3);
    EXPECT_EQ(m_expr.GetUnresolvedName().str(), "loop");
    EXPECT_EQ(m_expr.SetExpression("1+broken(2)"), 2); // stops at the call
    // Formula variables read the functions too, and follow their changes.
    m_expr.AddVariable("v", CString("sq(4)"));
    ASSERT_EQ(m_expr.SetExpression("v+1"), -1);
    ASSERT_EQ(m_expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 17.0);
    m_expr.RemoveFunction("sq");
    EXPECT_EQ(m_expr.GetVarParsePos("v"), 2);
}

// The untaken branch of a conditional calls nothing: on the machine, the native code and
// every row of GetValues.
TEST_F(FunctionTest, TheUntakenBranchCallsNothing) {
    m_expr.SetSyntax(CExpression::kSyntaxExtended);
    ASSERT_EQ(m_expr.SetExpression("x > 0 ? twice(x) : twice(-x) + twice(0)"), -1);
    m_nCalls = 0;
    for (int i = 0; i < 50; ++i) {
        double dValue = 0.0;
        ASSERT_EQ(m_expr.GetValue(dValue), 0);
        ASSERT_EQ(dValue, 4.0);
    }
    EXPECT_EQ(m_nCalls.load(), 50);
    const std::vector<double> xs = {1, -1, 2, -2, 3, 0, 5};
    std::vector<double> values(xs.size());
    std::vector<int> codes(xs.size());
    const char* const names[] = {"x"};
    const double* const columns[] = {xs.data()};
    m_nCalls = 0;
    ASSERT_EQ(m_expr.GetValues(7, 1, names, columns, values.data(), codes.data()),
              CExpression::kValuesDone);
    EXPECT_EQ(m_nCalls.load(), 4 + 2 * 3); // one call a row taking the first branch, two else
    EXPECT_EQ(values[1], 2.0);
    EXPECT_EQ(codes[1], 0);
}

// GetValues calls a callback from several threads at once when it is given them.
TEST_F(FunctionTest, GetValuesCallsFromSeveralThreads) {
    ASSERT_EQ(m_expr.SetExpression("twice(x)+1"), -1);
    std::vector<double> xs(200000, 1.0);
    std::vector<double> values(xs.size());
    const char* const names[] = {"x"};
    const double* const columns[] = {xs.data()};
    m_nCalls = 0;
    ASSERT_EQ(
        m_expr.GetValues(static_cast<int>(xs.size()), 1, names, columns, values.data(), nullptr, 4),
        CExpression::kValuesDone);
    EXPECT_EQ(m_nCalls.load(), static_cast<int>(xs.size()));
    EXPECT_EQ(values.back(), 3.0);
}

// An exception from a callback leaves GetValue, on the machine and from the native code, and
// the object goes on working.
// An evaluation calls the host no more once a callback threw: each GetValue below calls the
// first callback once, never the second.
TEST_F(FunctionTest, ACallbacksExceptionPasses) {
    ASSERT_EQ(m_expr.AddFunction("throws", 1, CountsAndThrows, &m_nCalls),
              CExpression::kFunctionDone);
    m_expr.SetSyntax(CExpression::kSyntaxExtended);
    ASSERT_EQ(m_expr.SetExpression("x > 2 ? throws(x) + twice(x) : x + 1"), -1);
    for (int i = 0; i < 40; ++i) {
        double dValue = 0.0;
        ASSERT_EQ(m_expr.GetValue(dValue), 0);
    }
    m_expr.SetVarValue("x", 3.0);
    double dValue = 0.0;
    EXPECT_THROW(m_expr.GetValue(dValue), std::runtime_error);
    EXPECT_THROW(m_expr.GetValue(dValue), std::runtime_error);
    EXPECT_EQ(m_nCalls.load(), 2);
    m_expr.SetVarValue("x", 1.0);
    EXPECT_EQ(m_expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 2.0);
}

// An exception from a callback under GetValues leaves it on the calling thread, with one
// thread or several (without the hand-over a worker's exception ends the process), and the
// object goes on working.
TEST_F(FunctionTest, ACallbacksExceptionLeavesGetValues) {
    ASSERT_EQ(m_expr.AddFunction("throws", 1, Throws), CExpression::kFunctionDone);
    m_expr.SetSyntax(CExpression::kSyntaxExtended);
    ASSERT_EQ(m_expr.SetExpression("x > 2 ? throws(x) : x + 1"), -1);
    std::vector<double> xs(100000, 1.0);
    xs[xs.size() / 2] = 3.0;
    std::vector<double> values(xs.size());
    const char* const names[] = {"x"};
    const double* const columns[] = {xs.data()};
    for (int nThreads : {1, 4}) {
        EXPECT_THROW(m_expr.GetValues(static_cast<int>(xs.size()), 1, names, columns, values.data(),
                                      nullptr, nThreads),
                     std::runtime_error)
            << nThreads << " threads";
    }
    xs[xs.size() / 2] = 1.0;
    EXPECT_EQ(
        m_expr.GetValues(static_cast<int>(xs.size()), 1, names, columns, values.data(), nullptr, 4),
        CExpression::kValuesDone);
    EXPECT_EQ(values[xs.size() / 2], 2.0);
}

TEST_F(FunctionTest, TheNamesAFormulaUses) {
    ASSERT_EQ(m_expr.AddFunction("addw(a)", "a+w"), CExpression::kFunctionDone);
    ASSERT_EQ(m_expr.SetExpression("max(x, hyp(y, x), addw(k)) + x + seven()"), -1);
    const auto names = [this](BOOL bFunctions) {
        std::string text;
        for (int i = 0; i < m_expr.GetNameCount(bFunctions); ++i)
            text += m_expr.GetName(bFunctions, i).str() + " ";
        return text;
    };
    EXPECT_EQ(names(FALSE), "x y k w ");
    EXPECT_EQ(names(TRUE), "max hyp addw seven ");
    EXPECT_EQ(m_expr.GetName(FALSE, 4).str(), "");
    EXPECT_EQ(m_expr.SetExpression("1+"), 2);
    EXPECT_EQ(m_expr.GetNameCount(FALSE), 0);
    EXPECT_EQ(m_expr.GetNameCount(TRUE), 0);
}

} // namespace
