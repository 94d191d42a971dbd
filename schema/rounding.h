// The rounding of every number that enters an output record, shared by the
// backtester, the sweep's summary and the report's totals.
//
// roundN(x): y = x * 10^N rounded to the nearest double; y rounded to a whole
// number with halves away from zero (a zero keeps the sign of y; values of
// magnitude 2^52 and up, infinities and NaN stay as they are); then divided
// by 10^N. The product is of the exact binary value of x, so 2.675 rounds to
// 2.68 but 1.005 to 1.
#pragma once

namespace corvane {

double round2(double x);
double round4(double x);
double round6(double x);
double roundPrice(double x);  // N = 8

// The same rule for any N from 0 to 8; for the report's figures.
double roundDecimals(double x, int decimals);

}  // namespace corvane
