// What a call of a host's function costs on each path, against the callback called directly:
// GetValue on the machine and through native code, and GetValues row by row, each timed for
// a formula with the call, f(x), and for the same formula without it, x, so that the call's
// cost is the difference, less the callback's own time.
//
//   quorvel_function_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=false
//
// The callback computes x*2+1; QUORVEL_NATIVE is set by each benchmark through the native
// code's threshold as a host would see it: 0 for the machine, made at the first evaluation
// otherwise (the process sets it before the objects are made).

#include <quorvel/Expression.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

double Affine(const double* pArgs, int, int*, void*) {
    return pArgs[0] * 2.0 + 1.0;
}

// The callback through a pointer the compiler cannot see through, as the library calls it.
void Direct(benchmark::State& state) {
    double (*volatile pfn)(const double*, int, int*, void*) = Affine;
    double x = 1.5;
    for (auto _ : state) {
        int nCode = 0;
        benchmark::DoNotOptimize(x = pfn(&x, 1, &nCode, nullptr) * 0.5);
    }
}

struct Setup {
    CExpression expr{17};
    explicit Setup(const char* pszFormula) {
        expr.AddVariable("x", 1.5);
        expr.AddFunction("f", 1, Affine);
        expr.SetExpression(pszFormula);
        double dValue = 0.0;
        for (int i = 0; i < 100000; ++i) // past the native code's threshold
            expr.GetValue(dValue);
    }
};

void Eval(benchmark::State& state, const char* pszFormula) {
    Setup setup(pszFormula);
    for (auto _ : state) {
        double dValue = 0.0;
        benchmark::DoNotOptimize(setup.expr.GetValue(dValue));
        benchmark::DoNotOptimize(dValue);
    }
}

void Rows(benchmark::State& state, const char* pszFormula) {
    Setup setup(pszFormula);
    const int nRows = 10000;
    std::vector<double> xs(nRows, 1.5), values(nRows);
    const char* const names[] = {"x"};
    const double* const columns[] = {xs.data()};
    for (auto _ : state) {
        setup.expr.GetValues(nRows, 1, names, columns, values.data());
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * nRows);
}

} // namespace

int main(int argc, char** argv) {
    // The machine, unless the first argument asks for native code.
    const bool bNative = argc >= 2 && std::string(argv[1]) == "--native";
    setenv("QUORVEL_NATIVE", bNative ? "1" : "0", 1);
    if (bNative) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    benchmark::RegisterBenchmark("Callback/direct", Direct);
    const std::string path = bNative ? "native/" : "machine/";
    benchmark::RegisterBenchmark(("GetValue/" + path + "x").c_str(), Eval, "x");
    benchmark::RegisterBenchmark(("GetValue/" + path + "f(x)").c_str(), Eval, "f(x)");
    benchmark::RegisterBenchmark(("GetValue/" + path + "x*2+1").c_str(), Eval, "x*2+1");
    benchmark::RegisterBenchmark("GetValues/x", Rows, "x");
    benchmark::RegisterBenchmark("GetValues/f(x)", Rows, "f(x)");
    benchmark::RegisterBenchmark("GetValues/x*2+1", Rows, "x*2+1");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
