// Multiplication and addition with a fixed operand order.
//
// IEEE leaves open which payload survives when both operands are NaN; x86
// and ARM (with default-NaN mode off, as Linux runs it) return the first
// source operand's. The compiler may swap the operands of a commutative
// operation, so plain `a * b` does not say which NaN wins. The observer has
// two instances that must agree bit for bit with the compiled matrix library,
// NaN sign and payload included, so every commutative operation they share
// goes through these: the first argument is the operand whose NaN survives.
// Results for non-NaN operands are the ordinary ones.
#pragma once

#include <cmath>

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
#elif defined(__aarch64__)
inline double mul(double a, double b)
{
    double r;
    __asm__("fmul %d0, %d1, %d2" : "=w"(r) : "w"(a), "w"(b));
    return r;
}
inline double add(double a, double b)
{
    double r;
    __asm__("fadd %d0, %d1, %d2" : "=w"(r) : "w"(a), "w"(b));
    return r;
}
#elif defined(__arm__) && defined(__ARM_FP) && (__ARM_FP & 8)
inline double mul(double a, double b)
{
    double r;
    __asm__("vmul.f64 %P0, %P1, %P2" : "=w"(r) : "w"(a), "w"(b));
    return r;
}
inline double add(double a, double b)
{
    double r;
    __asm__("vadd.f64 %P0, %P1, %P2" : "=w"(r) : "w"(a), "w"(b));
    return r;
}
#else
// Elsewhere no instruction is pinned; non-NaN results are still exact.
inline double mul(double a, double b) { return a * b; }
inline double add(double a, double b) { return a + b; }
#endif

// acc + a * b with one rounding (what a fused multiply-add instruction gives).
// On aarch64 this is fmadd with acc as the addend: acc's NaN survives, then
// a's, then b's; a quiet NaN acc with an infinite and a zero factor gives the
// default NaN. Elsewhere std::fma, with no NaN order pinned.
#if defined(__aarch64__)
inline double mul_add(double a, double b, double acc)
{
    double r;
    __asm__("fmadd %d0, %d1, %d2, %d3" : "=w"(r) : "w"(a), "w"(b), "w"(acc));
    return r;
}
#else
inline double mul_add(double a, double b, double acc) { return std::fma(a, b, acc); }
#endif

}  // namespace ordered
