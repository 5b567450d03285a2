/* Writes exp, expm1 and log of a fixed stream of pseudo-random arguments to
   a file, so that two runs (two machines, or one machine with different CPU
   dispatch of the maths library) can be compared bit for bit:
     cc -O2 -ffp-contract=off -o libm_variants bench/libm_variants.c -lm
     ./libm_variants a.bin
     GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4 ./libm_variants b.bin
     ./libm_variants --compare a.bin b.bin
   Records are three doubles per argument triple, in the machine's byte
   order. The ranges are those the fit uses: exp over [-700, 700], expm1
   over [-40, 40], log over positive numbers from 2^-101 to 2^99. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint64_t state = 88172645463325252ULL;

/* xorshift64: the same stream on every platform. */
static double uniform01(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (double)(state >> 11) * 0x1.0p-53;
}

/* Counts, per function, the results whose bits differ between two files. */
static int compare(const char* path_a, const char* path_b) {
    FILE* fa = fopen(path_a, "rb");
    FILE* fb = fopen(path_b, "rb");
    if (!fa || !fb) {
        perror("libm_variants");
        return 1;
    }
    static const char* names[3] = {"exp", "expm1", "log"};
    long differ[3] = {0, 0, 0};
    long n = 0;
    double ra[3], rb[3];
    while (fread(ra, sizeof ra, 1, fa) == 1 && fread(rb, sizeof rb, 1, fb) == 1) {
        for (int k = 0; k < 3; ++k) {
            if (memcmp(&ra[k], &rb[k], sizeof(double)) != 0) ++differ[k];
        }
        ++n;
    }
    for (int k = 0; k < 3; ++k) {
        printf("%-6s %ld of %ld results differ\n", names[k], differ[k], n);
    }
    fclose(fa);
    fclose(fb);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--compare") == 0) {
        return compare(argv[2], argv[3]);
    }
    if (argc < 2) {
        fprintf(stderr, "usage: libm_variants OUT.bin [N] | "
                        "--compare A.bin B.bin\n");
        return 2;
    }
    const long n = argc > 2 ? atol(argv[2]) : 20000000L;
    FILE* out = fopen(argv[1], "wb");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    for (long i = 0; i < n; ++i) {
        const double a = -700.0 + 1400.0 * uniform01();
        const double b = -40.0 + 80.0 * uniform01();
        /* Separate statements: the order of a call's arguments is not
           fixed in C. */
        const double mantissa = 0.5 + 0.5 * uniform01();
        const int power = (int)(uniform01() * 200) - 100;
        const double c = ldexp(mantissa, power);
        const double r[3] = {exp(a), expm1(b), log(c)};
        fwrite(r, sizeof r, 1, out);
    }
    return fclose(out) == 0 ? 0 : 1;
}
