// `quorvel_bench --report`: the corpus's evaluation speed by shape against muParser (and
// ExprTk, when the bench was built with it), and the memory a parsed formula holds, as Markdown
// tables.
#include <quorvel/Expression.h>

#include "HeapCount.h"
#ifdef QUORVEL_EXPRTK
#include "ExprTkPeer.h"
#endif

#include <benchmark/benchmark.h>
#include <muParser.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The variables of the corpus and their values, as bench/corpus/generate.py has them.
const std::pair<const char*, double> kVariables[] = {
    {"a", 1.25}, {"b", 1.75}, {"c", 2.25}, {"d", 2.75}, {"e", 3.25},
    {"x", 3.75}, {"y", 4.25}, {"z", 4.75}, {"w", 5.25},
};

// A row of the corpus: one formula in the two libraries' spellings. ExprTk is given the muParser
// text, which its wrapper respells.
struct Entry {
    std::string shape;
    std::string quorvel;
    std::string muparser;
};

// Reads tab-separated rows after the heading. A file that cannot be opened gives an empty list,
// which ReportSpeed reports as an error; a row with too few fields keeps empty strings for the
// rest.
std::vector<Entry> Load(const char* pszPath) {
    std::vector<Entry> entries;
    std::ifstream in(pszPath);
    std::string line;
    std::getline(in, line); // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Entry entry;
        std::getline(fields, entry.shape, '\t');
        std::getline(fields, entry.quorvel, '\t');
        std::getline(fields, entry.muparser, '\t');
        entries.push_back(entry);
    }
    return entries;
}

using Clock = std::chrono::steady_clock;

// Nanoseconds per evaluation of nCount evaluations in a row.
template <class Evaluate>
double TimeBatch(Evaluate& evaluate, int nCount) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < nCount; ++i) {
        double dValue = evaluate();
        // Keeps the compiler from dropping an evaluation whose result nothing reads.
        benchmark::DoNotOptimize(dValue);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / nCount;
}

// Nanoseconds per evaluation, the fastest batch of each library.
struct Timing {
    double dQuorvel;
    double dMuParser;
    double dExprTk; // 0 without ExprTk
};

// The fastest of several batches of each library, the batches of the libraries alternating so
// that a slow spell of a shared machine falls on all. A batch lasts about 5 microseconds.
// Each library first evaluates the formula kWarmUp times, so that all are timed as a host's
// loop finds them: Quorvel makes a formula's native code within its first 5,462 evaluations
// (engine/Native.cpp), and the time it takes to make it is not an evaluation's. exprtk times a
// batch of its own (ExprTkPeer.cpp); null leaves ExprTk out.
template <class Q, class M, class E>
Timing Measure(Q& quorvel, M& muparser, const E* pExprTk) {
    constexpr int kRounds = 9;
    constexpr int kWarmUp = 10000;
    TimeBatch(quorvel, kWarmUp);
    TimeBatch(muparser, kWarmUp);
    // The slowest library sets the guess, so its batch is the one that lasts about 5 microseconds;
    // the faster ones finish sooner, since all run the same count.
    double dGuess = std::max(TimeBatch(quorvel, 8), TimeBatch(muparser, 8));
    if (pExprTk != nullptr) {
        pExprTk->TimeBatch(kWarmUp);
        dGuess = std::max(dGuess, pExprTk->TimeBatch(8));
    }
    // A guess of 50 ns gives 100 evaluations, and one above 625 ns still gives 8. The floor of 0.5
    // ns keeps a clock reading of zero from dividing by zero.
    const int nCount = std::clamp(static_cast<int>(5000.0 / std::max(dGuess, 0.5)), 8, 20000);
    // The huge start values lose to the first batch. Without ExprTk its time stays 0, which Add
    // takes as the sign that there is nothing to compare.
    Timing best{1e300, 1e300, pExprTk != nullptr ? 1e300 : 0.0};
    for (int r = 0; r < kRounds; ++r) {
        best.dQuorvel = std::min(best.dQuorvel, TimeBatch(quorvel, nCount));
        best.dMuParser = std::min(best.dMuParser, TimeBatch(muparser, nCount));
        if (pExprTk != nullptr)
            best.dExprTk = std::min(best.dExprTk, pExprTk->TimeBatch(nCount));
    }
    return best;
}

// The third library's place when the bench is built without it.
struct NoPeer {
    // Measure is handed a null pointer of this type and so does not call this, but the template
    // needs the member in order to compile.
    double TimeBatch(int) const { return 0.0; }
};

// Running totals for one shape, or for the whole corpus. The sums let slow formulas weigh more,
// while the lists of ratios are kept for medians, in which each formula counts once.
struct ShapeTotals {
    int nFormulas = 0;
    int nSlower = 0;
    int nSlowerThanExprTk = 0;
    double dQuorvel = 0.0;
    double dMuParser = 0.0;
    double dExprTk = 0.0;
    double dWorst = 0.0;
    std::string worst;
    std::vector<double> ratios;
    std::vector<double> exprtkRatios;
};

// Ratios are Quorvel's time over the other library's, so below 1 means Quorvel was faster: 30 ns
// against 40 ns is 0.75. An exact tie is not counted as slower.
void Add(ShapeTotals& totals, const Entry& entry, const Timing& t) {
    const double dRatio = t.dQuorvel / t.dMuParser;
    ++totals.nFormulas;
    totals.dQuorvel += t.dQuorvel;
    totals.dMuParser += t.dMuParser;
    totals.dExprTk += t.dExprTk;
    totals.ratios.push_back(dRatio);
    if (dRatio > 1.0)
        ++totals.nSlower;
    if (t.dExprTk > 0.0) {
        totals.exprtkRatios.push_back(t.dQuorvel / t.dExprTk);
        if (t.dQuorvel > t.dExprTk)
            ++totals.nSlowerThanExprTk;
    }
    // dWorst starts at 0, so the first formula with a positive ratio takes the place; a later
    // equal ratio does not displace it.
    if (dRatio > totals.dWorst) {
        totals.dWorst = dRatio;
        // Keeps the table narrow: a text of 40 characters is printed whole, a longer one as its
        // first 37 and three dots, again 40.
        totals.worst =
            entry.quorvel.size() > 40 ? entry.quorvel.substr(0, 37) + "..." : entry.quorvel;
    }
}

// Takes its own copy to sort, so the caller's list keeps its order. With an even count it returns
// the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double Median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The cells must match the headings that ReportSpeed prints: nine columns, and four more when
// there are ExprTk ratios. The fifth cell divides the sums, the sixth is the median of the single
// ratios.
void PrintRow(const char* pszShape, ShapeTotals& totals) {
    std::printf("| %s | %d | %.0f | %.0f | %.2f | %.2f | %.2f | %d | `%s` |", pszShape,
                totals.nFormulas, totals.dQuorvel, totals.dMuParser,
                totals.dQuorvel / totals.dMuParser, Median(totals.ratios), totals.dWorst,
                totals.nSlower, totals.worst.c_str());
    if (!totals.exprtkRatios.empty())
        std::printf(" %.0f | %.2f | %.2f | %d |", totals.dExprTk, totals.dQuorvel / totals.dExprTk,
                    Median(totals.exprtkRatios), totals.nSlowerThanExprTk);
    std::printf("\n");
}

// pEntry points into ReportSpeed's list of entries, which must stay alive and unchanged until the
// table is printed.
struct Slower {
    const Entry* pEntry;
    Timing t;
};

// The formulas of slower, the slowest against muParser first.
void PrintSlower(std::vector<Slower>& slower) {
    // Sorts the caller's list in place.
    std::sort(slower.begin(), slower.end(), [](const Slower& a, const Slower& b) {
        return a.t.dQuorvel / a.t.dMuParser > b.t.dQuorvel / b.t.dMuParser;
    });
    std::printf("Formulas slower than with muParser in this run (%zu):\n\n", slower.size());
    std::printf(
        "| Shape | Formula | Quorvel ns | muParser ns | Ratio |\n|---|---|---:|---:|---:|\n");
    for (const Slower& s : slower)
        std::printf("| %s | `%s` | %.2f | %.2f | %.2f |\n", s.pEntry->shape.c_str(),
                    s.pEntry->quorvel.c_str(), s.t.dQuorvel, s.t.dMuParser,
                    s.t.dQuorvel / s.t.dMuParser);
    std::printf("\n");
}

// Every formula of the corpus, evaluated by both libraries with the same variables.
int ReportSpeed(const char* pszCorpus, bool bListSlower) {
    const std::vector<Entry> entries = Load(pszCorpus);
    // Also the outcome for a file that cannot be opened or holds only the heading.
    if (entries.empty()) {
        std::fprintf(stderr, "no formulas in %s\n", pszCorpus);
        return 1;
    }
    CExpression expr(17);
    mu::Parser parser;
    // muParser and ExprTk are bound to these doubles by address, so the array stays in place for
    // the whole run; Quorvel is given the values instead.
    double vars[sizeof kVariables / sizeof kVariables[0]];
    for (std::size_t i = 0; i < sizeof kVariables / sizeof kVariables[0]; ++i) {
        expr.AddVariable(kVariables[i].first, kVariables[i].second);
        vars[i] = kVariables[i].second;
        parser.DefineVar(kVariables[i].first, &vars[i]);
    }
    auto quorvel = [&] {
        double dValue = 0.0;
        expr.GetValue(dValue);
        return dValue;
    };
    auto muparser = [&] {
        // Makes the compiler assume that the bound variables may have changed, so they are read
        // again at each evaluation.
        benchmark::ClobberMemory();
        return parser.Eval();
    };
    std::map<std::string, ShapeTotals> shapes;
    ShapeTotals all;
    std::vector<Slower> slower;
    std::vector<double> quorvelTimes, muparserTimes, exprtkTimes;
    int nDisagree = 0;
#ifdef QUORVEL_EXPRTK
    // Same order as vars, since the ExprTk wrapper pairs names and doubles by index.
    const char* pszNames[sizeof kVariables / sizeof kVariables[0]];
    for (std::size_t i = 0; i < sizeof kVariables / sizeof kVariables[0]; ++i)
        pszNames[i] = kVariables[i].first;
#endif
    // One CExpression and one muParser parser serve the whole corpus, each formula replacing the
    // one before. The results are compared before anything is timed, so the totals cover only
    // formulas on which the libraries agree.
    for (const Entry& entry : entries) {
        expr.SetExpression(entry.quorvel.c_str());
        parser.SetExpr(entry.muparser);
        const double dQuorvel = quorvel();
        const double dMu = muparser();
        auto agrees = [&](double d) {
            // The tolerance is absolute up to a magnitude of 1 and relative beyond it: for 1000
            // the results may differ by 1e-6. A NaN on either side makes the comparison false and
            // so counts as a disagreement.
            return std::fabs(d - dMu) <= 1e-9 * std::fmax(1.0, std::fabs(dMu));
        };
        if (!agrees(dQuorvel)) {
            std::fprintf(stderr, "disagree: %s: quorvel %.17g, muparser %.17g\n",
                         entry.quorvel.c_str(), dQuorvel, dMu);
            ++nDisagree;
            continue;
        }
#ifdef QUORVEL_EXPRTK
        const peer::ExprTkFormula exprtk(pszNames, vars, static_cast<int>(std::size(vars)),
                                         entry.muparser);
        // Parsed() comes first, so a formula that ExprTk rejected is not evaluated; the message
        // then prints 0 for it.
        if (!exprtk.Parsed() || !agrees(exprtk.Evaluate())) {
            std::fprintf(stderr, "disagree: %s: exprtk %.17g, muparser %.17g\n",
                         entry.quorvel.c_str(), exprtk.Parsed() ? exprtk.Evaluate() : 0.0, dMu);
            ++nDisagree;
            continue;
        }
        const Timing t = Measure(quorvel, muparser, &exprtk);
#else
        // The cast gives the template a pointer type to deduce, which a bare nullptr would not.
        const Timing t = Measure(quorvel, muparser, static_cast<const NoPeer*>(nullptr));
#endif
        if (t.dQuorvel > t.dMuParser)
            slower.push_back({&entry, t});
        // The first formula of a shape creates its totals here. The map's order makes the table's
        // rows come out sorted by shape name.
        Add(shapes[entry.shape], entry, t);
        Add(all, entry, t);
        quorvelTimes.push_back(t.dQuorvel);
        muparserTimes.push_back(t.dMuParser);
        exprtkTimes.push_back(t.dExprTk);
    }
    std::printf("Evaluation of the corpus (%zu formulas, bench/corpus/formulas.tsv), "
                "nanoseconds summed over the formulas of each shape:\n\n",
                entries.size());
    std::printf("| Shape | Formulas | Quorvel ns | muParser ns | Sum ratio | Median ratio | "
                "Worst ratio | Slower than muParser | Worst formula |");
    // The heading line is still open at this point, so that the ExprTk columns can be added to it
    // before the alignment row.
    if (all.exprtkRatios.empty())
        std::printf("\n|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
    else
        std::printf(" ExprTk ns | Sum / ExprTk | Median / ExprTk | Slower than ExprTk |\n"
                    "|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|\n");
    for (auto& [shape, totals] : shapes)
        PrintRow(shape.c_str(), totals);
    PrintRow("**all**", all);
    std::printf("\nMedian formula's time: Quorvel %.2f ns, muParser %.2f ns", Median(quorvelTimes),
                Median(muparserTimes));
    if (!all.exprtkRatios.empty())
        std::printf(", ExprTk %.2f ns", Median(exprtkTimes));
    std::printf("\n\nFormulas on which the libraries disagree (left out): %d\n\n", nDisagree);
    if (bListSlower)
        PrintSlower(slower);
    // A single disagreement makes the exit status 1, although the tables are still printed.
    return nDisagree == 0 ? 0 : 1;
}

// Resident set size and its peak, in kB, from /proc/self/status.
long StatusField(const char* pszField) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon makes the whole field name match, not just the start of a longer one.
    const std::string field = std::string(pszField) + ":";
    while (std::getline(in, line)) {
        // From "VmRSS:   5120 kB" this returns 5120: stol skips the leading blanks and stops at
        // the unit. A field that is not found gives -1.
        if (line.compare(0, field.size(), field) == 0)
            return std::stol(line.substr(field.size()));
    }
    return -1;
}

// The sum of the bench's long formulas: names and numbers in turn.
std::string SumOfTerms(int nTerms) {
    // Even positions take the letters a to e in rotation, odd ones a digit from 1 to 7; five terms
    // give "a+2+b+4+c".
    std::string s;
    for (int i = 0; i < nTerms; ++i) {
        if (i != 0)
            s += '+';
        s += (i % 2 == 0) ? std::string(1, "abcde"[(i / 2) % 5]) : std::to_string(i % 7 + 1);
    }
    return s;
}

struct Footprint {
    long long nHeld; // heap bytes held by the parsed and evaluated formula
    long long nPeak; // the most heap bytes held at once while parsing, evaluating, freeing
    long nRssGrowth; // peak resident size less the size before, kB
};

// Measures one formula from parsing to freeing. The order matters: the text and the variables are
// set up before counting starts, so the figures belong to the formula, and the peak is read only
// after the expression is gone.
Footprint MeasureQuorvel(const std::string& text) {
    const CString strText(text.c_str());
    std::FILE* pClear = std::fopen("/proc/self/clear_refs", "w");
    if (pClear != nullptr) {
        std::fputs("5", pClear); // resets the peak resident size
        std::fclose(pClear);
    }
    // Read after the peak is reset, so that the later peak is compared with the size just before
    // the formula. If the reset file could not be opened, an earlier peak may show in the growth.
    const long nRssBefore = StatusField("VmRSS");
    Footprint f{};
    {
        CExpression expr(17);
        for (const auto& [pszName, dValue] : kVariables)
            expr.AddVariable(pszName, dValue);
        heap::Start();
        expr.SetExpression(strText);
        double dValue = 0.0;
        expr.GetValue(dValue);
        benchmark::DoNotOptimize(dValue);
        // Read after an evaluation, so memory that evaluating sets aside and keeps counts as held.
        f.nHeld = heap::g_nLiveBytes.load();
        // Replaces the long formula while counting is still on, so that freeing it is part of the
        // measured peak.
        expr.SetExpression("0");
    }
    f.nPeak = heap::g_nPeakBytes.load();
    heap::Stop();
    f.nRssGrowth = StatusField("VmHWM") - nRssBefore;
    return f;
}

// Counterpart of MeasureQuorvel for the bytes held only. The variables are again defined before
// counting starts.
long long MeasureMuParser(const std::string& text) {
    mu::Parser parser;
    double vars[sizeof kVariables / sizeof kVariables[0]];
    for (std::size_t i = 0; i < sizeof kVariables / sizeof kVariables[0]; ++i) {
        vars[i] = kVariables[i].second;
        parser.DefineVar(kVariables[i].first, &vars[i]);
    }
    heap::Start();
    parser.SetExpr(text);
    // muParser builds its bytecode at the first evaluation, so the held bytes must be read after
    // this call, not after SetExpr.
    double dValue = parser.Eval();
    benchmark::DoNotOptimize(dValue);
    const long long nHeld = heap::g_nLiveBytes.load();
    heap::Stop();
    return nHeld;
}

void ReportMemory() {
    std::printf("Memory (heap bytes counted by the bench's allocation functions, with "
                "malloc's usable sizes):\n\n");
    std::printf("| Formula | Nodes | Quorvel bytes held | Bytes per node | Peak bytes while "
                "parsing, evaluating, freeing | Peak resident growth | muParser bytes held |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    struct Case {
        const char* pszName;
        std::string text;
        // Operands plus additions, entered by hand and so to be kept in step with the text: 1000
        // terms need 999 additions, 1999 nodes in all.
        long long nNodes;
        // When false, the muParser column reads "not measured".
        bool bMuParser;
    };
    const Case cases[] = {
        {"F6 (1000 terms)", SumOfTerms(1000), 1999, true},
        {"sum of 10^6 terms", SumOfTerms(1000000), 1999999, false},
        {"sum of 10^6 ones",
         [] {
             std::string s = "1";
             for (int i = 1; i < 1000000; ++i)
                 s += "+1";
             return s;
         }(),
         1999999, false},
    };
    for (const Case& c : cases) {
        const Footprint f = MeasureQuorvel(c.text);
        std::string mu = c.bMuParser ? std::to_string(MeasureMuParser(c.text)) : "not measured";
        // The resident growth arrives in kB and is divided by 1024 for the MB column.
        std::printf("| %s | %lld | %lld | %.1f | %lld | %.1f MB | %s |\n", c.pszName, c.nNodes,
                    f.nHeld, static_cast<double>(f.nHeld) / c.nNodes, f.nPeak,
                    f.nRssGrowth / 1024.0, mu.c_str());
    }
    std::printf("\n");
}

} // namespace

// Memory comes first, so resident growth is measured before the corpus run has enlarged the
// process. Only the speed report decides the exit status.
int RunReport(const char* pszCorpus, bool bListSlower) {
    ReportMemory();
    return ReportSpeed(pszCorpus, bListSlower);
}
