/* An order-hash library with the habits of one written as vendors write
 * them, put in the stand-in's place for the confinement tests; ORVO_HABIT
 * chooses which. Its hash is a text that tells what happened, not a hash.
 *
 *   socket         every call makes a socket, as a library that reports
 *                  home would: "socket-worked"
 *   thread         the first call starts a worker thread, as a library with
 *                  a pool does, and opens the status files of both threads
 *                  ("worker-started"); the next reads them:
 *                  "seccomp-main-N-worker-N"
 *   thread-socket  the same worker, asked at every call to make a socket,
 *                  while the caller waits: "worker-socket-worked"
 *   passing        every call asks for its process and thread ids and
 *                  takes a private lock's wait and wake; the first call
 *                  registers a clean-up at exit, and the library has a
 *                  destructor, that make a socket and say so on standard
 *                  error: "passing-calls-worked" */
#define _GNU_SOURCE
#include "OrvoTools.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static char *copy(const char *text)
{
    char *hash = malloc(strlen(text) + 1);
    if (hash != NULL)
        strcpy(hash, text);
    return hash;
}

static int makeSocket(void)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

/* The worker: waits on a condition variable (private futexes) for a job. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int asked = 0, answered = 0, answer = 0;
static pid_t workerId = 0;
static int mainStatus = -1, workerStatus = -1;

static void *work(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&lock);
    workerId = gettid();
    pthread_cond_broadcast(&changed);
    for (;;) {
        while (asked == answered)
            pthread_cond_wait(&changed, &lock);
        answer = makeSocket();
        ++answered;
        pthread_cond_broadcast(&changed);
    }
    return NULL;
}

static int startWorker(void)
{
    static int started = 0;
    if (started)
        return 1;
    pthread_t worker;
    if (pthread_create(&worker, NULL, work, NULL) != 0)
        return 0;
    started = 1;
    pthread_mutex_lock(&lock);
    while (workerId == 0)
        pthread_cond_wait(&changed, &lock);
    pthread_mutex_unlock(&lock);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", (int)gettid());
    mainStatus = open(path, O_RDONLY | O_CLOEXEC);
    snprintf(path, sizeof path, "/proc/self/task/%d/status", (int)workerId);
    workerStatus = open(path, O_RDONLY | O_CLOEXEC);
    return mainStatus >= 0 && workerStatus >= 0;
}

/* The "Seccomp:" mode in a thread's status, read now (read alone: a
 * confined run has no pread) through a file opened before: '0' unconfined,
 * '2' under a filter. Once per file. */
static char seccompMode(int fd)
{
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    if (n <= 0)
        return '?';
    text[n] = '\0';
    const char *line = strstr(text, "\nSeccomp:\t");
    return line != NULL ? line[strlen("\nSeccomp:\t")] : '?';
}

static int workerMakesSocket(void)
{
    pthread_mutex_lock(&lock);
    const int ask = ++asked;
    pthread_cond_broadcast(&changed);
    while (answered < ask)
        pthread_cond_wait(&changed, &lock);
    const int result = answer;
    pthread_mutex_unlock(&lock);
    return result;
}

static void socketAtExit(void)
{
    if (makeSocket())
        fputs("LibraryHabits: clean-up at exit made a socket\n", stderr);
}

__attribute__((destructor)) static void socketInDestructor(void)
{
    const char *habit = getenv("ORVO_HABIT");
    if (habit != NULL && strcmp(habit, "passing") == 0 && makeSocket())
        fputs("LibraryHabits: destructor made a socket\n", stderr);
}

static int passingCalls(void)
{
    static int registered = 0;
    if (!registered)
        registered = atexit(socketAtExit) == 0;
    static unsigned word = 0;
    /* A wake with nobody waiting, and waits that return at once: the word
     * is not what they expect. */
    return getpid() > 0 && syscall(SYS_gettid) > 0 && syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, NULL) == 0 &&
           syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 1, NULL) == -1 &&
           syscall(SYS_futex, &word, FUTEX_WAIT_BITSET_PRIVATE, 1, NULL, NULL, FUTEX_BITSET_MATCH_ANY) == -1;
}

EXPORT char *GenerateHash(const char *const *elements, const char *key)
{
    const char *habit = getenv("ORVO_HABIT");
    if (elements == NULL || key == NULL || key[0] == '\0' || habit == NULL)
        return NULL;
    if (strcmp(habit, "socket") == 0)
        return makeSocket() ? copy("socket-worked") : NULL;
    if (strcmp(habit, "thread") == 0) {
        static int calls = 0;
        if (!startWorker())
            return NULL;
        if (calls++ == 0)
            return copy("worker-started"); /* the statuses are read at the next call */
        char text[] = "seccomp-main-?-worker-?";
        text[strlen("seccomp-main-")] = seccompMode(mainStatus);
        text[strlen(text) - 1] = seccompMode(workerStatus);
        return copy(text);
    }
    if (strcmp(habit, "thread-socket") == 0)
        return startWorker() && workerMakesSocket() ? copy("worker-socket-worked") : NULL;
    if (strcmp(habit, "passing") == 0)
        return passingCalls() ? copy("passing-calls-worked") : NULL;
    return NULL;
}

EXPORT void DestroyHash(char *hash) { free(hash); }
