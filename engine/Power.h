#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

// The power operator gives std::pow's bits. Its most common use, a square, is computed
// without the call wherever that cannot change them.
namespace power {

// x*x when that is certainly what std::pow(x, 2.0) returns, else false. x*x is the exact
// square rounded once to nearest. glibc's pow, for magnitudes from 2^-64 to 2^64, rounds once
// a value within 0.016 units in the last place of the exact power: its exp errs by at most
// 0.511 units, 0.5 of them the final rounding, and its logarithm adds at most
// |2 log x| * 1.5 * 2^-68 * 2^53 = 0.004. Where the exact square lies farther than that from
// the midpoint between two doubles, pow's rounding gives the same double as x*x, also where
// that double is a power of two.
// The distance is read from the exact square of the 53-bit significand, an integer of 105 or
// 106 bits: the bits below the 53 that x*x keeps are its rounding error. Their top ten bits
// give it in 1024ths of a unit; 494 to 529, within 0.0176 of the midpoint, go to pow. So do
// the other magnitudes, zero, infinities and NaN.
inline bool Square(double x, double& rResult) {
    const std::uint64_t nBits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t nExponent = (nBits >> 52) & 0x7ff;
    if (nExponent - (1023 - 64) >= 128) // 2^-64 <= |x| < 2^64
        return false;
    const std::uint64_t nSignificand = (nBits & 0x000fffffffffffffULL) | 0x0010000000000000ULL;
    const unsigned __int128 nSquare = static_cast<unsigned __int128>(nSignificand) * nSignificand;
    const unsigned nWide = static_cast<unsigned>(nSquare >> 105); // 1 for 106 bits
    const unsigned nError =
        static_cast<unsigned>(static_cast<std::uint64_t>(nSquare) >> (42 + nWide)) & 1023;
    if (nError - 494 < 36)
        return false;
    rResult = x * x;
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
