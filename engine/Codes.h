#pragma once

// The codes an evaluation gives, and the id of each one's text among the module's strings
// (in English and Chinese, as the resources' locale rule picks): CExpression::GetCodeText,
// the editor's result line and the tool's messages say the same.
namespace codes {

enum : int {
    kNoFormula = -1,   // GetValue without a parsed formula
    kNone = 0,         // no error
    kDivision = 1,     // division by zero
    kUnresolved = 3,   // a name that cannot be resolved
    kDomain = 4,       // an argument outside a function's domain
    kNoOperation = 10, // a node without an operation
};

struct Text {
    int nCode;
    unsigned nTextId;
};
inline constexpr Text kTexts[] = {
    {kNoFormula, 6055},  {kNone, 6054},   {kDivision, 6043},
    {kUnresolved, 6044}, {kDomain, 6045}, {kNoOperation, 6046},
};
// The text of any other code: a callback's own.
inline constexpr unsigned kOtherTextId = 6047;

constexpr unsigned TextIdOf(int nCode) {
    for (const Text& text : kTexts) {
        if (text.nCode == nCode)
            return text.nTextId;
    }
    return kOtherTextId;
}

} // namespace codes
