// Digamma and trigamma by their asymptotic series at large arguments.
#ifndef QUORVEL_PSI_H
#define QUORVEL_PSI_H

namespace psi {

// Digamma; accurate to a few ulp from x = 10 up, about 1e-12 near 5.
double Psi_0(double x);

// Trigamma; same accuracy pattern as Psi_0.
double Psi_1(double x);

}  // namespace psi

#endif
