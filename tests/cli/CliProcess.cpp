#include "CliProcess.h"

#include "JobProcess.h" // environmentWith, pointersTo

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace tolv::test {

namespace {

// Reads both descriptors until each has ended, at most until `deadline`.
void drain(int outFd, int errFd, std::string& out, std::string& err,
           std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* targets[2] = {&out, &err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                targets[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                fds[i].fd = -1; // end of the pipe, or EIO once the terminal's last writer left
                --open;
            }
        }
    }
}

} // namespace

CliResult runTolv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  unsigned columns) {
    std::vector<std::string> argv = {TOLV_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = environmentWith(env);
    std::vector<char*> argvPointers = pointersTo(argv);
    std::vector<char*> envPointers = pointersTo(environment);

    int errPipe[2];
    if (pipe(errPipe) != 0)
        ADD_FAILURE() << "pipe";
    int outRead = -1, outWrite = -1;
    if (columns > 0) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 50;
        if (openpty(&outRead, &outWrite, nullptr, nullptr, &size) != 0)
            ADD_FAILURE() << "openpty";
    } else {
        int outPipe[2];
        if (pipe(outPipe) != 0)
            ADD_FAILURE() << "pipe";
        outRead = outPipe[0];
        outWrite = outPipe[1];
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outWrite, STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        execve(argvPointers[0], argvPointers.data(), envPointers.data());
        _exit(127);
    }
    close(outWrite);
    close(errPipe[1]);
    CliResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    drain(outRead, errPipe[0], result.out, result.err, deadline);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "tolv did not end within 30 s";
                break;
            }
            usleep(100000);
        }
    }
    close(outRead);
    close(errPipe[0]);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace tolv::test
