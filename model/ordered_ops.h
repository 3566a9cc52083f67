// Multiplication and addition with a fixed operand order.
//
// IEEE leaves open which payload survives when both operands are NaN; x86
// returns the first source operand's. The compiler may swap the operands of
// a commutative operation, so plain `a * b` does not say which NaN wins. The
// observer has two instances that must agree bit for bit with the compiled
// matrix library, NaN sign and payload included, so every commutative
// operation they share goes through these: the first argument is the operand
// whose NaN survives. Results for non-NaN operands are the ordinary ones.
#pragma once

namespace ordered {

#if defined(__x86_64__) && defined(__SSE2_MATH__)
inline double mul(double a, double b)
{
    __asm__("mulsd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline double add(double a, double b)
{
    __asm__("addsd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
#else
// Elsewhere no instruction is pinned; non-NaN results are still exact.
inline double mul(double a, double b) { return a * b; }
inline double add(double a, double b) { return a + b; }
#endif

}  // namespace ordered
