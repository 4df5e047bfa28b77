#include "../HostChanges.h"
#include "Generator.h"
#include "Twin.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// GetValues against SetVarValue and GetValue row by row, on the differential test's fixture
// and formulas.
namespace {

constexpr int kMaxReported = 20;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Numbers that reach every path: zero of both signs, negatives for SQRT and LOG, NaNs of
// both signs and other payloads (a signalling one too), infinities, the edges of INT and
// numbers whose squares sit near a rounding midpoint.
const double kSamples[] = {2.0,
                           0.0,
                           -0.0,
                           -1.5,
                           1e308,
                           kNaN,
                           3.0,
                           -2.0,
                           0.5,
                           kInf,
                           -kInf,
                           2147483647.5,
                           1e-300,
                           45.0,
                           90.0,
                           1.0 / 3.0,
                           1e20,
                           -7.25,
                           0.1,
                           180.0,
                           std::bit_cast<double>(std::uint64_t{0xfff8000000000000}),
                           std::bit_cast<double>(std::uint64_t{0x7ff4000000000123}),
                           std::bit_cast<double>(std::uint64_t{0xfffc0000000beef0})};
constexpr std::size_t kSampleCount = sizeof kSamples / sizeof kSamples[0];

// Rows of columns for the named variables, each column walking the samples at its own pace.
struct Table {
    std::vector<const char*> names;
    std::vector<std::vector<double>> columns;
    std::vector<const double*> pointers;

    Table(std::vector<const char*> columnNames, std::size_t nRows) : names(std::move(columnNames)) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            std::vector<double> column(nRows);
            for (std::size_t i = 0; i < nRows; ++i)
                column[i] = kSamples[(i * (2 * k + 1) + i / kSampleCount + k) % kSampleCount];
            columns.push_back(std::move(column));
        }
        for (const std::vector<double>& column : columns)
            pointers.push_back(column.data());
    }
    int Rows() const { return static_cast<int>(columns.empty() ? 0 : columns[0].size()); }
};

struct Results {
    std::vector<double> values;
    std::vector<int> codes;
    int nResult;
};

Results Batch(CExpression& expression, const Table& table, int nThreads, bool bCodes = true) {
    Results r{std::vector<double>(table.Rows(), -12345.0), std::vector<int>(table.Rows(), -7), 0};
    r.nResult = expression.GetValues(table.Rows(), static_cast<int>(table.names.size()),
                                     table.names.data(), table.pointers.data(), r.values.data(),
                                     bCodes ? r.codes.data() : nullptr, nThreads);
    return r;
}

// The rows through the variable calls; the column variables get back their values after.
Results RowByRow(oracle::Twin& twin, const Table& table, const std::vector<double>& restore) {
    Results r{{}, {}, 0};
    for (int i = 0; i < table.Rows(); ++i) {
        for (std::size_t k = 0; k < table.names.size(); ++k)
            twin.Engine().SetVarValue(table.names[k], table.columns[k][i]);
        double dValue = -12345.0;
        r.codes.push_back(twin.Engine().GetValue(dValue));
        r.values.push_back(dValue);
    }
    for (std::size_t k = 0; k < table.names.size(); ++k)
        twin.Engine().SetVarValue(table.names[k], restore[k]);
    return r;
}

// The first row where the two differ, described; empty when they agree.
std::string Compare(const Results& expected, const Results& actual, bool bCodes = true) {
    for (std::size_t i = 0; i < expected.values.size(); ++i) {
        if (!oracle::SameValue(expected.values[i], actual.values[i]) ||
            (bCodes && expected.codes[i] != actual.codes[i]))
            return "row " + std::to_string(i) + ": expected " +
                   oracle::Describe({expected.codes[i], expected.values[i]}) + ", got " +
                   oracle::Describe({actual.codes[i], actual.values[i]});
    }
    return {};
}

// Generated formulas over columns and map variables; the fixture's formula variables use
// the columns (f, g, deep, p, q, inf), map numbers (y, X) and each other, with cycles.
void RunGenerated(const std::vector<const char*>& columns, std::uint64_t nSeed, int nFormulas,
                  int nRows) {
    oracle::Twin twin(17);
    twin.AddFixture();
    const Table table(columns, static_cast<std::size_t>(nRows));
    std::vector<double> restore;
    for (const char* name : columns)
        restore.push_back(twin.Model().ValueOf(name));
    oracle::FormulaGenerator generator(nSeed);
    int nReported = 0;
    for (int n = 0; n < nFormulas && nReported < kMaxReported; ++n) {
        const std::string text = generator.Next();
        if (twin.Engine().SetExpression(CString(text.c_str(), static_cast<int>(text.size()))) != -1)
            continue;
        const Results batch = Batch(twin.Engine(), table, 1);
        const Results threaded = Batch(twin.Engine(), table, 3);
        const Results valuesOnly = Batch(twin.Engine(), table, 1, false);
        const Results rows = RowByRow(twin, table, restore);
        std::string fault = Compare(rows, batch);
        if (fault.empty() && Compare(batch, threaded) != "")
            fault = "with threads, " + Compare(batch, threaded);
        if (fault.empty() && Compare(rows, valuesOnly, false) != "")
            fault = "without codes, " + Compare(rows, valuesOnly, false);
        if (fault.empty() && (batch.nResult != 0 || valuesOnly.codes[0] != -7))
            fault = "GetValues returned " + std::to_string(batch.nResult);
        if (!fault.empty()) {
            ++nReported;
            ADD_FAILURE() << "formula \"" << oracle::Escape(text) << "\", " << fault;
        }
    }
    // The batch calls left the variables as they were.
    EXPECT_EQ(twin.CheckMap(), "");
}

TEST(Batch, GeneratedFormulasOverOneColumn) {
    RunGenerated({"x"}, 14, 3000, 300);
}

TEST(Batch, GeneratedFormulasOverColumnsThatFormulaVariablesUse) {
    RunGenerated({"z", "x", "nan"}, 1414, 3000, 300);
}

// Enough rows and steps that the rows are shared among threads.
TEST(Batch, ThreadsDoNotChangeTheResults) {
    oracle::Twin twin(17);
    twin.AddFixture();
    const Table table({"x", "y"}, 300000);
    for (const char* text : {"deep*x + q/y - sqrt(y) + log(x) + x^2 + y^2 + int(x*y)",
                             "sin(x)*cos(y) + g/(x-y) - p + 1/z"}) {
        ASSERT_EQ(twin.Engine().SetExpression(text), -1);
        const Results one = Batch(twin.Engine(), table, 1);
        for (int nThreads : {0, 2, 7}) {
            const Results many = Batch(twin.Engine(), table, nThreads);
            EXPECT_EQ(Compare(one, many), "") << text << " on " << nThreads << " threads";
        }
        const Results rows = RowByRow(twin, table, {2.0, -0.5});
        EXPECT_EQ(Compare(rows, one), "") << text;
    }
}

// The unbound formula resolves no name, though the columns are in the map.
TEST(Batch, AnUnboundFormulaResolvesNoName) {
    oracle::Twin twin;
    twin.AddFixture();
    ASSERT_EQ(twin.Engine().SetExpression("x+1"), -1);
    const Table table({"x"}, 3);
    const Results r = Batch(twin.Engine(), table, 1);
    EXPECT_EQ(r.nResult, 0);
    EXPECT_EQ(r.values, std::vector<double>(3, 1.0));
    EXPECT_EQ(r.codes, std::vector<int>(3, 3));
}

// A formula variable reached through its own cycle from a column-dependent formula, in
// both orders, and one used twice in a row.
TEST(Batch, CyclesDependOnWhereTheyAreEntered) {
    oracle::Twin twin(17);
    twin.AddVariable("x", 1.0);
    twin.AddVariable("a", "b + x");
    twin.AddVariable("b", "a * 2 + x");
    twin.AddVariable("c", "a + b + a");
    const Table table({"x"}, 20);
    for (const char* text : {"a + b", "b + a", "c * c", "c - a/b"}) {
        ASSERT_EQ(twin.Engine().SetExpression(text), -1);
        const Results rows = RowByRow(twin, table, {1.0});
        EXPECT_EQ(Compare(rows, Batch(twin.Engine(), table, 1)), "") << text;
    }
}

// Each way a host changes what the formula reads between two calls. A call reuses what the
// call before compiled only while nothing it read has changed, so each change must show in
// the next call's rows as it shows in GetValue's.
struct Change {
    const char* pszHow;
    void (*change)(CExpression&);
};

// The batch against the rows one at a time, on column c of the given rows.
std::string CompareWithRows(CExpression& expr, const Table& table) {
    const Results batch = Batch(expr, table, 1);
    Results rows{{}, {}, 0};
    for (int i = 0; i < table.Rows(); ++i) {
        expr.SetVarValue("c", table.columns[0][i]);
        double dValue = -12345.0;
        rows.codes.push_back(expr.GetValue(dValue));
        rows.values.push_back(dValue);
    }
    return batch.nResult != 0 ? "GetValues returned " + std::to_string(batch.nResult)
                              : Compare(rows, batch);
}

TEST(Batch, ACallSeesEveryChangeSinceTheCallBefore) {
    const Change kChanges[] = {
        {"nothing", [](CExpression&) {}},
        {"SetVarValue in place", [](CExpression& e) { e.SetVarValue("x", 10.0); }},
        {"a handle", [](CExpression& e) { e.FindVariable("x").SetValue(-3.0); }},
        {"an unknown name added", [](CExpression& e) { e.AddVariable("w", 7.0); }},
        {"a formula in its place", [](CExpression& e) { e.AddVariable("x", "y*2"); }},
        {"removed", [](CExpression& e) { e.RemoveVariable("x"); }},
        {"a new payload through SetData",
         [](CExpression& e) {
             CValue* pValue = nullptr;
             ASSERT_TRUE(e.GetVarMap()->Lookup("x", pValue));
             pValue->SetData(new double(10.0));
         }},
        {"another object stored into the entry unseen",
         [](CExpression& e) { host_changes::StoreAnotherNumberUnseen(e, "x", 10.0); }},
        {"the object of another name moved in unseen",
         [](CExpression& e) { host_changes::SwapObjectsUnseen(e, "x", "y"); }},
        {"the same text parsed again", [](CExpression& e) { e.SetExpression("c*x+y/w"); }},
        {"another formula", [](CExpression& e) { e.SetExpression("c-x*y"); }},
        {"the whole map destroyed",
         [](CExpression& e) {
             e.DestroyVariableMap();
             e.AddVariable("c", 0.0);
         }},
    };
    const Table table({"c"}, 40);
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.pszHow);
        CExpression expr(17);
        expr.AddVariable("c", 0.0);
        expr.AddVariable("x", 2.0);
        expr.AddVariable("y", -5.0);
        ASSERT_EQ(expr.SetExpression("c*x+y/w"), -1);
        ASSERT_EQ(CompareWithRows(expr, table), "");
        c.change(expr);
        EXPECT_EQ(CompareWithRows(expr, table), "");
    }
}

// The failures of the call: each leaves the outputs untouched and names the column.
TEST(Batch, FailuresOfTheCall) {
    oracle::Twin twin(17);
    twin.AddFixture();
    ASSERT_EQ(twin.Engine().SetExpression("x+y"), -1);
    const double column[2] = {1.0, 2.0};
    struct Case {
        std::vector<const char*> names;
        int nRows;
        int nExpected;
        int nColumn;
    };
    const Case cases[] = {
        {{"x", "w"}, 2, CExpression::kValuesUnknownColumn, 1},
        {{"none"}, 2, CExpression::kValuesUnknownColumn, 0},
        {{"X", "x", "f"}, 2, CExpression::kValuesFormulaColumn, 2},
        {{"x", "y", "x"}, 2, CExpression::kValuesSameColumn, 2},
        {{"x", nullptr}, 2, CExpression::kValuesBadArgument, 1},
        {{"x"}, -1, CExpression::kValuesBadArgument, -1},
        {{"W"}, 0, CExpression::kValuesUnknownColumn, 0},
        {{"x"}, 0, CExpression::kValuesDone, -1},
    };
    for (const Case& c : cases) {
        std::vector<const double*> columns(c.names.size(), column);
        double values[2] = {-1.0, -1.0};
        int codes[2] = {-9, -9};
        int nColumn = 99;
        const int nResult =
            twin.Engine().GetValues(c.nRows, static_cast<int>(c.names.size()), c.names.data(),
                                    columns.data(), values, codes, 1, &nColumn);
        EXPECT_EQ(nResult, c.nExpected) << c.names[0] << " and " << c.names.size() - 1;
        EXPECT_EQ(nColumn, c.nColumn) << c.names[0] << " and " << c.names.size() - 1;
        EXPECT_EQ(values[0], -1.0);
        EXPECT_EQ(codes[1], -9);
    }
    const char* x = "x";
    const double* pColumn = column;
    EXPECT_EQ(twin.Engine().GetValues(2, 1, &x, &pColumn, nullptr),
              CExpression::kValuesBadArgument);
    const double* pNoColumn = nullptr;
    double out[2];
    EXPECT_EQ(twin.Engine().GetValues(2, 1, &x, &pNoColumn, out), CExpression::kValuesBadArgument);
    EXPECT_EQ(twin.Engine().GetValues(2, 1, &x, &pColumn, nullptr, nullptr, -1),
              CExpression::kValuesBadArgument);
    // Without a tree the call reports it and writes nothing, as GetValue does.
    ASSERT_EQ(twin.Engine().SetExpression("1+"), 2);
    double values[2] = {-1.0, -1.0};
    EXPECT_EQ(twin.Engine().GetValues(2, 1, &x, &pColumn, values), CExpression::kValuesNoFormula);
    EXPECT_EQ(values[1], -1.0);
    EXPECT_EQ(twin.CheckMap(), "");
}

} // namespace
