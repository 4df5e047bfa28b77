#include "Check.h"

#include <string>

// The extended syntax: what it reads, where it still stops, and that it reads nothing that
// the base language reads whole. The tests run with native code too (the .native suffix), and
// the conditional's cases also through GetValues, whose block machine masks its branches.
namespace {

struct StopCase {
    const char* pszText;
    int nStop;
};

// Without the switch the base language stops where it always did.
TEST(Syntax, TheBaseLanguageStopsWhereItDid) {
    const StopCase cases[] = {
        {"tan(45)", 3},  {"2.5e3", 3}, {"1<=2", 2},      {"1e-3", 1},   {"2>=1", 2},
        {"1==1", 1},     {"1!=2", 1},  {"x&&y", 1},      {"x||y", 1},   {"1?2:3", 1},
        {"hyp(3,4)", 3}, {"2E+2", 1},  {"x ? y : z", 2}, {"(1<=2)", 3},
    };
    for (const StopCase& c : cases) {
        CExpression expr(17);
        EXPECT_EQ(expr.GetSyntax(), CExpression::kSyntaxParts);
        EXPECT_EQ(expr.SetExpression(c.pszText), c.nStop) << c.pszText;
    }
}

TEST(Syntax, ExtendedTextsThatStillStop) {
    const StopCase cases[] = {
        {"2e+", 1},   {"2e", 1},    {"1.5.2e3", 5}, {"1<=", 3},   {"1?2", 3},     {"1?2:", 4},
        {"1<=2+", 5}, {"1 = 2", 2}, {"1&2", 1},     {"1? :2", 3}, {"tan(45)", 3}, {"1e3x", 3},
    };
    for (const StopCase& c : cases) {
        CExpression expr(17);
        expr.SetSyntax(CExpression::kSyntaxExtended);
        EXPECT_EQ(expr.SetExpression(c.pszText), c.nStop) << c.pszText;
    }
}

// x = 2, y = 0; z is unknown.
void Prepare(CExpression& expr) {
    expr.SetSyntax(CExpression::kSyntaxExtended);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("y", 0.0);
}

TEST(Syntax, ExtendedReadings) {
    const FormulaCase cases[] = {
        {"1e-3*1000", 1.0, 0},
        {"2.5E+2", 250.0, 0},
        {"1.5e3", 1500.0, 0},
        {"7.e1", 70.0, 0},
        {"1e400", HUGE_VAL, 0},
        {"1e-400", 0.0, 0},
        {"1<=2", 1.0, 0},
        {"2>=3", 0.0, 0},
        {"2==2", 1.0, 0},
        {"2!=2", 0.0, 0},
        {"1+2<=3", 2.0, 0}, // at the level of < and >: 1+(2<=3)
        {"1&&0", 0.0, 0},
        {"0||3", 1.0, 0},
        {"x>1 && x<3", 1.0, 0},
        {"y || y+1 && 0", 0.0, 0},
        {"!y==1", 1.0, 0},
        {"x ? 10 : 20", 10.0, 0},
        {"y ? 10 : 20", 20.0, 0},
        {"x ? y ? 1 : 2 : 3", 2.0, 0},
        {"1 ? 2 : 3 ? 4 : 5", 2.0, 0},
        {"(y ? 1 : 2)*3", 6.0, 0},
        {"|y-1 ? -5 : 5|", 5.0, 0},
        {"1 || 1/y", 1.0, 1},         // both operands are evaluated
        {"y != 0 ? 1/y : 0", 0.0, 0}, // the untaken branch writes no code
        {"y ? z : 1", 1.0, 0},
        {"x ? 1/y : sqrt(-1)", -1000.0, 1},
        {"y ? 1/y : sqrt(x-3)", 0.0, 4},
        {"2.5e3 + (1<=2)", 2501.0, 0}, // a base text stops, so the whole is read extended
    };
    for (const FormulaCase& c : cases) {
        CExpression expr(17);
        Prepare(expr);
        CheckFormula(expr, c);
        // The block machine, one row, y from a column.
        const char* const names[] = {"y"};
        const double ys[] = {0.0};
        const double* const columns[] = {ys};
        double dValue = 12345.0;
        int nCode = -7;
        ASSERT_EQ(expr.GetValues(1, 1, names, columns, &dValue, &nCode), CExpression::kValuesDone);
        EXPECT_TRUE(SameDouble(dValue, c.dValue) && nCode == c.nCode)
            << "GetValues of " << c.pszFormula << ": " << Show(dValue) << " code " << nCode;
    }
}

// A conditional over rows takes each row's branch alone: the codes of the other branch are
// not written for it, also when the branches nest and read formula variables.
TEST(Syntax, ConditionalRowsWriteOnlyTheirBranchsCodes) {
    CExpression expr(17);
    Prepare(expr);
    expr.AddVariable("inv", CString("1/y"));
    ASSERT_EQ(expr.SetExpression("y < 0 ? sqrt(y) : y > 1 ? log(y-2) : 1/y + inv"), -1);
    const double ys[] = {-4.0, 0.0, 0.5, 1.5, 3.0, 4.0};
    const char* const names[] = {"y"};
    const double* const columns[] = {ys};
    double values[6];
    int codes[6];
    ASSERT_EQ(expr.GetValues(6, 1, names, columns, values, codes), CExpression::kValuesDone);
    for (int i = 0; i < 6; ++i) {
        expr.SetVarValue("y", ys[i]);
        double dValue = 0.0;
        const int nCode = expr.GetValue(dValue);
        EXPECT_TRUE(SameDouble(values[i], dValue) && codes[i] == nCode)
            << "y = " << ys[i] << ": rows " << Show(values[i]) << " code " << codes[i]
            << ", GetValue " << Show(dValue) << " code " << nCode;
    }
    // y = -4: sqrt's code; y = 0: 1/y's; y = 1.5: log's; the others none.
    EXPECT_EQ(codes[0], 4);
    EXPECT_EQ(codes[1], 1);
    EXPECT_EQ(codes[2], 0);
    EXPECT_EQ(codes[3], 4);
    EXPECT_EQ(codes[4], 0);
}

// Formula variables parse with their object's syntax, also when it changes after them.
TEST(Syntax, FormulaVariablesFollowTheSyntax) {
    CExpression expr(17);
    expr.AddVariable("big", CString("1e3"));
    EXPECT_EQ(expr.GetVarParsePos("big"), 1);
    ASSERT_EQ(expr.SetExpression("big+1"), -1);
    double dValue = 0.0;
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 1.0);
    expr.SetSyntax(CExpression::kSyntaxExtended);
    EXPECT_EQ(expr.GetSyntax(), CExpression::kSyntaxExtended);
    EXPECT_EQ(expr.GetVarParsePos("big"), -1);
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 1001.0);
    expr.AddVariable("small", CString("1e-3"));
    EXPECT_EQ(expr.GetVarParsePos("small"), -1);
    // The formula held is parsed again too: one that only the extended syntax reads goes.
    ASSERT_EQ(expr.SetExpression("big >= 1000"), -1);
    expr.SetSyntax(CExpression::kSyntaxParts);
    EXPECT_EQ(expr.GetValue(dValue), -1);
    expr.SetSyntax(7); // no syntax: nothing changes
    EXPECT_EQ(expr.GetSyntax(), CExpression::kSyntaxParts);
}

// After code 3, the name that could not be resolved; after any other code, none.
TEST(Syntax, TheUnresolvedNameIsTold) {
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("loop", CString("loop+1"));
    struct Case {
        const char* pszFormula;
        int nCode;
        const char* pszName;
    };
    const Case cases[] = {
        {"z+1", 3, "z"}, {"x+z*w", 3, "w"}, {"z+1/0", 1, ""}, {"x", 0, ""}, {"sqrt(-1)+q", 3, "q"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(expr.SetExpression(c.pszFormula), -1);
        double dValue = 0.0;
        EXPECT_EQ(expr.GetValue(dValue), c.nCode) << c.pszFormula;
        EXPECT_EQ(expr.GetUnresolvedName().str(), c.pszName) << c.pszFormula;
    }
    // A formula variable's own unresolved names stay inside it, as its codes do.
    ASSERT_EQ(expr.SetExpression("loop"), -1);
    double dValue = 0.0;
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(expr.GetUnresolvedName().str(), "");
    CExpression unbound;
    ASSERT_EQ(unbound.SetExpression("a*2"), -1);
    EXPECT_EQ(unbound.GetValue(dValue), 3);
    EXPECT_EQ(unbound.GetUnresolvedName().str(), "a");
}

} // namespace
