#include "FuzzSupport.h"

#include "../tests/oracle/Twin.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The input is a formula text. The engine and the oracle must agree on its parse result,
// its value bit for bit (NaN sign and payload included) and its code, over numeric and formula
// variables that use each other and themselves. The text then becomes the formula of the
// variable self, which other formula variables reach, and must agree again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    oracle::Twin twin(17);
    twin.AddFixture();
    Require(twin.CheckFormula(text));
    twin.AddVariable("self", text);
    Require(twin.CheckFormula("deep+self*2"));
    Require(twin.CheckMap());
    return 0;
}
