#include "corvane/base/compensated_sum.h"

#include <cmath>

namespace corvane {

double compensated_sum(const std::vector<double>& values) {
  double sum = 0.0;
  double compensation = 0.0;
  for (double x : values) {
    const double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x)) {
      compensation += (sum - t) + x;
    } else {
      compensation += (x - t) + sum;
    }
    sum = t;
  }
  // With infinities the compensation turns NaN; the plain sum is the answer then.
  if (compensation != 0.0 && std::isfinite(compensation)) sum += compensation;
  return sum;
}

}  // namespace corvane
