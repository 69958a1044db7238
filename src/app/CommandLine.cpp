/*
 * Turns the program's arguments into decisions in two passes. The raw argv is scanned first, to
 * learn which kind of application object to make; the Qt parser reads everything later, and it
 * must have processed the arguments before any options are asked for. A bad stream value does not
 * stop the run: it is reported, then replaced or ignored. A bad browser value gives false after a
 * message on standard error.
 */
#include "CommandLine.h"

#include "core/Log.h"
#include "display/DisplayScale.h"
#include "display/StreamQuality.h"
#include "platform/DesktopChoice.h"

#include <cstdio>
#include <cstring>

namespace velmora {

namespace {

// A stream option's value, in range. What was not is said on standard error and in the log.
int streamOption(const QString& option, const QString& text, int (*clamp)(int, QString*), int fallback,
                 const QString& expected) {
    // toInt takes whole numbers only, so "4.5", "fast" and an empty text all end in the fallback,
    // not in a rounded value.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    QString note;
    int result = fallback;
    if (!ok)
        note = QStringLiteral("%1 takes %2, not \"%3\": using %4").arg(option, expected, text).arg(fallback);
    else
        result = clamp(value, &note);
    if (!note.isEmpty()) {
        // A note from the clamp gets the option's name put in front; the one for unreadable text
        // already starts with it.
        if (ok) note = option + QStringLiteral(": ") + note;
        std::fputs(qPrintable(QStringLiteral("velmora: ") + note + QLatin1Char('\n')), stderr);
        qCInfo(lcApp).noquote() << QStringLiteral("[App] ") + note;
    }
    return result;
}

// --scale's choice; a text that is none is said on standard error and in the log, and the setting stays.
std::optional<DisplayScaleChoice> scaleChoice(const QString& text) {
    const std::optional<DisplayScaleChoice> choice = DisplayScale::parse(text);
    if (!choice) {
        const QString note =
            QStringLiteral("--scale takes auto, 1 or 2, not \"%1\": keeping the setting").arg(text);
        std::fputs(qPrintable(QStringLiteral("velmora: ") + note + QLatin1Char('\n')), stderr);
        qCInfo(lcApp).noquote() << QStringLiteral("[App] ") + note;
    }
    return choice;
}

} // namespace

LaunchKind LaunchKind::of(int argc, char** argv) {
    LaunchKind kind;
    // The scan never stops early, so both flags can end up set, as with "--headless --version".
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Listing the screens asks the desktop, as a headless run does; it shows no window.
        if (!std::strcmp(a, "--headless") || !std::strcmp(a, "--list-screens")) kind.headless = true;
        // The account commands run without a desktop and end at once.
        if (!std::strcmp(a, "--sign-in") || !std::strncmp(a, "--sign-in=", 10) ||
            !std::strcmp(a, "--sign-out"))
            kind.noDesktop = true;
        // The 17 characters compared are exactly "--launch-at-login", so this matches
        // "--launch-at-login=on" as well as the form with its value in the next argument.
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h") || !std::strcmp(a, "--help-all") ||
            !std::strcmp(a, "--version") || !std::strcmp(a, "-v") ||
            !std::strncmp(a, "--launch-at-login", 17))
            kind.noDesktop = true;
    }
    return kind;
}

// The backend option is built here, not beside the others in the class, because its help text
// lists the desktops found in the registry.
CommandLine::CommandLine()
    : backend(QStringLiteral("backend"),
              QStringLiteral("The desktop to serve: %1 (default: this session's own).")
                  .arg(builtDesktopIds(desktopRegistry())),
              QStringLiteral("name")) {
    m_parser.setApplicationDescription(QStringLiteral("Velmora: use an iPad as an extra display."));
    m_parser.addHelpOption();
    // Qt's own version option, with a second line: the desktops this build serves.
    for (const QCommandLineOption* option :
         {&version, &headless, &trustWiFi, &launchAtLogin, &signIn, &signOut, &stats, &backend, &bitRate,
          &fps, &scale, &mirror, &listScreens, &browserDisplays, &browserPort, &browserPairingLifetime})
        m_parser.addOption(*option);
}

Application::Options CommandLine::options(bool headlessRun) const {
    Application::Options options;
    options.headless = headlessRun;
    // An empty name is a real request, to extend the desktop again, so the test is whether the
    // option was given, not whether its value is empty.
    if (isSet(mirror)) options.mirrorScreen = value(mirror);
    options.trustWiFi = m_parser.values(trustWiFi);
    options.backend = value(backend);
    if (isSet(bitRate))
        options.bitRate = streamOption(QStringLiteral("--bitrate"), value(bitRate),
                                       StreamQuality::clampBitRate, StreamQuality::kDefaultBitRateMbit,
                                       QStringLiteral("a whole number of Mbit/s from 2 to 20"));
    if (isSet(fps))
        options.frameRateCap =
            streamOption(QStringLiteral("--fps"), value(fps), StreamQuality::clampFrameRateCap,
                         StreamQuality::kDefaultFrameRateCap, QStringLiteral("30 or 60"));
    if (isSet(scale)) options.displayScale = scaleChoice(value(scale));
    return options;
}

bool CommandLine::addBrowserOptions(Application::Options* options) const {
    if (isSet(browserDisplays)) {
        const QString text = value(browserDisplays);
        if (text != QStringLiteral("on") && text != QStringLiteral("off")) {
            std::fputs("velmora: --browser-displays takes on or off\n", stderr);
            return false;
        }
        options->browserDisplays = text == QStringLiteral("on");
    }
    // The && stops at the first bad value, so one run reports one mistake. After false the options
    // may be partly filled in and must not be used.
    return rangedOption(browserPort, 1, 65535, "a port number", &options->browserPort) &&
           rangedOption(browserPairingLifetime, 1, 120, "seconds", &options->browserPairingLifetimeS);
}

bool CommandLine::rangedOption(const QCommandLineOption& option, int low, int high, const char* what,
                               int* result) const {
    if (!isSet(option)) return true;
    bool ok = false;
    *result = value(option).toInt(&ok);
    // Both ends count: for the port, 1 and 65535 pass while 0 and 65536 do not. *result is already
    // written here, so after false it holds the refused number, or 0 for text that is no number.
    if (ok && *result >= low && *result <= high) return true;
    std::fprintf(stderr, "velmora: --%s takes %s from %d to %d\n", qPrintable(option.names().constFirst()),
                 what, low, high);
    return false;
}

} // namespace velmora
