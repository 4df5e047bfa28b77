#pragma once

#include "engine/Language.h"
#include "engine/OpCode.h"
#include "engine/Power.h"

#include <cmath>
#include <cstdint>

// What each operation computes from operand values already known: the definitions of the
// language's rows (Language.h), and the primitives they are written with. Every way of
// evaluating a program uses these, so that they agree to the last bit.
//
// The NaN rule. When both operands of an operation are NaNs, the result is the left one's,
// quieted; when one is, that one's; when an operation makes a NaN of numbers (inf - inf), the
// processor's default NaN. This is what x86-64's arithmetic instructions give with the left
// operand as their first source, so native code that computes l op r in that order follows it
// for free. A C++ compiler may swap the operands of + and * (it takes them as commutative,
// NaNs included), so Add and Multiply pass the left operand for both when it is a NaN: then
// the order the compiler picks cannot matter.
//
// The primitives are written without branches where they can be, so that the block machine's
// loops over them become vector instructions (Block kLanes in Language.h): both arms of a
// choice are computed and one is selected.
namespace operations {

constexpr double kPi = 3.141592653589793;

// The trigonometric functions work in degrees; the multiplication comes first in both
// conversions, as the results are compared to the last bit.
[[gnu::always_inline]] inline double ToRadians(double x) {
    return (x * kPi) / 180.0;
}
[[gnu::always_inline]] inline double ToDegrees(double r) {
    return (r * 180.0) / kPi;
}

[[gnu::always_inline]] inline bool IsNaN(double x) {
    return x != x;
}
[[gnu::always_inline]] inline double Add(double l, double r) {
    return l + (IsNaN(l) ? l : r);
}
[[gnu::always_inline]] inline double Subtract(double l, double r) {
    return l - r;
}
[[gnu::always_inline]] inline double Multiply(double l, double r) {
    return l * (IsNaN(l) ? l : r);
}
// The quotient with the substitute (-l) / 0.001 for a zero divisor, as one division: where
// the divisor is zero the dividend's sign is flipped and the divisor becomes 0.001.
[[gnu::always_inline]] inline double Quotient(double l, double r) {
    const bool bZero = r == 0.0;
    return (bZero ? -l : l) / (bZero ? 0.001 : r);
}
[[gnu::always_inline]] inline bool Less(double l, double r) {
    return l < r;
}
[[gnu::always_inline]] inline bool IsZero(double x) {
    return x == 0.0;
}
// 1.0 for true, 0.0 for false.
[[gnu::always_inline]] inline double Truth(bool b) {
    return b ? 1.0 : 0.0;
}
[[gnu::always_inline]] inline double Magnitude(double x) {
    return std::fabs(x);
}
// The square root instruction: the engine is built without errno for the math functions, so
// std::sqrt is the instruction for every argument, NaN and negative ones included.
[[gnu::always_inline]] inline double SquareRoot(double x) {
    return std::sqrt(x);
}
// INT truncates through a signed 32-bit integer; NaN, infinities and truncations outside the
// integer's range give its smallest value, as the conversion instruction does. A value
// outside the range is replaced before it is converted, so that the conversion stays defined.
[[gnu::always_inline]] inline double Truncate(double x) {
    const bool bInRange = x > -2147483649.0 && x < 2147483648.0;
    const double dTruncated = static_cast<double>(static_cast<std::int32_t>(bInRange ? x : 0.0));
    return bInRange ? dTruncated : -2147483648.0;
}

// The definition of each row, by tree code: Of(l, r) for a binary operation; Of(x), the
// domain test OutsideDomain(x) and its code kDomainCode for a unary one.
template <BYTE chOp>
struct Definition;

#define QV_DEFINITION_(Stem, Mnemonic, nCode, pszSpelling, Arity, syntax, order, divisor, domain,  \
                       nDomain, definition, ...)                                                   \
    template <>                                                                                    \
    struct Definition<kOp##Stem> {                                                                 \
        static constexpr int kDomainCode = nDomain;                                                \
        QV_DEFINITION_##Arity(domain, definition)                                                  \
    };
#define QV_DEFINITION_Binary(domain, definition)                                                   \
    [[gnu::always_inline]] static double Of(double l, double r) {                                  \
        return definition;                                                                         \
    }
#define QV_DEFINITION_Unary(domain, definition)                                                    \
    [[gnu::always_inline]] static bool OutsideDomain([[maybe_unused]] double x) {                  \
        return domain;                                                                             \
    }                                                                                              \
    [[gnu::always_inline]] static double Of(double x) {                                            \
        return definition;                                                                         \
    }
QV_OPERATIONS(QV_DEFINITION_)
#undef QV_DEFINITION_
#undef QV_DEFINITION_Binary
#undef QV_DEFINITION_Unary

// A unary operation on x: 0.0 and its domain code, written to rError, for an argument outside
// its domain, else its definition.
template <BYTE chOp>
[[gnu::always_inline]] inline double UnaryOf(double x, int& rError) {
    using D = Definition<chOp>;
    if (D::OutsideDomain(x)) {
        rError = D::kDomainCode;
        return 0.0;
    }
    return D::Of(x);
}

// A binary operation on its left and right operand. The quotient gives the substitute for a
// zero divisor; its code is written by whoever checks the divisor before the dividend.
inline double Binary(BYTE chOp, double l, double r) {
    switch (chOp) {
#define QV_BINARY_ROW(Mnemonic, kCode, order)                                                      \
    case kCode:                                                                                    \
        return Definition<kCode>::Of(l, r);
        QV_BINARY_ROWS()
#undef QV_BINARY_ROW
    default:
        return 0.0;
    }
}

// A unary operation on x; rError receives its domain code when x lies outside its domain.
inline double Unary(BYTE chOp, double x, int& rError) {
    switch (chOp) {
#define QV_UNARY_ROW(Stem, kCode)                                                                  \
    case kCode:                                                                                    \
        return UnaryOf<kCode>(x, rError);
        QV_UNARY_ROWS()
#undef QV_UNARY_ROW
    default:
        return 0.0;
    }
}

// UnaryOf and Definition::Of of one code, with everything they call compiled into them, for
// the calls of the native code and the block machine's loops: the choice of the operation is
// made where the caller is compiled instead of at every call.
template <BYTE chOp>
[[gnu::flatten]] double ApplyFunction(double x, int* pnError) {
    return UnaryOf<chOp>(x, *pnError);
}
template <BYTE chOp>
[[gnu::flatten]] double ApplyBinary(double l, double r) {
    return Definition<chOp>::Of(l, r);
}

// Whether the right operand of the operation is checked for zero before the left one is
// evaluated (code 1).
constexpr bool ChecksDivisor(BYTE chOp) {
    return language::Has(chOp) && language::Row(chOp).bChecksDivisor;
}
// Whether the right operand is evaluated first.
constexpr bool RightFirst(BYTE chOp) {
    return language::Has(chOp) && language::Row(chOp).order == language::kRightFirst;
}

// Whether a division by d gives, for every dividend, the bits of a multiplication by
// rReciprocal: d is a power of two whose reciprocal is a double too, so that both operations
// round the same real number (a multiplication takes a few cycles where a division takes a
// dozen or more). Zeros, infinities and NaNs of the dividend fare alike in both.
inline bool ExactReciprocal(double d, double& rReciprocal) {
    int nExponent = 0;
    if (std::fabs(std::frexp(d, &nExponent)) != 0.5)
        return false;      // not a power of two, or 0, an infinity or a NaN
    rReciprocal = 1.0 / d; // exact, 2^-k, unless it overflows
    return std::isfinite(rReciprocal);
}

} // namespace operations
