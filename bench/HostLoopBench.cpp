// The host loop: what changing a variable costs, alone and before each evaluation, through
// SetVarValue and through a handle of FindVariable, against muParser's bound double and
// against a plain store.
// Every name is one the compiler cannot see, as a host's names are known only at run time.
//   bench/hostloop (the tables), or build/bench/quorvel_hostloop_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <quorvel/Expression.h>

#include "BenchMain.h"

#include <benchmark/benchmark.h>
#include <muParser.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kNames[] = {"a", "b", "c", "d", "e", "x", "y"};
// Names of 4, 8, 9 and 15 bytes besides the 1-byte ones: 15 is the longest the host loop's
// goal speaks of; 8 and 9 lie on either side of a word.
const char* const kLongNames[] = {"temp", "pressure", "flow_rate", "sensor_velocity"};

// A name as a host has it at run time: the compiler knows neither its bytes nor its length.
const char* RunTimeName(const char* pszName) {
    benchmark::DoNotOptimize(pszName);
    return pszName;
}

// The numbers the loops store, one after another: an index into a small table costs the
// same in every loop and leaves no chain of additions for a loop to wait on.
double ValueAt(unsigned n) {
    static const double values[8] = {1.5, 2.25, 3.125, 0.75, 1.875, 2.5, 0.625, 1.25};
    return values[n & 7u];
}

// A formula as Quorvel and muParser read it (muParser works in radians), and the variable
// that the host changes before each evaluation.
struct Formula {
    const char* pszName;
    std::string quorvel;
    std::string muparser;
    const char* pszChanged;
};

// a+1+b+2+...: 1000 terms, variables and numbers in turn.
std::string LongSum() {
    std::string s = "a";
    for (int i = 1; i < 1000; ++i)
        s += '+' + ((i % 2 == 0) ? std::string(kNames[(i / 2) % 5]) : std::to_string(i % 7 + 1));
    return s;
}

const std::vector<Formula>& Formulas() {
    static const std::vector<Formula> formulas = {
        {"F1", "sin(30)+x*2", "sin(30*_pi/180)+x*2", "x"},
        {"F2", "(a+b)*(c-d)/(e+1)", "(a+b)*(c-d)/(e+1)", "a"},
        {"F3", "sqrt(x^2+y^2)", "sqrt(x^2+y^2)", "x"},
        {"F4", "x*x*x+2*x*x-3*x+1", "x*x*x+2*x*x-3*x+1", "x"},
        {"F5", "a+b*c-d/e+a*b-c*d+e/a+b*c", "a+b*c-d/e+a*b-c*d+e/a+b*c", "a"},
        {"F6", LongSum(), LongSum(), "a"},
        {"F7", "exp(-x)*cos(y)+log(1+a^2)", "exp(-x)*cos(y*_pi/180)+ln(1+a^2)", "x"},
    };
    return formulas;
}

struct Quorvel {
    CExpression expr{17};
    explicit Quorvel(const std::string& text) {
        for (int i = 0; i < 7; ++i)
            expr.AddVariable(kNames[i], ValueAt(static_cast<unsigned>(i)));
        for (const char* pszName : kLongNames)
            expr.AddVariable(pszName, 0.0);
        expr.SetExpression(text.c_str());
    }
    double Evaluate() {
        double dValue = 0.0;
        expr.GetValue(dValue);
        return dValue;
    }
};

struct MuParser {
    mu::Parser parser;
    double vars[7];
    explicit MuParser(const std::string& text) {
        for (int i = 0; i < 7; ++i) {
            vars[i] = ValueAt(static_cast<unsigned>(i));
            parser.DefineVar(kNames[i], &vars[i]);
        }
        parser.SetExpr(text);
    }
    double* Bound(const char* pszName) {
        for (int i = 0; i < 7; ++i)
            if (std::string(kNames[i]) == pszName)
                return &vars[i];
        return nullptr;
    }
};

// The changes alone. Each loop stores ValueAt(n) and then lets the compiler assume that any
// memory may have been read, so that no store is dropped or merged.
void PlainStore(benchmark::State& state) {
    double target = 0.0;
    double* pTarget = &target;
    benchmark::DoNotOptimize(pTarget);
    unsigned n = 0;
    for (auto _ : state) {
        *pTarget = ValueAt(++n);
        benchmark::ClobberMemory();
    }
}

// SetVarValue with a name known at run time, as a C string and as a CString.
void SetVarValueAlone(benchmark::State& state, const char* pszName) {
    Quorvel q("0");
    const char* pszKey = RunTimeName(pszName);
    unsigned n = 0;
    for (auto _ : state) {
        q.expr.SetVarValue(pszKey, ValueAt(++n));
        benchmark::ClobberMemory();
    }
}

void SetVarValueByCString(benchmark::State& state, const char* pszName) {
    Quorvel q("0");
    const CString strName(RunTimeName(pszName));
    unsigned n = 0;
    for (auto _ : state) {
        q.expr.SetVarValue(strName, ValueAt(++n));
        benchmark::ClobberMemory();
    }
}

// The map's lookup of a name known at run time, as a host makes it through GetVarMap().
void LookupAlone(benchmark::State& state, const char* pszName) {
    Quorvel q("0");
    const auto* pMap = q.expr.GetVarMap();
    const char* pszKey = RunTimeName(pszName);
    for (auto _ : state) {
        CValue* pValue = nullptr;
        benchmark::DoNotOptimize(pMap->Lookup(pszKey, pValue));
        benchmark::DoNotOptimize(pValue);
    }
}

void HandleAlone(benchmark::State& state) {
    Quorvel q("0");
    CExpression::CVariable x = q.expr.FindVariable("x");
    unsigned n = 0;
    for (auto _ : state) {
        bool bStored = x.SetValue(ValueAt(++n));
        benchmark::DoNotOptimize(bStored);
        benchmark::ClobberMemory();
    }
}

// Change one variable, evaluate.
void WithSetVarValue(benchmark::State& state, const Formula& f) {
    Quorvel q(f.quorvel);
    const char* pszChanged = RunTimeName(f.pszChanged);
    unsigned n = 0;
    for (auto _ : state) {
        q.expr.SetVarValue(pszChanged, ValueAt(++n));
        benchmark::DoNotOptimize(q.Evaluate());
    }
}

void WithHandle(benchmark::State& state, const Formula& f) {
    Quorvel q(f.quorvel);
    CExpression::CVariable changed = q.expr.FindVariable(f.pszChanged);
    unsigned n = 0;
    for (auto _ : state) {
        changed.SetValue(ValueAt(++n));
        benchmark::DoNotOptimize(q.Evaluate());
    }
}

void WithMuParser(benchmark::State& state, const Formula& f) {
    MuParser m(f.muparser);
    double* pChanged = m.Bound(f.pszChanged);
    unsigned n = 0;
    for (auto _ : state) {
        *pChanged = ValueAt(++n);
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(m.parser.Eval());
    }
}

// The same loop with the change left out: what the handle's loop is held against.
void Unchanged(benchmark::State& state, const Formula& f) {
    Quorvel q(f.quorvel);
    unsigned n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(++n);
        benchmark::DoNotOptimize(q.Evaluate());
    }
}

// Both ways of changing a variable give muParser's number, or the benchmark stops.
void CheckFormulas() {
    for (const Formula& f : Formulas()) {
        Quorvel bySet(f.quorvel), byHandle(f.quorvel);
        MuParser m(f.muparser);
        bySet.expr.SetVarValue(f.pszChanged, 4.5);
        const bool bStored = byHandle.expr.FindVariable(f.pszChanged).SetValue(4.5);
        *m.Bound(f.pszChanged) = 4.5;
        const double dSet = bySet.Evaluate(), dHandle = byHandle.Evaluate(), dMu = m.parser.Eval();
        if (!bStored || dSet != dHandle ||
            std::fabs(dSet - dMu) > 1e-12 * std::fmax(1.0, std::fabs(dMu))) {
            std::fprintf(stderr, "%s disagrees: SetVarValue %.17g, handle %.17g, muparser %.17g\n",
                         f.pszName, dSet, dHandle, dMu);
            std::exit(1);
        }
    }
}

void Register() {
    benchmark::RegisterBenchmark("Change/PlainStore", PlainStore);
    for (const char* pszName : {"x", kLongNames[0], kLongNames[1], kLongNames[2], kLongNames[3]}) {
        const std::size_t nLength = std::strlen(pszName);
        const std::string size = std::to_string(nLength) + (nLength == 1 ? "byte" : "bytes");
        benchmark::RegisterBenchmark(("Change/SetVarValue/" + size).c_str(), SetVarValueAlone,
                                     pszName);
        benchmark::RegisterBenchmark(("Change/SetVarValueCString/" + size).c_str(),
                                     SetVarValueByCString, pszName);
        benchmark::RegisterBenchmark(("Change/Lookup/" + size).c_str(), LookupAlone, pszName);
    }
    benchmark::RegisterBenchmark("Change/Handle", HandleAlone);
    for (const Formula& f : Formulas()) {
        const std::string name = f.pszName;
        benchmark::RegisterBenchmark(("ChangeAndEval/" + name + "/SetVarValue").c_str(),
                                     WithSetVarValue, f);
        benchmark::RegisterBenchmark(("ChangeAndEval/" + name + "/Handle").c_str(), WithHandle, f);
        benchmark::RegisterBenchmark(("ChangeAndEval/" + name + "/MuParser").c_str(), WithMuParser,
                                     f);
        benchmark::RegisterBenchmark(("ChangeAndEval/" + name + "/Unchanged").c_str(), Unchanged,
                                     f);
    }
}

} // namespace

int main(int argc, char** argv) {
    CheckFormulas();
    Register();
    return RunRegisteredBenchmarks(argc, argv);
}
