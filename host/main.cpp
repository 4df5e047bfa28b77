// quorvel: evaluates formulas from the command line or interactively, through the
// library's exported class only.

#include "host/ExitStatus.h"
#include "host/Io.h"
#include "host/Messages.h"
#include "host/Names.h"
#include "host/Rows.h"

#include <quorvel/Expression.h>
#include <quorvel/platform.h>

#include "host/ProgramOption.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <editline/readline.h>
#include <unistd.h>

namespace {

// Why the editor cannot be shown, or nothing when it can. The window library is the editor's
// (its package brings the editor module too) and is loaded only here, so that the tool
// loads no Qt until --edit or :edit asks for the editor; it stays loaded for the editor.
std::optional<Message> EditorProblem() {
    HINSTANCE hWindow = AfxLoadLibrary(QUORVEL_WINDOW_LIBRARY);
    if (!hWindow)
        return Message::NoEditor;
    using CanShowWindows = BOOL (*)();
    const auto pfnCanShow =
        reinterpret_cast<CanShowWindows>(AfxGetProcAddress(hWindow, "AfxCanShowWindows"));
    if (!pfnCanShow || !pfnCanShow())
        return Message::NoDisplay;
    return std::nullopt;
}

// A message with one %s field, filled in.
std::string Format(const char* pszFormat, const std::string& field) {
    int nLength = std::snprintf(nullptr, 0, pszFormat, field.c_str());
    std::string text(static_cast<std::size_t>(std::max(nLength, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, pszFormat, field.c_str());
    return text;
}

// The shortest text that reads back to the same double.
std::string FormatValue(double d) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::optional<double> ParseNumber(std::string_view text) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double d = 0.0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size())
        return std::nullopt;
    return d;
}

using io::Complain;
using io::ReportSyntaxError;

// The variables a session has defined, kept beside the object so that :vars can show the
// formulas as they were typed.
struct Definition {
    bool bFormula;
    std::string strText;
};

class Session {
public:
    Session() : m_expression(17) { m_expression.SetSyntax(ToolSyntax()); }

    void DefineNumber(const std::string& name, double d) {
        m_expression.AddVariable(CString(name.c_str()), d);
        m_definitions[name] = {false, FormatValue(d)};
    }
    // A formula that does not parse is kept (the variable then counts as 0), but the user
    // is told where it stops. The variable's own parse says where, so a huge formula is
    // parsed once.
    void DefineFormula(const std::string& name, const std::string& text) {
        const CString strName(name.c_str());
        m_expression.AddVariable(strName, CString(text));
        m_definitions[name] = {true, text};
        const int nPos = m_expression.GetVarParsePos(strName);
        if (nPos >= 0) {
            Complain(MessageText(Message::FormulaNoParse), name.c_str(), name.c_str());
            ReportSyntaxError(text, nPos);
        }
    }
    // A formula function, NAME(P1,P2,...):=FORMULA: false, with the message, when the head is
    // refused.
    bool DefineFunction(const std::string& head, const std::string& text, std::string& error) {
        if (m_expression.AddFunction(CString(head.c_str()), CString(text.c_str())) !=
            CExpression::kFunctionDone) {
            error = Format(MessageText(Message::NotAFunctionHead), io::Escaped(head));
            return false;
        }
        m_functions[FunctionName(head)] = {head, text};
        return true;
    }
    bool Remove(const std::string& name) {
        if (m_definitions.erase(name) == 0)
            return false;
        m_expression.RemoveVariable(CString(name.c_str()));
        return true;
    }

    // Evaluates a formula and reports as the command line does; returns the exit status.
    int Evaluate(const std::string& formula) {
        m_lastFormula = formula;
        int nPos = m_expression.SetExpression(CString(formula.c_str()));
        if (nPos != -1) {
            ReportSyntaxError(formula, nPos);
            return kExitSyntax;
        }
        double d = 0.0;
        int nCode = m_expression.GetValue(d);
        std::printf("%s\n", FormatValue(d).c_str());
        io::FlushOutput();
        if (nCode != 0) {
            const CString strName = m_expression.GetUnresolvedName();
            // A function the session defined can only be unresolved inside itself: a call of
            // one it does not know does not parse.
            if (m_functions.count(strName.GetString()) != 0)
                Complain(MessageText(Message::ReachesItself), strName.GetString());
            else if (!strName.IsEmpty())
                Complain(MessageText(Message::UnknownName), strName.GetString());
            else
                Complain("%s", CodeMeaning(nCode));
            return kExitEvaluation;
        }
        return kExitOk;
    }

    // Opens the editor on the formula with the session's variables listed; on OK the edited
    // text is printed and evaluated. Returns the exit status: the evaluation's on OK,
    // kExitEvaluation on Cancel, kExitNoDisplay when no window can be shown.
    int Edit(const std::string& formula) {
        if (const std::optional<Message> problem = EditorProblem()) {
            Complain(MessageText(*problem));
            return kExitNoDisplay;
        }
        CString text(formula.c_str());
        if (m_expression.EditExpression(text) != 1)
            return kExitEvaluation;
        std::printf("%s\n", text.GetString());
        return Evaluate(text.str());
    }
    int EditLast() { return Edit(m_lastFormula); }

    void ListVariables() {
        auto* pMap = m_expression.GetVarMap();
        for (const auto& [name, def] : m_definitions) {
            CValue* pValue = nullptr;
            double d = 0.0;
            if (pMap->Lookup(name.c_str(), pValue) && pValue != nullptr)
                d = pValue->GetDouble();
            if (def.bFormula)
                std::printf("%s := %s    (%s)\n", name.c_str(), def.strText.c_str(),
                            FormatValue(d).c_str());
            else
                std::printf("%s = %s\n", name.c_str(), def.strText.c_str());
        }
        for (const auto& [name, function] : m_functions)
            std::printf("%s := %s\n", function.first.c_str(), function.second.c_str());
    }

private:
    CExpression m_expression;
    std::map<std::string, Definition> m_definitions;
    // The formula functions by name, each with its head and formula as typed; one defined
    // again replaces the one of its name, as in the object.
    std::map<std::string, std::pair<std::string, std::string>> m_functions;
    std::string m_lastFormula;

    static std::string FunctionName(const std::string& head) {
        return std::string(Trim(std::string_view(head).substr(0, head.find('('))));
    }
};

enum class DefinitionResult { NotADefinition, Done, Bad };

// Whether the = at eq is a comparison's (<= >= == !=) rather than a definition's.
bool InComparison(std::string_view text, std::size_t eq) {
    const bool bAfter =
        eq > 0 && std::string_view("<>!=").find(text[eq - 1]) != std::string_view::npos;
    return bAfter || (eq + 1 < text.size() && text[eq + 1] == '=');
}

// NAME=NUMBER, NAME:=FORMULA or NAME(P1,P2,...):=FORMULA (blanks allowed around the name and
// the operator). A text whose first = belongs to a comparison is a formula.
DefinitionResult ApplyDefinition(Session& session, std::string_view text, std::string& error) {
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || InComparison(text, eq))
        return DefinitionResult::NotADefinition;
    bool bFormula = eq > 0 && text[eq - 1] == ':';
    std::string name(Trim(text.substr(0, bFormula ? eq - 1 : eq)));
    std::string_view rhs = text.substr(eq + 1);
    if (bFormula && name.find('(') != std::string::npos)
        return session.DefineFunction(name, std::string(Trim(rhs)), error) ? DefinitionResult::Done
                                                                           : DefinitionResult::Bad;
    if (!IsVariableName(name)) {
        error = Format(MessageText(Message::NotAName), io::Shown(name));
        return DefinitionResult::Bad;
    }
    if (bFormula) {
        session.DefineFormula(name, std::string(Trim(rhs)));
        return DefinitionResult::Done;
    }
    std::optional<double> d = ParseNumber(rhs);
    if (!d) {
        error = Format(MessageText(Message::NotANumber), io::Shown(Trim(rhs)));
        return DefinitionResult::Bad;
    }
    session.DefineNumber(name, *d);
    return DefinitionResult::Done;
}

bool ReadLine(bool bTerminal, std::string& line) {
    if (!bTerminal) {
        if (!std::getline(std::cin, line))
            return false;
        io::DropFinalCr(line);
        return true;
    }
    char* p = readline("quorvel> ");
    if (p == nullptr)
        return false;
    line = p;
    if (*p != '\0')
        add_history(p);
    std::free(p);
    return true;
}

int RunInteractive() {
    Session session;
    bool bTerminal = isatty(STDIN_FILENO) != 0;
    // A line that memory cannot hold throws on, rather than passing for the end of the input.
    std::cin.exceptions(std::ios::badbit);
    std::string line;
    while (ReadLine(bTerminal, line)) {
        // The results of the line before: a session whose output is lost ends.
        if (!io::FlushOutput())
            return io::ReportOutputFailure();
        if (const std::optional<std::size_t> nNul = io::FindNul(line)) {
            Complain(MessageText(Message::NulByte), *nNul);
            continue;
        }
        std::string_view text = Trim(line);
        if (text.empty())
            continue;
        if (text == ":quit" || text == ":q")
            break;
        if (text == ":vars") {
            session.ListVariables();
            continue;
        }
        if (text == ":help") {
            std::fputs(SessionHelpText(), stdout);
            continue;
        }
        if (text == ":edit") {
            session.EditLast();
            continue;
        }
        if (text == ":del" || text.starts_with(":del ")) {
            std::string name(Trim(text.substr(4)));
            if (name.empty())
                Complain(MessageText(Message::DelUsage));
            else if (!session.Remove(name))
                Complain(MessageText(Message::NoSuchVariable), io::Shown(name).c_str());
            continue;
        }
        if (text.front() == ':') {
            Complain(MessageText(Message::UnknownCommand), io::Shown(text).c_str());
            continue;
        }
        std::string error;
        switch (ApplyDefinition(session, text, error)) {
        case DefinitionResult::Done:
            continue;
        case DefinitionResult::Bad:
            Complain("%s", error.c_str());
            continue;
        case DefinitionResult::NotADefinition:
            session.Evaluate(line);
            break;
        }
    }
    return kExitOk;
}

int Usage() {
    std::fprintf(stderr, "%s\n%s\n", MessageText(Message::Usage), MessageText(Message::SeeHelp));
    return kExitUsage;
}

int Run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // The first request a host makes: x = 2, sin(30)+x.
        Session session;
        session.DefineNumber("x", 2.0);
        return session.Evaluate("sin(30)+x");
    }
    if (args[0] == "--extended") {
        ToolSyntax() = CExpression::kSyntaxExtended;
        args.erase(args.begin());
        if (args.empty())
            return Usage();
    }
    if (args[0] == "-h" || args[0] == "--help") {
        std::fputs(HelpText(), stdout);
        return kExitOk;
    }
    if (args[0] == "--version") {
        std::printf("quorvel %s\n", QUORVEL_VERSION);
        return kExitOk;
    }
    if (int nStatus; RunProgramOption(args, nStatus))
        return nStatus;
    if (args[0] == "--rows")
        return RunRows(args);
    if (args[0] == "-i")
        return args.size() == 1 ? RunInteractive() : Usage();
    if (args[0] != "--edit" && LooksLikeOption(args[0])) {
        Complain(MessageText(Message::UnknownOption), io::Shown(args[0]).c_str());
        return Usage();
    }

    // Anything else is a formula, also one that starts with a minus and no letter (-1+x, -(x));
    // one that starts with a minus and a letter follows "--". With --edit the formula may be
    // left out: a first argument with "=" is a definition.
    const bool bEdit = args[0] == "--edit";
    std::size_t first = 0;
    if (bEdit) {
        if (args.size() < 2 || args[1].find('=') != std::string::npos)
            args.insert(args.begin() + 1, std::string());
        first = 1;
    } else if (args[0] == "--") {
        if (args.size() < 2)
            return Usage();
        first = 1;
    }
    Session session;
    for (std::size_t i = first + 1; i < args.size(); ++i) {
        std::string error;
        DefinitionResult r = ApplyDefinition(session, args[i], error);
        if (r == DefinitionResult::NotADefinition)
            error = Format(MessageText(Message::NotADefinition), io::Shown(args[i]));
        if (r != DefinitionResult::Done) {
            Complain("%s", error.c_str());
            return Usage();
        }
    }
    return bEdit ? session.Edit(args[first]) : session.Evaluate(args[first]);
}

} // namespace

// Memory that runs out anywhere ends the tool with a message, never an abort.
int main(int argc, char** argv) {
    io::GuardStandardOutput();
    try {
        return io::FinishOutput(Run(argc, argv));
    } catch (const std::bad_alloc&) {
        io::Complain(MessageText(Message::OutOfMemory));
        return kExitNoMemory;
    }
}
