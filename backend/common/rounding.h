// Rounding as the records need it: exact ties go to the even digit.
#pragma once

namespace velatone {

// x rounded to `decimals` places, decided on the exact binary value of x.
double round_to(double x, int decimals);

// x rounded to a whole number, exact halves to the even one.
double round_whole(double x);

}  // namespace velatone
