/* Finds the moments a benchmark's frame times say nothing about the program
 * measured: one thread per core, pinned there at SCHED_FIFO 99, wakes every
 * 2 ms on an absolute clock and reports each wake-up that came more than a
 * threshold late. Nothing in the machine itself keeps such a thread from its
 * core for long, so a late wake-up is the core being taken away from under
 * everything (a virtual machine's host descheduling the virtual CPU, say):
 * a sender on that core stalls whatever it is.
 *
 *   stall_probe <threshold ms> <seconds> <core>...
 *
 * Prints, flushed, one line a stall: "stall <core> <from> <to>" with the
 * window in milliseconds of CLOCK_REALTIME (the clock of the kernel's
 * receive times), from the wake-up before it to the late one. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

#define PERIOD_NS 2000000LL

static long long thresholdNs;
static long long ticks;
static pthread_mutex_t printLock = PTHREAD_MUTEX_INITIALIZER;

static long long nanos(const struct timespec* t) {
    return (long long)t->tv_sec * 1000000000LL + t->tv_nsec;
}

static void* watch(void* arg) {
    const int core = (int)(long)arg;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
        fprintf(stderr, "stall_probe: cannot pin to core %d\n", core);
        return NULL;
    }
    struct sched_param param = { .sched_priority = 99 };
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
        fprintf(stderr, "stall_probe: no real-time priority\n");
    }
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long long i = 0; i < ticks; ++i) {
        next.tv_nsec += PERIOD_NS;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
        struct timespec woke, wall;
        clock_gettime(CLOCK_MONOTONIC, &woke);
        clock_gettime(CLOCK_REALTIME, &wall);
        const long long late = nanos(&woke) - nanos(&next);
        if (late > thresholdNs) {
            const long long to = nanos(&wall);
            pthread_mutex_lock(&printLock);
            printf("stall %d %.3f %.3f\n", core, (to - late - PERIOD_NS) / 1e6, to / 1e6);
            fflush(stdout);
            pthread_mutex_unlock(&printLock);
            /* Start afresh rather than report every tick the stall swallowed. */
            next = woke;
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s <threshold ms> <seconds> <core>...\n", argv[0]);
        return 2;
    }
    thresholdNs = (long long)(atof(argv[1]) * 1e6);
    ticks = (long long)(atof(argv[2]) * 1e9 / PERIOD_NS);
    if (thresholdNs <= 0 || ticks <= 0) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    mlockall(MCL_CURRENT | MCL_FUTURE);
    const int cores = argc - 3;
    pthread_t* threads = calloc((size_t)cores, sizeof(*threads));
    if (!threads) {
        return 1;
    }
    for (int i = 0; i < cores; ++i) {
        pthread_create(&threads[i], NULL, watch, (void*)(long)atoi(argv[3 + i]));
    }
    for (int i = 0; i < cores; ++i) {
        pthread_join(threads[i], NULL);
    }
    return 0;
}
