/*
 * Pins down the formula language with tables of texts and their expected stop position, value and
 * error code. CheckCases runs each row twice: first the oracle against the numbers in the table,
 * then the engine against the oracle through Twin::CheckFormula. A failure therefore shows whether
 * the oracle departs from the table or the engine from the oracle. Values are compared bit for
 * bit, so signed zeros and last digits in the tables matter.
 */
#include "Oracle.h"
#include "Twin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

// The defined cases of the formula language, each checked against both the oracle and the
// engine, over the fixture's variables (x is 2, y is -0.5, w is unknown, none has no value).
namespace {

// An evaluation code, not to be confused with a parse result of -1, which means the whole text
// parsed.
constexpr int kNoTree = -1;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    // A std::string rather than a char pointer, so that a text can contain NUL bytes.
    std::string text;
    int nParse;          // -1, or the stop position
    double dValue = 0.0; // when the text parses
    int nCode = 0;       // when the text parses
};

void CheckCases(const std::vector<Case>& cases) {
    oracle::Twin twin(17);
    twin.AddFixture();
    for (const Case& c : cases) {
        // A text that does not parse is expected to give a default Outcome; its value is then left
        // out of the comparison, and only the code has to match.
        const oracle::Outcome expected =
            c.nParse == -1 ? oracle::Outcome{c.nCode, c.dValue} : oracle::Outcome{};
        oracle::Formula formula(c.text);
        const oracle::Outcome got = twin.Model().Evaluate(formula);
        EXPECT_TRUE(formula.ParseResult() == c.nParse && got.nCode == expected.nCode &&
                    (got.nCode == kNoTree || oracle::SameValue(got.dValue, expected.dValue)))
            << "oracle, formula \"" << oracle::Escape(c.text) << "\": expected parse " << c.nParse
            << " and " << oracle::Describe(expected) << ", got parse " << formula.ParseResult()
            << " and " << oracle::Describe(got);
        EXPECT_EQ(twin.CheckFormula(c.text), "") << "engine";
    }
}

std::string Repeat(const std::string& piece, int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += piece;
    return text;
}

// Unary minus takes the whole sum after it: -2+3 is -(2+3) = -5, and 2*-3+4 is 2*-(3+4) = -14.
// Comparison binds tighter than + and ^: 1+2<3 is 1+(2<3) = 2, and 2^3<4 is 2^1 = 2. Powers group
// from the left, so 2^3^2 is 8^2 = 64. A function without parentheses takes just the 30 in sin
// 30*2.
TEST(Language, Precedence) {
    CheckCases({
        {"1+2*3", -1, 7.0, 0},
        {"2^3^2", -1, 64.0, 0},
        {"-2+3", -1, -5.0, 0},
        {"2*-3+4", -1, -14.0, 0},
        {"1+2<3", -1, 2.0, 0},
        {"2^3<4", -1, 2.0, 0},
        {"(-2)+3", -1, 1.0, 0},
        {"-x^2", -1, -4.0, 0},
        {"sin 30*2", -1, 0.99999999999999989, 0},
        {"sin -30+60", -1, std::sin((-90.0 * 3.141592653589793) / 180.0), 0},
        {"!w<1", -1, 0.0, 3},
        {"1 + !x", -1, 1.0, 0},
        {"!!x", -1, 1.0, 0},
        {"!-x", -1, 0.0, 0},
        {"X+x", -1, 12.0, 0},
        {"1--2", -1, 3.0, 0},
        {"8/2/2", -1, 2.0, 0},
        {"2-3-4", -1, -5.0, 0},
        {"1<2<3", -1, 1.0, 0},
    });
}

// The number is the zero-based index where parsing stops, which equals the length when the text
// ends too early, as in "1+". Blanks are skipped before the stop is reported, so "1 2" gives 2,
// but tabs and line ends are not blanks. tan, ctan and atan are not function names: they read as
// variables, and the parser stops at the parenthesis.
TEST(Language, StopPositions) {
    CheckCases({
        {"1+", 2},   {"(1+2", 4},   {"1+2)", 3},   {"1 2", 2},     {"x_1", 1},      {".5", 0},
        {"sin", 3},  {"sin()", 4},  {"sin(30", 6}, {"tan(45)", 3}, {"ctan(45)", 4}, {"atan(1)", 4},
        {"", 0},     {"   ", 3},    {"1+\t2", 2},  {"1\n", 1},     {"1\r+2", 1},    {"s in x", 2},
        {"2x", 1},   {"3.5kg", 3},  {"2.5e3", 3},  {"(2x)", 2},    {"|x", 2},       {"|x)", 2},
        {"()", 1},   {"x y", 2},    {"1+*2", 2},   {"-", 1},       {"!", 1},        {"sin sin", 7},
        {"\x80", 0}, {"1+\xff", 2}, {"|x|y|", 3},  {"1,5", 1},
    });
}

// A NUL ends the formula, so the text after it is ignored. Those strings carry an explicit length
// because a plain literal would be cut at the NUL. sin30 is read as one unknown name, hence value
// 0 with code 3.
TEST(Language, BlanksAndEnd) {
    CheckCases({
        {"(1+2) * 3", -1, 9.0, 0},
        {"sin (30) + 1", -1, 1.5, 0},
        {"|x|  +1", -1, 3.0, 0},
        {"  1 +  2  ", -1, 3.0, 0},
        {std::string("1+2\0garbage", 11), -1, 3.0, 0},
        {std::string("1+\0", 3), 2},
        {"sin30", -1, 0.0, 3},
    });
}

// A second point ends the value but not the number: the rest is consumed and dropped, so 1.5.2 is
// 1.5. Too many digits overflow to infinity and too small a fraction becomes 0, both with code 0.
TEST(Language, Numbers) {
    CheckCases({
        {"1.5.2", -1, 1.5, 0},
        {"7.", -1, 7.0, 0},
        {"007", -1, 7.0, 0},
        {"1..2", -1, 1.0, 0},
        {"0.1", -1, 0.1, 0},
        {"1.0000000000000002", -1, 1.0000000000000002, 0},
        {Repeat("9", 400), -1, kInf, 0},
        {"0." + Repeat("0", 400) + "1", -1, 0.0, 0},
    });
}

// Division by zero yields the numerator times -1000 with code 1, so 5/(2-2) is -5000 and 0/0 is
// -0.0. An unknown name reads as 0 with code 3. When two errors meet, one code survives, and it
// depends on where they stand: 1/w reports 1 but w/0 reports 3.
TEST(Language, CodesAndSubstitutes) {
    CheckCases({
        {"1/0", -1, -1000.0, 1},
        {"0/0", -1, -0.0, 1},
        {"5/(2-2)", -1, -5000.0, 1},
        {"-2/0", -1, 2000.0, 1},
        {"1/w", -1, -1000.0, 1},
        {"w/0", -1, -0.0, 3},
        {"w+1", -1, 1.0, 3},
        {"none+1", -1, 1.0, 3},
        {"2^w", -1, 1.0, 3},
        {"w^(1/0)", -1, kInf, 3},
        {"log(w)", -1, 0.0, 4},
        {"sqrt(-4)+w", -1, 0.0, 3},
        {"1/nan", -1, std::numeric_limits<double>::quiet_NaN(), 0},
    });
}

// Angles are in degrees, and function names ignore case although variable names do not. Negative
// roots and logarithms of zero give 0 with code 4, while asin(2) gives NaN with code 0. INT cuts
// toward zero, turns -0.5 into positive 0, and gives -2147483648 for NaN or 3000000000.
TEST(Language, Functions) {
    const double dNan = std::numeric_limits<double>::quiet_NaN();
    CheckCases({
        {"SQRT(-4)", -1, 0.0, 4},
        {"SQRT(0)", -1, 0.0, 0},
        {"sqrt(0*-1)", -1, -0.0, 0},
        {"sqrt(nan)", -1, dNan, 0},
        {"LOG(0)", -1, 0.0, 4},
        {"log(0*-1)", -1, 0.0, 4},
        {"LOG(1)", -1, 0.0, 0},
        {"log(nan)", -1, dNan, 0},
        {"SIN(30)", -1, 0.49999999999999994, 0},
        {"COS(60)", -1, 0.5000000000000001, 0},
        {"TG(45)", -1, 0.9999999999999999, 0},
        {"ASIN(1)", -1, 90.0, 0},
        {"asin(2)", -1, dNan, 0},
        {"ATG(1)", -1, 45.0, 0},
        {"CTG(0)", -1, kInf, 0},
        {"exp(1000)", -1, kInf, 0},
        {"fabs(-3)", -1, 3.0, 0},
        {"|-x|", -1, 2.0, 0},
        {"|y|", -1, 0.5, 0},
        {"INT(2.7)", -1, 2.0, 0},
        {"INT(-2.7)", -1, -2.0, 0},
        {"INT(-0.5)", -1, 0.0, 0},
        {"INT(3000000000)", -1, -2147483648.0, 0},
        {"INT(2147483647.9)", -1, 2147483647.0, 0},
        {"INT(-2147483648.9)", -1, -2147483648.0, 0},
        {"int(nan)", -1, -2147483648.0, 0},
        {"int(1/0*-1)", -1, 1000.0, 1},
        {"Sin(30)+sIn(30)", -1, 0.99999999999999989, 0},
        {"!nan", -1, 0.0, 0},
        {"3<5", -1, 1.0, 0},
        {"5<5", -1, 0.0, 0},
        {"nan<1", -1, 0.0, 0},
        {"nan>1", -1, 0.0, 0},
    });
}

// A variable met again inside its own evaluation counts as 0. So p is q*2 with q = 0+2, giving 4,
// while q is p+x with p = 0*2, giving 2. Errors inside a variable's formula do not reach the outer
// code: inf is -1000+0 with code 0, and broken is simply 0.
TEST(Language, FormulaVariables) {
    CheckCases({
        {"f", -1, 5.0, 0},
        {"g", -1, 4.5, 0},
        {"self", -1, 1.0, 0},
        {"self+1", -1, 2.0, 0},
        {"p", -1, 4.0, 0},
        {"q", -1, 2.0, 0},
        {"p+q", -1, 6.0, 0},
        {"broken", -1, 0.0, 0},
        {"broken+1", -1, 1.0, 0},
        {"inf", -1, -1000.0, 0},
    });
}

// Exactly n levels parse, and level n+1 stops the parser at the token that opens it: index n for
// one-character tokens, 4*n for "sin ". In the mixed case each " (-" adds two levels in three
// characters, and the final +1 skips the blank before the exclamation mark; with n = 4 that would
// be index 7. A long chain of additions does not count as nesting.
TEST(Language, NestingLimit) {
    const int n = oracle::kMaxNesting;
    CheckCases({
        {Repeat("(", n) + "1" + Repeat(")", n), -1, 1.0, 0},
        {Repeat("(", n + 1) + "1" + Repeat(")", n + 1), n},
        {Repeat("|", n) + "x" + Repeat("|", n), -1, 2.0, 0},
        {Repeat("-", n) + "1", -1, 1.0, 0},
        {Repeat("-", n + 1) + "1", n},
        {Repeat("!", n) + "0", -1, 0.0, 0},
        {Repeat("!", n + 1) + "0", n},
        {Repeat("sin ", n) + "0", -1, 0.0, 0},
        {Repeat("sin ", n + 1) + "0", 4 * n},
        {Repeat(" (-", n / 2) + " !1" + Repeat(")", n / 2), 3 * (n / 2) + 1},
        {Repeat("(1+", n) + "1" + Repeat(")", n), -1, n + 1.0, 0},
        {Repeat("1+", 5000) + "1", -1, 5001.0, 0},
    });
}

TEST(Language, UnboundObjectResolvesNoName) {
    oracle::Twin twin;
    twin.AddFixture();
    for (const char* text : {"x+1", "f", "self", "1/x", "sqrt(x)", "2+3"})
        EXPECT_EQ(twin.CheckFormula(text), "");
    // Binding comes after the variables were added, so the second round checks that both sides now
    // treat the existing names alike.
    twin.InitVariabileMap(5);
    for (const char* text : {"x+1", "f", "self", "1/x", "sqrt(x)", "2+3"})
        EXPECT_EQ(twin.CheckFormula(text), "");
}

} // namespace
