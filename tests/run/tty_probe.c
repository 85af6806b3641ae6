/* Test helper: what a command sees of its terminal. Prints, through stdio with its default
 * buffering (a terminal's line buffering shows each line at once, a pipe's block buffering only
 * at the end), "tty I O E" (isatty of descriptors 0, 1 and 2), "size ROWS COLUMNS" of its
 * standard output and "waiting"; then waits up to the milliseconds of its first argument
 * (default 3000) for SIGWINCH and prints the new "size ROWS COLUMNS"; exits 0. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static void printSize(void) {
    struct winsize size = {0, 0, 0, 0};
    ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
    printf("size %u %u\n", size.ws_row, size.ws_col);
}

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    sigprocmask(SIG_BLOCK, &set, NULL);
    const long waitMs = argc > 1 ? atol(argv[1]) : 3000;
    printf("tty %d %d %d\n", isatty(0), isatty(1), isatty(2));
    printSize();
    printf("waiting\n");
    const struct timespec wait = {waitMs / 1000, (waitMs % 1000) * 1000000};
    if (sigtimedwait(&set, NULL, &wait) == SIGWINCH) printSize();
    return 0;
}
