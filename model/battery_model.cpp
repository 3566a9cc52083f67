#include "model/battery_model.h"
battery_model::battery_model(double, double, double, double, double, double)
    : bulk_voltage_(4.171), r_series_(0), rc_(0), re_(0), cb_(0), cc_(0), cb_slope_(0) {}
double battery_model::effective_cb() const { return 0.0; }
MAT* state_matrix(const battery_model&) { return m_get(2, 2); }
MAT* input_matrix(const battery_model&) { return m_get(2, 1); }
MAT* output_matrix(const battery_model&) { return m_get(1, 2); }
double feedthrough(const battery_model&) { return 0.0; }
double predict_voltage(const MAT*, const MAT*, double, double) { return 0.0; }
