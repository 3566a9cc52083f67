#include "fit/powell.h"
powell_objective _powellFunc;
int _powell_ncom;
double _powell_pcom[POWELL_MAX_N];
double _powell_xicom[POWELL_MAX_N];
int POWELL_TEST;
int powell(double*, double*, int, double, int*, double*, powell_objective) { return 11; }
void _powell_linmin(double*, double*, int, double*) {}
double _powell_f1dim(double) { return 0.0; }
void _powell_mnbrak(double*, double*, double*, double*, double*, double*) {}
double _powell_brent(double, double, double, double, double*) { return 0.0; }
