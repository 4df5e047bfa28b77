// What grows with how a host uses the library: many formulas at once, and graphs of formula
// variables. Run by bench/scale, which gives every figure as the range of three runs.
//   quorvel_scale_bench many quorvel|muparser [FORMULAS] [EVALUATIONS]
//       A host with FORMULAS short formulas (10^5), each its own object with its own variables,
//       each evaluated EVALUATIONS times (10^4) in a row: one line of seconds for making the
//       objects, evaluating and destroying them, and the process's resident growth. Each
//       library runs in a process of its own, so that neither inherits the other's memory.
//   quorvel_scale_bench rounds quorvel|muparser [FORMULAS] [EVALUATIONS]
//       The same, each round evaluating every formula once, as a host recomputing a sheet.
//   quorvel_scale_bench free [FORMULAS]  (10^4)
//       Nanoseconds to destroy a formula's object with native code and without: the difference
//       is what freeing the code costs.
//   quorvel_scale_bench chain [DEPTH]
//       y0 := x, yi := y(i-1) + y(i-1): microseconds for one GetValue of y<DEPTH> (40).
#include <quorvel/Expression.h>

#include <muParser.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's resident bytes now (VmRSS).
long long ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    }
    return 0;
}

// The mappings of the process now (the lines of /proc/self/maps).
int MappingCount() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int nMappings = 0;
    while (std::getline(maps, line))
        ++nMappings;
    return nMappings;
}

// The short forms of the corpus, each formula with a constant of its own, as Quorvel and
// muParser (radians) read them.
struct Texts {
    std::string quorvel, muparser;
};
Texts ShortFormula(int i) {
    const std::string k = std::to_string(1.0 + (i % 997) * 0.001);
    switch (i % 7) {
    case 0:
        return {"x*" + k + "-0.5", "x*" + k + "-0.5"};
    case 1:
        return {"(x+" + k + ")*2", "(x+" + k + ")*2"};
    case 2:
        return {"x*" + k + "+y", "x*" + k + "+y"};
    case 3:
        return {"2*x+" + k + "-y", "2*x+" + k + "-y"};
    case 4:
        return {"x/" + k + "+0.5", "x/" + k + "+0.5"};
    case 5:
        return {"x+y*" + k, "x+y*" + k};
    default:
        return {"sin(30)+x*" + k, "sin(30*_pi/180)+x*" + k};
    }
}

// One host's formulas: made, each evaluated nEvaluations times in a row, destroyed.
template <class Library>
int RunMany(const char* pszLibrary, int nFormulas, int nEvaluations, bool bRounds) {
    const long long nResidentBefore = ResidentBytes();
    const Clock::time_point start = Clock::now();
    std::vector<std::unique_ptr<Library>> formulas;
    formulas.reserve(static_cast<std::size_t>(nFormulas));
    for (int i = 0; i < nFormulas; ++i)
        formulas.push_back(std::make_unique<Library>(ShortFormula(i), i));
    const double dMake = SecondsSince(start);
    const Clock::time_point evaluation = Clock::now();
    double dSum = 0.0;
    if (bRounds) {
        for (int n = 0; n < nEvaluations; ++n) {
            for (const std::unique_ptr<Library>& pFormula : formulas)
                dSum += pFormula->Evaluate();
        }
    } else {
        for (const std::unique_ptr<Library>& pFormula : formulas) {
            for (int n = 0; n < nEvaluations; ++n)
                dSum += pFormula->Evaluate();
        }
    }
    const double dEvaluate = SecondsSince(evaluation);
    const long long nResident = ResidentBytes() - nResidentBefore;
    const int nMappings = MappingCount();
    const Clock::time_point destruction = Clock::now();
    formulas.clear();
    const double dDestroy = SecondsSince(destruction);
    std::printf("%s formulas=%d evaluations=%d make_s=%.3f evaluate_s=%.3f destroy_s=%.3f "
                "total_s=%.3f resident_mb=%.1f mappings=%d checksum=%.6g\n",
                pszLibrary, nFormulas, nEvaluations, dMake, dEvaluate, dDestroy,
                dMake + dEvaluate + dDestroy, static_cast<double>(nResident) / 1e6, nMappings,
                dSum);
    return 0;
}

struct Quorvel {
    CExpression expr{17};
    Quorvel(const Texts& texts, int i) {
        expr.AddVariable("x", 0.5 + (i % 13));
        expr.AddVariable("y", 2.0 - (i % 5));
        expr.SetExpression(texts.quorvel.c_str());
    }
    double Evaluate() {
        double dValue = 0.0;
        expr.GetValue(dValue);
        return dValue;
    }
};

struct MuParser {
    double x, y;
    mu::Parser parser;
    MuParser(const Texts& texts, int i) : x(0.5 + (i % 13)), y(2.0 - (i % 5)) {
        parser.DefineVar("x", &x);
        parser.DefineVar("y", &y);
        parser.SetExpr(texts.muparser);
    }
    double Evaluate() { return parser.Eval(); }
};

// Destroying objects that have native code (evaluated often enough to make it), then objects
// that have none (evaluated once).
int RunFree(int nFormulas) {
    for (const int nEvaluations : {20000, 1}) {
        std::vector<std::unique_ptr<Quorvel>> formulas;
        for (int i = 0; i < nFormulas; ++i) {
            formulas.push_back(std::make_unique<Quorvel>(ShortFormula(i), i));
            for (int n = 0; n < nEvaluations; ++n)
                formulas.back()->Evaluate();
        }
        const Clock::time_point start = Clock::now();
        formulas.clear();
        std::printf("destroy_ns_%s=%.0f\n", nEvaluations > 1 ? "with_code" : "without_code",
                    SecondsSince(start) * 1e9 / nFormulas);
    }
    return 0;
}

int RunChain(int nDepth) {
    CExpression expr(97);
    expr.AddVariable("x", 1.0);
    expr.AddVariable("y0", CString("x"));
    for (int i = 1; i <= nDepth; ++i) {
        const std::string below = "y" + std::to_string(i - 1);
        const std::string text = below + "+" + below;
        expr.AddVariable(("y" + std::to_string(i)).c_str(), CString(text.c_str()));
    }
    expr.SetExpression(("y" + std::to_string(nDepth)).c_str());
    double dValue = 0.0;
    double dBest = 1e300;
    for (int n = 0; n < 5; ++n) {
        const Clock::time_point start = Clock::now();
        expr.GetValue(dValue);
        const double d = SecondsSince(start);
        dBest = d < dBest ? d : dBest;
    }
    std::printf("chain depth=%d microseconds=%.2f value=%.17g\n", nDepth, dBest * 1e6, dValue);
    return 0;
}

int Argument(int argc, char** argv, int nAt, int nDefault) {
    return argc > nAt ? std::atoi(argv[nAt]) : nDefault;
}

} // namespace

int main(int argc, char** argv) {
    const char* pszMode = argc > 1 ? argv[1] : "";
    const bool bRounds = std::strcmp(pszMode, "rounds") == 0;
    if ((bRounds || std::strcmp(pszMode, "many") == 0) && argc > 2) {
        const int nFormulas = Argument(argc, argv, 3, 100000);
        const int nEvaluations = Argument(argc, argv, 4, 10000);
        if (std::strcmp(argv[2], "quorvel") == 0)
            return RunMany<Quorvel>("quorvel", nFormulas, nEvaluations, bRounds);
        if (std::strcmp(argv[2], "muparser") == 0)
            return RunMany<MuParser>("muparser", nFormulas, nEvaluations, bRounds);
    } else if (std::strcmp(pszMode, "free") == 0) {
        return RunFree(Argument(argc, argv, 2, 10000));
    } else if (std::strcmp(pszMode, "chain") == 0) {
        return RunChain(Argument(argc, argv, 2, 40));
    }
    std::fprintf(stderr,
                 "usage: %s many|rounds quorvel|muparser [FORMULAS] [EVALUATIONS] | free "
                 "[FORMULAS] | chain [DEPTH]\n",
                 argv[0]);
    return 64;
}
