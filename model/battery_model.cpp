#include "model/battery_model.h"

#include "frame/settings.h"

battery_model::battery_model(double r_series, double rc, double re, double cc, double cb,
                             double cb_slope)
    : bulk_voltage_(4.171),
      r_series_(r_series),
      rc_(rc),
      re_(re),
      cb_(cb),
      cc_(cc),
      cb_slope_(cb_slope)
{
}

// Each element is evaluated on its own from the fields (nothing is shared
// between elements), which is what the fixed-size observer reproduces.
MAT* state_matrix(const battery_model& m)
{
    MAT* a = m_get(2, 2);
    a->me[0][0] = model_element::a00(m);
    a->me[0][1] = model_element::a01(m);
    a->me[1][0] = model_element::a10(m);
    a->me[1][1] = model_element::a11(m);
    return a;
}

MAT* input_matrix(const battery_model& m)
{
    MAT* b = m_get(2, 1);
    b->me[0][0] = model_element::b0(m);
    b->me[1][0] = model_element::b1(m);
    return b;
}

MAT* output_matrix(const battery_model& m)
{
    MAT* c = m_get(1, 2);
    c->me[0][0] = model_element::c0(m);
    c->me[0][1] = model_element::c1(m);
    return c;
}

double feedthrough(const battery_model& m) { return model_element::d(m); }

double predict_voltage(const MAT* C, const MAT* x, double D, double u)
{
    // The library takes non-const operands but does not write them.
    MAT* cx = m_get(1, 1);
    m_mlt(const_cast<MAT*>(C), const_cast<MAT*>(x), cx);
    const double p = cx->me[0][0];
    m_free(cx);
    if ((std::isnan(u) || std::isnan(D) || std::isnan(p)) && tovu.print_nan)
        std::printf("%lf, %lf, %lf\n", u, D, p);
    return model_element::prediction(D, u, p);
}
