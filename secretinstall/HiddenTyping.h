// Typing the secret at a terminal: echo off, so that it never shows on the
// screen, and the terminal as it was on every way out.
#ifndef SECRETINSTALL_HIDDEN_TYPING_H
#define SECRETINSTALL_HIDDEN_TYPING_H

// While one lives, standard input's terminal (when it is one) does not echo.
// Its destructor sets the terminal back. So do the signals that end or stop
// the program at the prompt: SIGINT (Ctrl-C), SIGQUIT, SIGTERM and SIGHUP set
// it back and then end the program as the signal would have; SIGTSTP (Ctrl-Z)
// sets it back and stops the program, and when it goes on (SIGCONT) echo is
// turned off again for the rest of the secret.
struct HiddenTyping {
    bool active = false; // standard input is a terminal, and its echo is off
    HiddenTyping();
    ~HiddenTyping();
    HiddenTyping(const HiddenTyping &) = delete;
    HiddenTyping &operator=(const HiddenTyping &) = delete;
};

#endif
