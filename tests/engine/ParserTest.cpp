/*
 * Feeds formula texts to a fresh or reused CExpressionBase and checks what the parse leaves
 * behind. SetExpression answers -1 when the whole text parses, otherwise the zero-based byte at
 * which the parse stopped, so 0 is a failure and not a success. Successful trees are flattened by
 * Describe and compared as strings, failed ones must leave a null root. Number leaves are compared
 * a second time as exact doubles against strtod, because the flattened form is rounded.
 */
#include "Check.h"

#include <cstdlib>
#include <random>
#include <string>

namespace {

// The tree in the notation code(operands), numbers and names as leaves.
std::string Describe(const ExprNode* pNode) {
    // A failed parse has no root; printing it as a word lets a failing case still show its result.
    if (pNode == nullptr)
        return "null";
    if (pNode->chOp == 64) {
        char buf[32];
        // %g keeps six significant digits, so 30 prints as "30" and the expected trees stay short,
        // but close doubles look alike here; CheckNumber compares the exact values.
        std::snprintf(buf, sizeof buf, "%g", pNode->dValue);
        return buf;
    }
    if (pNode->chOp == 96)
        return pNode->pName->GetString();
    std::string s = std::to_string(pNode->chOp) + "(";
    // The negation keeps its operand on the right with nothing to print on the left, so it must be
    // handled before the general case.
    if (pNode->chOp == 33)
        return s + Describe(pNode->pRight) + ")";
    s += Describe(pNode->pLeft);
    // Functions and |x| have a left operand only: sin(30) gives "150(30)", without a second
    // operand.
    if (pNode->pRight != nullptr)
        s += ", " + Describe(pNode->pRight);
    return s + ")";
}

struct TreeCase {
    const char* pszText;
    const char* pszTree;
};

// The expected trees pin down unusual precedence. A minus becomes a product with -1 over the whole
// sum that follows, so -2+3 is -1*(2+3), while -x^2 is -1*(x^2). The < binds tighter than +,
// powers group from the left, and a function takes only the next operand: sin x^2 is (sin x)^2.
TEST(Parser, WorkedExamplesBuildTheirTrees) {
    const TreeCase cases[] = {
        {"1+2*3", "43(1, 42(2, 3))"},
        {"2^3^2", "94(94(2, 3), 2)"},
        {"-2+3", "42(-1, 43(2, 3))"},
        {"2*-3+4", "42(2, 42(-1, 43(3, 4)))"},
        {"1+2<3", "43(1, 60(2, 3))"},
        {"sin(30)+x", "43(150(30), x)"},
        {"sin 30 * 2", "42(150(30), 2)"},
        {"!x<1", "60(33(x), 1)"},
        {"(1+2) * 3", "42(43(1, 2), 3)"},
        {"1 + !x", "43(1, 33(x))"},
        {"|x|+1", "43(124(x), 1)"},
        {"|x|  +1", "43(124(x), 1)"},
        {"Sin(30)", "150(30)"},
        {"SIN(30)", "150(30)"},
        {"sIn(30)", "150(30)"},
        {"X+x", "43(X, x)"},
        {"-x", "42(-1, x)"},
        {"-x^2", "42(-1, 94(x, 2))"},
        {"sin x^2", "94(150(x), 2)"},
        {"sin -30+60", "150(42(-1, 43(30, 60)))"},
        {"sin sin 30", "150(150(30))"},
        {"sinx+sin2+x2y", "43(43(sinx, sin2), x2y)"},
        {"!!x", "33(33(x))"},
        {"!-x", "33(42(-1, x))"},
        {"sqrt cos exp log tg ctg asin acos atg fabs int 1",
         "153(151(152(154(155(156(157(158(159(160(161(1)))))))))))"},
        {"sin (30) + 1", "43(150(30), 1)"},
        {"  1  ", "1"},
    };
    for (const TreeCase& c : cases) {
        CExpressionBase expr;
        int nResult = expr.SetExpression(c.pszText);
        std::string tree = Describe(expr.GetRoot());
        EXPECT_TRUE(nResult == -1 && tree == c.pszTree)
            << "text '" << c.pszText << "'\n  expected -1 " << c.pszTree << "\n  actual   "
            << nResult << " " << tree;
    }
}

// nStop is both the returned value and the position the object reports afterwards.
struct StopCase {
    const char* pszText;
    int nStop;
};

// Only blanks are skipped, so a tab stops the parse. Unknown functions read as names: tan(45)
// stops at 3, at the parenthesis. There is no exponent notation, hence 2.5e3 stops at the e, and
// 1.5.2x stops at 5 because the number takes in its second point.
TEST(Parser, FailuresStopAtTheirByte) {
    const StopCase cases[] = {
        {"1+", 2},       {"(1+2", 4},    {"1+2)", 3},   {"1 2", 2},    {"x_1", 1},
        {".5", 0},       {"sin", 3},     {"sin()", 4},  {"sin(30", 6}, {"tan(45)", 3},
        {"ctan(45)", 4}, {"atan(1)", 4}, {"", 0},       {"   ", 3},    {"1+\t2", 2},
        {"1\r", 1},      {"1\n+2", 1},   {"s in x", 2}, {"|x", 2},     {"|x)", 2},
        {"(x|", 2},      {"!", 1},       {"-", 1},      {"1+*2", 2},   {"2x", 1},
        {"3.5kg", 3},    {"2.5e3", 3},   {"1.5.2x", 5}, {"x+2y", 3},   {"\xc3\xa9", 0},
        {"1 + 2 )", 6},  {"sin 2x", 5},  {"()", 1},     {"#", 0},
    };
    for (const StopCase& c : cases) {
        CExpressionBase expr;
        int nResult = expr.SetExpression(c.pszText);
        EXPECT_TRUE(nResult == c.nStop && expr.GetRoot() == nullptr && expr.GetPos() == c.nStop)
            << "text '" << c.pszText << "'\n  expected stop " << c.nStop << "\n  actual   "
            << nResult << " (m_nPos " << expr.GetPos() << ")";
    }
}

TEST(Parser, StoredTextEndsWithTwoNuls) {
    CExpressionBase expr;
    ASSERT_EQ(expr.SetExpression("1+2"), -1);
    const CString& text = expr.GetExpression();
    // The two terminating NULs count in the length: 3 characters + 2 = 5.
    ASSERT_EQ(text.GetLength(), 5);
    EXPECT_EQ(text.GetAt(3), '\0');
    EXPECT_EQ(text.GetAt(4), '\0');
    EXPECT_EQ(text.Mid(0, 3), "1+2");
}

TEST(Parser, TextEndsAtItsFirstNul) {
    CExpressionBase expr;
    // The explicit length carries the bytes after the NUL into the string; if the parser read on,
    // the * would make this fail.
    EXPECT_EQ(expr.SetExpression(CString("1+2\0*", 5)), -1);
    EXPECT_EQ(Describe(expr.GetRoot()), "43(1, 2)");
}

TEST(Parser, FailedParseDropsTheEarlierTree) {
    CExpressionBase expr;
    ASSERT_EQ(expr.SetExpression("1+2"), -1);
    ASSERT_NE(expr.GetRoot(), nullptr);
    EXPECT_EQ(expr.SetExpression("1+"), 2);
    EXPECT_EQ(expr.GetRoot(), nullptr);
    // A value no formula here yields, to show that GetValue leaves its argument untouched when
    // there is no tree.
    double dValue = 7.0;
    EXPECT_EQ(expr.GetValue(dValue), -1);
    EXPECT_EQ(dValue, 7.0);

    // Builds a tree again, so that the empty text has one to drop.
    ASSERT_EQ(expr.SetExpression("1+2"), -1);
    EXPECT_EQ(expr.SetExpression(""), 0);
    EXPECT_EQ(expr.GetRoot(), nullptr);
    EXPECT_EQ(expr.GetValue(dValue), -1);
    EXPECT_EQ(dValue, 7.0);
}

TEST(Parser, ParseOfAnEmptyTextChangesNothing) {
    CExpressionBase expr;
    EXPECT_EQ(expr.Parse(), 0);
    EXPECT_EQ(expr.GetRoot(), nullptr);
    EXPECT_EQ(expr.GetPos(), 0);
}

TEST(Parser, NamesKeepTheirCase) {
    CExpressionBase expr;
    ASSERT_EQ(expr.SetExpression("AbC"), -1);
    // Stops here unless the root is a name leaf, since the next line dereferences pName.
    ASSERT_EQ(expr.GetRoot()->chOp, 96);
    EXPECT_EQ(*expr.GetRoot()->pName, "AbC");
}

// A number alone must parse to the double that atof reads from its digits and points.
void CheckNumber(const std::string& text) {
    CExpressionBase expr;
    const int nResult = expr.SetExpression(text.c_str());
    const ExprNode* pRoot = expr.GetRoot();
    ASSERT_TRUE(nResult == -1 && pRoot != nullptr && pRoot->chOp == 64)
        << "number " << text << " did not parse to a number leaf: " << nResult;
    // strtod stops at a second point, so 1.5.2 is expected to be 1.5 although the parser consumes
    // the whole text.
    const double dExpected = std::strtod(text.c_str(), nullptr);
    EXPECT_TRUE(SameDouble(pRoot->dValue, dExpected))
        << "number " << text << ": expected " << Show(dExpected) << ", got " << Show(pRoot->dValue);
}

TEST(Parser, NumbersReadAsAtofReadsThem) {
    // Includes ties between neighbouring doubles: 9007199254740993 lies midway and rounds to the
    // even ...992, while ...995 rounds up to ...996. The 400-zero texts overflow to infinity or
    // underflow to zero.
    const std::string cases[] = {
        "0",
        "007",
        "7.",
        "1.5.2",
        "0.1",
        "0.3",
        "123.456",
        "9007199254740992",
        "9007199254740993",
        "9007199254740995",
        "900719925474099.3",
        "1234567890123456789",
        "12345678901234567890",
        "0.0000000000000000000001",
        "0.00000000000000000000001",
        "1.0000000000000000000001",
        "00000000000000000000000001.5",
        "4503599627370497.5",
        "1" + std::string(400, '0'),
        "1" + std::string(400, '0') + ".5",
        "0." + std::string(400, '0') + "1",
        "0.000",
    };
    for (const std::string& text : cases)
        CheckNumber(text);
}

TEST(Parser, ShortNumbersReadAsAtofReadsThem) {
    // Digits of every length up to 20, with the point at every place, at the end or absent.
    std::mt19937_64 random(12345);
    for (int i = 0; i < 20000; ++i) {
        const int nDigits = 1 + static_cast<int>(random() % 20);
        std::string text;
        for (int j = 0; j < nDigits; ++j)
            text += static_cast<char>('0' + random() % 10);
        // 0 means no point, as a text such as .5 does not parse; nDigits puts the point at the
        // end.
        const int nPoint = static_cast<int>(random() % (nDigits + 1));
        if (nPoint != 0)
            text.insert(static_cast<std::size_t>(nPoint), 1, '.');
        CheckNumber(text);
    }
}

} // namespace
