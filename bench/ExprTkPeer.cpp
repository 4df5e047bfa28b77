/*
 * Adapts ExprTk to the benchmarks: a formula's text is respelled, compiled once in the constructor
 * against the caller's doubles, and then evaluated any number of times. The compiled expression
 * reads those doubles by reference, so a new value stored in one counts at the next evaluation. A
 * failed parse is only recorded, so callers ask Parsed() before they use a value or a time.
 */
#include "ExprTkPeer.h"

// Strings and file access, which no formula here uses, cost compile time only; the optimiser's
// specialised nodes ("enhanced features") stay in.
#define exprtk_disable_string_capabilities
#define exprtk_disable_rtl_io
#define exprtk_disable_rtl_io_file
#include <exprtk.hpp>

#include <chrono>

namespace peer {

struct ExprTkFormula::Impl {
    exprtk::symbol_table<double> symbols;
    exprtk::expression<double> expression;
    bool bParsed = false;
};

namespace {

// muParser's spellings that ExprTk spells otherwise: the constant pi and the natural logarithm.
std::string ExprTkText(std::string text) {
    const std::pair<const char*, const char*> spellings[] = {{"_pi", "pi"}, {"ln(", "log("}};
    for (const auto& [pszFrom, pszTo] : spellings) {
        const std::string from = pszFrom, to = pszTo;
        // The search resumes after the inserted text, so a replacement is not scanned again:
        // "2*_pi+ln(x)" becomes "2*pi+log(x)".
        for (std::size_t i = text.find(from); i != std::string::npos;
             i = text.find(from, i + to.size()))
            text.replace(i, from.size(), to);
    }
    return text;
}

} // namespace

ExprTkFormula::ExprTkFormula(const char* const* ppszNames, double* pVariables, int nVariables,
                             const std::string& muparserText)
    : m_pImpl(std::make_unique<Impl>()) {
    for (int i = 0; i < nVariables; ++i)
        m_pImpl->symbols.add_variable(ppszNames[i], pVariables[i]);
    // Supplies pi, which ExprTkText leaves in the formula as a name; without it such a formula
    // would not compile.
    m_pImpl->symbols.add_constants();
    m_pImpl->expression.register_symbol_table(m_pImpl->symbols);
    exprtk::parser<double> parser;
    m_pImpl->bParsed = parser.compile(ExprTkText(muparserText), m_pImpl->expression);
}

// Defaulted here, where Impl is complete, because unique_ptr cannot delete the type the header
// only declares.
ExprTkFormula::~ExprTkFormula() = default;

bool ExprTkFormula::Parsed() const {
    return m_pImpl->bParsed;
}

double ExprTkFormula::Evaluate() const {
    return m_pImpl->expression.value();
}

// nCount must be positive, as the elapsed time is divided by it.
double ExprTkFormula::TimeBatch(int nCount) const {
    const exprtk::expression<double>& expression = m_pImpl->expression;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nCount; ++i) {
        double dValue = expression.value();
        benchmark::DoNotOptimize(dValue);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           nCount;
}

void ExprTkFormula::Run(benchmark::State& state) const {
    const exprtk::expression<double>& expression = m_pImpl->expression;
    for (auto _ : state) {
        double dValue = expression.value();
        benchmark::DoNotOptimize(dValue);
    }
}

} // namespace peer
