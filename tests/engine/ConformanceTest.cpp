#include "engine/Language.h"
#include "engine/Native.h"
#include "engine/Operations.h"
#include "interface/Expression.h"

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Every operation of the language, as its row in language::kOperations gives it, on special
// arguments, through every way of evaluating a formula: the machine, the native code, and
// the block machine of GetValues on one row and on a thousand, on one thread and on four.
// The value each gives must have the bits of the row's definition (operations::Binary or
// operations::Unary), NaN sign and payload included, and the code must be the one the
// language's rules give: 1 for a zero divisor of an operation that checks it, the domain code
// for an argument outside a function's domain, else 0, and for the conditional the codes of
// the branch taken alone, and for a call of a host's function its own value and code. The
// formulas are written from each row's spelling and syntax (the
// extended grammar's rows with the extended syntax), so a row added to the table is tested
// here as it is.
namespace {

using Bits = std::uint64_t;

double FromBits(Bits n) {
    return std::bit_cast<double>(n);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinNormal = std::numeric_limits<double>::min();

// The arguments: zeros, NaNs of both signs with other payloads (quiet ones and signalling
// ones), infinities, subnormals, huge and tiny numbers, the small integers and halves, the
// degrees the trigonometric functions meet, the edges of INT's 32-bit range, exponents the
// power treats apart (integers, halves, huge ones) and the edges of EXP's range.
const double kSpecials[] = {
    0.0,
    -0.0,
    FromBits(0x7ff8000000000000), // the quiet NaN of positive sign
    FromBits(0xfff8000000000000), // the processor's default NaN
    FromBits(0x7ff8000000000123), // quiet, with a payload
    FromBits(0xfffc0000deadbeef), // quiet, negative, with a payload
    FromBits(0x7ff0000000000001), // signalling, the smallest payload
    FromBits(0xfff4000000000abc), // signalling, negative
    kInf,
    -kInf,
    FromBits(0x0000000000000001), // the smallest subnormal
    FromBits(0x8000000000000001),
    FromBits(0x000fffffffffffff), // the largest subnormal
    kMinNormal,
    -kMinNormal,
    kMax,
    -kMax,
    1e308,
    1e300,
    -1e300,
    1e-300,
    -1e-300,
    1.0,
    -1.0,
    0.5,
    -0.5,
    2.0,
    -2.0,
    3.0,
    -3.0,
    4.0,
    2.5,
    -4.0,
    0.1,
    1.0 / 3.0,
    1.0000000000000002,
    0.9999999999999999,
    30.0,
    45.0,
    90.0,
    -90.0,
    180.0,
    360.0,
    2147483647.0,
    2147483647.5,
    2147483648.0,
    -2147483648.0,
    -2147483648.5,
    -2147483649.0,
    1e10,
    -1e10,
    1024.0,
    1075.0,
    709.78,
    710.0,
    -745.0,
    -746.0,
};

// Constants written in formulas: the compiler makes instructions of their own for a
// constant operand (squares, exact reciprocals, folded operations), so each operation is
// also read with these on either side.
struct Constant {
    const char* pszText;
    double dValue;
};
const Constant kConstants[] = {
    {"0", 0.0},     {"0.5", 0.5}, {"1", 1.0},
    {"2", 2.0},     {"3", 3.0},   {"4", 4.0},
    {"0.25", 0.25}, {"10", 10.0}, {"2147483648", 2147483648.0},
    {"0.1", 0.1},
};
// The constants both of whose operands are constants.
constexpr int kFoldedConstants = 5;

// One operand of a formula: the variable x, the variable y, or a constant.
struct Operand {
    enum Kind { kX, kY, kConstant } kind;
    const Constant* pConstant = nullptr;

    std::string Text() const { return kind == kX ? "x" : kind == kY ? "y" : pConstant->pszText; }
    double Value(double x, double y) const {
        return kind == kX ? x : kind == kY ? y : pConstant->dValue;
    }
};

// A formula of one operation and the values of x and y it is evaluated for.
struct Form {
    const language::Operation* pOperation;
    Operand left;
    Operand right; // unused for a unary operation
    std::string strText;
    std::vector<double> xs;
    std::vector<double> ys;
};

// The conditional's branches write codes of their own, which only the branch taken may
// write: 1/y with code 1 for a zero y, sqrt(y) with code 4 for a negative one.
constexpr const char* kBranches[] = {"1/y", "sqrt(y)"};

// The host's function a call is tested with: bits that depend on both arguments and their
// order, NaNs passed on as they come, and a code of its own.
double HostFunction(const double* pArgs, int nArgs, int* pCode, void*) {
    if (nArgs != 2)
        return -1.0;
    if (pArgs[0] < pArgs[1])
        *pCode = 4;
    return pArgs[0] * 3.0 - pArgs[1];
}
constexpr const char* kHostFunction = "hostf";

std::string TextOf(const language::Operation& op, const Operand& left, const Operand& right) {
    if (op.arity == language::kBinary)
        return left.Text() + op.pszSpelling + right.Text();
    if (op.arity == language::kCalls)
        return std::string(kHostFunction) + op.pszSpelling[0] + left.Text() + "," + right.Text() +
               op.pszSpelling[1];
    if (op.arity == language::kChoice)
        return left.Text() + op.pszSpelling[0] + kBranches[0] + op.pszSpelling[1] + kBranches[1];
    switch (op.syntax) {
    case language::kPrefix:
        return op.pszSpelling + left.Text();
    case language::kBars:
        return op.pszSpelling + left.Text() + op.pszSpelling;
    default:
        return std::string(op.pszSpelling) + "(" + left.Text() + ")";
    }
}

std::vector<Form> MakeForms() {
    std::vector<Form> forms;
    const auto add = [&forms](const language::Operation& op, Operand left, Operand right) {
        Form form{&op, left, right, TextOf(op, left, right), {}, {}};
        const bool bX = left.kind == Operand::kX || right.kind == Operand::kX;
        const bool bY =
            left.kind == Operand::kY || right.kind == Operand::kY || op.arity == language::kChoice;
        if (bX && bY) {
            for (double x : kSpecials)
                for (double y : kSpecials) {
                    form.xs.push_back(x);
                    form.ys.push_back(y);
                }
        } else if (bX) {
            form.xs.assign(std::begin(kSpecials), std::end(kSpecials));
            form.ys.assign(form.xs.size(), 0.0);
        } else if (bY) {
            form.ys.assign(std::begin(kSpecials), std::end(kSpecials));
            form.xs.assign(form.ys.size(), 0.0);
        } else {
            form.xs = {0.0};
            form.ys = {0.0};
        }
        forms.push_back(std::move(form));
    };
    const Operand x{Operand::kX};
    const Operand y{Operand::kY};
    for (const language::Operation& op : language::kOperations) {
        if (op.arity == language::kBinary || op.arity == language::kCalls) {
            add(op, x, y);
            add(op, x, x);
            for (const Constant& c : kConstants) {
                add(op, x, {Operand::kConstant, &c});
                add(op, {Operand::kConstant, &c}, x);
            }
            for (int i = 0; i < kFoldedConstants; ++i)
                for (int j = 0; j < kFoldedConstants; ++j)
                    add(op, {Operand::kConstant, &kConstants[i]},
                        {Operand::kConstant, &kConstants[j]});
        } else {
            add(op, x, {});
            for (const Constant& c : kConstants)
                add(op, {Operand::kConstant, &c}, {});
        }
    }
    return forms;
}

const std::vector<Form>& Forms() {
    static const std::vector<Form> forms = MakeForms();
    return forms;
}

struct Outcome {
    double dValue;
    int nCode;
};

// What the language says the form gives for x and y.
Outcome Expected(const Form& form, double x, double y) {
    const BYTE chOp = form.pOperation->chCode;
    const double l = form.left.Value(x, y);
    if (form.pOperation->arity == language::kChoice) {
        if (l != 0.0)
            return {operations::Binary(kOpDivide, 1.0, y), y == 0.0 ? 1 : 0};
        int nCode = 0;
        const double dValue = operations::Unary(kOpSqrt, y, nCode);
        return {dValue, nCode};
    }
    if (form.pOperation->arity == language::kCalls) {
        const double args[] = {l, form.right.Value(x, y)};
        int nCode = 0;
        const double dValue = HostFunction(args, 2, &nCode, nullptr);
        return {dValue, nCode};
    }
    if (form.pOperation->arity == language::kBinary) {
        const double r = form.right.Value(x, y);
        return {operations::Binary(chOp, l, r),
                operations::ChecksDivisor(chOp) && r == 0.0 ? 1 : 0};
    }
    int nCode = 0;
    const double dValue = operations::Unary(chOp, l, nCode);
    return {dValue, nCode};
}

std::string Hex(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%016" PRIx64 " (%.17g)", std::bit_cast<Bits>(d), d);
    return buf;
}

// The cases that disagree, kept per operation and path, so that a fault shows as one failure
// with its count and a few examples rather than thousands of lines.
class Mismatches {
public:
    static constexpr int kExamples = 6;

    void Compare(const Form& form, const char* pszPath, std::size_t nCase, Outcome actual) {
        const double x = form.xs[nCase];
        const double y = form.ys[nCase];
        const Outcome expected = Expected(form, x, y);
        ++m_nCompared;
        if (std::bit_cast<Bits>(actual.dValue) == std::bit_cast<Bits>(expected.dValue) &&
            actual.nCode == expected.nCode)
            return;
        Entry& entry = m_entries[std::string(form.pOperation->pszStem) + " on " + pszPath];
        // The rows of a long call that run on from the first cases again count once.
        if (!entry.cases.insert({&form, nCase}).second)
            return;
        if (entry.cases.size() <= kExamples)
            entry.examples += "\n  " + form.strText + " with x = " + Hex(x) + ", y = " + Hex(y) +
                              ": expected " + Hex(expected.dValue) + " code " +
                              std::to_string(expected.nCode) + ", got " + Hex(actual.dValue) +
                              " code " + std::to_string(actual.nCode);
    }

    // Reports every operation and path that disagreed, and checks that cases were compared.
    void Report() const {
        EXPECT_GT(m_nCompared, 0u);
        for (const auto& [key, entry] : m_entries)
            ADD_FAILURE() << key << ": " << entry.cases.size()
                          << " case(s) differ from the definition" << entry.examples;
    }

private:
    struct Entry {
        std::set<std::pair<const Form*, std::size_t>> cases;
        std::string examples;
    };
    std::map<std::string, Entry> m_entries;
    std::size_t m_nCompared = 0;
};

// Makes native code after the given number of evaluations of every program while it lives
// (0: never), so that each path is the one the test names.
class ThresholdScope {
public:
    explicit ThresholdScope(unsigned n) : m_nOld(NativeCode::Threshold()) {
        NativeCode::SetThreshold(n);
    }
    ~ThresholdScope() { NativeCode::SetThreshold(m_nOld); }
    ThresholdScope(const ThresholdScope&) = delete;
    ThresholdScope& operator=(const ThresholdScope&) = delete;

private:
    unsigned m_nOld;
};

// An object holding the form's formula over the variables x and y, read with the syntax of
// the form's row.
void Prepare(CExpression& expr, const Form& form) {
    if (form.pOperation->grammar == language::kExtended)
        expr.SetSyntax(CExpression::kSyntaxExtended);
    ASSERT_EQ(expr.AddFunction(kHostFunction, 2, HostFunction), CExpression::kFunctionDone);
    expr.AddVariable("x", 0.0);
    expr.AddVariable("y", 0.0);
    ASSERT_EQ(expr.SetExpression(form.strText.c_str()), -1) << form.strText << " does not parse";
}

// GetValue case by case, with x and y changed in place between evaluations.
void RunGetValue(const Form& form, const char* pszPath, Mismatches& mismatches) {
    CExpression expr(17);
    Prepare(expr, form);
    for (std::size_t i = 0; i < form.xs.size(); ++i) {
        expr.SetVarValue("x", form.xs[i]);
        expr.SetVarValue("y", form.ys[i]);
        double dValue = 12345.0;
        const int nCode = expr.GetValue(dValue);
        mismatches.Compare(form, pszPath, i, {dValue, nCode});
    }
}

TEST(Conformance, Machine) {
    const ThresholdScope never(0);
    const unsigned long nMade = NativeCode::Made();
    Mismatches mismatches;
    for (const Form& form : Forms())
        RunGetValue(form, "the machine", mismatches);
    EXPECT_EQ(NativeCode::Made(), nMade) << "native code was made: not the machine's results";
    mismatches.Report();
}

TEST(Conformance, NativeCode) {
    const ThresholdScope first(1);
    Mismatches mismatches;
    for (const Form& form : Forms()) {
        const unsigned long nMade = NativeCode::Made();
        RunGetValue(form, "native code", mismatches);
        EXPECT_EQ(NativeCode::Made(), nMade + 1) << "no native code made for " << form.strText;
    }
    mismatches.Report();
}

// GetValues over the form's cases, nRows rows a call (the last call's rows run on from the
// first cases again), on nThreads threads.
void RunGetValues(const Form& form, int nRows, int nThreads, const char* pszPath,
                  Mismatches& mismatches) {
    CExpression expr(17);
    Prepare(expr, form);
    const std::size_t nCases = form.xs.size();
    const char* const names[] = {"x", "y"};
    std::vector<double> xs(static_cast<std::size_t>(nRows));
    std::vector<double> ys(xs.size());
    std::vector<double> values(xs.size());
    std::vector<int> codes(xs.size());
    for (std::size_t nFirst = 0; nFirst < nCases; nFirst += xs.size()) {
        for (std::size_t i = 0; i < xs.size(); ++i) {
            xs[i] = form.xs[(nFirst + i) % nCases];
            ys[i] = form.ys[(nFirst + i) % nCases];
        }
        const double* const columns[] = {xs.data(), ys.data()};
        values.assign(values.size(), 12345.0);
        codes.assign(codes.size(), -7);
        ASSERT_EQ(expr.GetValues(nRows, 2, names, columns, values.data(), codes.data(), nThreads),
                  CExpression::kValuesDone)
            << form.strText;
        for (std::size_t i = 0; i < xs.size(); ++i)
            mismatches.Compare(form, pszPath, (nFirst + i) % nCases, {values[i], codes[i]});
    }
}

TEST(Conformance, GetValuesOneRowACall) {
    const ThresholdScope never(0);
    Mismatches mismatches;
    for (const Form& form : Forms()) {
        RunGetValues(form, 1, 1, "GetValues of 1 row on 1 thread", mismatches);
        RunGetValues(form, 1, 4, "GetValues of 1 row on 4 threads", mismatches);
    }
    mismatches.Report();
}

TEST(Conformance, GetValuesThousandRowsACall) {
    const ThresholdScope never(0);
    Mismatches mismatches;
    for (const Form& form : Forms()) {
        RunGetValues(form, 1000, 1, "GetValues of 1000 rows on 1 thread", mismatches);
        RunGetValues(form, 1000, 4, "GetValues of 1000 rows on 4 threads", mismatches);
    }
    mismatches.Report();
}

// The text written for each row compiles to that row's operation, so the cases above reach
// every row of the table.
TEST(Conformance, EveryRowIsReadFromItsSpelling) {
    for (const language::Operation& op : language::kOperations) {
        const Form* pForm = nullptr;
        for (const Form& form : Forms())
            if (form.pOperation == &op && form.xs.size() > 1) {
                pForm = &form;
                break;
            }
        ASSERT_NE(pForm, nullptr) << op.pszStem;
        CExpression expr(17);
        Prepare(expr, *pForm);
        // A binary operation's instructions are named after its mnemonic; a unary one is
        // applied by its name and code.
        // The conditional jumps over its untaken branch; a call names its function.
        std::string instruction =
            "Apply " + std::string(op.pszStem) + " (code " + std::to_string(op.chCode) + ")";
        if (op.arity == language::kBinary)
            instruction = op.pszMnemonic;
        else if (op.arity == language::kChoice)
            instruction = "JumpUnless";
        else if (op.arity == language::kCalls)
            instruction = std::string("Call ") + kHostFunction;
        const std::string program = expr.DescribeProgram().str();
        EXPECT_NE(program.find(instruction), std::string::npos)
            << pForm->strText << " compiles to\n"
            << program;
    }
}

} // namespace
