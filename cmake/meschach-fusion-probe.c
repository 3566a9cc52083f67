/* Prints "fused" when the linked Meschach forms each term of m_mlt with one
 * rounding (fused multiply-add), "unfused" when it rounds the product and
 * then the sum. The operands make the two differ: the first term leaves
 * exactly -1 in the element; the second term's exact product is 1 - 2^-60,
 * which rounds to 1 on its own (giving 0 after the sum) but survives a single
 * rounding of the whole sum as -2^-60. */
#include <stdio.h>

#include <meschach/matrix.h>

int main(void)
{
    MAT* a = m_get(1, 2);
    MAT* b = m_get(2, 1);
    MAT* out = m_get(1, 1);
    a->me[0][0] = 1.0;
    b->me[0][0] = -1.0;
    a->me[0][1] = 1.0 + 0x1p-30;
    b->me[1][0] = 1.0 - 0x1p-30;
    m_mlt(a, b, out);
    const double r = out->me[0][0];
    if (r == -0x1p-60) {
        puts("fused");
        return 0;
    }
    if (r == 0.0) {
        puts("unfused");
        return 0;
    }
    printf("unexpected %a\n", r);
    return 1;
}
