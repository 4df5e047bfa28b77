// The input drives quorvel --rows, run in this process on a table as its standard input: either
// raw bytes, which must end with an exit status the tool documents, or a table built from the
// input (header names among them text columns and names no formula can read, cells that are
// numbers or text, quoted when they must be, either line end, a byte order mark) with a formula
// whose names are known. The tool's output must then be the table with, for each row, what
// GetValue gives after SetVarValue of the row's numbers: the CSV reader, the choice of the
// columns the formula reads and the batches of GetValues against one evaluation a row.
#include "host/ExitStatus.h"
#include "host/Rows.h"

#include "FuzzSupport.h"
#include "ToolSupport.h"

#include <quorvel/Expression.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

// Header names: variables, a text column's, and names no formula can read.
const char* const kNames[] = {"x", "y", "z", "a", "f", "name", "unit price", "sin", "2x"};

// Formulas and the names they read; f is a formula variable defined on the command line.
struct Formula {
    const char* pszText;
    std::vector<std::string> reads;
    const char* pszDefinition; // null for none
};
const Formula kFormulas[] = {
    {"x+y", {"x", "y"}, nullptr},          {"x*2", {"x"}, nullptr}, {"f*y", {"x", "y"}, "f:=x-1"},
    {"sqrt(y)/z", {"y", "z"}, nullptr},    {"1/0", {}, nullptr},    {"a^2+x", {"a", "x"}, nullptr},
    {"sin(x)+int a", {"x", "a"}, nullptr},
};

std::string Shortest(double d) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

// A field as CSV writes it: quoted when it holds a comma, a quote or a line end.
std::string Field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Runs quorvel --rows with args on table as its standard input; gives its exit status and
// standard output.
int RunTool(const std::vector<std::string>& args, const std::string& table, std::string& out) {
    ToolStreams streams(table);
    std::vector<std::string> all{"--rows"};
    all.insert(all.end(), args.begin(), args.end());
    const int nStatus = RunRows(all);
    std::string err;
    streams.Finish(out, err);
    return nStatus;
}

// Raw bytes as the table: the tool ends with a status of its own, whatever they hold.
void RunRaw(FuzzedDataProvider& input) {
    const Formula& formula = input.PickValueInArray(kFormulas);
    std::vector<std::string> args{formula.pszText};
    if (formula.pszDefinition != nullptr)
        args.push_back(formula.pszDefinition);
    std::string out;
    const int nStatus = RunTool(args, input.ConsumeRemainingBytesAsString(), out);
    Require(nStatus == kExitOk || nStatus == kExitEvaluation || nStatus == kExitUsage
                ? ""
                : "raw table: status " + std::to_string(nStatus));
}

// A cell the table is built with: a number, or a text that is none.
std::string Cell(FuzzedDataProvider& input) {
    if (input.ConsumeBool())
        return Shortest(input.ConsumeBool() ? input.ConsumeFloatingPoint<double>()
                                            : input.ConsumeIntegralInRange(-9, 9));
    // "t" first: no text reads as a number, and no one-column row is an empty line.
    return "t" + input.ConsumeRandomLengthString(12);
}

void RunBuilt(FuzzedDataProvider& input) {
    const Formula& formula = input.PickValueInArray(kFormulas);
    const bool bCodes = input.ConsumeBool();
    const std::string end = input.ConsumeBool() ? "\r\n" : "\n";
    const std::string mark = input.ConsumeBool() ? "\xEF\xBB\xBF" : "";
    std::vector<std::string> header(input.ConsumeIntegralInRange<std::size_t>(1, 5));
    for (std::string& name : header)
        name = input.PickValueInArray(kNames);
    std::vector<std::vector<std::string>> rows(input.ConsumeIntegralInRange<std::size_t>(0, 24));
    for (auto& row : rows)
        for (std::size_t k = 0; k < header.size(); ++k)
            row.push_back(Cell(input));

    std::string table = mark;
    auto line = [&](const std::vector<std::string>& fields) {
        std::string text;
        for (std::size_t k = 0; k < fields.size(); ++k)
            text += (k == 0 ? "" : ",") + Field(fields[k]);
        return text;
    };
    table += line(header) + end;
    for (const auto& row : rows)
        table += line(row) + end;
    std::vector<std::string> args{formula.pszText};
    if (formula.pszDefinition != nullptr)
        args.push_back(formula.pszDefinition);
    if (bCodes)
        args.insert(args.begin(), "--codes");
    std::string out;
    const int nStatus = RunTool(args, table, out);
    const std::string shown = "table:\n" + table + "formula: " + formula.pszText + "\n";

    // The model: a read name given twice, or also defined, is a usage error; the other
    // columns the formula reads are numbers, and its other names resolve as usual.
    bool bUsage = false;
    std::vector<std::size_t> read;
    for (std::size_t k = 0; k < header.size(); ++k) {
        const bool bRead = std::count(formula.reads.begin(), formula.reads.end(), header[k]) > 0;
        const bool bFirst = std::find(header.begin(), header.end(), header[k]) ==
                            header.begin() + static_cast<std::ptrdiff_t>(k);
        if (header[k] == "f" && formula.pszDefinition != nullptr)
            bUsage = true;
        else if (bRead && !bFirst)
            bUsage = true;
        else if (bRead)
            read.push_back(k);
    }
    if (bUsage) {
        Require(nStatus == kExitUsage && out.empty()
                    ? ""
                    : "status " + std::to_string(nStatus) + " for a usage error\n" + shown);
        return;
    }
    CExpression expression(17);
    if (formula.pszDefinition != nullptr)
        expression.AddVariable("f", CString("x-1"));
    for (std::size_t k : read)
        expression.AddVariable(header[k].c_str(), 0.0);
    if (expression.SetExpression(formula.pszText) != -1)
        std::abort();
    std::string expected = mark + line(header) + (bCodes ? ",result,code" : ",result") + end;
    bool bFailed = false;
    for (const auto& row : rows) {
        bool bNumbers = true;
        for (std::size_t k : read) {
            double d = 0.0;
            const std::string& cell = row[k];
            const auto res = std::from_chars(cell.data(), cell.data() + cell.size(), d);
            bNumbers = bNumbers && res.ec == std::errc() && res.ptr == cell.data() + cell.size();
            expression.SetVarValue(header[k].c_str(), d);
        }
        expected += line(row) + ",";
        if (bNumbers) {
            double dValue = 0.0;
            const int nCode = expression.GetValue(dValue);
            expected += Shortest(dValue) + (bCodes ? "," + std::to_string(nCode) : "");
            bFailed = bFailed || nCode != 0;
        } else {
            expected += bCodes ? "," : "";
            bFailed = true;
        }
        expected += end;
    }
    const int nExpected = bFailed ? kExitEvaluation : kExitOk;
    Require(nStatus == nExpected ? ""
                                 : "status " + std::to_string(nStatus) + ", expected " +
                                       std::to_string(nExpected) + "\n" + shown);
    Require(out == expected ? "" : "the tool wrote\n" + out + "where\n" + expected + shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool())
        RunRaw(input);
    else
        RunBuilt(input);
    return 0;
}
