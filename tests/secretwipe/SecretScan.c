/* Loaded into a program under test with LD_PRELOAD. It searches every
 * writable mapping of the process (stack, heap, data) for the byte patterns in
 * ORVO_SCAN_PATTERNS ("name=hex;name=hex;..."): once when the program first
 * writes to standard output through write(2) (a page goes out after its hash
 * is made, while the function that made it is still running), and once when
 * the program exits: in its destructor, or in _exit, which a CGI run ends
 * with after its page, past the destructors. It writes to the file ORVO_SCAN_REPORT the name of each
 * pattern found either time, a line each, then "scanned". What it finds is
 * what a core dump or a later bug could hand out.
 *
 * The programs confine themselves before they read a request, after which
 * they may open no file. So everything the scanner opens is opened when it
 * is loaded, before the program's main: /proc/self/maps once for each scan
 * (a fresh open is a fresh snapshot of the mappings when first read), and
 * the report; from then on it only reads and writes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { MAX_PATTERNS = 16, MAX_NAME = 64, MAX_BYTES = 128 };

/* The decoded patterns live here, and only here: a hit inside this block is
 * the scanner's own copy. */
static struct {
    char name[MAX_PATTERNS][MAX_NAME];
    unsigned char bytes[MAX_PATTERNS][MAX_BYTES];
    size_t size[MAX_PATTERNS];
    size_t count;
} scan;

static char maps[256 * 1024];
static int found[MAX_PATTERNS];
static int scannedAtWrite;

enum { SCANS = 2 };
static int mapsFds[SCANS] = {-1, -1};
static int scansDone;
static int reportFd = -1;
static ssize_t (*nextWrite)(int, const void *, size_t);

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

static void readPatterns(const char *text)
{
    while (*text != '\0' && scan.count < MAX_PATTERNS) {
        size_t n = 0;
        while (*text != '=' && *text != '\0' && n < MAX_NAME - 1)
            scan.name[scan.count][n++] = *text++;
        if (*text++ != '=')
            return;
        size_t size = 0;
        while (hexValue(text[0]) >= 0 && hexValue(text[1]) >= 0 && size < MAX_BYTES) {
            scan.bytes[scan.count][size++] = (unsigned char)(hexValue(text[0]) << 4 | hexValue(text[1]));
            text += 2;
        }
        scan.size[scan.count++] = size;
        if (*text == ';')
            ++text;
    }
}

static int isOwnCopy(const unsigned char *at)
{
    return at >= (const unsigned char *)&scan && at < (const unsigned char *)(&scan + 1);
}

static void writeText(int fd, const char *text)
{
    if (write(fd, text, strlen(text)) < 0)
        _exit(99);
}

static void scanMemory(void)
{
    const char *patterns = getenv("ORVO_SCAN_PATTERNS");
    if (patterns == NULL)
        return;
    if (scan.count == 0)
        readPatterns(patterns);
    if (scansDone == SCANS || mapsFds[scansDone] < 0)
        _exit(98);
    const int mapsFd = mapsFds[scansDone++];
    size_t got = 0;
    ssize_t n;
    while (got < sizeof maps - 1 && (n = read(mapsFd, maps + got, sizeof maps - 1 - got)) > 0)
        got += (size_t)n;
    maps[got] = '\0';

    for (char *line = maps; *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end == NULL)
            break;
        *end = '\0';
        char *rest;
        const unsigned long start = strtoul(line, &rest, 16);
        const unsigned long stop = strtoul(rest + 1, &rest, 16);
        const char *perms = rest + 1;
        if (perms[0] == 'r' && perms[1] == 'w' && strstr(line, "[vvar]") == NULL) {
            for (size_t i = 0; i < scan.count; ++i) {
                const unsigned char *from = (const unsigned char *)start;
                const unsigned char *to = (const unsigned char *)stop;
                while (!found[i] && from < to) {
                    const unsigned char *hit = memmem(from, (size_t)(to - from), scan.bytes[i], scan.size[i]);
                    if (hit == NULL)
                        break;
                    if (!isOwnCopy(hit))
                        found[i] = 1;
                    from = hit + 1;
                }
            }
        }
        line = end + 1;
    }
}

__attribute__((constructor)) static void openFiles(void)
{
    void *symbol = dlsym(RTLD_NEXT, "write");
    memcpy(&nextWrite, &symbol, sizeof nextWrite);
    if (getenv("ORVO_SCAN_PATTERNS") == NULL)
        return;
    for (int i = 0; i < SCANS; ++i)
        mapsFds[i] = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    const char *reportPath = getenv("ORVO_SCAN_REPORT");
    if (reportPath != NULL)
        reportFd = open(reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

ssize_t write(int fd, const void *data, size_t size)
{
    if (fd == STDOUT_FILENO && !scannedAtWrite) {
        scannedAtWrite = 1;
        scanMemory();
    }
    return nextWrite(fd, data, size);
}

static void scanAtExit(void)
{
    static int scannedAtExit;
    if (scannedAtExit || getenv("ORVO_SCAN_REPORT") == NULL)
        return;
    scannedAtExit = 1; /* once, though writeText's _exit comes back here */
    scanMemory();
    const int report = reportFd;
    if (report < 0)
        _exit(98);
    for (size_t i = 0; i < scan.count; ++i) {
        if (found[i]) {
            writeText(report, scan.name[i]);
            writeText(report, "\n");
        }
    }
    writeText(report, "scanned\n");
    close(report);
}

__attribute__((destructor)) static void scanAtNormalExit(void) { scanAtExit(); }

void _exit(int status)
{
    scanAtExit();
    for (;;)
        syscall(SYS_exit_group, status);
}
