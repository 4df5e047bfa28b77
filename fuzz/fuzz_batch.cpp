#include "FuzzSupport.h"

#include "../tests/oracle/Twin.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

// The input is a formula text. GetValues over a table whose columns are the fixture's x, z
// and nan must give every row the value, bit for bit (NaN sign and payload included), and the code
// that SetVarValue of the row's numbers followed by GetValue give: with codes, again with the
// program the first call kept, and without codes. The variables keep their values.
namespace {

// A prime, so that every column walks all the samples at its own pace.
constexpr int kRows = 19;
const char* const kNames[] = {"x", "z", "nan"};
constexpr int kColumns = 3;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Zeros of both signs, negatives for SQRT and LOG, infinities, the edges of INT, and NaNs
// of both signs with other payloads, quiet and signalling (the last), whose bits the
// operations pass on.
const double kSamples[] = {2.0,
                           0.0,
                           -0.0,
                           -1.5,
                           1e308,
                           kNaN,
                           3.0,
                           -2.0,
                           0.5,
                           kInf,
                           -kInf,
                           2147483647.5,
                           1e-300,
                           45.0,
                           1.0 / 3.0,
                           90.0,
                           std::bit_cast<double>(std::uint64_t{0xfff8000000000000}),
                           std::bit_cast<double>(std::uint64_t{0x7ff800000000abcd}),
                           std::bit_cast<double>(std::uint64_t{0xfff0000000000001})};
static_assert(sizeof kSamples / sizeof kSamples[0] == kRows);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    oracle::Twin twin(17);
    twin.AddFixture();
    CExpression& expr = twin.Engine();
    if (expr.SetExpression(CString(text.data(), static_cast<int>(text.size()))) != -1)
        return 0;
    double columns[kColumns][kRows];
    const double* pointers[kColumns];
    for (int k = 0; k < kColumns; ++k) {
        for (int i = 0; i < kRows; ++i)
            columns[k][i] = kSamples[(i * (2 * k + 1) + k) % kRows];
        pointers[k] = columns[k];
    }
    double values[3][kRows];
    int codes[2][kRows];
    for (int nCall = 0; nCall < 3; ++nCall) {
        const int nResult = expr.GetValues(kRows, kColumns, kNames, pointers, values[nCall],
                                           nCall < 2 ? codes[nCall] : nullptr);
        Require(nResult == CExpression::kValuesDone
                    ? ""
                    : "GetValues returned " + std::to_string(nResult));
    }
    for (int i = 0; i < kRows; ++i) {
        for (int k = 0; k < kColumns; ++k)
            expr.SetVarValue(kNames[k], columns[k][i]);
        double dValue = 0.0;
        const int nCode = expr.GetValue(dValue);
        for (int nCall = 0; nCall < 3; ++nCall) {
            if (!oracle::SameValue(values[nCall][i], dValue) ||
                (nCall < 2 && codes[nCall][i] != nCode))
                Require("row " + std::to_string(i) + " of call " + std::to_string(nCall) +
                        ": GetValue gives " + oracle::Describe({nCode, dValue}) + ", GetValues " +
                        oracle::Describe({nCall < 2 ? codes[nCall][i] : nCode, values[nCall][i]}));
        }
    }
    // The fixture's values again, which the map check compares with the oracle's.
    expr.SetVarValue("x", 2.0);
    expr.SetVarValue("z", 0.0);
    expr.SetVarValue("nan", kNaN);
    Require(twin.CheckMap());
    return 0;
}
