// Four doubles operated on lane by lane. With GCC's vector types (GCC and
// Clang) each operation on them is two SSE2 operations at the default ISA;
// elsewhere, or with QUORVEL_PORTABLE_LANES defined, a plain struct does the
// same IEEE operations one lane at a time, so both give the same bits (the
// macro also selects the error bars' plain halvings in place of SSE2's; the
// core's C++ test builds both ways and compares).
#ifndef QUORVEL_CELLS4_H
#define QUORVEL_CELLS4_H

#if defined(__GNUC__) && !defined(QUORVEL_PORTABLE_LANES)

typedef double cells4 __attribute__((vector_size(32)));

// *out = |x| lane by lane, as x < 0 ? -x : x (so -0 stays -0). Through a
// pointer: a 32-byte vector passed by value would change the ABI with AVX.
inline void lane_abs(const cells4& x, cells4* out) {
    const cells4 zero = {0.0, 0.0, 0.0, 0.0};
    *out = x < zero ? -x : x;
}

// *out = a > b ? a : b lane by lane (b where either is NaN).
inline void lane_max(const cells4& a, const cells4& b, cells4* out) { *out = a > b ? a : b; }

#else

struct cells4 {
    double v[4];
    double& operator[](int i) { return v[i]; }
    double operator[](int i) const { return v[i]; }
};

#define QUORVEL_CELLS4_OP(op)                                                      \
    inline cells4 operator op(const cells4& a, const cells4& b) {                  \
        return cells4{{a.v[0] op b.v[0], a.v[1] op b.v[1], a.v[2] op b.v[2],       \
                       a.v[3] op b.v[3]}};                                         \
    }                                                                              \
    inline cells4 operator op(double a, const cells4& b) {                         \
        return cells4{{a op b.v[0], a op b.v[1], a op b.v[2], a op b.v[3]}};       \
    }                                                                              \
    inline cells4 operator op(const cells4& a, double b) {                         \
        return cells4{{a.v[0] op b, a.v[1] op b, a.v[2] op b, a.v[3] op b}};       \
    }
QUORVEL_CELLS4_OP(+)
QUORVEL_CELLS4_OP(-)
QUORVEL_CELLS4_OP(*)
QUORVEL_CELLS4_OP(/)
#undef QUORVEL_CELLS4_OP

inline cells4 operator-(const cells4& a) { return cells4{{-a.v[0], -a.v[1], -a.v[2], -a.v[3]}}; }

inline void lane_abs(const cells4& x, cells4* out) {
    for (int i = 0; i < 4; ++i) out->v[i] = x.v[i] < 0.0 ? -x.v[i] : x.v[i];
}

inline void lane_max(const cells4& a, const cells4& b, cells4* out) {
    for (int i = 0; i < 4; ++i) out->v[i] = a.v[i] > b.v[i] ? a.v[i] : b.v[i];
}

#endif

#endif
