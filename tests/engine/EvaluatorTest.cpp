/*
 * Pins what the evaluator returns for a formula: the value to the last bit and the code beside it.
 * Most tests are tables of formula, value and code that CheckTable runs through CheckFormula on
 * one bound object without variables. The others build their own objects, to reach a hand-made
 * node, an object that is not bound, one with no formula yet, and repeated evaluation with a
 * variable. Values are compared by bits, so 0.0 and -0.0 are different results, and so are two
 * NaNs of different sign.
 */
#include "Check.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// ASIN(2) must give this NaN and (-8)^(1/3) the one below. The comparison is by bits, so one does
// not pass for the other.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The processor's default NaN, which an operation that makes a NaN of numbers gives: on
// x86-64 the quiet NaN with the sign bit set and no payload.
const double kDefaultNaN = std::bit_cast<double>(std::uint64_t{0xfff8000000000000});

// Every formula here is evaluated on a bound object without variables, so a name is
// unresolved (code 3, value 0.0).
void CheckTable(std::initializer_list<FormulaCase> cases) {
    // One object serves the whole table, so a code or value left over from one row would show in
    // the next.
    CExpression expr(17);
    // An ASSERT that fails inside CheckFormula returns from that function only, so the rows after
    // a formula that does not parse still run.
    for (const FormulaCase& c : cases)
        CheckFormula(expr, c);
}

// The order differs from C's. Unary minus takes the whole sum after it: -2+3 is -(2+3) = -5, and
// 2*-3+4 is 2*-(3+4) = -14. Comparisons bind tighter than + and ^: 1+2<3 is 1+(2<3) = 2, and 2^3<4
// is 2^(3<4) = 2. Equal operators group from the left, power included: 2^3^2 is (2^3)^2 = 64, and
// 3>2>1 is 1>1 = 0.
TEST(Evaluator, Precedence) {
    CheckTable({
        {"1+2*3", 7.0, 0},
        {"2^3^2", 64.0, 0},
        {"-2+3", -5.0, 0},
        {"2*-3+4", -14.0, 0},
        {"(-2)+3", 1.0, 0},
        {"1+2<3", 2.0, 0},
        {"2^3<4", 2.0, 0},
        {"(1+2) * 3", 9.0, 0},
        {"sin 30 * 2", 0.9999999999999999, 0},
        {"10-4-3", 3.0, 0},
        {"64/4/2", 8.0, 0},
        {"2*3^2", 18.0, 0},
        {"1<2<3", 1.0, 0},
        {"3>2>1", 0.0, 0},
        {"!0+1", 2.0, 0},
        {"!1<1", 1.0, 0},
        {"--3", 3.0, 0},
        {"2--3", 5.0, 0},
    });
}

TEST(Evaluator, Blanks) {
    CheckTable({
        {"  1 +  2  ", 3.0, 0},
        {"( 1 + 2 ) * 3", 9.0, 0},
        {"sin (30) + 1", 1.5, 0},
        {"| 0 - 3 |  + 1", 4.0, 0},
        {"! 0", 1.0, 0},
    });
}

// Reading a number never sets a code here: too large a literal becomes infinity and too small a
// one 0.0, both with code 0. In 1.5.2 the text from the second point on does not count.
TEST(Evaluator, Numbers) {
    // The 4 stands at the 320th decimal place, which makes 4e-320, a subnormal that must not be
    // flushed to zero.
    const std::string subnormal = "0." + std::string(319, '0') + "4";
    CheckTable({
        {subnormal.c_str(), 4e-320, 0},
        {"1.5.2", 1.5, 0},
        {"7.", 7.0, 0},
        {"007", 7.0, 0},
        {"0.1", 0.1, 0},
        {"0.1+0.2", 0.30000000000000004, 0},
        {"123456789012345678901234567890", 1.2345678901234568e29, 0},
        {"1797693134862315708145274237317043567980705675258449965989174768031572607800285387605"
         "8955863276687817154045895351438246423432132688946418276846754670353751698604991057655"
         "1282076245490090389328944075868508455133942304583236903222948165808559332123348274797"
         "826204144723168738177180919299881250404026184124858368",
         1.7976931348623157e308, 0},
        {"1797693134862315807937289714053034150799341327710314240000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000",
         kInf, 0},
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000001",
         0.0, 0},
    });
}

// Angles are in degrees, so TG(90) is huge but finite, since 90 degrees has no exact value in
// radians. INT cuts toward zero, and a NaN, an infinity or a result outside the 32-bit range gives
// -2147483648: 2147483647.9 still fits, 2147483648 does not. ASIN outside its domain gives a NaN
// with code 0, unlike SQRT and LOG, which give 0.0 with code 4.
TEST(Evaluator, Functions) {
    CheckTable({
        {"sin(30)", 0.49999999999999994, 0},
        {"SIN(30)", 0.49999999999999994, 0},
        {"sin(30)+2", 2.5, 0},
        {"COS(60)", 0.5000000000000001, 0},
        {"TG(45)", 0.9999999999999999, 0},
        {"TG(90)", 1.633123935319537e16, 0},
        {"CTG(0)", kInf, 0},
        {"CTG(45)", 1.0000000000000002, 0},
        {"ASIN(1)", 90.0, 0},
        {"ACOS(0)", 90.0, 0},
        {"ATG(1)", 45.0, 0},
        {"ASIN(2)", kNaN, 0},
        {"EXP(0)", 1.0, 0},
        {"EXP(1)", 2.718281828459045, 0},
        {"EXP(1000)", kInf, 0},
        {"SQRT(16)", 4.0, 0},
        {"SQRT(0)", 0.0, 0},
        {"SQRT(-0)", -0.0, 0},
        {"SQRT(ASIN(2))", kNaN, 0},
        {"LOG(1)", 0.0, 0},
        {"LOG(EXP(2))", 2.0, 0},
        {"LOG(ASIN(2))", kNaN, 0},
        {"FABS(-2.5)", 2.5, 0},
        {"FABS(-0)", 0.0, 0},
        {"|-2.5|", 2.5, 0},
        {"|0-3|", 3.0, 0},
        {"|-0|", 0.0, 0},
        {"INT(2.7)", 2.0, 0},
        {"INT(-2.7)", -2.0, 0},
        {"INT(-0.5)", 0.0, 0},
        {"INT(2147483647.9)", 2147483647.0, 0},
        {"INT(-2147483648.9)", -2147483648.0, 0},
        {"INT(2147483648)", -2147483648.0, 0},
        {"INT(3000000000)", -2147483648.0, 0},
        {"INT(ASIN(2))", -2147483648.0, 0},
        {"INT(EXP(1000))", -2147483648.0, 0},
        {"INT(-EXP(1000))", -2147483648.0, 0},
        {"2^10", 1024.0, 0},
        {"(-8)^(1/3)", kDefaultNaN, 0},
        {"3<5", 1.0, 0},
        {"5>3", 1.0, 0},
        {"5<5", 0.0, 0},
        {"5>5", 0.0, 0},
        {"ASIN(2)<1", 0.0, 0},
        {"ASIN(2)>1", 0.0, 0},
        {"!0", 1.0, 0},
        {"!-0", 1.0, 0},
        {"!5", 0.0, 0},
        {"!ASIN(2)", 0.0, 0},
    });
}

// A zero divisor gives the dividend times -1000, so (-2)/0 is 2000 and 0/0 is -0.0. The last code
// written wins, which makes the order of evaluation visible. For + the left operand comes first:
// SQRT(-1)+x ends with 3, x+SQRT(-1) with 4. For / the divisor is read and checked before the
// dividend: 1/x ends with 1, x/0 with 3. For ^ the exponent comes first: (1/0)^x ends with 1.
TEST(Evaluator, Codes) {
    CheckTable({
        {"1/0", -1000.0, 1},     {"(-2)/0", 2000.0, 1},
        {"-2/0", 2000.0, 1},     {"0/0", -0.0, 1},
        {"5/(2-2)", -5000.0, 1}, {"1/-0", -1000.0, 1},
        {"1/x", -1000.0, 1},     {"x/0", -0.0, 3},
        {"x+1", 1.0, 3},         {"2^x", 1.0, 3},
        {"x^(1/0)", kInf, 3},    {"(1/0)^x", 1.0, 1},
        {"SQRT(-4)", 0.0, 4},    {"LOG(0)", 0.0, 4},
        {"LOG(-0)", 0.0, 4},     {"LOG(-1)", 0.0, 4},
        {"LOG(x)", 0.0, 4},      {"SQRT(-1)+x", 0.0, 3},
        {"x+SQRT(-1)", 0.0, 4},  {"1/0+LOG(0)", -1000.0, 4},
        {"LOG(0)/0", -0.0, 4},   {"ASIN(2)/ASIN(2)", kNaN, 0},
        {"(1/0)*0+1", 1.0, 1},
    });
}

// The node is built by hand and given straight to Evaluate, without the parser. The result must be
// 0.0, not the leaf's 5.0, and the code is read through GetError.
TEST(Evaluator, NodeWithoutOperationGivesCode10) {
    ExprNode leaf{};
    leaf.chOp = 64;
    leaf.dValue = 5.0;
    ExprNode node{};
    node.chOp = 0;
    node.pLeft = &leaf;
    CExpressionBase expr;
    EXPECT_TRUE(SameDouble(expr.Evaluate(&node), 0.0));
    EXPECT_EQ(expr.GetError(), 10);
}

TEST(Evaluator, UnboundObjectResolvesNothing) {
    CExpressionBase expr;
    ASSERT_EQ(expr.SetExpression("x+1"), -1);
    double dValue = 0.0;
    EXPECT_EQ(expr.GetValue(dValue), 3);
    // The value is written even though the code is 3: x counts as 0.0, so the sum is 1.0.
    EXPECT_EQ(dValue, 1.0);
}

TEST(Evaluator, NewObjectHasNoValue) {
    CExpressionBase base;
    CExpression plain;
    CExpression bound(17);
    double dValue = 42.0;
    EXPECT_EQ(base.GetValue(dValue), -1);
    EXPECT_EQ(plain.GetValue(dValue), -1);
    EXPECT_EQ(bound.GetValue(dValue), -1);
    // With code -1 the caller's variable keeps what it held, through all three calls.
    EXPECT_EQ(dValue, 42.0);
}

// Parts of a formula made of constants alone are worked out once; the codes they write
// must come back on every evaluation all the same.
TEST(Evaluator, ConstantPartsGiveTheSameResultEveryTime) {
    CExpression expr(17);
    expr.AddVariable("x", 3.0);
    // Each row mixes constant parts with x or stands wholly on constants. In 1/0+x the constant
    // part gives -1000 and code 1, and x = 3 makes it -997.
    const FormulaCase cases[] = {
        {"1/0+x", -997.0, 1},
        {"x+1/0", -997.0, 1},
        {"LOG(0)*x", 0.0, 4},
        {"SQRT(-1)+SQRT(4)*x", 6.0, 4},
        {"(2+3)*(4-1)/(1+1)+x", 10.5, 0},
        {"x/(2-2)", -3000.0, 1},
        {"(1+1)/(x-x)", -2000.0, 1},
        {"(2*3)^(1+1)-x", 33.0, 0},
        {"-(1+2)*x", -9.0, 0},
        {"sin(30)*2", 0.9999999999999999, 0},
        {"x*sin(30)", 1.4999999999999998, 0},
        {"ASIN(2)+x", std::numeric_limits<double>::quiet_NaN(), 0},
        {"x+ASIN(2)", std::numeric_limits<double>::quiet_NaN(), 0},
        {"(1<2)+(3>4)+!0+|0-5|+x", 10.0, 0},
    };
    for (const FormulaCase& c : cases) {
        CheckFormula(expr, c);
        double dValue = 0.0;
        // CheckFormula has already parsed and evaluated the formula once. This call evaluates it
        // again without a new parse, so a code written only while the constants were worked out
        // would be missing here.
        int nCode = expr.GetValue(dValue);
        EXPECT_TRUE(SameDouble(dValue, c.dValue) && nCode == c.nCode)
            << "second evaluation of " << c.pszFormula << ": " << Show(dValue) << " code " << nCode;
    }
}

} // namespace
