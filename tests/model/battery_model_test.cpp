/*
 * Checks the two-capacitor battery model against formulas written out here from the same
 * parameters. The matrix tests pass a model through build(), which turns the builders' heap
 * matrices into plain numbers, so two models can be compared entry by entry to show which entries
 * a parameter moves. The voltage prediction tests run in a fixture that owns a 1x2 output row and
 * a 2x1 state, captures standard output, and puts the global settings back afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/settings.h"
#include "model/battery_model.h"

namespace {

// Default parameters of the settings block.
constexpr double rc0 = 0.028796, re0 = 0.130299, cc0 = 2.06402, cb0 = 64.21946;

// The three builders' results as plain numbers, released at once.
struct quantities {
    double a[2][2];
    double b[2];
    double c[2];
    double d;
    int a_rows, a_cols, b_rows, b_cols, c_rows, c_cols;
};

// The builders hand over matrices that the caller must free, so everything is copied out before
// the m_free calls. The shapes are recorded rather than checked here, while the reads below assume
// A is 2x2, B is 2x1 and C is 1x2.
quantities build(const battery_model& m)
{
    quantities q;
    MAT* a = state_matrix(m);
    MAT* b = input_matrix(m);
    MAT* c = output_matrix(m);
    q.a_rows = a->m, q.a_cols = a->n, q.b_rows = b->m, q.b_cols = b->n;
    q.c_rows = c->m, q.c_cols = c->n;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            q.a[i][j] = a->me[i][j];
    // B is a column and C a row, so the second entry is me[1][0] in one and me[0][1] in the other.
    q.b[0] = b->me[0][0], q.b[1] = b->me[1][0];
    q.c[0] = c->me[0][0], q.c[1] = c->me[0][1];
    q.d = feedthrough(m);
    m_free(a);
    m_free(b);
    m_free(c);
    return q;
}

TEST(BatteryModel, ConstructorTakesCcBeforeCbAndStartsFull)
{
    const battery_model m(0.5, rc0, re0, cc0, cb0, 2.0);
    EXPECT_EQ(m.r_series(), 0.5);
    EXPECT_EQ(m.rc(), rc0);
    EXPECT_EQ(m.re(), re0);
    EXPECT_EQ(m.cc(), cc0);
    EXPECT_EQ(m.cb(), cb0);
    EXPECT_EQ(m.cb_slope(), 2.0);
    EXPECT_EQ(m.bulk_voltage(), 4.171);
    EXPECT_EQ(m.effective_cb(), cb0);  // at 4.171 V, for any finite slope
}

TEST(BatteryModel, EffectiveCbGrowsWithTheSlopeBelowFull)
{
    battery_model m(0.0, rc0, re0, cc0, cb0, 2.0);
    m.set_bulk_voltage(3.9);
    // The slope is multiplied by the distance below 4.171 V: 64.21946 + 2.0 * 0.271 = 64.76146.
    EXPECT_DOUBLE_EQ(m.effective_cb(), cb0 + 2.0 * (4.171 - 3.9));
    battery_model flat(0.0, rc0, re0, cc0, cb0, 0.0);
    flat.set_bulk_voltage(3.2);
    EXPECT_EQ(flat.effective_cb(), cb0);
}

TEST(BatteryModel, DefaultMatricesHaveTheCircuitsShapeAndRelations)
{
    const quantities q = build(battery_model(0.0, rc0, re0, cc0, cb0, 0.0));
    EXPECT_EQ(q.a_rows, 2);
    EXPECT_EQ(q.a_cols, 2);
    EXPECT_EQ(q.b_rows, 2);
    EXPECT_EQ(q.b_cols, 1);
    EXPECT_EQ(q.c_rows, 1);
    EXPECT_EQ(q.c_cols, 2);
    // Charge moves between the capacitors: rows of A sum to zero.
    EXPECT_EQ(q.a[0][0] + q.a[0][1], 0.0);
    EXPECT_EQ(q.a[1][0] + q.a[1][1], 0.0);
    EXPECT_LT(q.a[0][0], 0.0);
    EXPECT_LT(q.a[1][1], 0.0);
    // The bulk row is smaller than the surface row by cc / cb.
    EXPECT_NEAR(q.a[0][0] / q.a[1][1], cc0 / cb0, 1e-15);
    EXPECT_LT(q.b[0], 0.0);
    EXPECT_LT(q.b[1], 0.0);
    // Each capacitor is weighted by the other branch's resistance.
    EXPECT_DOUBLE_EQ(q.c[0] + q.c[1], 1.0);
    // With the defaults this is 0.028796 / 0.159095, about 0.181, so the surface capacitor carries
    // the remaining 0.819.
    EXPECT_DOUBLE_EQ(q.c[0], rc0 / (rc0 + re0));
    EXPECT_DOUBLE_EQ(q.d, -(re0 * rc0) / (re0 + rc0));
    EXPECT_DOUBLE_EQ(q.a[0][0], -1.0 / (cb0 * (re0 + rc0)));
    EXPECT_DOUBLE_EQ(q.b[1], -re0 / (cc0 * (re0 + rc0)));
}

TEST(BatteryModel, SeriesResistanceMovesTheFeedthroughAlone)
{
    const quantities base = build(battery_model(0.0, rc0, re0, cc0, cb0, 0.0));
    const quantities moved = build(battery_model(0.25, rc0, re0, cc0, cb0, 0.0));
    EXPECT_DOUBLE_EQ(moved.d, base.d - 0.25);
    // Comparing bytes demands identical bits, which is stricter than a comparison within rounding.
    EXPECT_EQ(0, std::memcmp(moved.a, base.a, sizeof base.a));
    EXPECT_EQ(0, std::memcmp(moved.b, base.b, sizeof base.b));
    EXPECT_EQ(0, std::memcmp(moved.c, base.c, sizeof base.c));
}

TEST(BatteryModel, SlopeMovesOnlyTheBulkRowsOfAAndB)
{
    battery_model flat(0.0, rc0, re0, cc0, cb0, 0.0);
    battery_model sloped(0.0, rc0, re0, cc0, cb0, 2.0);
    flat.set_bulk_voltage(3.9);
    // Both models must leave 4.171 V first; there the slope is multiplied by zero and the two
    // would build equal matrices.
    sloped.set_bulk_voltage(3.9);
    const quantities f = build(flat);
    const quantities s = build(sloped);
    // The denominator shared by the bulk rows, with the effective capacitance in place of cb0:
    // 64.76146 * 0.159095, about 10.303.
    const double kb = (cb0 + 2.0 * (4.171 - 3.9)) * (re0 + rc0);
    EXPECT_DOUBLE_EQ(s.a[0][0], -1.0 / kb);
    EXPECT_DOUBLE_EQ(s.a[0][1], 1.0 / kb);
    EXPECT_DOUBLE_EQ(s.b[0], -rc0 / kb);
    EXPECT_NE(s.a[0][0], f.a[0][0]);
    EXPECT_NE(s.b[0], f.b[0]);
    EXPECT_EQ(s.a[1][0], f.a[1][0]);
    EXPECT_EQ(s.a[1][1], f.a[1][1]);
    EXPECT_EQ(s.b[1], f.b[1]);
    EXPECT_EQ(0, std::memcmp(s.c, f.c, sizeof f.c));
    EXPECT_EQ(s.d, f.d);
}

TEST(BatteryModel, BuildersReadTheFieldsAtTheCall)
{
    // The slope has to be non-zero, or the bulk voltage would not reach the matrices at all.
    battery_model m(0.0, rc0, re0, cc0, cb0, 2.0);
    const quantities before = build(m);
    m.set_bulk_voltage(3.5);
    const quantities after = build(m);
    EXPECT_NE(before.a[0][0], after.a[0][0]);
}

TEST(BatteryModel, DegenerateParametersGiveNonFiniteMatrices)
{
    // Both resistances zero make C and the feedthrough 0 / 0, hence NaN, whereas zero capacitances
    // below divide a non-zero number by zero and give infinities.
    const quantities zero_r = build(battery_model(0.0, 0.0, 0.0, cc0, cb0, 0.0));
    EXPECT_TRUE(std::isnan(zero_r.c[0]));
    EXPECT_TRUE(std::isnan(zero_r.c[1]));
    EXPECT_TRUE(std::isnan(zero_r.d));
    const quantities zero_c = build(battery_model(0.0, rc0, re0, 0.0, 0.0, 0.0));
    EXPECT_TRUE(std::isinf(zero_c.a[0][0]));
    EXPECT_TRUE(std::isinf(zero_c.a[1][1]));
    EXPECT_DOUBLE_EQ(zero_c.c[0] + zero_c.c[1], 1.0);  // C does not involve capacitances
}

class PredictVoltage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests change print_nan in the global settings; the copy keeps that from leaking into
        // later tests.
        saved_ = tovu;
        c_ = m_get(1, 2);
        x_ = m_get(2, 1);
    }
    void TearDown() override
    {
        m_free(c_);
        m_free(x_);
        tovu = saved_;
    }
    // Runs predict_voltage and returns what it printed.
    std::string predict(double d, double u, double* result)
    {
        testing::internal::CaptureStdout();
        *result = predict_voltage(c_, x_, d, u);
        // The capture works on the file descriptor, so text still in stdio's buffer is pushed out
        // before it is collected.
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    settings saved_;
    MAT* c_;
    MAT* x_;
};

TEST_F(PredictVoltage, EqualStatesGiveTheStateLessTheDrop)
{
    const battery_model m(0.0, rc0, re0, cc0, cb0, 0.0);
    MAT* c = output_matrix(m);
    // Copied into the fixture's matrix instead of replacing the pointer, so TearDown still frees
    // the one SetUp allocated.
    m_copy(c, c_);
    m_free(c);
    // The weights in C sum to one, so equal states give 4.0 whatever the resistances, and only the
    // feedthrough term is left to subtract.
    x_->me[0][0] = x_->me[1][0] = 4.0;
    double y = 0.0;
    EXPECT_EQ(predict(feedthrough(m), 0.375, &y), "");
    EXPECT_NEAR(y, 4.0 + feedthrough(m) * 0.375, 1e-15);
}

TEST_F(PredictVoltage, NanInputsAreReportedOnlyWithPrintNan)
{
    c_->me[0][0] = 0.5, c_->me[0][1] = 0.5;
    x_->me[0][0] = 4.0, x_->me[1][0] = 3.0;
    double y = 0.0;
    tovu.print_nan = 1;
    // The printed order is input, feedthrough, then C times x, here 0.5 * 4.0 + 0.5 * 3.0 = 3.5.
    EXPECT_EQ(predict(-0.1, std::nan(""), &y), "nan, -0.100000, 3.500000\n");
    EXPECT_TRUE(std::isnan(y));
    EXPECT_EQ(predict(std::nan(""), 1.0, &y), "1.000000, nan, 3.500000\n");
    x_->me[1][0] = std::nan("");
    EXPECT_EQ(predict(-0.1, 1.0, &y), "1.000000, -0.100000, nan\n");
    EXPECT_TRUE(std::isnan(y));
    // The flag silences only the report; the result is still NaN.
    tovu.print_nan = 0;
    EXPECT_EQ(predict(-0.1, std::nan(""), &y), "");
    EXPECT_TRUE(std::isnan(y));
    x_->me[1][0] = 3.0;
    EXPECT_EQ(predict(-0.1, 2.0, &y), "");
    // All inputs are finite again: 3.5 - 0.1 * 2.0 = 3.3.
    EXPECT_DOUBLE_EQ(y, 3.3);
}

}  // namespace
