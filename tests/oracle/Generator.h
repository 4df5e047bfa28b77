#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Random formula texts for the differential test, reproducible from a seed: formulas of
// every operator and keyword of the language's table (keywords in mixed case), every
// number form and name of the fixture, with
// blanks, unknown names, bars, deep nesting, long chains and a share of damaged texts.
namespace oracle {

class FormulaGenerator {
public:
    explicit FormulaGenerator(std::uint64_t nSeed) : m_nState(nSeed) {}

    std::string Next();

private:
    std::uint64_t Random();
    // A number below n.
    std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Random() % n); }
    bool Chance(int nPercent) { return Below(100) < static_cast<std::size_t>(nPercent); }

    std::string Blanks();
    std::string Number();
    std::string Name();
    std::string Keyword();
    const std::string& Pick(const std::vector<std::string>& choices);
    void Expression(int nDepth, std::string& out);
    std::string Deep();
    std::string Chain();
    void Damage(std::string& text);

    std::uint64_t m_nState;
};

} // namespace oracle
