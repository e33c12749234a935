// Preloaded into zuvd by a test: the child of each fork waits a moment
// before it goes on, as a child does that a loaded machine runs late, so
// that whatever its parent does at once comes first.
#include <pthread.h>
#include <time.h>

static void waitAMoment(void) {
    struct timespec left = { 0, 300 * 1000 * 1000 };
    // A signal that comes meanwhile is taken, and the wait goes on.
    while (nanosleep(&left, &left) != 0) {
    }
}

__attribute__((constructor)) static void install(void) {
    pthread_atfork(0, 0, waitAMoment);
}
