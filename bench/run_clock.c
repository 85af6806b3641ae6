/* Benchmark helper: prints the monotonic clock in nanoseconds as soon as it runs, so that the
 * time from a launcher's start to the command's start can be read off. */
#include <stdio.h>
#include <time.h>

int main(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    return 0;
}
