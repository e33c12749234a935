/* The CPU a thread spends only to wake at a period and wait again, as the
 * daemon's overlay effect thread does between its steps (a condition
 * variable waited on with a monotonic deadline, due times built on the last
 * one): the floor under any effect step measured in the daemon.
 *
 *   wake_probe <period ms> <seconds>
 *
 * Prints "<ms of CPU a wake> <wakes>". */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double thread_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    const long period = argc > 2 ? atol(argv[1]) : 0;
    const double seconds = argc > 2 ? atof(argv[2]) : 0;
    if (period < 1 || seconds <= 0) {
        fprintf(stderr, "usage: %s <period ms> <seconds>\n", argv[0]);
        return 2;
    }
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_condattr_t attr;
    pthread_cond_t signal;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&signal, &attr);
    const long wakes = (long)(seconds * 1000.0 / (double)period);
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    pthread_mutex_lock(&lock);
    const double start = thread_ms();
    for (long i = 0; i < wakes; ++i) {
        due.tv_nsec += period * 1000000L;
        while (due.tv_nsec >= 1000000000L) {
            due.tv_sec += 1;
            due.tv_nsec -= 1000000000L;
        }
        /* Nobody signals: every wait ends at its deadline. */
        while (pthread_cond_timedwait(&signal, &lock, &due) == 0) {
        }
    }
    const double used = thread_ms() - start;
    pthread_mutex_unlock(&lock);
    printf("%.4f %ld\n", used / (double)wakes, wakes);
    return 0;
}
