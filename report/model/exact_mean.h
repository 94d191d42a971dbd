// Means of ROIs compared exactly. The sweep writes every ROI as a decimal
// of two places, so a sum of them is a whole number of hundredths and a
// mean is a fraction: two means that are equal as decimals compare equal
// here, whatever the order their terms were summed in, where the quotients
// of two floating-point sums may lie a unit apart. The rankings, their
// ties, the halves, the rank correlation, the probability of overfitting
// and the walk-forward compare means through these.
//
// Costs (costs.h) take the same amount from every trade, so every mean net
// of them is the mean before costs less that amount: an ExactMean holds the
// sum before costs, two of them compare as their net means do, and a
// constant fee changes no order.
#pragma once

#include <cstdint>
#include <vector>

#include "costs.h"

namespace corvane {

// An ROI in whole hundredths of a point (halves away from zero): exact for
// every figure the sweep writes; a figure written with more places is taken
// at its nearest hundredth. |roi| ≤ kMaxAbsROI (record_lines.h).
int64_t roiHundredths(double roi);

// A mean of ROIs before costs: their sum in hundredths and their count.
// Sums stay exact up to about 10²³ hundredths (10⁹ figures of the largest
// ROI read).
struct ExactMean {
  __int128 Hundredths = 0;
  int64_t Count = 0;
};
void addToMean(ExactMean& m, int64_t hundredths, int64_t count = 1);
void addMean(ExactMean& into, const ExactMean& m);

// The cost per trade in units of 10⁻¹⁰ ROI points (exact for fees of up to
// eleven decimals): 0 without costs.
int64_t costUnits(const Costs& c);

// −1, 0 or 1 as the net mean of a is below, equal to or above that of b,
// exactly, both net of the same cost per trade `costUnits`. A mean of no
// figure stands for a net mean of exactly 0 (a row without a trade counted
// at 0); between two means with a count the cost cancels.
int compareNetMeans(const ExactMean& a, const ExactMean& b, int64_t costUnits = 0);

// The sign (−1, 0, 1) of the mean net of the cost per trade; 0 for no figure.
int netMeanSign(const ExactMean& m, int64_t costUnits);

// The mean net of the cost per trade to 2 decimals, as round2 rounds
// (halves away from zero, a zero keeping the mean's sign) but from the
// exact value, so that equal means give equal figures; NaN for no figure.
double roundedNetMean(const ExactMean& m, int64_t costUnits);

// The mean of figures of 2 decimals (each taken at its nearest hundredth)
// to 2 decimals, the same way; NaN for none.
double roundedMeanOf(const std::vector<double>& figures);

}  // namespace corvane
