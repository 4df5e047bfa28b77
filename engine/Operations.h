#pragma once

#include "engine/OpCode.h"
#include "engine/Power.h"

#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// What each operation computes from operand values already known: the one definition that
// every way of evaluating a tree uses, so that they agree to the last bit.
namespace operations {

constexpr double kPi = 3.141592653589793;

// The trigonometric functions work in degrees; the multiplication comes first in both
// conversions, as the results are compared to the last bit.
inline double ToRadians(double x) {
    return (x * kPi) / 180.0;
}
inline double ToDegrees(double r) {
    return (r * 180.0) / kPi;
}

// INT truncates through a signed 32-bit integer; NaN, infinities and truncations outside
// the integer's range give its smallest value, as the conversion instruction does.
inline double Truncate(double x) {
    if (x > -2147483649.0 && x < 2147483648.0)
        return static_cast<double>(static_cast<std::int32_t>(x));
    return -2147483648.0;
}

// The functions computed without a call, in the fast mode as well; false for the others
// and for an argument SQRT rejects, which Apply handles with its code.
inline bool Inline(BYTE chFunction, double x, double& rResult) {
    switch (chFunction) {
    case kOpNot:
        rResult = x == 0.0 ? 1.0 : 0.0;
        return true;
    case kOpAbsolute:
    case kOpFabs:
        rResult = std::fabs(x);
        return true;
    case kOpInt:
        rResult = Truncate(x);
        return true;
#if defined(__SSE2__)
    case kOpSqrt:
        // The instruction itself, as std::sqrt would call the library for NaN.
        if (!(x >= 0.0))
            return false;
        rResult = _mm_cvtsd_f64(_mm_sqrt_sd(_mm_set_sd(x), _mm_set_sd(x)));
        return true;
#endif
    default:
        return false;
    }
}

// A binary operation on its left and right operand. The quotient gives the substitute for a
// zero divisor; its code is written by whoever checks the divisor before the dividend.
inline double Binary(BYTE chOp, double dLeft, double dRight) {
    switch (chOp) {
    case kOpAdd:
        return dLeft + dRight;
    case kOpSubtract:
        return dLeft - dRight;
    case kOpMultiply:
        return dLeft * dRight;
    case kOpDivide:
        return dRight == 0.0 ? (-dLeft) / 0.001 : dLeft / dRight;
    case kOpPower:
        return power::Power(dLeft, dRight);
    case kOpLess:
        return dLeft < dRight ? 1.0 : 0.0;
    case kOpGreater:
        return dLeft > dRight ? 1.0 : 0.0;
    default:
        return 0.0;
    }
}

// The operations whose right operand is checked before the left one is evaluated.
constexpr bool ChecksDivisor(BYTE chOp) {
    return chOp == kOpDivide;
}

// One operation on operand values already computed. For / and ^ the first operand is the
// right one, since it is evaluated first. The code of a division by zero is written by the
// caller when the divisor is known, before the dividend is evaluated; nError receives only
// the domain errors of SQRT and LOG.
inline double Apply(BYTE chOp, double dFirst, double dSecond, int& nError) {
    if (double dResult; Inline(chOp, dSecond, dResult))
        return dResult;
    switch (chOp) {
    case kOpAdd:
    case kOpSubtract:
    case kOpMultiply:
    case kOpLess:
    case kOpGreater:
        return Binary(chOp, dFirst, dSecond);
    case kOpDivide:
    case kOpPower:
        return Binary(chOp, dSecond, dFirst);
    case kOpSin:
        return std::sin(ToRadians(dSecond));
    case kOpCos:
        return std::cos(ToRadians(dSecond));
    case kOpExp:
        return std::exp(dSecond);
    case kOpSqrt:
        if (dSecond < 0.0) {
            nError = 4;
            return 0.0;
        }
        return std::sqrt(dSecond);
    case kOpLog:
        if (dSecond <= 0.0) {
            nError = 4;
            return 0.0;
        }
        return std::log(dSecond);
    case kOpTg:
        return std::tan(ToRadians(dSecond));
    case kOpCtg:
        return 1.0 / std::tan(ToRadians(dSecond));
    case kOpAsin:
        return ToDegrees(std::asin(dSecond));
    case kOpAcos:
        return ToDegrees(std::acos(dSecond));
    case kOpAtg:
        return ToDegrees(std::atan(dSecond));
    default:
        return 0.0;
    }
}

// Apply for one function, chosen where the caller is compiled, with everything Apply calls
// compiled into it, so that the choice of the function folds away instead of being made again
// at every call.
template <BYTE chFunction>
[[gnu::flatten]] double ApplyFunction(double x, int* pnError) {
    return Apply(chFunction, 0.0, x, *pnError);
}

// The quotient with the division's substitute: (-left) / 0.001 for a zero divisor.
inline double Quotient(double dLeft, double dRight) {
    return Binary(kOpDivide, dLeft, dRight);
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
