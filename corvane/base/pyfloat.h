// Floating-point text and rounding exactly as Python prints and rounds them.
// Stored hashes and golden files depend on these texts.
#pragma once

#include <string>

namespace corvane {

// Python's repr(float): shortest round-trip digits; positional from 1e-4 up to
// (not including) 1e16 with at least one digit after the point, otherwise
// scientific with a signed exponent of at least two digits. "nan", "inf" and
// "-inf" for the non-finite values, as repr gives them.
std::string py_repr(double value);

// Python's round(value, ndigits) for ndigits >= 0: the decimal with at most
// ndigits places nearest to the exact binary value, an exact tie going to the
// even digit (round(2.675, 2) == 2.67). Non-finite values come back unchanged.
double py_round(double value, int ndigits);

// Python's format(value, ",.<decimals>f"): fixed-point with exactly `decimals`
// places (the exact binary value rounded, ties to even), the whole part
// grouped in threes with ","; a negative value that rounds to zero keeps its
// "-". "nan", "inf" and "-inf" for the non-finite values.
std::string py_format_grouped(double value, int decimals);

// A money amount: py_format_grouped(amount, 2), so 1234567.891 is
// "1,234,567.89" and 0 is "0.00".
inline std::string format_money(double amount) { return py_format_grouped(amount, 2); }

}  // namespace corvane
