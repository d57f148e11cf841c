#include "HiddenTyping.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal as it was, and as it is while the secret is typed: what the
// signal handlers need, so at namespace scope.
termios saved{};
termios quiet{};

// The signals that end the program where it stands, and the one that stops it.
constexpr int ENDING[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The signals' actions before the prompt, put back after it.
struct sigaction previous[NSIG];
bool handling = false;

// Only while the program is in the terminal's foreground: a background
// process that sets the terminal's modes is stopped for it (SIGTTOU). The
// calls here are async-signal-safe; errno is the interrupted code's.
void setTerminal(const termios &modes)
{
    const int savedErrno = errno;
    if (::tcgetpgrp(STDIN_FILENO) == ::getpgrp())
        ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    errno = savedErrno;
}

void unblock(int signal)
{
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Sets the terminal back, then takes the signal's own action: the program
// ends as it would have without the prompt (a shell sees "killed by SIGINT").
void onEnding(int signal)
{
    setTerminal(saved);
    // A failed write leaves nothing to do in a signal handler; the test only
    // keeps fortified builds from warning about the result.
    if (::write(STDERR_FILENO, "\n", 1) < 0) {
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(signal, &byDefault, nullptr);
    unblock(signal);
    ::raise(signal);
}

void onStop(int);

void handleStop()
{
    struct sigaction stop {};
    stop.sa_handler = onStop;
    stop.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &stop, nullptr);
}

// Sets the terminal back and stops, as SIGTSTP's own action does; the program
// goes on from here when it is continued. A process group that no shell
// controls is not stopped at all: the kernel drops the stop, and the typing
// goes on at once, so echo goes off again here too.
void onStop(int)
{
    setTerminal(saved);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGTSTP, &byDefault, nullptr);
    unblock(SIGTSTP);
    ::raise(SIGTSTP);
    handleStop();
    setTerminal(quiet);
}

// Whenever the program goes on (after Ctrl-Z and fg, or after a stop for
// reading in the background), the secret is still being typed: echo off.
void onContinue(int) { setTerminal(quiet); }

void handle(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART; // the read of the secret goes on
    ::sigaction(signal, &action, &previous[signal]);
}

} // namespace

HiddenTyping::HiddenTyping()
{
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The handlers first: a signal between turning echo off and handling it
    // would leave the terminal silent.
    for (const int signal : ENDING)
        handle(signal, onEnding);
    handle(SIGTSTP, onStop);
    handle(SIGCONT, onContinue);
    handling = true;
    active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (active)
        std::fputs("New secret (32 characters, not shown): ", stderr);
}

HiddenTyping::~HiddenTyping()
{
    // The handlers go before the terminal is set back, with their signals
    // held meanwhile: a SIGCONT (each fg) handled after the terminal was set
    // back would turn echo off again for good. A signal that came while held
    // takes its own action once the terminal echoes.
    sigset_t held;
    sigset_t before;
    ::sigemptyset(&held);
    for (const int signal : ENDING)
        ::sigaddset(&held, signal);
    ::sigaddset(&held, SIGTSTP);
    ::sigaddset(&held, SIGCONT);
    ::sigprocmask(SIG_BLOCK, &held, &before);
    if (handling) {
        for (const int signal : ENDING)
            ::sigaction(signal, &previous[signal], nullptr);
        ::sigaction(SIGTSTP, &previous[SIGTSTP], nullptr);
        ::sigaction(SIGCONT, &previous[SIGCONT], nullptr);
        handling = false;
    }
    if (active) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}
