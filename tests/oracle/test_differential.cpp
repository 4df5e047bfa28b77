#include "Generator.h"
#include "Twin.h"

#include <gtest/gtest.h>

// The engine against the oracle on generated formulas. Every disagreement prints the
// formula and both answers; the seed makes each run the same.
namespace {

constexpr int kMaxReported = 20;

void RunGenerated(oracle::Twin& twin, std::uint64_t nSeed, int nFormulas) {
    oracle::FormulaGenerator generator(nSeed);
    int nReported = 0;
    for (int i = 0; i < nFormulas && nReported < kMaxReported; ++i) {
        const std::string text = generator.Next();
        const std::string fault = twin.CheckFormula(text);
        if (!fault.empty()) {
            ++nReported;
            ADD_FAILURE() << "seed " << nSeed << ", formula " << i << ": " << fault;
        }
    }
}

TEST(Differential, GeneratedFormulasOnABoundObject) {
    oracle::Twin twin(17);
    twin.AddFixture();
    ASSERT_EQ(twin.CheckMap(), "");
    RunGenerated(twin, 20261222, 40000);
}

TEST(Differential, GeneratedFormulasOnAnUnboundObject) {
    oracle::Twin twin;
    twin.AddFixture();
    RunGenerated(twin, 7, 5000);
}

// Names are resolved at each evaluation: the same formulas, evaluated again after every
// change of the variables they use, made by the variable calls or by a host through
// GetVarMap, must follow the change.
TEST(Differential, FormulasFollowChangedVariables) {
    oracle::Twin twin(3);
    twin.AddFixture();
    oracle::FormulaGenerator generator(99);
    int nReported = 0;
    for (int i = 0; i < 3000 && nReported < kMaxReported; ++i) {
        std::string fault = twin.CheckFormula(generator.Next());
        switch (i % 9) {
        case 0:
            twin.SetVarValue("x", static_cast<double>(i % 7) - 3.0);
            break;
        case 1:
            twin.SetVarValue("f", i % 2 == 0 ? "x/z" : "g*2");
            break;
        case 2:
            twin.RemoveVariable("y");
            break;
        case 3:
            twin.AddVariable("y", "self-x");
            break;
        case 4:
            twin.AddVariable("w", static_cast<double>(i));
            break;
        case 5:
            twin.SetVarValue("z", "1");
            break;
        case 6:
            twin.HostStore("x", i % 2 == 0 ? std::string_view("y+1") : std::string_view("f"));
            break;
        case 7:
            twin.HostStore("g", static_cast<double>(i % 5));
            break;
        default:
            if (i % 2 == 0)
                twin.HostRemoveKey("p");
            else
                twin.HostStoreNull("q");
            break;
        }
        if (fault.empty())
            fault = twin.CheckValue();
        if (fault.empty())
            fault = twin.CheckMap();
        if (!fault.empty()) {
            ++nReported;
            ADD_FAILURE() << "step " << i << ": " << fault;
        }
    }
}

} // namespace
