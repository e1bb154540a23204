// The program's sum of money figures.
#pragma once

#include <vector>

namespace corvane {

// Neumaier-compensated sum in the given order: the order of many small
// money figures does not move the cents.
double compensated_sum(const std::vector<double>& values);

}  // namespace corvane
