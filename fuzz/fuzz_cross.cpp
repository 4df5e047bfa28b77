#include "FuzzSupport.h"

#include "../tests/oracle/Twin.h"
#include "engine/Native.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

// One object evaluated across the threshold at which its native code is made: the first
// evaluations run on the machine, the later ones through the code, with the variables
// changed between evaluations as a host changes them (in place, through a handle, or by
// replacing or removing a variable, which makes the code bind its numbers again). Every
// evaluation must give the bits and the code of the same formula on an object that never
// leaves the machine, and the oracle's. The input's front is the formula text; its back
// chooses the threshold, the number of evaluations, the syntax (the extended one with a host's
// function, whose texts the oracle does not read) and the changes.
namespace {

// The fixture's names that the changes touch: numbers, formula variables, a name without a
// value and an unknown one.
constexpr std::string_view kNames[] = {"x", "y", "z", "X", "big", "nan", "f", "none", "w"};
constexpr std::string_view kFormulas[] = {"x*2", "y+1", "1/z", "sqrt(x)-y"};

double Number(FuzzedDataProvider& input) {
    if (input.ConsumeBool())
        return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
    return input.ConsumeIntegralInRange(-4, 4);
}

// Makes one change on both objects and on the oracle's model.
void Change(FuzzedDataProvider& input, oracle::Twin& crossing, oracle::Twin& reference) {
    const std::string name(input.PickValueInArray(kNames));
    switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0: {
        const double d = Number(input);
        crossing.SetVarValue(name, d);
        reference.Engine().SetVarValue(CString(name.c_str()), d);
        break;
    }
    case 1: {
        // A handle writes only into a number variable, in place.
        const double d = Number(input);
        const bool bWritten = crossing.Engine().FindVariable(name.c_str()).SetValue(d);
        reference.Engine().FindVariable(name.c_str()).SetValue(d);
        const bool bNumber = crossing.Model().KindOf(name) == oracle::Environment::Kind::Number;
        Require(bWritten == bNumber ? "" : "a handle of " + name + " wrote where it must not");
        if (bNumber)
            crossing.Model().SetVarValue(name, d);
        break;
    }
    case 2: {
        const std::string text(input.PickValueInArray(kFormulas));
        crossing.AddVariable(name, text);
        reference.Engine().AddVariable(CString(name.c_str()), CString(text.c_str()));
        break;
    }
    case 3:
        crossing.RemoveVariable(name);
        reference.Engine().RemoveVariable(CString(name.c_str()));
        break;
    default: {
        const double d = Number(input);
        crossing.AddVariable(name, d);
        reference.Engine().AddVariable(CString(name.c_str()), d);
        break;
    }
    }
}

// The host's function of the objects that read the extended syntax: bits of both arguments
// in their order, and a code of its own.
double HostFunction(const double* pArgs, int nArgs, int* pCode, void*) {
    if (nArgs != 2)
        return -1.0;
    if (pArgs[0] < pArgs[1])
        *pCode = 4;
    return pArgs[0] * 3.0 - pArgs[1];
}

// Switches an object to the extended syntax with the host's function hostf(a, b).
void Extend(CExpression& expr) {
    expr.SetSyntax(CExpression::kSyntaxExtended);
    expr.AddFunction("hostf", 2, HostFunction);
}

// Whether the base language reads the text whole, so that the oracle can evaluate it.
bool BaseReads(const CString& strText) {
    CExpression expr(17);
    return expr.SetExpression(strText) == -1;
}

bool Same(const oracle::Outcome& a, const oracle::Outcome& b) {
    return a.nCode == b.nCode && oracle::SameValue(a.dValue, b.dValue);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string text = input.ConsumeRandomLengthString(1024);
    const CString strText(text.data(), static_cast<int>(text.size()));
    const auto nThreshold = input.ConsumeIntegralInRange<unsigned>(2, 6);
    const unsigned nEvaluations = nThreshold + input.ConsumeIntegralInRange<unsigned>(1, 6);

    // With the extended syntax and a host's function, the texts only those read are compared
    // between the machine and the native code alone: the oracle reads the base language.
    const bool bExtended = input.ConsumeBool();
    oracle::Twin crossing(17);
    oracle::Twin reference(17);
    crossing.AddFixture();
    reference.AddFixture();
    if (bExtended) {
        Extend(crossing.Engine());
        Extend(reference.Engine());
    }
    const bool bOracle = !bExtended || BaseReads(strText);
    // The reference gives its code up at its first evaluation, made while no code is made:
    // it stays on the machine.
    NativeCode::SetThreshold(0);
    if (reference.Engine().SetExpression(strText) != -1)
        return 0;
    double dFirst = 0.0;
    reference.Engine().GetValue(dFirst);
    NativeCode::SetThreshold(nThreshold);
    Require(crossing.Engine().SetExpression(strText) == -1 ? "" : "the text parses only once");
    const oracle::Formula formula(bOracle ? text : std::string("0"));

    for (unsigned n = 1; n <= nEvaluations; ++n) {
        if (n > 1 && input.ConsumeBool())
            Change(input, crossing, reference);
        oracle::Outcome actual;
        actual.nCode = crossing.Engine().GetValue(actual.dValue);
        oracle::Outcome machine;
        machine.nCode = reference.Engine().GetValue(machine.dValue);
        const oracle::Outcome expected = bOracle ? crossing.Model().Evaluate(formula) : machine;
        const std::string where = "formula \"" + oracle::Escape(text) + "\", evaluation " +
                                  std::to_string(n) + " with native code from evaluation " +
                                  std::to_string(nThreshold) + ": ";
        if (!Same(actual, machine))
            Require(where + "the machine gives " + oracle::Describe(machine) + ", this object " +
                    oracle::Describe(actual));
        if (!Same(actual, expected))
            Require(where + "the oracle gives " + oracle::Describe(expected) + ", this object " +
                    oracle::Describe(actual));
    }
    Require(crossing.CheckMap());
    return 0;
}
