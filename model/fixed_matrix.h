// Small dense matrices held by value, with the matrix library's arithmetic
// reproduced exactly: same elements, same order of operations, same roundings
// (fused products where the library fuses them), same operand that survives
// when both are NaN (see model/ordered_ops.h). Nothing here allocates.
// Aliasing of an output with an operand is allowed for the element-wise
// operations, as with the library; not for mlt.
//
// TOVU_MESCHACH_FUSED (1 or 0) says whether the library's products use fused
// multiply-add; the build decides it by running a product through the
// library (cmake/meschach-fusion.cmake).
#pragma once

#include <cmath>
#include <cstring>

#include "model/ordered_ops.h"

#ifndef TOVU_MESCHACH_FUSED
#error "TOVU_MESCHACH_FUSED is set by the build (link tovu_model)"
#endif

template <int R, int C>
struct fixed_matrix {
    double me[R][C];
};

namespace fixed {

// acc + A[i][k] * B[k][j], one term of the library's product, with its
// roundings and its surviving NaN.
inline double product_term(double aik, double bkj, double acc)
{
#if TOVU_MESCHACH_FUSED
    // One rounding (arm64: fmadd with the accumulator as addend, A[i][k] as
    // first factor).
    return ordered::mul_add(aik, bkj, acc);
#elif defined(__arm__)
    // vmla.f64: B[k][j] * A[i][k], then the accumulator plus that product.
    return ordered::add(acc, ordered::mul(bkj, aik));
#else
    // x86-64: mulsd then addsd, the product first.
    return ordered::add(ordered::mul(bkj, aik), acc);
#endif
}

// out = A * B. Each element starts at +0.0; for every left entry A[i][k] that
// is not zero (a NaN is not), its row of products is added in the order of k.
template <int R, int N, int C>
inline void mlt(const fixed_matrix<R, N>& a, const fixed_matrix<N, C>& b, fixed_matrix<R, C>& out)
{
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j)
            out.me[i][j] = 0.0;
    for (int i = 0; i < R; ++i) {
        for (int k = 0; k < N; ++k) {
            const double aik = a.me[i][k];
            if (aik == 0.0)
                continue;
            for (int j = 0; j < C; ++j)
                out.me[i][j] = product_term(aik, b.me[k][j], out.me[i][j]);
        }
    }
}

// out = s * A, element by element; out may be A.
template <int R, int C>
inline void smlt(double s, const fixed_matrix<R, C>& a, fixed_matrix<R, C>& out)
{
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j)
            out.me[i][j] = ordered::mul(a.me[i][j], s);
}

// out = A + B; out may be A or B.
template <int R, int C>
inline void add(const fixed_matrix<R, C>& a, const fixed_matrix<R, C>& b, fixed_matrix<R, C>& out)
{
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j)
            out.me[i][j] = ordered::add(a.me[i][j], b.me[i][j]);
}

// out = A - B; out may be A or B.
template <int R, int C>
inline void sub(const fixed_matrix<R, C>& a, const fixed_matrix<R, C>& b, fixed_matrix<R, C>& out)
{
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j)
            out.me[i][j] = a.me[i][j] - b.me[i][j];
}

template <int R, int C>
inline void transp(const fixed_matrix<R, C>& a, fixed_matrix<C, R>& out)
{
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j)
            out.me[j][i] = a.me[i][j];
}

template <int R, int C>
inline void copy(const fixed_matrix<R, C>& a, fixed_matrix<R, C>& out)
{
    out = a;
}

}  // namespace fixed

// The same operations with plain arithmetic, for operands known to be finite:
// with no NaN about, the operand order cannot matter. Whenever every operand
// is finite these give the bits of the operations above. If any is not, a
// non-finite value reaches every result it feeds (+, -, * and fma keep
// infinities and NaN; only a product's zero left entry can stop one, as it
// does in the library), which is how a caller can tell afterwards.
//
// Products without the zero test: a skipped term A[i][k] * B[k][j] with
// A[i][k] zero and B[k][j] finite is a zero of either sign. Unfused, an
// element that starts at +0.0 can never become -0.0 (a product that rounds
// to -0.0, added to +0.0, gives +0.0), so adding that zero changes nothing.
// Fused, it can: fma rounds the exact sum, so a first product that underflows
// leaves -0.0, and a later zero term of +0.0 would turn it into +0.0. The
// fused product therefore keeps the test from the second term on (the first
// term meets +0.0 and is harmless).
namespace fixed_finite {

// Two lanes at a time: lane arithmetic is the scalar arithmetic, so this only
// saves instructions. A matrix's elements are contiguous, row by row.
typedef double lanes __attribute__((vector_size(16)));

inline lanes load2(const double* p)
{
    lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(double* p, lanes v) { std::memcpy(p, &v, sizeof v); }

#if TOVU_MESCHACH_FUSED
template <int R, int N, int C>
inline void mlt(const fixed_matrix<R, N>& a, const fixed_matrix<N, C>& b, fixed_matrix<R, C>& out)
{
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < C; ++j) {
            double acc = std::fma(a.me[i][0], b.me[0][j], 0.0);
            for (int k = 1; k < N; ++k) {
                const double term = std::fma(a.me[i][k], b.me[k][j], acc);
                acc = a.me[i][k] == 0.0 ? acc : term;
            }
            out.me[i][j] = acc;
        }
    }
}
#else
template <int R, int N, int C>
inline void mlt(const fixed_matrix<R, N>& a, const fixed_matrix<N, C>& b, fixed_matrix<R, C>& out)
{
    if constexpr (C == 2) {
        // A row of the result: the rows of B weighted by the row of A.
        for (int i = 0; i < R; ++i) {
            lanes acc = {0.0, 0.0};
            for (int k = 0; k < N; ++k) {
                const lanes weight = {a.me[i][k], a.me[i][k]};
                acc = load2(b.me[k]) * weight + acc;
            }
            store2(out.me[i], acc);
        }
    } else if constexpr (C == 1 && R == 2) {
        // The column of the result: the columns of A weighted by B.
        lanes acc = {0.0, 0.0};
        for (int k = 0; k < N; ++k) {
            const lanes weight = {b.me[k][0], b.me[k][0]};
            const lanes column = {a.me[0][k], a.me[1][k]};
            acc = weight * column + acc;
        }
        store2(&out.me[0][0], acc);
    } else {
        for (int i = 0; i < R; ++i) {
            for (int j = 0; j < C; ++j) {
                double acc = 0.0;
                for (int k = 0; k < N; ++k)
                    acc = b.me[k][j] * a.me[i][k] + acc;
                out.me[i][j] = acc;
            }
        }
    }
}

// mlt without the +0.0 start: the same elements, except that a zero may come
// out as -0.0 where mlt gives +0.0. Harmless for a result whose zeros' signs
// cannot show: an unfused product's result does not depend on the signs of
// its operands' zeros (a zero operand makes a zero product, and a zero
// product added to an accumulator that started at +0.0, and so is never
// -0.0, leaves it as it was). A fused product's can (see above), so fused
// builds have no such product.
template <int R, int N, int C>
inline void mlt_signless_zero(const fixed_matrix<R, N>& a, const fixed_matrix<N, C>& b,
                              fixed_matrix<R, C>& out)
{
    static_assert(C == 2, "rows of two");
    for (int i = 0; i < R; ++i) {
        lanes acc = load2(b.me[0]) * lanes{a.me[i][0], a.me[i][0]};
        for (int k = 1; k < N; ++k) {
            const lanes weight = {a.me[i][k], a.me[i][k]};
            acc = load2(b.me[k]) * weight + acc;
        }
        store2(out.me[i], acc);
    }
}
#endif

template <int R, int C>
inline void smlt(double s, const fixed_matrix<R, C>& a, fixed_matrix<R, C>& out)
{
    static_assert(R * C % 2 == 0, "pairs of elements");
    const lanes factor = {s, s};
    for (int n = 0; n < R * C; n += 2)
        store2(&out.me[0][0] + n, load2(&a.me[0][0] + n) * factor);
}

template <int R, int C>
inline void add(const fixed_matrix<R, C>& a, const fixed_matrix<R, C>& b, fixed_matrix<R, C>& out)
{
    static_assert(R * C % 2 == 0, "pairs of elements");
    for (int n = 0; n < R * C; n += 2)
        store2(&out.me[0][0] + n, load2(&a.me[0][0] + n) + load2(&b.me[0][0] + n));
}

template <int R, int C>
inline void sub(const fixed_matrix<R, C>& a, const fixed_matrix<R, C>& b, fixed_matrix<R, C>& out)
{
    static_assert(R * C % 2 == 0, "pairs of elements");
    for (int n = 0; n < R * C; n += 2)
        store2(&out.me[0][0] + n, load2(&a.me[0][0] + n) - load2(&b.me[0][0] + n));
}

using fixed::copy;
using fixed::transp;

// v - v is +0.0 for a finite v and NaN for an infinite or NaN one, and a sum
// of such terms is +0.0 exactly when all of them are.
template <int R, int C>
inline lanes nonfinite_marks(const fixed_matrix<R, C>& a)
{
    static_assert(R * C % 2 == 0, "pairs of elements");
    lanes z = {0.0, 0.0};
    for (int n = 0; n < R * C; n += 2) {
        const lanes v = load2(&a.me[0][0] + n);
        z = (v - v) + z;
    }
    return z;
}

template <int R, int C>
inline bool all_finite(const fixed_matrix<R, C>& a)
{
    const lanes z = nonfinite_marks(a);
    return z[0] + z[1] == 0.0;
}

// True when s plus every element of the matrices is finite, which it is not
// if any of them is infinite or NaN: so true means all are finite. False
// otherwise, and also when finite values add up beyond the range.
template <class... M>
inline bool finite_sum(double s, const M&... m)
{
    static_assert(((sizeof(M) % sizeof(lanes) == 0) && ...), "pairs of elements");
    lanes sum = {s, 0.0};
    (
        [&] {
            for (size_t n = 0; n < sizeof(M) / sizeof(double); n += 2)
                sum = sum + load2(&m.me[0][0] + n);
        }(),
        ...);
    const double total = sum[0] + sum[1];
    return total - total == 0.0;
}

}  // namespace fixed_finite
