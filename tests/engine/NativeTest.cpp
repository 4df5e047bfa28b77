// Native code against the machine: the same values to the bit and the same codes, and the
// numbers it reads found again whenever the host changes what a name holds.
#include "Check.h"

#include "../HostChanges.h"
#include "engine/Native.h"
#include "engine/Program.h"
#include "values/Value.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Makes code at the first evaluation of every program parsed while it lives, or never.
class ThresholdScope {
public:
    explicit ThresholdScope(unsigned n) : m_nOld(NativeCode::Threshold()) {
        NativeCode::SetThreshold(n);
    }
    ~ThresholdScope() { NativeCode::SetThreshold(m_nOld); }

private:
    unsigned m_nOld;
};

void AddFixture(CExpression& expr) {
    expr.AddVariable("x", 2.5);
    expr.AddVariable("y", -3.0);
    expr.AddVariable("z", 0.0);
    expr.AddVariable("big", 1e300);
    expr.AddVariable("tiny", 1e-300);
}

struct Result {
    double dValue;
    int nCode;
};

// The value and code of text, evaluated twice on one object, so that code made at the first
// evaluation also serves the second.
Result Evaluate(const std::string& text, unsigned nThreshold) {
    ThresholdScope scope(nThreshold);
    CExpression expr(17);
    AddFixture(expr);
    EXPECT_EQ(expr.SetExpression(text.c_str()), -1) << text;
    Result first{12345.0, 0}, second{12345.0, 0};
    first.nCode = expr.GetValue(first.dValue);
    second.nCode = expr.GetValue(second.dValue);
    EXPECT_TRUE(SameDouble(first.dValue, second.dValue) && first.nCode == second.nCode) << text;
    return second;
}

void ExpectSameAsMachine(const std::string& text) {
    const Result machine = Evaluate(text, 0);
    const unsigned long nMade = NativeCode::Made();
    const Result native = Evaluate(text, 1);
    EXPECT_EQ(NativeCode::Made(), nMade + 1) << "no code made for " << text;
    EXPECT_TRUE(SameDouble(machine.dValue, native.dValue) && machine.nCode == native.nCode)
        << text << "\n  machine " << Show(machine.dValue) << " code " << machine.nCode
        << "\n  native  " << Show(native.dValue) << " code " << native.nCode;
}

// A formula that holds up to n values on the stack at once, all of them live across a call
// at the deepest one: more than the registers hold from n = 16 on (each left operand is a
// sum, which waits on the stack while the right one is computed). Its operators come from
// operators in turn.
std::string Nested(int n, const char* pszInnermost, std::string_view operators = "+-*/<>^") {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "(x+" + std::to_string(i % 5 + 1) + "." + std::to_string(i % 7) + ")" +
                operators[static_cast<std::size_t>(i) % operators.size()] + "(";
    text += pszInnermost;
    text += std::string(static_cast<std::size_t>(n), ')');
    return text;
}

} // namespace

TEST(Native, EveryFormOfEveryOperationGivesTheMachinesValueAndCode) {
    const char* kFormulas[] = {
        // each operand form of each operation: stack, constant and variable operands
        "(x+y)+(y+x)", "x+1", "1+x", "(x*2)+y", "x-y", "1-x", "x-1", "(x-y)-(y-x)", "x*y", "2*x",
        "(x*y)*(y*x)", "x<y", "y<x", "1<x", "x<1", "(x+1)<(y+1)", "x>y", "y>x", "1>x", "x>1",
        "(x+1)>(y+1)", "x/y", "1/x", "x/2", "(x+1)/(y+1)", "x^2", "2^x", "x^y", "(x+1)^(y+1)",
        "x^3", "y^3", "x^4", "x^1", "x^0.5", "y^0.5", "big^2", "tiny^3",
        // zero divisors in every form, and the code they write among later ones
        "x/z", "1/z", "z/z", "(x+1)/(z*2)", "x/0", "(x+1)/0", "1/(z*1)", "x/(y+3)", "sqrt(y)+x/z",
        "x/z+sqrt(y)", "(x/z)/(z/x)", "z/x", "0/z",
        // comparisons with NaN and infinities
        "(z/z)<1", "1<(z/z)", "(z/z)>1", "big*big>1", "0-big*big<1",
        // functions: inline, through the library, with domain errors
        "|y|", "fabs(y)", "-x", "!x", "!z", "int(x)", "int(y)", "int(big)", "sqrt(x)", "sqrt(y)",
        "sqrt(z)", "sqrt(z/z)", "sin(x)", "cos(y)", "exp(x)", "log(x)", "log(z)", "log(y)", "tg(x)",
        "ctg(x)", "asin(0.5)", "acos(x)", "atg(y)", "sin(30)+x*2",
        // names the map does not hold
        "x+nothing", "nothing/z",
        // the bench's formulas
        "(a+b)*(c-d)/(e+1)", "sqrt(x^2+y^2)", "x*x*x+2*x*x-3*x+1", "exp(-x)*cos(y)+log(1+x^2)"};
    for (const char* pszFormula : kFormulas)
        ExpectSameAsMachine(pszFormula);
}

TEST(Native, DeepStacksKeepTheirValuesAcrossCalls) {
    for (int n : {13, 14, 15, 16, 30, 100}) {
        for (const char* pszInner : {"x", "sin(x)+y^3", "x/z", "sqrt(y)", "(x+1)^(y-1)"})
            ExpectSameAsMachine(Nested(n, pszInner));
        // Without a call on every evaluation the code keeps no frame, and the calls of its
        // rare paths (a negative square root, powers that leave the fast forms) save what
        // they need themselves.
        for (const char* pszInner : {"x^2", "sqrt(y)", "tiny^3", "big^4", "x/z", "y^1"})
            ExpectSameAsMachine(Nested(n, pszInner, "+-*/<>"));
    }
}

TEST(Native, LongFormulasAndTheLimitOfTheCode) {
    std::string text = "x";
    for (int i = 0; i < 2000; ++i)
        text += (i % 3 == 0 ? "+y*" : i % 3 == 1 ? "-x/" : "+") + std::to_string(i % 9 + 1);
    ExpectSameAsMachine(text);
    // Longer than the code is made for: the machine evaluates it, with the same value.
    std::string huge = "x";
    while (huge.size() < 8 * NativeCode::kMaxInstructions)
        huge += "+x*1.5";
    const unsigned long nMade = NativeCode::Made();
    const Result native = Evaluate(huge, 1);
    EXPECT_EQ(NativeCode::Made(), nMade);
    const Result machine = Evaluate(huge, 0);
    EXPECT_TRUE(SameDouble(machine.dValue, native.dValue) && machine.nCode == native.nCode);
}

// Each way a host changes what x stands for between two evaluations of a formula whose code
// has been made.
struct Change {
    const char* pszHow;
    void (*change)(CExpression&);
    double dValue; // of x*2+1 afterwards
    int nCode;
};

TEST(Native, TheNumbersAreFoundAgainWhenTheHostChangesAName) {
    const Change kChanges[] = {
        {"SetVarValue in place", [](CExpression& e) { e.SetVarValue("x", 10.0); }, 21.0, 0},
        {"a handle", [](CExpression& e) { e.FindVariable("x").SetValue(10.0); }, 21.0, 0},
        {"a formula in its place", [](CExpression& e) { e.AddVariable("x", "y*2"); }, -11.0, 0},
        {"removed", [](CExpression& e) { e.RemoveVariable("x"); }, 1.0, 3},
        {"a new payload through SetData",
         [](CExpression& e) {
             CValue* pValue = nullptr;
             ASSERT_TRUE(e.GetVarMap()->Lookup("x", pValue));
             pValue->SetData(new double(10.0));
         },
         21.0, 0},
        {"another object stored into the entry unseen",
         [](CExpression& e) { host_changes::StoreAnotherNumberUnseen(e, "x", 10.0); }, 21.0, 0},
        {"the object of another name moved in unseen",
         [](CExpression& e) { host_changes::SwapObjectsUnseen(e, "x", "y"); }, -5.0, 0},
        {"the whole map destroyed", [](CExpression& e) { e.DestroyVariableMap(); }, 1.0, 3},
    };
    ThresholdScope scope(1);
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.pszHow);
        CExpression expr(17);
        AddFixture(expr);
        ASSERT_EQ(expr.SetExpression("x*2+1"), -1);
        double dValue = 0.0;
        ASSERT_EQ(expr.GetValue(dValue), 0);
        ASSERT_EQ(dValue, 6.0);
        c.change(expr);
        EXPECT_EQ(expr.GetValue(dValue), c.nCode);
        EXPECT_EQ(dValue, c.dValue);
        // And back to a number of its own.
        expr.AddVariable("x", 4.0);
        EXPECT_EQ(expr.GetValue(dValue), 0);
        EXPECT_EQ(dValue, 9.0);
    }
}

TEST(Native, SmallIntegerPowersGiveTheBitsOfTheLibrarysPow) {
    // The exponent is read through a volatile, so that the compiler cannot turn pow(x, 2.0)
    // into x*x.
    const auto libraryPow = [](double x, double y) {
        volatile double dExponent = y;
        return std::pow(x, dExponent);
    };
    std::mt19937_64 random(20261225);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-80, 80);
    std::vector<double> bases = {
        0.0,     -0.0,     1.0,    -1.0,    HUGE_VAL, -HUGE_VAL, NAN,   5e-324,
        0x1p-64, -0x1p-64, 0x1p64, -0x1p64, 0x1p-65,  0x1p63,    1e300, 1.0000000000000002};
    while (bases.size() < 100000)
        bases.push_back(std::ldexp(mantissa(random), exponent(random)));
    struct Row {
        const char* pszFormula;
        double dExponent;
    };
    const Row kRows[] = {{"x^1", 1.0},     {"x^2", 2.0},     {"x^3", 3.0},  {"x^4", 4.0},
                         {"(x*1)^2", 2.0}, {"(x*1)^1", 1.0}, {"x^2.5", 2.5}};
    ThresholdScope scope(1);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.pszFormula);
        CExpression expr(17);
        expr.AddVariable("x", 0.0);
        ASSERT_EQ(expr.SetExpression(row.pszFormula), -1);
        int nShown = 0;
        for (double x : bases) {
            expr.SetVarValue("x", x);
            double dValue = 0.0;
            expr.GetValue(dValue);
            const double dExpected = libraryPow(x, row.dExponent);
            if (!SameDouble(dValue, dExpected) && nShown++ < 10)
                ADD_FAILURE() << "x = " << Show(x) << ": pow gives " << Show(dExpected)
                              << ", the formula " << Show(dValue);
        }
        EXPECT_EQ(nShown, 0);
    }
}

TEST(Native, CodesGoWithTheirFormulasAndNewOnesAreMadeWithoutEnd) {
    // Many formulas, one after the other: each gets its code, as each code goes with its
    // formula.
    ThresholdScope scope(1);
    const unsigned long nMade = NativeCode::Made();
    constexpr int kFormulas = 10000;
    for (int i = 0; i < kFormulas; ++i) {
        CExpression expr(17);
        expr.AddVariable("x", i);
        ASSERT_EQ(expr.SetExpression("x*2+1"), -1);
        double dValue = 0.0;
        ASSERT_EQ(expr.GetValue(dValue), 0);
        ASSERT_EQ(dValue, 2.0 * i + 1);
    }
    EXPECT_EQ(NativeCode::Made(), nMade + kFormulas);
}

// A division by a power of two whose reciprocal is a double is made a multiplication by the
// reciprocal; a division by any other number stays one. Every path gives the quotient's bits,
// for dividends that overflow, underflow, or are zeros, infinities and NaNs.
TEST(Native, DivisionsByPowersOfTwoGiveTheQuotientsBits) {
    const double kInf = std::numeric_limits<double>::infinity();
    const double kDividends[] = {1.25,
                                 -3.7,
                                 0.0,
                                 -0.0,
                                 kInf,
                                 -kInf,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::max(),
                                 -std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::denorm_min(),
                                 3 * std::numeric_limits<double>::denorm_min(),
                                 0.1};
    struct Divisor {
        const char* pszText;
        double dValue;
        bool bMultiplies; // the program multiplies instead
    };
    const Divisor kDivisors[] = {
        {"2", 2.0, true},
        {"0.5", 0.5, true},
        {"0.25", 0.25, true},
        {"(0-4)", -4.0, true},
        {"(2^1023)", std::ldexp(1.0, 1023), true},
        {"(2^(0-1022))", std::ldexp(1.0, -1022), true},
        {"(2^(0-1023))", std::ldexp(1.0, -1023), true},  // its reciprocal, 2^1023, is a double
        {"(2^(0-1074))", std::ldexp(1.0, -1074), false}, // its reciprocal is not
        {"3", 3.0, false},
    };
    constexpr int kRows = static_cast<int>(std::size(kDividends));
    for (const Divisor& divisor : kDivisors) {
        for (const std::string& text :
             {"x/" + std::string(divisor.pszText), "(x*1)/" + std::string(divisor.pszText)}) {
            for (const unsigned nThreshold : {0u, 1u}) {
                ThresholdScope scope(nThreshold);
                CExpression expr(17);
                expr.AddVariable("x", 1.0);
                ASSERT_EQ(expr.SetExpression(text.c_str()), -1) << text;
                const std::string program = expr.DescribeProgram().GetString();
                EXPECT_EQ(program.find("Div") == std::string::npos, divisor.bMultiplies)
                    << text << ":\n"
                    << program;
                const unsigned long nMade = NativeCode::Made();
                for (const double x : kDividends) {
                    expr.SetVarValue("x", x);
                    double dValue = 0.0;
                    EXPECT_EQ(expr.GetValue(dValue), 0) << text;
                    EXPECT_TRUE(SameDouble(dValue, x / divisor.dValue))
                        << text << " with x = " << Show(x) << " (threshold " << nThreshold
                        << "): " << Show(dValue) << ", not " << Show(x / divisor.dValue);
                }
                EXPECT_EQ(NativeCode::Made(), nMade + nThreshold) << "code made for " << text;
                const char* const names[] = {"x"};
                const double* const columns[] = {kDividends};
                double values[kRows];
                ASSERT_EQ(expr.GetValues(kRows, 1, names, columns, values),
                          CExpression::kValuesDone);
                for (int i = 0; i < kRows; ++i)
                    EXPECT_TRUE(SameDouble(values[i], kDividends[i] / divisor.dValue))
                        << "GetValues of " << text << " with x = " << Show(kDividends[i]);
            }
        }
    }
}

namespace {

// A program of the given instructions: {code, slot or function, constant} each.
Program ProgramOf(std::initializer_list<Instruction> code) {
    Program program;
    program.code = code;
    return program;
}

struct CodeRun {
    double dValue;
    int nReturned; // what the code returns
    int nError;    // what it writes to pnError
};
// Runs code with ppNumbers pointing at numbers, on a stack of nStack values.
CodeRun RunCode(const NativeCode& code, const std::vector<double>& numbers, int nStack = 2) {
    std::vector<const double*> pointers;
    for (const double& d : numbers)
        pointers.push_back(&d);
    std::vector<double> spill(static_cast<std::size_t>(nStack) + 2);
    CodeRun run{12345.0, -1, 0};
    run.nReturned = code.Entry()(pointers.data(), &run.nError, spill.data(), &run.dValue);
    return run;
}

// The mappings of the process, as /proc/self/maps lists them: start, end and permissions.
struct Mapping {
    std::uintptr_t nStart, nEnd;
    std::string permissions;
};
std::vector<Mapping> Mappings() {
    std::vector<Mapping> mappings;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, permissions;
        in >> range >> permissions;
        const std::size_t nDash = range.find('-');
        mappings.push_back({std::stoull(range.substr(0, nDash), nullptr, 16),
                            std::stoull(range.substr(nDash + 1), nullptr, 16), permissions});
    }
    return mappings;
}

std::uint64_t Bits(double d) {
    return std::bit_cast<std::uint64_t>(d);
}

} // namespace

// The code runs from its own mapping, which is executable and not writable, and no page of
// the process is ever both, the code's or the assembler's. Each program reads constants and
// jumps to code after its end, which must find their places in the mapping it runs from.
TEST(Native, CodeRunsFromPagesThatAreExecutableAndNeverWritable) {
    struct Row {
        const char* pszWhat;
        Program program;
        double x;
        double dValue;
        int nCode;
    };
    const Row kRows[] = {
        {"x*1.5+0.25",
         ProgramOf({{kVar, 0, 0.0}, {kMulSC, 0, 1.5}, {kAddSC, 0, 0.25}, {kEnd, 0, 0.0}}), 2.0,
         3.25, 0},
        {"x<4", ProgramOf({{kVar, 0, 0.0}, {kLessSC, 0, 4.0}, {kEnd, 0, 0.0}}), 2.0, 1.0, 0},
        {"x>4", ProgramOf({{kVar, 0, 0.0}, {kGreaterSC, 0, 4.0}, {kEnd, 0, 0.0}}), 2.0, 0.0, 0},
        {"1/x, x zero", ProgramOf({{kVar, 0, 0.0}, {kDivCS, 0, 1.0}, {kEnd, 0, 0.0}}), 0.0,
         -1.0 / 0.001, 1},
        {"sqrt(x), x negative", ProgramOf({{kVar, 0, 0.0}, {kApply, kOpSqrt, 0.0}, {kEnd, 0, 0.0}}),
         -4.0, 0.0, 4},
        {"sqrt(x)", ProgramOf({{kVar, 0, 0.0}, {kApply, kOpSqrt, 0.0}, {kEnd, 0, 0.0}}), 6.25, 2.5,
         0},
        {"sin(x)", ProgramOf({{kVar, 0, 0.0}, {kApply, kOpSin, 0.0}, {kEnd, 0, 0.0}}), 30.0,
         std::sin(30.0 * 3.141592653589793 / 180.0), 0},
    };
    std::vector<std::unique_ptr<NativeCode>> codes;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.pszWhat);
        std::unique_ptr<NativeCode> pCode(NativeCode::Make(row.program));
        ASSERT_NE(pCode, nullptr);
        const CodeRun run = RunCode(*pCode, {row.x});
        EXPECT_TRUE(SameDouble(run.dValue, row.dValue)) << Show(run.dValue);
        EXPECT_EQ(run.nError, row.nCode);
        EXPECT_EQ(run.nReturned, row.nCode);
        const auto nEntry = reinterpret_cast<std::uintptr_t>(pCode->Entry());
        int nHolding = 0;
        for (const Mapping& m : Mappings()) {
            if (nEntry >= m.nStart && nEntry < m.nEnd) {
                ++nHolding;
                EXPECT_EQ(m.permissions.substr(0, 3), "r-x");
            }
        }
        EXPECT_EQ(nHolding, 1);
        codes.push_back(std::move(pCode));
    }
    for (const Mapping& m : Mappings())
        EXPECT_FALSE(m.permissions[1] == 'w' && m.permissions[2] == 'x')
            << std::hex << m.nStart << "-" << m.nEnd << " " << m.permissions;
}

// When both operands are NaNs the result is the left one's, quieted, whichever operand is
// evaluated first and wherever each comes from.
TEST(Native, TwoNaNsGiveTheLeftOnesQuieted) {
    const double dLeft = std::bit_cast<double>(std::uint64_t{0x7FF0000000000123}); // signalling
    const double dRight = std::bit_cast<double>(std::uint64_t{0xFFF8000000000456});
    const std::uint64_t nQuietLeft = Bits(dLeft) | (std::uint64_t{1} << 51);
    struct Row {
        const char* pszWhat;
        Program program; // left in slot 0, right in slot 1
    };
    const Row kRows[] = {
        {"AddSS", ProgramOf({{kVar, 0, 0.0}, {kVar, 1, 0.0}, {kAddSS, 0, 0.0}, {kEnd, 0, 0.0}})},
        {"AddSV", ProgramOf({{kVar, 0, 0.0}, {kAddSV, 1, 0.0}, {kEnd, 0, 0.0}})},
        {"SubSV", ProgramOf({{kVar, 0, 0.0}, {kSubSV, 1, 0.0}, {kEnd, 0, 0.0}})},
        {"MulSS", ProgramOf({{kVar, 0, 0.0}, {kVar, 1, 0.0}, {kMulSS, 0, 0.0}, {kEnd, 0, 0.0}})},
        {"MulSV", ProgramOf({{kVar, 0, 0.0}, {kMulSV, 1, 0.0}, {kEnd, 0, 0.0}})},
        {"DivSS, right first",
         ProgramOf({{kVar, 1, 0.0}, {kVar, 0, 0.0}, {kDivSS, 0, 0.0}, {kEnd, 0, 0.0}})},
        {"DivVS", ProgramOf({{kVar, 1, 0.0}, {kDivVS, 0, 0.0}, {kEnd, 0, 0.0}})},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.pszWhat);
        std::unique_ptr<NativeCode> pCode(NativeCode::Make(row.program));
        ASSERT_NE(pCode, nullptr);
        const CodeRun run = RunCode(*pCode, {dLeft, dRight});
        EXPECT_EQ(Bits(run.dValue), nQuietLeft) << std::hex << Bits(run.dValue);
        EXPECT_EQ(run.nError, 0);
    }
}

// An instruction, a function code or a lowering the writer does not know makes no code, so
// that the machine evaluates the program; a function it knows, in the same program, does.
TEST(Native, ProgramsWithWhatTheWriterDoesNotKnowGetNoCode) {
    struct Row {
        const char* pszWhat;
        unsigned nCode; // of the instruction after Var
        unsigned nSlot;
        bool bMade;
    };
    const Row kRows[] = {
        {"a function", kApply, kOpSin, true},
        {"a binary operation's code as a function", kApply, kOpAdd, false},
        {"a code of no operation", kApply, 200, false},
        {"a function's code with bits above a byte", kApply, 0x100 | kOpSin, false},
        {"an instruction past the last", kInstructionCount, 0, false},
        {"the last instruction code", 0xFF, 0, false},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.pszWhat);
        Program program;
        program.code = {{kVar, 0, 0.0}, {row.nCode, row.nSlot, 0.0}, {kEnd, 0, 0.0}};
        const std::unique_ptr<NativeCode> pCode(NativeCode::Make(program));
        EXPECT_EQ(pCode != nullptr, row.bMade);
    }
}

namespace {

// The code of x*c+k.
std::unique_ptr<NativeCode> LinearCode(double c, double k) {
    return std::unique_ptr<NativeCode>(NativeCode::Make(
        ProgramOf({{kVar, 0, 0.0}, {kMulSC, 0, c}, {kAddSC, 0, k}, {kEnd, 0, 0.0}})));
}

// Whether the code of LinearCode(c, k) gives x*c+k for x.
bool RunsLinear(const NativeCode& code, double c, double k, double x) {
    return SameDouble(RunCode(code, {x}).dValue, x * c + k);
}

std::uintptr_t PageOf(const NativeCode& code) {
    return reinterpret_cast<std::uintptr_t>(code.Entry()) & ~std::uintptr_t{4095};
}

} // namespace

// Far more codes alive at once than the process could have mappings of one code each: they
// share pages, and each runs right after others have joined its page and left it again.
TEST(Native, CodesSharePagesAndRunWhileOthersComeAndGo) {
    constexpr int kCodes = 70000;
    std::vector<std::unique_ptr<NativeCode>> codes;
    for (int i = 0; i < kCodes; ++i) {
        codes.push_back(LinearCode(i, 0.5));
        ASSERT_NE(codes.back(), nullptr) << "code " << i;
    }
    std::vector<std::uintptr_t> pages;
    for (const std::unique_ptr<NativeCode>& pCode : codes)
        pages.push_back(PageOf(*pCode));
    std::sort(pages.begin(), pages.end());
    const auto nPages = std::unique(pages.begin(), pages.end()) - pages.begin();
    EXPECT_LE(nPages * 8, kCodes) << nPages << " pages";
    // Every other code goes, and new ones take their places in the same pages.
    for (int i = 0; i < kCodes; i += 2)
        codes[i] = LinearCode(-i, 3.0);
    for (int i = 0; i < kCodes; ++i) {
        const double c = i % 2 == 0 ? -i : i;
        ASSERT_TRUE(RunsLinear(*codes[i], c, i % 2 == 0 ? 3.0 : 0.5, 1.25)) << "code " << i;
    }
    for (const Mapping& m : Mappings())
        EXPECT_FALSE(m.permissions[1] == 'w' && m.permissions[2] == 'x')
            << std::hex << m.nStart << "-" << m.nEnd << " " << m.permissions;
}

// The code's pages lie in the 2^37-byte region of the address space that holds the library's
// code, which GetValue jumps into it from; asked near an address in a region the system would
// not choose, the memory goes there too, writable and not executable.
TEST(Native, CodeMemoryLiesInTheRegionItIsAskedNear) {
    constexpr unsigned kRegionBits = 37;
    const auto inRegionOf = [](std::uintptr_t n, std::uintptr_t nNear) {
        return (n >> kRegionBits) == (nNear >> kRegionBits);
    };
    const auto nLibrary = reinterpret_cast<std::uintptr_t>(&native::MapCodeMemory);
    const std::unique_ptr<NativeCode> pCode = LinearCode(7, 0.5);
    ASSERT_NE(pCode, nullptr);
    EXPECT_TRUE(inRegionOf(PageOf(*pCode), nLibrary)) << std::hex << PageOf(*pCode);

    // A free region far from the libraries, found by a probe that takes no other place.
    std::uintptr_t nNear = 0;
    for (std::uintptr_t nTry : {0x300000000000ULL, 0x380000000000ULL, 0x500000000000ULL}) {
        void* p = mmap(reinterpret_cast<void*>(nTry), 4096, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED)
            continue;
        munmap(p, 4096);
        if (reinterpret_cast<std::uintptr_t>(p) == nTry) {
            nNear = nTry + 12345;
            break;
        }
    }
    ASSERT_NE(nNear, 0U) << "no free region to ask for";
    // A long code's size, not a whole number of pages, then staging pages: the second goes
    // right after the first, so that the mappings fill the region from where they began.
    constexpr std::size_t kOdd = 3 * 4096 + 100, kStaging = 16 * 4096;
    void* pFirst = native::MapCodeMemoryNear(nNear, kOdd, 0);
    void* pSecond = native::MapCodeMemoryNear(nNear, kStaging, MAP_POPULATE);
    for (auto [p, nBytes] : {std::pair{pFirst, kOdd}, std::pair{pSecond, kStaging}}) {
        ASSERT_NE(p, nullptr);
        const auto n = reinterpret_cast<std::uintptr_t>(p);
        EXPECT_TRUE(inRegionOf(n, nNear) && inRegionOf(n + nBytes - 1, nNear)) << std::hex << n;
        for (const Mapping& m : Mappings()) {
            if (n >= m.nStart && n < m.nEnd) {
                EXPECT_EQ(m.permissions.substr(0, 3), "rw-") << std::hex << n;
            }
        }
        static_cast<volatile char*>(p)[nBytes - 1] = 1;
    }
    EXPECT_EQ(static_cast<char*>(pSecond), static_cast<char*>(pFirst) + 4 * 4096);
    munmap(pFirst, kOdd);
    munmap(pSecond, kStaging);
}

// A code keeps running on one thread while another thread makes and frees codes in its page,
// which replaces the page under it.
TEST(Native, ACodeRunsOnWhileItsPageIsReplaced) {
    std::vector<std::unique_ptr<NativeCode>> codes;
    for (int i = 0; i < 64; ++i)
        codes.push_back(LinearCode(i, 1.0));
    NativeCode& running = *codes[0];
    std::atomic<bool> bDone{false};
    std::atomic<long> nWrong{0}, nRuns{0};
    std::thread runner([&] {
        while (!bDone.load()) {
            nWrong += !RunsLinear(running, 0.0, 1.0, 2.0);
            ++nRuns;
        }
    });
    int nSamePage = 0;
    for (int n = 0; n < 2000; ++n) {
        const std::size_t i = 1 + static_cast<std::size_t>(n) % 63;
        codes[i].reset();
        codes[i] = LinearCode(static_cast<double>(n), 1.0);
        nSamePage += PageOf(*codes[i]) == PageOf(running);
    }
    while (nRuns.load() < 1000)
        std::this_thread::yield();
    bDone = true;
    runner.join();
    EXPECT_EQ(nWrong.load(), 0);
    EXPECT_GT(nSamePage, 100); // the page was replaced that often while the code ran
}

// A process forked while another thread is making code can make code of its own: the fork
// waits for the code memory's lock, which neither process then finds held.
TEST(Native, AForkedChildMakesCodeWhileAThreadWasMakingIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator keeps no fork handlers: a child forked while the "
                    "other thread allocates waits for its lock for ever (seen with GCC 12's)";
#endif
    std::atomic<bool> bDone{false};
    std::thread maker([&] {
        for (int n = 0; !bDone.load(); ++n)
            LinearCode(static_cast<double>(n), 2.0).reset();
    });
    int nFailed = 0;
    for (int n = 0; n < 40 && nFailed == 0; ++n) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(5); // a child that finds the lock held for ever ends here
            const std::unique_ptr<NativeCode> pCode = LinearCode(3.0, 0.5);
            _exit(pCode != nullptr && RunsLinear(*pCode, 3.0, 0.5, 2.0) ? 0 : 1);
        }
        int nStatus = 0;
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
        nFailed += !(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    }
    bDone = true;
    maker.join();
    EXPECT_EQ(nFailed, 0);
}
