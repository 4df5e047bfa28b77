#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

// ExprTk, the second library the benchmarks race, built in when its header is found when the
// build is configured (QUORVEL_EXPRTK_DIR; Debian does not package it). Its header is compiled
// in ExprTkPeer.cpp alone, and so are the loops that time it, so that its evaluation is
// inlined into them as muParser's and the hand-written formulas' are into theirs.
namespace peer {

class ExprTkFormula {
public:
    // A formula over the nVariables doubles at pVariables, bound under ppszNames (the
    // doubles must outlive it). The text is muParser's form (bench/corpus), which ExprTk
    // reads once _pi and ln are spelled as it spells them.
    ExprTkFormula(const char* const* ppszNames, double* pVariables, int nVariables,
                  const std::string& muparserText);
    ~ExprTkFormula();
    ExprTkFormula(const ExprTkFormula&) = delete;
    ExprTkFormula& operator=(const ExprTkFormula&) = delete;

    // Whether ExprTk parsed the text.
    bool Parsed() const;
    double Evaluate() const;
    // Nanoseconds per evaluation of nCount evaluations in a row.
    double TimeBatch(int nCount) const;
    // A benchmark's loop of evaluations.
    void Run(benchmark::State& state) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

} // namespace peer
