/*
 * Reads one line from the controlling terminal with echo turned off, while handlers for interrupt,
 * terminate, hangup and quit put the saved terminal settings back and re-raise the signal. The
 * saved settings and the descriptor live in globals so that the handler can reach them. They are
 * set before the handlers go in and cleared once the previous handlers are back in place.
 */
#include "cli/TerminalPassword.h"

#include "base/WriteAll.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace vendaro {

namespace {

// Characters past this many are still read up to the line end but dropped, so an over-long entry
// comes back as its first 1024 bytes.
constexpr std::size_t kMaxPasswordLength = 1024;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs to put the terminal back.
volatile sig_atomic_t gTerminal = -1;
termios gSaved{};

// Restores the terminal if one is open, then lets the default action of the same signal end the
// process, so the exit status still shows the signal.
void restoreAndReraise(int signal) {
    if (gTerminal >= 0)
        ::tcsetattr(gTerminal, TCSANOW, &gSaved);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

std::optional<std::string> readPasswordFromTerminal(const std::string& prompt) {
    const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (terminal < 0)
        return std::nullopt;
    termios saved{};
    if (::tcgetattr(terminal, &saved) != 0) {
        ::close(terminal);
        return std::nullopt;
    }

    // The settings are stored before the descriptor, so a handler that finds a descriptor also
    // finds settings to restore.
    gSaved = saved;
    gTerminal = terminal;
    struct sigaction previous[std::size(kSignals)]{};
    struct sigaction restore {};
    restore.sa_handler = restoreAndReraise;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &restore, &previous[i]);

    // Echo goes off before the prompt shows, so nothing typed after the prompt is echoed or
    // flushed away.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(terminal, TCSAFLUSH, &quiet);
    writeAll(terminal, prompt);

    std::string password;
    // Tells an empty line (Enter alone gives an empty password) apart from input that ended with
    // nothing read, which gives none.
    bool gotAnything = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(terminal, &c, 1);
        // A signal whose handler returns interrupts the read; it is retried rather than taken as
        // the end of input.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        gotAnything = true;
        if (c == '\n' || c == '\r')
            break;
        if (password.size() < kMaxPasswordLength)
            password += c;
    }

    ::tcsetattr(terminal, TCSAFLUSH, &saved);
    writeAll(terminal, "\n"); // the Enter the user typed was not echoed
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &previous[i], nullptr);
    gTerminal = -1;
    ::close(terminal);
    if (!gotAnything)
        return std::nullopt;
    return password;
}

} // namespace vendaro
