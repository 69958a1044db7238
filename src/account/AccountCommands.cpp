#include "AccountCommands.h"

#include "AuthService.h"
#include "FirebaseApp.h"

#include <QEventLoop>
#include <optional>
#include <termios.h>
#include <unistd.h>

namespace velmora::account {

namespace {
void writeLine(std::FILE* to, const QString& line) {
    std::fputs((line + u'\n').toUtf8().constData(), to);
    std::fflush(to);
}

// One line, without its line end; on a terminal the typing is not echoed.
std::optional<QString> readPassword(std::FILE* input) {
    const int fd = fileno(input);
    termios saved{};
    const bool terminal = isatty(fd) && tcgetattr(fd, &saved) == 0;
    if (terminal) {
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
        termios quiet = saved;
        // Clears only ECHO, so line editing such as backspace still works while typing. TCSAFLUSH
        // also discards what was typed before echo went off.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    QByteArray line;
    int c;
    while ((c = std::fgetc(input)) != EOF && c != '\n')
        line.append(char(c));
    if (terminal) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (line.endsWith('\r')) line.chop(1);
    // End of input with nothing read gives nullopt, an empty line gives an empty string; "abc"
    // without a line end is still a password.
    if (line.isEmpty() && c == EOF) return std::nullopt;
    return QString::fromUtf8(line);
}
} // namespace

int reportAccountOff(const QString& why) {
    writeLine(stderr, QStringLiteral("[Auth] Account is off: ") + why);
    return 2;
}

int runSignIn(FirebaseApp& project, const QString& email, std::FILE* input) {
    const std::optional<QString> password = readPassword(input);
    if (!password || password->isEmpty()) {
        writeLine(stderr, QStringLiteral("[Auth] Sign-in failed: no password on standard input"));
        return 2;
    }
    QEventLoop loop;
    AuthService::SignInResult result;
    // Captures locals by reference, which holds because exec() below blocks until this has run. It
    // must run from the loop: a quit() before exec() has no effect.
    project.auth()->signIn(email.trimmed(), *password, &loop, [&](const AuthService::SignInResult& r) {
        result = r;
        loop.quit();
    });
    loop.exec();
    if (!result.ok) {
        writeLine(stderr, QStringLiteral("[Auth] Sign-in failed: ") + result.error);
        return 1;
    }
    if (!result.stored) {
        writeLine(stderr,
                  QStringLiteral("[Auth] Signed in as %1, but no Secret Service is running: the session "
                                 "cannot be kept for the next launch")
                      .arg(email.trimmed()));
        return 3;
    }
    writeLine(stdout, QStringLiteral("[Auth] Signed in as ") + email.trimmed());
    return 0;
}

int runSignOut(const FirebaseApp& project) {
    QEventLoop loop;
    SessionStore::Status status = SessionStore::Status::Ok;
    SessionStore().remove(project.options().sessionKey(), &loop, [&](SessionStore::Status s) {
        status = s;
        loop.quit();
    });
    loop.exec();
    if (status == SessionStore::Status::Unavailable) {
        writeLine(stderr, QStringLiteral("[Auth] Sign-out failed: no Secret Service is running"));
        return 1;
    }
    writeLine(stdout, QStringLiteral("[Auth] Signed out"));
    return 0;
}

} // namespace velmora::account
