#include "interface/Expression.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// GetValues against GetValue row by row, to the bit: NaNs are compared by their sign and
// payload too. The formulas put column variables, numbers and formula variables in every
// place an instruction takes an operand from, so that each way the block program is built
// from the formula's program is met.
namespace {

const double kInf = std::numeric_limits<double>::infinity();

double Bits(std::uint64_t n) {
    return std::bit_cast<double>(n);
}

// NaNs that differ in sign and payload, a signalling one among them.
const double kNaNs[] = {Bits(0x7ff8000000000001ULL), Bits(0xfff8000000000002ULL),
                        Bits(0x7ff8000000000333ULL), Bits(0x7ff0000000000005ULL)};

struct Columns {
    std::vector<const char*> names;
    std::vector<std::vector<double>> values;
    std::vector<const double*> pointers;

    // Every combination of the samples over the named columns.
    Columns(std::vector<const char*> columnNames, const std::vector<double>& samples)
        : names(std::move(columnNames)), values(names.size()) {
        std::size_t nRows = 1;
        for (std::size_t k = 0; k < names.size(); ++k)
            nRows *= samples.size();
        for (std::size_t i = 0; i < nRows; ++i) {
            std::size_t nRest = i;
            for (std::vector<double>& column : values) {
                column.push_back(samples[nRest % samples.size()]);
                nRest /= samples.size();
            }
        }
        for (const std::vector<double>& column : values)
            pointers.push_back(column.data());
    }
    int Rows() const { return static_cast<int>(values.empty() ? 0 : values[0].size()); }
};

// The first row where GetValues, on nThreads threads, and GetValue disagree in the bits of
// the value or in the code (without codes asked for, the value alone), described; empty when
// every row agrees.
std::string Disagreement(CExpression& expression, const Columns& columns, int nThreads = 1,
                         bool bCodes = true) {
    const int nRows = columns.Rows();
    std::vector<double> values(static_cast<std::size_t>(nRows), -12345.0);
    std::vector<int> codes(static_cast<std::size_t>(nRows), -7);
    const int nResult = expression.GetValues(
        nRows, static_cast<int>(columns.names.size()), columns.names.data(),
        columns.pointers.data(), values.data(), bCodes ? codes.data() : nullptr, nThreads);
    if (nResult != CExpression::kValuesDone)
        return "GetValues returned " + std::to_string(nResult);
    for (int i = 0; i < nRows; ++i) {
        for (std::size_t k = 0; k < columns.names.size(); ++k)
            expression.SetVarValue(columns.names[k], columns.values[k][i]);
        double dExpected = -12345.0;
        const int nExpected = expression.GetValue(dExpected);
        const auto nExpectedBits = std::bit_cast<std::uint64_t>(dExpected);
        const auto nBits = std::bit_cast<std::uint64_t>(values[i]);
        if (nExpectedBits != nBits || (bCodes && nExpected != codes[i]))
            return "row " + std::to_string(i) + ": GetValue gives code " +
                   std::to_string(nExpected) + " and bits " + std::to_string(nExpectedBits) +
                   ", GetValues code " + std::to_string(codes[i]) + " and bits " +
                   std::to_string(nBits);
    }
    return {};
}

// Each operation, alone, fused with another on either side, and with a constant or a number
// variable on either side, over rows where one, both or neither operand is a NaN.
TEST(BatchProgram, NaNsKeepTheirSignAndPayloadAsGetValueGivesThem) {
    const char* const formulas[] = {
        "a+b", "a-b", "a*b", "a/b", "a^b", "a<b", "a>b", "(a+b)*c", "c*(a+b)", "(a-b)/c", "c/(a*b)",
        "a*b+b*c", "(a<b)+c", "c-(a>b)", "a+n", "n+a", "a*n-b", "n/a", "a/n", "a/0.3", "0.3/a",
        "a/2", "a^2", "a^n", "n^a", "-a", "|a|", "fabs(a)-b", "sqrt(a)", "sqrt(a)*b", "int(a)",
        "!a", "sin(a)", "log(a)+b", "exp(a)*c", "a", "(a+b)+c", "a-(b-c)", "(a*b)/(c*a)", "a/(b<c)",
        "a*(b>c)", "(b<c)/a",
        // Three operations chained, each result on either side of the next, with up to two
        // constants in the loop's registers, a NaN among them, and with three, which are not.
        "a*b+c-b", "c-(a*b-c)", "b-(c-a*b)", "(c-a*b)*a", "2*a-b+3", "a-2*b+c", "a*b-2+c",
        "3-(a+2)*b", "a*n-b+c", "2*a+3-5", "a*a*a+2*a*a-3*a+1", "a+b*c-a*b+c*a-b*c"};
    std::vector<double> samples(std::begin(kNaNs), std::end(kNaNs));
    for (double d : {1.5, 0.0, -2.0, kInf})
        samples.push_back(d);
    const Columns columns({"a", "b", "c"}, samples);
    CExpression expression(17);
    for (const char* name : {"a", "b", "c"})
        expression.AddVariable(name, 1.0);
    expression.AddVariable("n", kNaNs[1]);
    for (const char* formula : formulas) {
        ASSERT_EQ(expression.SetExpression(formula), -1) << formula;
        EXPECT_EQ(Disagreement(expression, columns), "") << formula;
        // Without codes, steps fuse that a code step keeps apart otherwise: a division by a
        // comparison's 1 must still quieten a signalling NaN.
        EXPECT_EQ(Disagreement(expression, columns, 1, false), "") << formula << ", no codes";
    }
    // The same steps on threads that share the rows.
    ASSERT_EQ(expression.SetExpression("(a+b)*c-a/b"), -1);
    EXPECT_EQ(Disagreement(expression, columns, 3), "");
}

// Formula variables read as each operand of / and ^ (whose right operand is evaluated
// first), beside constants and numbers, with codes written inside them, cycles entered from
// several places and names without a value. Only the outer formula's codes are kept.
TEST(BatchProgram, FormulaVariablesInEveryOperandPlace) {
    CExpression expression(31);
    expression.AddVariable("x", 1.0);
    expression.AddVariable("y", 1.0);
    expression.AddVariable("n", 4.0);
    expression.AddVariable("z", 0.0);
    const std::pair<const char*, const char*> variables[] = {
        {"f", "x*2+y"},            // reads both columns
        {"g", "f/x"},              // a divisor column, under a formula variable
        {"h", "log(x)+sqrt(y)/z"}, // codes 4 and 1 that stay inside it
        {"d", "1/f"},              // a constant dividend of a formula variable's value
        {"k", "n*f"},              // a number folded beside a formula variable
        {"c1", "c2+x"},            // a cycle of two
        {"c2", "c1*y"},
        {"self", "self+y"}, // a cycle of one
        {"u", "missing+x"}, // a name without a value inside
        {"m", "n+z"},       // reaches no column: a constant
        {"t", "f^2-g"},     // a square of a formula variable's value
    };
    for (const auto& [name, text] : variables)
        expression.AddVariable(name, text);
    const char* const formulas[] = {
        "g",       "x/f",   "f/x",       "1/d",       "d/y",         "h*x",    "h",
        "c1",      "c2+c1", "c1/c2",     "self",      "self*x",      "u",      "u/x",
        "x/(f-f)", "2/g",   "g^2",       "f^y",       "y^f",         "log(f)", "sqrt(f-y)",
        "n/z+x",   "x/k",   "k/x",       "m*x",       "x/m",         "t",      "t/t",
        "f/0",     "0/f",   "missing/f", "f/missing", "(f<g)+(g>f)", "h/h",    "x^m"};
    const Columns columns({"x", "y"}, {2.0, 0.0, -1.5, -0.0, kNaNs[0], 0.5, kInf});
    for (const char* formula : formulas) {
        ASSERT_EQ(expression.SetExpression(formula), -1) << formula;
        EXPECT_EQ(Disagreement(expression, columns), "") << formula;
        // Without codes, steps fuse that a code step keeps apart otherwise: a division by a
        // comparison's 1 must still quieten a signalling NaN.
        EXPECT_EQ(Disagreement(expression, columns, 1, false), "") << formula << ", no codes";
    }
}

// Defines v0 = x and vi = v(i-1)/x + 0.5 for i up to nLength - 1, and returns the last name.
std::string Chain(CExpression& expression, int nLength) {
    expression.AddVariable("v0", "x");
    for (int i = 1; i < nLength; ++i)
        expression.AddVariable(("v" + std::to_string(i)).c_str(),
                               ("v" + std::to_string(i - 1) + "/x+0.5").c_str());
    return "v" + std::to_string(nLength - 1);
}

// A chain of formula variables far longer than any stack of calls would hold.
TEST(BatchProgram, ALongChainOfFormulaVariablesIsCompiledWithoutRecursion) {
    constexpr int kLength = 50000;
    CExpression expression(kLength * 2 + 1);
    expression.AddVariable("x", 1.0);
    const std::string last = Chain(expression, kLength);
    ASSERT_EQ(expression.SetExpression((last + "*x").c_str()), -1);
    EXPECT_EQ(Disagreement(expression, Columns({"x"}, {1.0, 2.0, 0.0, kNaNs[2]})), "");
}

// A chain that ends in a cycle back to its last member: each member is open while the ones
// before it are compiled, and the first finds the last one open.
TEST(BatchProgram, AChainThatEndsInACycle) {
    constexpr int kLength = 2000;
    CExpression expression(kLength * 2 + 1);
    expression.AddVariable("x", 1.0);
    const std::string last = Chain(expression, kLength);
    expression.SetVarValue("v0", (last + "+x").c_str());
    const Columns columns({"x"}, {1.0, 2.0, 0.0, kNaNs[2]});
    for (const std::string& formula : {last + "*x", std::string("v0"), "v1000-" + last}) {
        ASSERT_EQ(expression.SetExpression(formula.c_str()), -1) << formula;
        EXPECT_EQ(Disagreement(expression, columns), "") << formula;
    }
}

} // namespace

// A formula of the host's own class, held by a formula variable: the machine asks the variable
// for its value, and so must the block machine, once a call.
class HostFormula : public CFormula {
public:
    int GetValue(double& value) override {
        value = 7.25;
        return 0;
    }
    int Parse() override { return -1; }
};

TEST(BatchProgram, AFormulaOfTheHostsOwnClassIsAskedForItsValue) {
    CExpression expression(17);
    expression.AddVariable("a", 1.0);
    expression.AddVariable("h", CString("0"));
    CValue* pValue = nullptr;
    ASSERT_TRUE(expression.GetVarMap()->Lookup("h", pValue));
    pValue->SetData(static_cast<CFormula*>(new HostFormula));
    ASSERT_EQ(expression.SetExpression("a*h+h"), -1);
    const Columns columns({"a"}, {1.5, -2.0, 0.0});
    EXPECT_EQ(Disagreement(expression, columns), "");
    double dValue = 0.0;
    expression.SetVarValue("a", 2.0);
    ASSERT_EQ(expression.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 2.0 * 7.25 + 7.25);
}
