/* Test helper: reports every SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 it receives
 * (and SIGCONT when SIGNAL_PROBE_CONT is set), one line each, "<name> kernel" or "<name> from <sender pid>", taken one at a time with
 * sigtimedwait() so that none merges with a later one once taken. Prints "ready" first and
 * exits 4 after the number of milliseconds its first argument gives (default 1500), or, with a
 * second argument, that many milliseconds after the first signal if that comes sooner. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long nowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
    const int watched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; i < sizeof watched / sizeof watched[0]; ++i) sigaddset(&set, watched[i]);
    if (getenv("SIGNAL_PROBE_CONT") != NULL) sigaddset(&set, SIGCONT);
    sigprocmask(SIG_BLOCK, &set, NULL);
    long long end = nowMs() + (argc > 1 ? atol(argv[1]) : 1500);
    const long long afterSignal = argc > 2 ? atol(argv[2]) : -1;
    printf("ready\n");
    fflush(stdout);
    for (long long left; (left = end - nowMs()) > 0;) {
        struct timespec wait = {left / 1000, (left % 1000) * 1000000};
        siginfo_t info;
        const int signo = sigtimedwait(&set, &info, &wait);
        if (signo < 0) continue;
        if (afterSignal >= 0 && nowMs() + afterSignal < end) end = nowMs() + afterSignal;
        if (info.si_code == SI_KERNEL)
            printf("%s kernel\n", sigabbrev_np(signo));
        else
            printf("%s from %d\n", sigabbrev_np(signo), (int)info.si_pid);
        fflush(stdout);
    }
    return 4;
}
