#include "FuzzSupport.h"

#include "../tests/oracle/Twin.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

// The input drives a sequence of variable calls on one CExpression and on the oracle's
// model of its map. After each call the map must hold what the model holds (names, kinds,
// numbers, formula texts, the numbers the values give) and the formula set last must
// evaluate as the oracle says, so that no cached lookup outlives a change of the map. The
// host's own changes through GetVarMap are among the calls.
namespace {

// Names that formulas can reach, one that differs only by case, a keyword no formula can
// reach, the empty name, and names that the map cuts at their NUL.
constexpr std::string_view kNames[] = {"x",
                                       "y",
                                       "f",
                                       "g",
                                       "X",
                                       "a1",
                                       "sin",
                                       "",
                                       std::string_view("x\0y", 3),
                                       std::string_view("\0", 1)};

constexpr std::string_view kFormulas[] = {
    "x+1", "y*2",  "f+g",   "f*f", "x/y",  "g-x",    "sqrt(y)", "log(x)", "1+", "",
    "X",   "a1^2", "|x|<y", "!f",  "-x+y", "int(g)", "1/0",     "sin x",  "(f"};

std::string Name(FuzzedDataProvider& input) {
    if (input.ConsumeIntegralInRange(0, 9) == 0)
        return input.ConsumeRandomLengthString(6);
    return std::string(kNames[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)]);
}

std::string Text(FuzzedDataProvider& input) {
    if (input.ConsumeIntegralInRange(0, 4) == 0)
        return input.ConsumeRandomLengthString(24);
    return std::string(
        kFormulas[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kFormulas) - 1)]);
}

double Number(FuzzedDataProvider& input) {
    if (input.ConsumeBool())
        return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
    return input.ConsumeIntegralInRange(-4, 4);
}

enum Call {
    kAddNumber,
    kAddFormula,
    kSetNumber,
    kSetFormula,
    kRemove,
    kDestroy,
    kInit,
    kSetExpression,
    kHostStoreNumber,
    kHostStoreFormula,
    kHostStoreNull,
    kHostRemoveKey,
    kCalls
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool bBound = input.ConsumeBool();
    oracle::Twin twin(bBound ? input.ConsumeIntegralInRange(1, 40) : 17);
    oracle::Twin unbound;
    oracle::Twin& object = bBound ? twin : unbound;
    Require(object.CheckFormula("x+y*f-g"));
    for (int nCalls = 0; nCalls < 64 && input.remaining_bytes() > 0; ++nCalls) {
        const auto call = static_cast<Call>(input.ConsumeIntegralInRange(0, kCalls - 1));
        const bool bNamed = call <= kRemove || call >= kHostStoreNumber;
        const std::string name = bNamed ? Name(input) : std::string();
        switch (call) {
        case kAddNumber:
            object.AddVariable(name, Number(input));
            break;
        case kAddFormula:
            object.AddVariable(name, Text(input));
            break;
        case kSetNumber:
            object.SetVarValue(name, Number(input));
            break;
        case kSetFormula:
            object.SetVarValue(name, Text(input));
            break;
        case kRemove:
            object.RemoveVariable(name);
            break;
        case kDestroy:
            object.DestroyVariableMap();
            break;
        case kInit: {
            // A count below 1 gives the default of 17 buckets.
            const int nHashSize = input.ConsumeIntegralInRange(-2, 64);
            object.InitVariabileMap(nHashSize);
            const UINT nExpected = nHashSize >= 1 ? static_cast<UINT>(nHashSize) : 17;
            Require(object.Model().GetCount() != 0 ||
                            object.Engine().GetVarMap()->GetHashTableSize() == nExpected
                        ? ""
                        : "InitVariabileMap(" + std::to_string(nHashSize) + ") gave " +
                              std::to_string(object.Engine().GetVarMap()->GetHashTableSize()) +
                              " buckets");
            break;
        }
        case kSetExpression:
            Require(object.CheckFormula(Text(input)));
            break;
        case kHostStoreNumber:
            object.HostStore(name, Number(input));
            break;
        case kHostStoreFormula:
            object.HostStore(name, Text(input));
            break;
        case kHostStoreNull:
            object.HostStoreNull(name);
            break;
        default:
            object.HostRemoveKey(name);
            break;
        }
        Require(object.CheckMap());
        Require(object.CheckValue());
    }
    return 0;
}
