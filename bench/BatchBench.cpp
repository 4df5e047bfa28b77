#include <quorvel/Expression.h>

#include "BenchMain.h"

#include <benchmark/benchmark.h>
#include <muParser.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

// One formula over many rows: GetValues on one thread and on every core, a loop written by
// hand over the same arrays, muParser's bulk mode and a SetVarValue and GetValue a row. Every
// figure is nanoseconds a row of wall-clock time, which is what counts with threads.
namespace {

constexpr double kPi = 3.141592653589793;
const char* const kNames[] = {"a", "b", "c", "d", "e", "x", "y"};
constexpr int kVariables = 7;

// The columns a formula reads, in the order of kNames; pOut receives n results.
using NativeLoop = std::function<void(const double* const* v, double* pOut, std::size_t n)>;

struct Formula {
    const char* pszName;
    std::string quorvel;
    std::string muparser;
    std::vector<int> used; // indexes into kNames
    NativeLoop native;
};

// The terms of F6: names and numbers in turn, a sum of 1000.
constexpr int kTerms = 1000;
std::string TermText(int i) {
    return i % 2 == 0 ? std::string(kNames[(i / 2) % 5]) : std::to_string(i % 7 + 1);
}
std::string SumText() {
    std::string s = TermText(0);
    for (int i = 1; i < kTerms; ++i)
        s += "+" + TermText(i);
    return s;
}

// F6 by hand: each term is one of the row's five numbers or one of seven constants, picked
// through a table, added in the formula's order.
void NativeSum(const double* const* v, double* pOut, std::size_t n) {
    static const std::vector<int> pick = [] {
        std::vector<int> table;
        for (int i = 0; i < kTerms; ++i)
            table.push_back(i % 2 == 0 ? (i / 2) % 5 : 5 + i % 7);
        return table;
    }();
    for (std::size_t r = 0; r < n; ++r) {
        const double row[12] = {v[0][r], v[1][r], v[2][r], v[3][r], v[4][r], 1.0,
                                2.0,     3.0,     4.0,     5.0,     6.0,     7.0};
        double s = row[pick[0]];
        for (int i = 1; i < kTerms; ++i)
            s = s + row[pick[i]];
        pOut[r] = s;
    }
}

const std::vector<Formula>& Corpus() {
    static const std::vector<Formula> corpus = {
        {"F1",
         "sin(30)+x*2",
         "sin(30*_pi/180)+x*2",
         {5},
         [](const double* const* v, double* pOut, std::size_t n) {
             const double* x = v[5];
             for (std::size_t i = 0; i < n; ++i)
                 pOut[i] = std::sin((30 * kPi) / 180) + x[i] * 2;
         }},
        {"F2",
         "(a+b)*(c-d)/(e+1)",
         "(a+b)*(c-d)/(e+1)",
         {0, 1, 2, 3, 4},
         [](const double* const* v, double* pOut, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 pOut[i] = (v[0][i] + v[1][i]) * (v[2][i] - v[3][i]) / (v[4][i] + 1);
         }},
        {"F3",
         "sqrt(x^2+y^2)",
         "sqrt(x^2+y^2)",
         {5, 6},
         [](const double* const* v, double* pOut, std::size_t n) {
             const double *x = v[5], *y = v[6];
             for (std::size_t i = 0; i < n; ++i)
                 pOut[i] = std::sqrt(x[i] * x[i] + y[i] * y[i]);
         }},
        {"F4",
         "x*x*x+2*x*x-3*x+1",
         "x*x*x+2*x*x-3*x+1",
         {5},
         [](const double* const* v, double* pOut, std::size_t n) {
             const double* x = v[5];
             for (std::size_t i = 0; i < n; ++i)
                 pOut[i] = x[i] * x[i] * x[i] + 2 * x[i] * x[i] - 3 * x[i] + 1;
         }},
        {"F5",
         "a+b*c-d/e+a*b-c*d+e/a+b*c",
         "a+b*c-d/e+a*b-c*d+e/a+b*c",
         {0, 1, 2, 3, 4},
         [](const double* const* v, double* pOut, std::size_t n) {
             const double *a = v[0], *b = v[1], *c = v[2], *d = v[3], *e = v[4];
             for (std::size_t i = 0; i < n; ++i)
                 pOut[i] = a[i] + b[i] * c[i] - d[i] / e[i] + a[i] * b[i] - c[i] * d[i] +
                           e[i] / a[i] + b[i] * c[i];
         }},
        {"F6", SumText(), SumText(), {0, 1, 2, 3, 4}, NativeSum},
        {"F7",
         "exp(-x)*cos(y)+log(1+a^2)",
         "exp(-x)*cos(y*_pi/180)+ln(1+a^2)",
         {0, 5, 6},
         [](const double* const* v, double* pOut, std::size_t n) {
             const double *a = v[0], *x = v[5], *y = v[6];
             for (std::size_t i = 0; i < n; ++i)
                 pOut[i] =
                     std::exp(-x[i]) * std::cos((y[i] * kPi) / 180) + std::log(1 + a[i] * a[i]);
         }},
    };
    return corpus;
}

// A row's number for a variable, never zero.
double ValueOf(int nVar, std::size_t nRow) {
    return 1.25 + nVar * 0.5 + static_cast<double>(nRow % 97) * 0.01;
}

// The columns of one size, made when a benchmark first asks for them; the columns of the
// size before are released first, so that at most one size is held.
class Columns {
public:
    const double* const* For(std::size_t nRows, const std::vector<int>& used) {
        if (nRows != m_nRows) {
            m_columns.clear();
            m_columns.resize(kVariables);
            m_nRows = nRows;
        }
        for (int k : used) {
            if (m_columns[k].empty()) {
                m_columns[k].resize(nRows);
                for (std::size_t i = 0; i < nRows; ++i)
                    m_columns[k][i] = ValueOf(k, i);
            }
        }
        for (int k = 0; k < kVariables; ++k)
            m_pointers[k] = m_columns[k].data();
        return m_pointers;
    }

private:
    std::size_t m_nRows = 0;
    std::vector<std::vector<double>> m_columns;
    const double* m_pointers[kVariables] = {};
};

Columns g_columns;

struct Quorvel {
    CExpression expr{17};
    std::vector<const char*> names;
    std::vector<CString> strNames;
    explicit Quorvel(const Formula& f) {
        for (int i = 0; i < kVariables; ++i)
            expr.AddVariable(kNames[i], ValueOf(i, 0));
        expr.SetExpression(f.quorvel.c_str());
        for (int k : f.used) {
            names.push_back(kNames[k]);
            strNames.emplace_back(kNames[k]);
        }
    }
    // The formula's columns of v, in the order of names, as a host keeps them between calls.
    void Bind(const Formula& f, const double* const* v) {
        columns.clear();
        for (int k : f.used)
            columns.push_back(v[k]);
    }
    int Run(double* pOut, std::size_t n, int nThreads) {
        return expr.GetValues(static_cast<int>(n), static_cast<int>(names.size()), names.data(),
                              columns.data(), pOut, nullptr, nThreads);
    }
    std::vector<const double*> columns;
};

void ReportRows(benchmark::State& state, std::size_t nRows) {
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(nRows),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Batch(benchmark::State& state, const Formula& f, int nThreads) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const double* const* v = g_columns.For(n, f.used);
    std::vector<double> out(n);
    Quorvel q(f);
    q.Bind(f, v);
    for (auto _ : state) {
        q.Run(out.data(), n, nThreads);
        benchmark::ClobberMemory();
    }
    ReportRows(state, n);
}

void Native(benchmark::State& state, const Formula& f) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const double* const* v = g_columns.For(n, f.used);
    std::vector<double> out(n);
    for (auto _ : state) {
        f.native(v, out.data(), n);
        benchmark::ClobberMemory();
    }
    ReportRows(state, n);
}

// The hand-written loop with its rows split among threads started for each call, as
// GetValues starts its own: the speed-up the machine itself gives the same loop.
void NativeThreads(benchmark::State& state, const Formula& f) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t nThreads = static_cast<std::size_t>(state.range(1));
    const double* const* v = g_columns.For(n, f.used);
    std::vector<double> out(n);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < nThreads; ++t) {
            const std::size_t nFirst = n * t / nThreads;
            const std::size_t nEnd = n * (t + 1) / nThreads;
            std::array<const double*, kVariables> part{};
            for (int k = 0; k < kVariables; ++k)
                part[k] = v[k] != nullptr ? v[k] + nFirst : nullptr;
            threads.emplace_back([&f, part, pOut = out.data() + nFirst, nCount = nEnd - nFirst] {
                f.native(part.data(), pOut, nCount);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        benchmark::ClobberMemory();
    }
    ReportRows(state, n);
}

// muParser's bulk mode: each variable is bound to its column, and Eval fills the results.
// nThreads sets its OpenMP threads; 0 leaves it at every core.
void MuParserBulk(benchmark::State& state, const Formula& f, int nThreads) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const double* const* v = g_columns.For(n, f.used);
    std::vector<double> out(n);
    mu::Parser parser;
    for (int k : f.used)
        parser.DefineVar(kNames[k], const_cast<double*>(v[k]));
    parser.SetExpr(f.muparser);
    const int nCores = omp_get_num_procs();
    omp_set_num_threads(nThreads == 0 ? nCores : nThreads);
    for (auto _ : state) {
        parser.Eval(out.data(), static_cast<int>(n));
        benchmark::ClobberMemory();
    }
    omp_set_num_threads(nCores);
    ReportRows(state, n);
}

void PerRow(benchmark::State& state, const Formula& f) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const double* const* v = g_columns.For(n, f.used);
    std::vector<double> out(n);
    Quorvel q(f);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < f.used.size(); ++k)
                q.expr.SetVarValue(q.strNames[k], v[f.used[k]][i]);
            q.expr.GetValue(out[i]);
        }
        benchmark::ClobberMemory();
    }
    ReportRows(state, n);
}

// Before anything is timed: the batch gives the bits of the row-by-row calls on one thread
// and on all, and the other contenders the same numbers within rounding.
void CheckCorpus() {
    const std::size_t n = 3000;
    for (const Formula& f : Corpus()) {
        const double* const* v = g_columns.For(n, f.used);
        std::vector<double> one(n), all(n), native(n), mu(n);
        Quorvel q(f);
        q.Bind(f, v);
        const int nOne = q.Run(one.data(), n, 1);
        const int nAll = q.Run(all.data(), n, 0);
        f.native(v, native.data(), n);
        mu::Parser parser;
        for (int k : f.used)
            parser.DefineVar(kNames[k], const_cast<double*>(v[k]));
        parser.SetExpr(f.muparser);
        parser.Eval(mu.data(), static_cast<int>(n));
        auto close = [](double a, double b) {
            return std::fabs(a - b) <= 1e-12 * std::fmax(1.0, std::fabs(b));
        };
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < f.used.size(); ++k)
                q.expr.SetVarValue(q.strNames[k], v[f.used[k]][i]);
            double dRow = 0.0;
            const int nCode = q.expr.GetValue(dRow);
            if (nOne != 0 || nAll != 0 || nCode != 0 || one[i] != dRow || all[i] != dRow ||
                !close(native[i], dRow) || !close(mu[i], dRow)) {
                std::fprintf(stderr,
                             "%s row %zu disagrees: GetValue %.17g, GetValues %.17g (one "
                             "thread) %.17g (all), native %.17g, muparser %.17g\n",
                             f.pszName, i, dRow, one[i], all[i], native[i], mu[i]);
                std::exit(1);
            }
        }
    }
}

void Register() {
    for (const Formula& f : Corpus()) {
        const std::string name = f.pszName;
        auto add = [&](const std::string& who, auto fn) {
            benchmark::RegisterBenchmark((who + "/" + name).c_str(), fn)
                ->Arg(1000)
                ->Arg(1000000)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.2)
                ->UseRealTime();
            // Ten million rows are timed once: they take long enough for one reading.
            benchmark::RegisterBenchmark((who + "/" + name).c_str(), fn)
                ->Arg(10000000)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->UseRealTime();
        };
        add("BatchOneThread", [&f](benchmark::State& s) { Batch(s, f, 1); });
        add("BatchAllCores", [&f](benchmark::State& s) { Batch(s, f, 0); });
        add("Native", [&f](benchmark::State& s) { Native(s, f); });
        add("MuParserBulkOneThread", [&f](benchmark::State& s) { MuParserBulk(s, f, 1); });
        add("MuParserBulkAllCores", [&f](benchmark::State& s) { MuParserBulk(s, f, 0); });
        add("SetVarValueGetValue", [&f](benchmark::State& s) { PerRow(s, f); });
    }
    // How the batch scales with threads, on a million rows: thread counts up to the cores.
    // The hand-written loop is split the same way, for the speed-up the machine gives it.
    const int nCores = static_cast<int>(std::thread::hardware_concurrency());
    for (const Formula& f : Corpus()) {
        auto addScaling = [&](const std::string& who, auto fn) {
            auto* pScaling = benchmark::RegisterBenchmark((who + "/" + f.pszName).c_str(), fn);
            pScaling->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();
            for (int nThreads = 1; nThreads < nCores; nThreads *= 2)
                pScaling->Args({1000000, nThreads});
            pScaling->Args({1000000, nCores});
        };
        addScaling("BatchThreads",
                   [&f](benchmark::State& s) { Batch(s, f, static_cast<int>(s.range(1))); });
        addScaling("NativeThreads", [&f](benchmark::State& s) { NativeThreads(s, f); });
    }
}

} // namespace

int main(int argc, char** argv) {
    // muParser's OpenMP threads would otherwise spin between its calls, on the cores that the
    // benchmarks after them use; libgomp reads the setting when it is loaded, so the program
    // starts again with it.
    if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
        setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
        execv("/proc/self/exe", argv);
    }
    CheckCorpus();
    Register();
    return RunRegisteredBenchmarks(argc, argv);
}
