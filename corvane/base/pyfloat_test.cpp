#include "corvane/base/pyfloat.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(PyRepr, MatchesPythonTable) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {6.4, "6.4"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12.5, "12.5"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5e17, "2.5e+17"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {-123.456, "-123.456"},
      {1234567890123456.7, "1234567890123456.8"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.value), c.text) << c.text;
  EXPECT_EQ(py_repr(std::nan("")), "nan");
  EXPECT_EQ(py_repr(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(PyRound, HalfToEvenOnTheExactBinaryValue) {
  const struct {
    double value;
    int ndigits;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},  // 2.675 is stored just below the tie
      {0.5, 0, 0.0},      {1.5, 0, 2.0},   {2.5, 0, 2.0},   {0.125, 2, 0.12}, {0.375, 2, 0.38},
      {120.05, 1, 120.0}, {-2.5, 0, -2.0}, {1.005, 2, 1.0}, {8.0, 2, 8.0},    {123.456789, 4, 123.4568},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_round(c.value, c.ndigits), c.expected) << c.value << " to " << c.ndigits;
  }
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
}

}  // namespace
}  // namespace corvane
