/*
 * Checks the arguments, parses the formula and prints its program only when the whole text parses.
 */
#include "host/ProgramOption.h"
#include "host/Messages.h"

#include <quorvel/Expression.h>

#include <cstdio>

bool RunProgramOption(const std::vector<std::string>& args, int& nStatus) {
    // nStatus stays unset here, so the caller may read it only after true.
    if (args.empty() || args[0] != "--program")
        return false;
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: quorvel --program FORMULA\n");
        nStatus = 64;
        return true;
    }
    CExpression expr;
    // Set before the parse, so that a preceding --extended applies to it.
    expr.SetSyntax(ToolSyntax());
    const int nPos = expr.SetExpression(args[1].c_str());
    if (nPos != -1) {
        std::fprintf(stderr, "quorvel: parsing stopped at %d\n", nPos);
        nStatus = 1;
        return true;
    }
    std::fputs(expr.DescribeProgram().GetString(), stdout);
    nStatus = 0;
    return true;
}
