#include "Generator.h"

#include "interface/Expression.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The extended syntax reads only texts that the base language does not read whole: on the
// committed corpus and on the generated formulas (damaged ones included), an object with the
// extended syntax stops where one with the base syntax stops, and for every text that parses
// compiles the same program and gives the same value, to the bit, and the same code.
namespace {

// The variables the formulas read, the same in both objects; the others are unknown.
void AddVariables(CExpression& expr) {
    const char* const names[] = {"x", "y", "z", "a", "b", "c", "d", "e", "big", "w"};
    double d = -2.5;
    for (const char* pszName : names) {
        expr.AddVariable(pszName, d);
        d += 1.25;
    }
    expr.AddVariable("f", CString("x*2+y"));
    expr.AddVariable("self", CString("self+1"));
}

class SyntaxPair {
public:
    SyntaxPair() {
        m_extended.SetSyntax(CExpression::kSyntaxExtended);
        AddVariables(m_base);
        AddVariables(m_extended);
    }

    // "" when both read the text alike, else what differs.
    std::string Compare(const std::string& text) {
        ++m_nTexts;
        const int nBase = m_base.SetExpression(text.c_str());
        const int nExtended = m_extended.SetExpression(text.c_str());
        if (nBase != -1)
            return "";
        ++m_nParsed;
        if (nExtended != -1)
            return "'" + text + "' does not parse with the extended syntax";
        if (m_base.DescribeProgram() != m_extended.DescribeProgram())
            return "'" + text + "' compiles to another program";
        for (int i = 0; i < 2; ++i) {
            double dBase = 0.0, dExtended = 0.0;
            const int nCodeBase = m_base.GetValue(dBase);
            const int nCodeExtended = m_extended.GetValue(dExtended);
            if (nCodeBase != nCodeExtended ||
                std::bit_cast<std::uint64_t>(dBase) != std::bit_cast<std::uint64_t>(dExtended))
                return "'" + text + "' gives another value or code";
        }
        return "";
    }

    int Texts() const { return m_nTexts; }
    int Parsed() const { return m_nParsed; }

private:
    CExpression m_base{17};
    CExpression m_extended{17};
    int m_nTexts = 0;
    int m_nParsed = 0;
};

TEST(SyntaxCompatibility, TheCorpusReadsAlike) {
    std::ifstream in(QUORVEL_CORPUS_FILE);
    ASSERT_TRUE(in.good()) << QUORVEL_CORPUS_FILE;
    SyntaxPair pair;
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        const std::size_t nTab = line.find('\t');
        const std::size_t nEnd = line.find('\t', nTab + 1);
        ASSERT_NE(nTab, std::string::npos) << line;
        const std::string fault = pair.Compare(line.substr(nTab + 1, nEnd - nTab - 1));
        EXPECT_EQ(fault, "");
    }
    EXPECT_GT(pair.Parsed(), 5000);
}

TEST(SyntaxCompatibility, GeneratedFormulasReadAlike) {
    SyntaxPair pair;
    oracle::FormulaGenerator generator(424242);
    int nFaults = 0;
    for (int i = 0; i < 20000 && nFaults < 20; ++i) {
        const std::string fault = pair.Compare(generator.Next());
        if (!fault.empty()) {
            ++nFaults;
            ADD_FAILURE() << "formula " << i << ": " << fault;
        }
    }
    EXPECT_GT(pair.Parsed(), 5000);
    EXPECT_LT(pair.Parsed(), pair.Texts()); // damaged texts were among them
}

} // namespace
