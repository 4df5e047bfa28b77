#include "Oracle.h"
#include "Twin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Graphs of formula variables that use each other several times, with cycles: the engine,
// which evaluates a formula variable once where its value cannot differ between readings,
// against the oracle, which evaluates every reading anew. GetValue and GetValues alike.
namespace {

constexpr int kMaxReported = 20;
constexpr int kVariables = 7;

// Random graphs from a seed: formula variables v0 to v6 over the numbers a, b and c, each
// using others (itself and those above it too, which makes cycles) and the same one often.
class GraphGenerator {
public:
    explicit GraphGenerator(std::uint64_t nSeed) : m_nState(nSeed) {}

    std::string Formula(int nDepth) {
        if (nDepth == 0 || Below(4) == 0)
            return Leaf();
        static const char* const kOperators[] = {"+", "-", "*", "/", "^", "<", ">"};
        const int nChoice = static_cast<int>(Below(10));
        if (nChoice == 0)
            return std::string(Below(2) == 0 ? "sqrt(" : "log(") + Formula(nDepth - 1) + ")";
        if (nChoice == 1)
            return "-(" + Formula(nDepth - 1) + ")";
        return "(" + Formula(nDepth - 1) + kOperators[Below(7)] + Formula(nDepth - 1) + ")";
    }

private:
    std::string Leaf() {
        switch (Below(8)) {
        case 0:
            return "a";
        case 1:
            return "b";
        case 2:
            return "c";
        case 3:
            return std::to_string(Below(4)); // 0 as a divisor now and then
        case 4:
            return "u"; // never defined
        default:
            return "v" + std::to_string(Below(kVariables));
        }
    }
    std::uint64_t Below(std::uint64_t n) {
        m_nState = m_nState * 6364136223846793005ULL + 1442695040888963407ULL;
        return (m_nState >> 33) % n;
    }

    std::uint64_t m_nState;
};

// A twin whose map holds a, b, c and a generated graph of v0 to v6.
void AddGraph(oracle::Twin& twin, GraphGenerator& generator) {
    twin.AddVariable("a", 2.5);
    twin.AddVariable("b", -1.0);
    twin.AddVariable("c", 0.0);
    for (int i = 0; i < kVariables; ++i)
        twin.AddVariable("v" + std::to_string(i), generator.Formula(3));
}

// The formulas evaluated over a graph: each variable alone, then sums and products that read
// several of them, some twice.
std::vector<std::string> Readers(GraphGenerator& generator) {
    std::vector<std::string> readers;
    for (int i = 0; i < kVariables; ++i)
        readers.push_back("v" + std::to_string(i));
    for (int i = 0; i < 6; ++i)
        readers.push_back(generator.Formula(3) + "+" + generator.Formula(2));
    return readers;
}

TEST(FormulaGraphs, GetValueAgreesWithEvaluationWithoutSharing) {
    int nReported = 0;
    for (std::uint64_t nSeed = 1; nSeed <= 300 && nReported < kMaxReported; ++nSeed) {
        GraphGenerator generator(nSeed);
        oracle::Twin twin(17);
        AddGraph(twin, generator);
        for (const std::string& reader : Readers(generator)) {
            std::string fault = twin.CheckFormula(reader);
            // The numbers change between evaluations: nothing kept from one may show in the next.
            twin.SetVarValue("a", static_cast<double>(nSeed % 5) - 2.0);
            if (fault.empty())
                fault = twin.CheckValue();
            twin.SetVarValue("c", static_cast<double>(nSeed % 3));
            if (fault.empty())
                fault = twin.CheckValue();
            if (!fault.empty() && ++nReported <= kMaxReported)
                ADD_FAILURE() << "seed " << nSeed << ": " << fault;
        }
    }
}

// GetValues with a and b as columns, row by row against the oracle.
TEST(FormulaGraphs, GetValuesAgreesWithEvaluationWithoutSharing) {
    const std::vector<double> as = {2.5, 0.0, -3.0, 1.0, 4.0};
    const std::vector<double> bs = {-1.0, 0.0, 2.0, -0.5, 9.0};
    const char* names[] = {"a", "b"};
    const double* columns[] = {as.data(), bs.data()};
    const int nRows = static_cast<int>(as.size());
    int nReported = 0;
    for (std::uint64_t nSeed = 1000; nSeed < 1200 && nReported < kMaxReported; ++nSeed) {
        GraphGenerator generator(nSeed);
        oracle::Twin twin(17);
        AddGraph(twin, generator);
        for (const std::string& reader : Readers(generator)) {
            ASSERT_EQ(twin.Engine().SetExpression(reader.c_str()), -1) << reader;
            std::vector<double> values(as.size());
            std::vector<int> codes(as.size());
            ASSERT_EQ(
                twin.Engine().GetValues(nRows, 2, names, columns, values.data(), codes.data()),
                CExpression::kValuesDone);
            const oracle::Formula formula(reader);
            for (int i = 0; i < nRows && nReported < kMaxReported; ++i) {
                twin.Model().SetVarValue("a", as[i]);
                twin.Model().SetVarValue("b", bs[i]);
                const oracle::Outcome expected = twin.Model().Evaluate(formula);
                if (oracle::SameValue(expected.dValue, values[i]) && expected.nCode == codes[i])
                    continue;
                ++nReported;
                ADD_FAILURE() << "seed " << nSeed << ", " << reader << ", row " << i
                              << ": expected " << oracle::Describe(expected) << ", got "
                              << oracle::Describe({codes[i], values[i]});
            }
            twin.Model().SetVarValue("a", 2.5);
            twin.Model().SetVarValue("b", -1.0);
        }
    }
}

} // namespace
