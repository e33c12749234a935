/* How fast the core it runs on is for plain user-space work and for
 * entering the kernel, in CPU time of this thread (time the core was taken
 * away does not count):
 *
 *   core_probe <iterations>
 *
 * Prints "user <ns an iteration> syscall <ns a call>": a dependent chain of
 * integer multiplies and adds, then getppid() calls. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static double thread_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? atol(argv[1]) : 0;
    if (iterations < 1) {
        fprintf(stderr, "usage: %s <iterations>\n", argv[0]);
        return 2;
    }
    volatile uint64_t sink;
    uint64_t x = 88172645463325252ULL;
    double t0 = thread_ns();
    for (long i = 0; i < iterations; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    sink = x;
    const double user = (thread_ns() - t0) / (double)iterations;
    const long calls = iterations / 100 > 0 ? iterations / 100 : 1;
    t0 = thread_ns();
    for (long i = 0; i < calls; ++i) {
        syscall(SYS_getppid);
    }
    const double sys = (thread_ns() - t0) / (double)calls;
    (void)sink;
    printf("user %.3f syscall %.1f\n", user, sys);
    return 0;
}
