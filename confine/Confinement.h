// Confinement of a web program before it reads a request: no new privileges,
// a seccomp-BPF allow-list of the system calls that its mode needs, on every
// thread of the process (any other call kills a FastCGI responder, and sends
// a CGI run SIGSYS, whose handler ends it), and, where files are opened while
// serving, Landlock rules on the folders it may use.
#ifndef WEB_CONFINEMENT_H
#define WEB_CONFINEMENT_H

// What the program does once confined.
enum class ConfinedMode {
    // One request: the secret is read already; read the post, write the
    // page, exit. No file can be opened.
    Cgi,
    // Request after request on an inherited, listening socket; the secret
    // is read again from its folder for each request.
    FastCgi,
};

// A program that keeps an SQLite database besides its page (OrvoSandbox's
// ledger). Confined, it may also make the calls that SQLite needs for it,
// and, where the kernel has Landlock, make, read, write and remove files in
// folder. A program without one gets none of this.
struct DatabaseAccess {
    // The database's folder; null or a folder that does not exist: none on
    // disk (":memory:"), or one that the program will report it cannot open.
    const char *folder = nullptr;
};

struct ConfinementRules {
    ConfinedMode mode = ConfinedMode::Cgi;
    // FastCgi: the folder that holds ss.txt, which stays readable (files in
    // it, not the file itself, so a secret renamed into place is seen).
    const char *secretFolder = nullptr;
    const DatabaseAccess *database = nullptr;
    // FastCgi: the responder asks a sealer (a process of its own that holds
    // the secret and the order-hash library) for its hashes, over a Unix
    // stream socket that it makes and connects for them. It reads no file,
    // ss.txt included, so secretFolder is not used.
    bool sealer = false;
};

enum class ConfinementResult {
    Confined,
    // The build has no allow-list for this machine's architecture, or the
    // kernel has no seccomp at all: the program runs unconfined.
    Unsupported,
    // The kernel has seccomp, yet a step failed (errno says which; EBUSY: a
    // thread of the process has a filter of its own, which this one cannot
    // join): the caller must not go on to read a request.
    Failed,
};

// Installs the rules on the calling process, every thread of it, for the
// rest of its life; Landlock's on the calling thread alone. When
// files were to be restricted but the system has no Landlock for it (the
// kernel lacks it, or a container's seccomp profile refuses it), seccomp
// alone confines the program, and *withoutLandlock (when given) says so.
ConfinementResult confine(const ConfinementRules &rules, bool *withoutLandlock = nullptr);

#endif
