#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

// The power operator gives std::pow's bits. Its most common use, a square, is computed
// without the call wherever that cannot change them.
namespace power {

// x*x, with its rounding error in rLow (x*x + rLow is the exact square); Veltkamp's split
// keeps every partial product exact for the magnitudes Square lets through.
inline double ExactSquare(double x, double& rLow) {
    const double dHigh = x * x;
    const double c = 134217729.0 * x; // 2^27 + 1
    const double xHigh = c - (c - x);
    const double xLow = x - xHigh;
    rLow = ((xHigh * xHigh - dHigh) + 2.0 * xHigh * xLow) + xLow * xLow;
    return dHigh;
}

// x*x when that is certainly what std::pow(x, 2.0) returns, else false. x*x is the exact
// square rounded once. A pow that errs by less than 0.6 of a unit in the last place (glibc's
// errs by at most about 0.52) can return no other double while the exact square lies within
// 0.4 units of x*x: the neighbours are at least 0.6 units away from it. Squares that are
// powers of two, where the unit below is half the unit above, and magnitudes where the
// split could overflow or the error underflow are left to pow.
inline bool Square(double x, double& rResult) {
    const double dMagnitude = std::fabs(x);
    if (!(dMagnitude >= 0x1p-450 && dMagnitude <= 0x1p450))
        return false;
    double dLow;
    const double dHigh = ExactSquare(x, dLow);
    const std::uint64_t nBits = std::bit_cast<std::uint64_t>(dHigh);
    if ((nBits & 0x000fffffffffffffULL) == 0)
        return false;
    // One unit in the last place of dHigh, from its exponent alone.
    const double dUnit = std::bit_cast<double>((nBits & 0x7ff0000000000000ULL) - (52ULL << 52));
    if (!(std::fabs(dLow) < 0.4 * dUnit))
        return false;
    rResult = dHigh;
    return true;
}

// std::pow, with an exponent the compiler cannot see: it would turn pow(x, 2.0) into x*x,
// which is not always the double pow returns.
inline double Pow(double dBase, double dExponent) {
    __asm__("" : "+m"(dExponent));
    return std::pow(dBase, dExponent);
}

// base^exponent with std::pow's bits.
inline double Power(double dBase, double dExponent) {
    double dResult;
    if (dExponent == 2.0 && Square(dBase, dResult))
        return dResult;
    return Pow(dBase, dExponent);
}

} // namespace power
