#include <quorvel/Expression.h>

#include "BenchMain.h"
#include "HeapCount.h"
#ifdef QUORVEL_EXPRTK
#include "ExprTkPeer.h"
#endif

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <muParser.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

std::atomic<long long> heap::g_nLiveBytes{0};
std::atomic<long long> heap::g_nPeakBytes{0};
std::atomic<bool> heap::g_bCounting{false};

void* operator new(std::size_t n) {
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    if (heap::g_bCounting.load(std::memory_order_relaxed)) {
        const long long nLive = heap::g_nLiveBytes += static_cast<long long>(malloc_usable_size(p));
        if (nLive > heap::g_nPeakBytes)
            heap::g_nPeakBytes = nLive;
    }
    return p;
}
// This operator new takes its blocks from malloc, so free is the matching release; GCC, which
// sees the replaced operators inlined into their callers, cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static void Release(void* p) noexcept {
    if (p != nullptr && heap::g_bCounting.load(std::memory_order_relaxed))
        heap::g_nLiveBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}

namespace {

constexpr double kPi = 3.141592653589793;
const char* const kNames[] = {"a", "b", "c", "d", "e", "x", "y", "z", "w"};
constexpr int kVariables = sizeof kNames / sizeof kNames[0];

// An exponent of 2 that no compiler or optimiser can see: muParser turns x^2 with a
// constant 2 into x*x, and a compiler does the same to pow(x, 2.0), which differ from
// pow(x, 2) in the last bit for some x. The "same numbers" rows call pow as Quorvel does.
double g_dTwo = 2.0;

// One formula of the corpus, written for each contender so that all compute the same
// numbers: muParser works in radians and binds ^ as usual; the native form is plain C++.
struct Formula {
    const char* pszName;
    std::string quorvel;
    std::string muparser;
    std::function<double(const double*)> native; // variables in the order of kNames
};

std::string SumOfTerms(int nTerms, bool bForMuParser) {
    std::string s;
    for (int i = 0; i < nTerms; ++i) {
        if (i != 0)
            s += '+';
        s += (i % 2 == 0) ? std::string(kNames[(i / 2) % 5]) : std::to_string(i % 7 + 1);
    }
    (void)bForMuParser;
    return s;
}

double NativeSum(const double* v, int nTerms) {
    double s = 0.0;
    for (int i = 0; i < nTerms; ++i) {
        double t = (i % 2 == 0) ? v[(i / 2) % 5] : static_cast<double>(i % 7 + 1);
        s = (i == 0) ? t : s + t;
    }
    return s;
}

const std::vector<Formula>& Corpus() {
    static const std::vector<Formula> corpus = {
        {"F1", "sin(30)+x*2", "sin(30*_pi/180)+x*2",
         [](const double* v) { return std::sin((30 * kPi) / 180) + v[5] * 2; }},
        {"F2", "(a+b)*(c-d)/(e+1)", "(a+b)*(c-d)/(e+1)",
         [](const double* v) { return (v[0] + v[1]) * (v[2] - v[3]) / (v[4] + 1); }},
        {"F3", "sqrt(x^2+y^2)", "sqrt(x^2+y^2)",
         [](const double* v) { return std::sqrt(std::pow(v[5], 2) + std::pow(v[6], 2)); }},
        {"F4", "x*x*x+2*x*x-3*x+1", "x*x*x+2*x*x-3*x+1",
         [](const double* v) {
             double x = v[5];
             return x * x * x + 2 * x * x - 3 * x + 1;
         }},
        {"F5", "a+b*c-d/e+a*b-c*d+e/a+b*c", "a+b*c-d/e+a*b-c*d+e/a+b*c",
         [](const double* v) {
             double a = v[0], b = v[1], c = v[2], d = v[3], e = v[4];
             return a + b * c - d / e + a * b - c * d + e / a + b * c;
         }},
        {"F6", SumOfTerms(1000, false), SumOfTerms(1000, true),
         [](const double* v) { return NativeSum(v, 1000); }},
        {"F7", "exp(-x)*cos(y)+log(1+a^2)", "exp(-x)*cos(y*_pi/180)+ln(1+a^2)",
         [](const double* v) {
             return std::exp(-v[5]) * std::cos((v[6] * kPi) / 180) + std::log(1 + v[0] * v[0]);
         }},
        // One formula of each shape of the corpus (bench/corpus), for the ratio to C++.
        {"divisions", "x-y/z/w", "x-y/z/w",
         [](const double* v) { return v[5] - v[6] / v[7] / v[8]; }},
        {"powers", "1.1*a^2 + 2.2*b^3", "1.1*a^2 + 2.2*b^3",
         [](const double* v) { return 1.1 * std::pow(v[0], 2) + 2.2 * std::pow(v[1], 3); }},
        {"parenthesised", "((x-((5.123/z)/w))/(x*(5.123+(z*w))))",
         "((x-((5.123/z)/w))/(x*(5.123+(z*w))))",
         [](const double* v) {
             return (v[5] - ((5.123 / v[7]) / v[8])) / (v[5] * (5.123 + (v[7] * v[8])));
         }},
        {"linear_sums", "((a-1.1)/1.1)+((a-2.2)/2.2)+((a-3.3)/3.3)+((b-4.4)/4.4)",
         "((a-1.1)/1.1)+((a-2.2)/2.2)+((a-3.3)/3.3)+((b-4.4)/4.4)",
         [](const double* v) {
             return ((v[0] - 1.1) / 1.1) + ((v[0] - 2.2) / 2.2) + ((v[0] - 3.3) / 3.3) +
                    ((v[1] - 4.4) / 4.4);
         }},
        {"functions", "sqrt(a*b+c)+log(a+b)", "sqrt(a*b+c)+ln(a+b)",
         [](const double* v) { return std::sqrt(v[0] * v[1] + v[2]) + std::log(v[0] + v[1]); }},
        {"comparisons", "(a+b)<(c*2)", "(a+b)<(c*2)",
         [](const double* v) { return (v[0] + v[1]) < (v[2] * 2) ? 1.0 : 0.0; }},
        {"short_x*2-0.5", "x*2-0.5", "x*2-0.5", [](const double* v) { return v[5] * 2 - 0.5; }},
        {"short_(x+1)*2", "(x+1)*2", "(x+1)*2", [](const double* v) { return (v[5] + 1) * 2; }},
        {"short_x*2+y", "x*2+y", "x*2+y", [](const double* v) { return v[5] * 2 + v[6]; }},
        {"short_2*x+1-y", "2*x+1-y", "2*x+1-y",
         [](const double* v) { return 2 * v[5] + 1 - v[6]; }},
        {"short_a", "a", "a", [](const double* v) { return v[0]; }},
        {"short_a*b*c", "a*b*c", "a*b*c", [](const double* v) { return v[0] * v[1] * v[2]; }},
        {"short_2*a+1", "2*a+1", "2*a+1", [](const double* v) { return 2 * v[0] + 1; }},
        {"short_a/b/c", "a/b/c", "a/b/c", [](const double* v) { return v[0] / v[1] / v[2]; }},
        {"short_(a+b)+3.55", "(a+b)+3.55", "(a+b)+3.55",
         [](const double* v) { return (v[0] + v[1]) + 3.55; }},
        {"short_x+y", "x+y", "x+y", [](const double* v) { return v[5] + v[6]; }},
        {"F3pow", "sqrt(x^2+y^2)", "sqrt(x^two+y^two)",
         [](const double* v) {
             return std::sqrt(std::pow(v[5], g_dTwo) + std::pow(v[6], g_dTwo));
         }},
        {"F7pow", "exp(-x)*cos(y)+log(1+a^2)", "exp(-x)*cos(y*_pi/180)+ln(1+a^two)",
         [](const double* v) {
             return std::exp(-v[5]) * std::cos((v[6] * kPi) / 180) +
                    std::log(1 + std::pow(v[0], g_dTwo));
         }},
    };
    return corpus;
}

// The variables (indexes into kNames) a formula of the corpus uses: the ones a host changes
// before it evaluates again.
const std::vector<int>& UsedVariables(const std::string& name) {
    static const std::map<std::string, std::vector<int>> used = {
        {"F1", {5}},
        {"F2", {0, 1, 2, 3, 4}},
        {"F3", {5, 6}},
        {"F4", {5}},
        {"F5", {0, 1, 2, 3, 4}},
        {"F6", {0, 1, 2, 3, 4}},
        {"F7", {0, 5, 6}},
        {"F3pow", {5, 6}},
        {"F7pow", {0, 5, 6}},
        {"divisions", {5, 6, 7, 8}},
        {"powers", {0, 1}},
        {"parenthesised", {5, 7, 8}},
        {"linear_sums", {0, 1}},
        {"functions", {0, 1, 2}},
        {"comparisons", {0, 1, 2}},
        {"short_x*2-0.5", {5}},
        {"short_(x+1)*2", {5}},
        {"short_x*2+y", {5, 6}},
        {"short_2*x+1-y", {5, 6}},
        {"short_a", {0}},
        {"short_a*b*c", {0, 1, 2}},
        {"short_2*a+1", {0}},
        {"short_a/b/c", {0, 1, 2}},
        {"short_(a+b)+3.55", {0, 1}},
        {"short_x+y", {5, 6}},
    };
    return used.at(name);
}

// Fresh variable values for round r, never zero, so no division by zero changes a path.
double ValueOf(int nVar, long long r) {
    return 1.25 + nVar * 0.5 + static_cast<double>(r % 97) * 0.01;
}

struct QuorvelSetup {
    CExpression expr{17};
    explicit QuorvelSetup(const std::string& text) {
        for (int i = 0; i < kVariables; ++i)
            expr.AddVariable(kNames[i], ValueOf(i, 0));
        expr.SetExpression(text.c_str());
    }
    void Change(const std::vector<int>& used, long long r) {
        for (int i : used)
            expr.SetVarValue(kNames[i], ValueOf(i, r));
    }
};

struct MuParserSetup {
    mu::Parser parser;
    double vars[kVariables];
    explicit MuParserSetup(const std::string& text) {
        for (int i = 0; i < kVariables; ++i) {
            vars[i] = ValueOf(i, 0);
            parser.DefineVar(kNames[i], &vars[i]);
        }
        parser.DefineVar("two", &g_dTwo);
        parser.SetExpr(text);
    }
    void Change(const std::vector<int>& used, long long r) {
        for (int i : used)
            vars[i] = ValueOf(i, r);
    }
};

// The three contenders below, each with the change a host makes before it evaluates again and
// the evaluation itself, inline so that the timed loops hold nothing else. What the two
// libraries share is here: the setup of the formula and its variables, and the change.
template <class Setup>
struct LibrarySide {
    Setup setup;
    const std::vector<int>& used;
    LibrarySide(const std::string& text, const Formula& f)
        : setup(text), used(UsedVariables(f.pszName)) {}
    void Change(long long r) { setup.Change(used, r); }
};

struct QuorvelSide : LibrarySide<QuorvelSetup> {
    explicit QuorvelSide(const Formula& f) : LibrarySide(f.quorvel, f) {}
    double Evaluate() {
        double dValue = 0.0;
        setup.expr.GetValue(dValue);
        return dValue;
    }
};

struct MuParserSide : LibrarySide<MuParserSetup> {
    explicit MuParserSide(const Formula& f) : LibrarySide(f.muparser, f) {}
    double Evaluate() {
        benchmark::ClobberMemory();
        return setup.parser.Eval();
    }
};

struct NativeSide {
    const Formula& formula;
    const std::vector<int>& used;
    double vars[kVariables];
    explicit NativeSide(const Formula& f) : formula(f), used(UsedVariables(f.pszName)) {
        for (int i = 0; i < kVariables; ++i)
            vars[i] = ValueOf(i, 0);
    }
    void Change(long long r) {
        for (int i : used)
            vars[i] = ValueOf(i, r);
    }
    double Evaluate() {
        benchmark::DoNotOptimize(vars);
        return formula.native(vars);
    }
};

#ifdef QUORVEL_EXPRTK
// ExprTk's side: its loop is compiled beside its header (ExprTkPeer.cpp).
struct ExprTkSide {
    double vars[kVariables];
    peer::ExprTkFormula formula;
    explicit ExprTkSide(const Formula& f)
        : vars(), formula(kNames, InitialValues(vars), kVariables, f.muparser) {}
    static double* InitialValues(double* pVars) {
        for (int i = 0; i < kVariables; ++i)
            pVars[i] = ValueOf(i, 0);
        return pVars;
    }
};

void ExprTkEval(benchmark::State& state, const Formula& f) {
    ExprTkSide side(f);
    side.formula.Run(state);
}
#endif

template <class Side>
void Eval(benchmark::State& state, const Formula& f) {
    Side side(f);
    for (auto _ : state) {
        double dValue = side.Evaluate();
        benchmark::DoNotOptimize(dValue);
    }
}

template <class Side>
void ChangeAndEval(benchmark::State& state, const Formula& f) {
    Side side(f);
    long long r = 0;
    for (auto _ : state) {
        side.Change(++r);
        double dValue = side.Evaluate();
        benchmark::DoNotOptimize(dValue);
    }
}

// The rounds of changes that each iteration of EvalAfterChange times twice.
constexpr int kRounds = 128;

// Evaluation after a change: each iteration times kRounds rounds that change every variable
// and evaluate, then kRounds rounds that only change them, and counts the difference. The two
// halves of each difference run a few microseconds apart, so a slow spell of a shared machine
// falls on both; and they run the same loop, which only a flag tells whether to evaluate, so
// where the compiler happens to place a loop's code weighs on both alike. The time reported is
// that of kRounds evaluations.
template <class Side>
void EvalAfterChange(benchmark::State& state, const Formula& f) {
    using Clock = std::chrono::steady_clock;
    Side side(f);
    long long r = 0;
    auto batch = [&](bool bEvaluate) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            side.Change(++r);
            double dValue = 0.0;
            // Read anew each round, so that the compiler cannot split the loop in two.
            benchmark::DoNotOptimize(bEvaluate);
            if (bEvaluate)
                dValue = side.Evaluate();
            benchmark::DoNotOptimize(dValue);
        }
        return Clock::now() - start;
    };
    for (auto _ : state) {
        const Clock::duration both = batch(true);
        const Clock::duration changes = batch(false);
        state.SetIterationTime(std::chrono::duration<double>(both - changes).count());
    }
}

// The cost of calling an exported member that does next to nothing (GetVarMap returns a
// pointer), in the same loop as the evaluations: the floor under the time of any GetValue.
void QuorvelCallFloor(benchmark::State& state) {
    QuorvelSetup setup("0");
    for (auto _ : state) {
        double dValue = 0.0;
        benchmark::DoNotOptimize(setup.expr.GetVarMap());
        benchmark::DoNotOptimize(dValue);
    }
}

// The same call made to a function of the bench's own, which does what the native code of `a`
// does (a store of the value, the code returned). The call into the library costs more where
// the processor takes a branch to another 2^37-byte region of the address space more slowly,
// as the one measured in bench/README.md ("The call into the library") does: the program and
// the shared library lie in different regions, and no GetValue of a host goes below that call.
[[gnu::noinline]] int LocalGetValue(const double* pNumber, double& rValue) {
    rValue = *pNumber;
    return 0;
}

void LocalCallFloor(benchmark::State& state) {
    const double dNumber = 1.5;
    for (auto _ : state) {
        double dValue = 0.0;
        benchmark::DoNotOptimize(LocalGetValue(&dNumber, dValue));
        benchmark::DoNotOptimize(dValue);
    }
}

// Each SetExpression frees the tree of the one before, so an iteration is a parse, the
// first evaluation and the destruction of a tree.
void QuorvelParse(benchmark::State& state, const std::string& text) {
    QuorvelSetup setup("0");
    CString strText(text.c_str());
    for (auto _ : state) {
        setup.expr.SetExpression(strText);
        double dValue = 0.0;
        setup.expr.GetValue(dValue);
        benchmark::DoNotOptimize(dValue);
    }
}

void MuParserParse(benchmark::State& state, const std::string& text) {
    MuParserSetup setup("0");
    for (auto _ : state) {
        setup.parser.SetExpr(text);
        double dValue = setup.parser.Eval();
        benchmark::DoNotOptimize(dValue);
    }
}

// x+1+x+1...: the per-term cost of parsing and of evaluating long formulas.
void ScaleParse(benchmark::State& state) {
    const int nTerms = static_cast<int>(state.range(0));
    std::string text = SumOfTerms(nTerms, false);
    QuorvelParse(state, text);
    state.counters["per_term"] = benchmark::Counter(
        nTerms, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ScaleEval(benchmark::State& state) {
    const int nTerms = static_cast<int>(state.range(0));
    QuorvelSetup setup(SumOfTerms(nTerms, false));
    for (auto _ : state) {
        double dValue = 0.0;
        setup.expr.GetValue(dValue);
        benchmark::DoNotOptimize(dValue);
    }
    state.counters["per_term"] = benchmark::Counter(
        nTerms, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Bytes that a parsed F6 keeps on the heap: the tree, its name strings, the text and the
// evaluator's stack.
void Memory(benchmark::State& state) {
    const Formula& f6 = Corpus()[5];
    CString strText(f6.quorvel.c_str());
    // 1000 leaves and the 999 sums that join them.
    const int nNodes = 1999;
    long long nBytes = 0;
    heap::g_bCounting = true;
    for (auto _ : state) {
        // A fresh object each time, so that no buffer of an earlier parse is reused.
        QuorvelSetup setup("0");
        long long nBefore = heap::g_nLiveBytes.load();
        setup.expr.SetExpression(strText);
        double dValue = 0.0;
        setup.expr.GetValue(dValue);
        nBytes = heap::g_nLiveBytes.load() - nBefore;
    }
    mu::Parser parser;
    double vars[kVariables] = {};
    for (int i = 0; i < kVariables; ++i)
        parser.DefineVar(kNames[i], &vars[i]);
    long long nMuBefore = heap::g_nLiveBytes.load();
    parser.SetExpr(f6.muparser);
    parser.Eval();
    long long nMuBytes = heap::g_nLiveBytes.load() - nMuBefore;
    heap::g_bCounting = false;
    state.counters["bytes_F6"] = static_cast<double>(nBytes);
    state.counters["nodes_F6"] = nNodes;
    state.counters["bytes_per_node"] = static_cast<double>(nBytes) / nNodes;
    state.counters["muparser_bytes_F6"] = static_cast<double>(nMuBytes);
}

// Every formula gives the same number through all three contenders, or the benchmark stops.
// Only pow and x*x may differ in the last bit.
void CheckCorpus() {
    for (const Formula& f : Corpus()) {
        QuorvelSetup q(f.quorvel);
        MuParserSetup m(f.muparser);
        double vars[kVariables];
        for (int i = 0; i < kVariables; ++i)
            vars[i] = ValueOf(i, 0);
        double dQuorvel = 0.0;
        int nCode = q.expr.GetValue(dQuorvel);
        double dMu = m.parser.Eval();
        double dNative = f.native(vars);
        auto close = [](double a, double b) {
            return std::fabs(a - b) <= 1e-12 * std::fmax(1.0, std::fabs(b));
        };
        // The rows that call pow on every side give the same bits; they give muParser its
        // exponent as a variable, which ExprTk is not timed with.
        const bool bSameBits = std::string(f.pszName).ends_with("pow");
#ifdef QUORVEL_EXPRTK
        ExprTkSide e(f);
        if (!bSameBits && (!e.formula.Parsed() || !close(e.formula.Evaluate(), dNative))) {
            std::fprintf(stderr, "%s: ExprTk gives %.17g, native %.17g\n", f.pszName,
                         e.formula.Parsed() ? e.formula.Evaluate() : 0.0, dNative);
            std::exit(1);
        }
#endif
        if (nCode != 0 || !close(dQuorvel, dNative) || !close(dMu, dNative) ||
            (bSameBits && (dQuorvel != dMu || dQuorvel != dNative))) {
            std::fprintf(stderr,
                         "%s disagrees: quorvel %.17g (code %d), muparser %.17g, native %.17g\n",
                         f.pszName, dQuorvel, nCode, dMu, dNative);
            std::exit(1);
        }
    }
}

template <class Side>
void RegisterSide(const char* pszSide, const Formula& f) {
    const std::string who = pszSide;
    const std::string name = f.pszName;
    benchmark::RegisterBenchmark((who + "Eval/" + name).c_str(), Eval<Side>, f);
    benchmark::RegisterBenchmark((who + "ChangeAndEval/" + name).c_str(), ChangeAndEval<Side>, f);
    // Manual time counts only the evaluations, a fraction of the time each iteration takes;
    // a short minimum keeps the repetitions of the slowest formulas short too.
    benchmark::RegisterBenchmark((who + "EvalAfterChange/" + name).c_str(), EvalAfterChange<Side>,
                                 f)
        ->UseManualTime()
        ->MinTime(0.02);
}

void Register() {
    for (const Formula& f : Corpus()) {
        const std::string name = f.pszName;
        RegisterSide<QuorvelSide>("Quorvel", f);
        RegisterSide<MuParserSide>("MuParser", f);
        RegisterSide<NativeSide>("Native", f);
#ifdef QUORVEL_EXPRTK
        if (!name.ends_with("pow"))
            benchmark::RegisterBenchmark(("ExprTkEval/" + name).c_str(), ExprTkEval, f);
#endif
        benchmark::RegisterBenchmark(("QuorvelParse/" + name).c_str(), QuorvelParse, f.quorvel);
        benchmark::RegisterBenchmark(("MuParserParse/" + name).c_str(), MuParserParse, f.muparser);
    }
    benchmark::RegisterBenchmark("QuorvelCallFloor", QuorvelCallFloor);
    benchmark::RegisterBenchmark("LocalCallFloor", LocalCallFloor);
    benchmark::RegisterBenchmark("ScaleParse", ScaleParse)
        ->RangeMultiplier(10)
        ->Range(1000, 1000000)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ScaleEval", ScaleEval)
        ->RangeMultiplier(10)
        ->Range(1000, 1000000)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Memory", Memory)->Iterations(3);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--report") {
        const bool bListSlower = argc == 3 && std::string(argv[2]) == "--slower";
        if (argc > 3 || (argc == 3 && !bListSlower)) {
            std::fprintf(stderr, "usage: quorvel_bench --report [--slower]\n");
            return 64;
        }
        return RunReport(QUORVEL_CORPUS_FILE, bListSlower);
    }
    CheckCorpus();
    Register();
    return RunRegisteredBenchmarks(argc, argv);
}
