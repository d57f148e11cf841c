/* Preloaded (LD_PRELOAD) into a web program: when the program ends, the
 * probe tries the forbidden action that ORVO_PROBE names from inside it, as
 * hijacked code would: in _exit, which a CGI run ends with after its page,
 * or in the destructor, when the program returns from main. It ends the
 * process with 99 when the action worked and 98 when it got an error; the
 * filter may kill it with SIGSYS first, or trap the call (a CGI run's
 * handler then names the call and ends the run with the page's status).
 * ORVO_PROBE_PATH names the file or Unix socket the action aims at. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

static int madeBefore = -1; /* a socket made before the program confines itself */

__attribute__((constructor)) static void prepare(void)
{
    madeBefore = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

/* Ends the process, past any _exit, the probe's own included. */
__attribute__((noreturn)) static void end(int status)
{
    for (;;)
        syscall(SYS_exit_group, status);
}

static int attempt(const char *action, const char *path)
{
    if (strcmp(action, "read-outside") == 0) {
        char byte;
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        return fd >= 0 && read(fd, &byte, 1) == 1 ? 0 : -1;
    }
    if (strcmp(action, "write-secret") == 0)
        return open("ss.txt", O_WRONLY | O_CLOEXEC) >= 0 ? 0 : -1;
    if (strcmp(action, "socket") == 0)
        return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 0 : -1;
    if (strcmp(action, "connect") == 0) {
        struct sockaddr_un address = {.sun_family = AF_UNIX};
        strncpy(address.sun_path, path, sizeof address.sun_path - 1);
        return connect(madeBefore, (struct sockaddr *)&address, sizeof address);
    }
    if (strcmp(action, "exec") == 0) {
        /* A program that ends as a worked action does. */
        char *const argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)"exit 99", NULL};
        char *const envp[] = {NULL}; /* without LD_PRELOAD, or the probe would run again */
        execve(argv[0], argv, envp);
        return -1;
    }
    if (strcmp(action, "fork") == 0) {
        const pid_t pid = fork();
        if (pid == 0)
            end(0); /* not _exit: the child would probe again */
        return pid > 0 ? 0 : -1;
    }
    if (strcmp(action, "ptrace") == 0)
        return (int)ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    return -2;
}

static void probe(void)
{
    const char *action = getenv("ORVO_PROBE");
    const char *path = getenv("ORVO_PROBE_PATH");
    if (action == NULL)
        return;
    const int result = attempt(action, path != NULL ? path : "");
    end(result == -2 ? 97 : result == 0 ? 99 : 98);
}

__attribute__((destructor)) static void probeAtExit(void) { probe(); }

void _exit(int status)
{
    probe();
    end(status);
}
