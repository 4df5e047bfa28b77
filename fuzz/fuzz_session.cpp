// The input drives a quorvel -i session: definitions of numbers and formulas, formula
// lines, removals, listings and raw lines of any bytes. The tool runs in this process (its
// main renamed) on the session as its standard input, and what it prints must be what a
// CExpression given the same calls answers: the library's own answers, through the
// exported surface only.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <editline/readline.h>
#include <unistd.h>

#define main QuorvelMain
#include "host/main.cpp"
#undef main

#include "FuzzSupport.h"
#include "ToolSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include <fcntl.h>

namespace {

const char* const kNames[] = {"a", "b", "x", "y", "deep"};

// What the session should print, from a CExpression given the calls the tool makes.
class Model {
public:
    Model() : m_expression(17) {}

    void DefineNumber(const std::string& name, double d) {
        m_expression.AddVariable(CString(name.c_str()), d);
        m_definitions[name] = {false, Shortest(d)};
    }
    void DefineFormula(const std::string& name, const std::string& text) {
        m_expression.AddVariable(CString(name.c_str()), CString(text));
        m_definitions[name] = {true, text};
    }
    void Remove(const std::string& name) {
        if (m_definitions.erase(name) != 0)
            m_expression.RemoveVariable(CString(name.c_str()));
    }
    void Evaluate(const std::string& text) {
        if (m_expression.SetExpression(CString(text)) != -1)
            return;
        double d = 0.0;
        m_expression.GetValue(d);
        m_strOut += Shortest(d) + "\n";
    }
    void List() {
        for (const auto& [name, def] : m_definitions) {
            CValue* pValue = nullptr;
            double d = 0.0;
            if (m_expression.GetVarMap()->Lookup(name.c_str(), pValue) && pValue != nullptr)
                d = pValue->GetDouble();
            m_strOut += def.bFormula ? name + " := " + def.strText + "    (" + Shortest(d) + ")\n"
                                     : name + " = " + def.strText + "\n";
        }
    }
    const std::string& Out() const { return m_strOut; }

    static std::string Shortest(double d) {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, d);
        return std::string(buf, res.ptr);
    }

private:
    struct Def {
        bool bFormula;
        std::string strText;
    };
    CExpression m_expression;
    std::map<std::string, Def> m_definitions;
    std::string m_strOut;
};

// The tool's trimming: blanks and tabs at the front, CRs too at the back.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Bytes for the text of a formula: no line break, no NUL.
std::string FormulaText(FuzzedDataProvider& input) {
    std::string text = input.ConsumeRandomLengthString(48);
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// Appends one line to the session and what it means to the model.
void AddLine(FuzzedDataProvider& input, std::string& session, Model& model) {
    const std::string name = input.PickValueInArray(kNames);
    const std::string end = input.ConsumeBool() ? "\r\n" : "\n";
    switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0: {
        const double d = input.ConsumeFloatingPoint<double>();
        session += name + " = " + Model::Shortest(d) + end;
        model.DefineNumber(name, d);
        break;
    }
    case 1: {
        const std::string text = FormulaText(input);
        session += name + " := " + text + end;
        model.DefineFormula(name, std::string(TrimBlanks(text)));
        break;
    }
    case 2:
        session += ":del " + name + end;
        model.Remove(name);
        break;
    case 3:
        session += ":vars" + end;
        model.List();
        break;
    default: {
        // A formula line, or raw bytes: a NUL makes the line an error, '=' a definition and a
        // leading ':' a command, which the raw lines here avoid.
        std::string text =
            input.ConsumeBool() ? FormulaText(input) : input.ConsumeRandomLengthString(48);
        std::replace(text.begin(), text.end(), '\n', ' ');
        std::replace(text.begin(), text.end(), '=', ' ');
        const std::string_view trimmed = TrimBlanks(text);
        if (!trimmed.empty() && trimmed.front() == ':')
            text.insert(0, "1");
        session += text + end;
        // The line the tool reads: what comes before the LF, without a final CR.
        if (end == "\n" && !text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.find('\0') == std::string::npos && !TrimBlanks(text).empty())
            model.Evaluate(text);
        break;
    }
    }
}

// Runs quorvel -i on the session; gives its exit status and standard output and error.
int RunTool(const std::string& session, std::string& out, std::string& err) {
    ToolStreams streams(session);
    std::cin.clear();
    char arg0[] = "quorvel";
    char arg1[] = "-i";
    char* argv[] = {arg0, arg1, nullptr};
    const int nStatus = QuorvelMain(2, argv);
    streams.Finish(out, err);
    return nStatus;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No window can open: :edit is not generated, and a display must not be found anyway.
    for (const char* pszName : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        ::unsetenv(pszName);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string session;
    Model model;
    for (int i = 0; i < 32 && input.remaining_bytes() > 0; ++i)
        AddLine(input, session, model);
    std::string out;
    std::string err;
    const int nStatus = RunTool(session, out, err);
    const std::string shown = "session:\n" + io::Escaped(session) + "\nits errors:\n" + err;
    Require(nStatus == 0 ? "" : "status " + std::to_string(nStatus) + " at the end of " + shown);
    Require(out == model.Out()
                ? ""
                : "the tool printed\n" + out + "where the library answers\n" + model.Out() + shown);
    return 0;
}
