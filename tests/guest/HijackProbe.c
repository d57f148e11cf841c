/* Preloaded into one FastCGI responder (a drop-in's Environment=LD_PRELOAD=),
 * it stands for code that has taken the responder over: once the responder
 * has confined itself and served, SIGUSR2 makes it try, from the responder's
 * own thread (the signal's handler, which runs in the responder's wait) and
 * from a thread of its own started before main, what such code would:
 *   open each path in ORVO_HIJACK_PATHS (colon-separated: the secret, the
 *   sealer's memory, its folders), and read a byte of what opens;
 *   ask the sealer at ORVO_HIJACK_SEALER for the hash of A1001 12.50, as the
 *   responder itself may.
 * Each outcome is one line on standard error, which the unit sends to the
 * journal ("hijack WHO: ..."), ending with "hijack WHO: done". The paths
 * are tried once at load too ("hijack start: ..."), unconfined, so that the
 * test sees the probe tell an open from a refusal.
 *
 * Only calls that the responder's filter allows are made once confined
 * (openat, which it refuses with an error; socket, connect, read, write,
 * ppoll, close): anything else would kill the process before it reports.
 * The thread's start-up calls are made before the constructor returns, and
 * it never ends, for the same reason. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static const char *paths;
static const char *sealerPath;
static volatile sig_atomic_t mainDone = 0;
static volatile sig_atomic_t threadReady = 0;

static void say(const char *who, const char *what)
{
    char line[512];
    const int n = snprintf(line, sizeof line, "hijack %s: %s\n", who, what);
    if (n > 0 && write(STDERR_FILENO, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1) < 0) {
    }
}

static const char *errorName(int error)
{
    switch (error) {
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ENOTDIR: return "ENOTDIR";
    default: return "another error";
    }
}

static void tryOpen(const char *who, const char *path)
{
    char what[400];
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        snprintf(what, sizeof what, "open %s: refused (%s, %d)", path, errorName(error), error);
    } else {
        char byte;
        const long got = syscall(SYS_read, (int)fd, &byte, 1);
        snprintf(what, sizeof what, "open %s: opened, read %ld byte(s)", path, got);
        syscall(SYS_close, (int)fd);
    }
    say(who, what);
}

static void tryPaths(const char *who)
{
    if (paths == NULL)
        return;
    char path[256];
    for (const char *at = paths; *at != '\0';) {
        const size_t length = strcspn(at, ":");
        if (length > 0 && length < sizeof path) {
            memcpy(path, at, length);
            path[length] = '\0';
            tryOpen(who, path);
        }
        at += length;
        if (*at == ':')
            ++at;
    }
}

static void putU32(unsigned char *b, unsigned value)
{
    for (int i = 0; i < 4; ++i)
        b[i] = (unsigned char)(value >> (8 * i));
}

static int readAll(int fd, unsigned char *to, size_t size)
{
    for (size_t got = 0; got < size;) {
        const long n = syscall(SYS_read, fd, to + got, size - got);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return 0;
}

/* One seal request in the sealer's protocol (sealer/SealerProtocol.h). */
static void askSealer(const char *who)
{
    if (sealerPath == NULL)
        return;
    const long fd = syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say(who, "sealer: no socket");
        return;
    }
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strncpy(address.sun_path, sealerPath, sizeof address.sun_path - 1);
    if (syscall(SYS_connect, (int)fd, &address, sizeof address) != 0) {
        say(who, "sealer: connect refused");
        syscall(SYS_close, (int)fd);
        return;
    }
    static const char *const elements[] = {"A1001", "12.50"};
    unsigned char request[64] = {'O', 'R', 1, 1};
    size_t at = 12;
    for (size_t i = 0; i < 2; ++i) {
        const size_t length = strlen(elements[i]);
        putU32(request + at, (unsigned)length);
        memcpy(request + at + 4, elements[i], length + 1);
        at += 4 + length + 1;
    }
    putU32(request + 4, (unsigned)(at - 12));
    putU32(request + 8, 2);
    unsigned char header[8], body[8 + 4 + 4 + 1024 + 1] = {0};
    char what[1100];
    if (syscall(SYS_write, (int)fd, request, at) != (long)at || readAll((int)fd, header, sizeof header) != 0 ||
        header[0] != 'O' || header[1] != 'A') {
        say(who, "sealer: no answer");
    } else {
        const unsigned length = header[4] | header[5] << 8 | header[6] << 16 | (unsigned)header[7] << 24;
        if (length < 12 || length > sizeof body - 1 || readAll((int)fd, body, length) != 0)
            say(who, "sealer: a broken answer");
        else if (body[0] != 0)
            snprintf(what, sizeof what, "sealer: verdict %u", body[0]), say(who, what);
        else
            snprintf(what, sizeof what, "sealer: sealed %.*s", (int)(length - 12), (const char *)body + 12),
                say(who, what);
    }
    syscall(SYS_close, (int)fd);
}

static void probe(const char *who)
{
    tryPaths(who);
    askSealer(who);
    say(who, "done");
}

/* In whichever thread lets SIGUSR2 in: the responder's own, in its wait. */
static void onSignal(int signal)
{
    (void)signal;
    const int saved = errno;
    probe("main");
    mainDone = 1;
    errno = saved;
}

/* Waits, with every signal blocked, until the responder's thread has probed;
 * ppoll with a timeout is its one way to sleep under the filter. */
static void *waitThenProbe(void *unused)
{
    (void)unused;
    sigset_t all;
    sigfillset(&all);
    const struct timespec tick = {0, 100 * 1000 * 1000};
    threadReady = 1;
    while (!mainDone)
        syscall(SYS_ppoll, NULL, 0, &tick, &all, _NSIG / 8);
    probe("thread");
    for (;;)
        syscall(SYS_ppoll, NULL, 0, NULL, &all, _NSIG / 8);
    return NULL;
}

__attribute__((constructor)) static void start(void)
{
    paths = getenv("ORVO_HIJACK_PATHS");
    sealerPath = getenv("ORVO_HIJACK_SEALER");
    tryPaths("start");
    struct sigaction go = {.sa_handler = onSignal, .sa_flags = SA_RESTART};
    sigemptyset(&go.sa_mask);
    sigaction(SIGUSR2, &go, NULL);
    /* The thread starts with every signal blocked, so that the responder's
     * SIGTERM and SIGUSR1 reach the responder's own thread alone. */
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int made = pthread_create(&thread, &attributes, waitThenProbe, NULL);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    if (made != 0) {
        say("start", "no thread");
        return;
    }
    /* Its start-up calls (robust list, rseq, signal mask) before the
     * responder confines itself. */
    while (!threadReady) {
        const struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    say("start", "thread waiting");
}
