#pragma once

#include "Application.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

namespace velmora {

// What the arguments ask for before any application object exists: which kind to make.
struct LaunchKind {
    bool headless = false;  // --headless, or --list-screens: no tray and no window
    bool noDesktop = false; // --help, --version, the account and autostart commands: no desktop at all
    static LaunchKind of(int argc, char** argv);
};

// Velmora's options and their parser.
class CommandLine {
  public:
    CommandLine();
    void process(const QCoreApplication& app) { m_parser.process(app); }
    bool isSet(const QCommandLineOption& option) const { return m_parser.isSet(option); }
    QString value(const QCommandLineOption& option) const { return m_parser.value(option); }

    // What a run of the application is given: the stream options checked and in range (what was not is
    // said on standard error and in the log).
    Application::Options options(bool headless) const;
    // Adds --browser-displays and --browser-port to the options; false, said on standard error, when one of
    // them is not what it takes (Velmora does not start then).
    bool addBrowserOptions(Application::Options* options) const;

    const QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Displays version information.")};
    const QCommandLineOption headless{QStringLiteral("headless"),
                                      QStringLiteral("No tray and no window: the link and the display "
                                                     "pipeline alone, logging to standard output.")};
    const QCommandLineOption trustWiFi{
        QStringLiteral("trust-wifi"),
        QStringLiteral("Trust the WiFi tablet advertised under NAME, so it is connected to without a click "
                       "(kept in the settings; may be given more than once)."),
        QStringLiteral("NAME")};
    const QCommandLineOption launchAtLogin{
        QStringLiteral("launch-at-login"),
        QStringLiteral(
            "Writes (on) or removes (off) the autostart entry that starts Velmora with the session, "
            "then exits."),
        QStringLiteral("on|off")};
    const QCommandLineOption signIn{
        QStringLiteral("sign-in"),
        QStringLiteral("Sign in to the account with EMAIL (the password is read from "
                       "standard input), keep the session and exit."),
        QStringLiteral("EMAIL")};
    const QCommandLineOption signOut{QStringLiteral("sign-out"),
                                     QStringLiteral("Forget the kept account session and exit.")};
    const QCommandLineOption stats{
        QStringLiteral("stats"),
        QStringLiteral(
            "While streaming, print the live figures (fps, latency, bit rate, dropped) every 5 s.")};
    const QCommandLineOption backend;
    const QCommandLineOption bitRate{
        QStringLiteral("bitrate"),
        QStringLiteral("The stream's average bit rate, 2 to 20 Mbit/s (default 5; kept in the settings)."),
        QStringLiteral("MBIT")};
    const QCommandLineOption fps{QStringLiteral("fps"),
                                 QStringLiteral("The most pictures a second the stream carries: 30 or 60 "
                                                "(default 60; kept in the settings)."),
                                 QStringLiteral("30|60")};
    const QCommandLineOption scale{
        QStringLiteral("scale"),
        QStringLiteral(
            "How large the desktop draws on the tablet: auto (200 % on a screen whose shorter side "
            "has 1400 pixels or more, else 100 %), 1 or 2 (default auto; kept in the settings). "
            "X11 keeps 100 %."),
        QStringLiteral("auto|1|2")};
    const QCommandLineOption mirror{
        QStringLiteral("mirror"),
        QStringLiteral(
            "Show the monitor NAME (as --list-screens prints it) on the tablet instead of an extra "
            "display; an empty NAME extends the desktop again (kept in the settings)."),
        QStringLiteral("NAME")};
    const QCommandLineOption listScreens{
        QStringLiteral("list-screens"),
        QStringLiteral("Print the monitors --mirror can show, one a line (name, size and place), and exit.")};

    const QCommandLineOption browserDisplays{
        QStringLiteral("browser-displays"),
        QStringLiteral(
            "Let a browser that paired be the display, over HTTPS (default off; kept in the settings)."),
        QStringLiteral("on|off")};
    const QCommandLineOption browserPort{
        QStringLiteral("browser-port"),
        QStringLiteral("The port browsers reach Velmora on (default 8443; kept in the settings)."),
        QStringLiteral("N")};
    // For tests of expiry; not in --help. It can only shorten the two minutes a pairing address is good for.
    const QCommandLineOption browserPairingLifetime = hidden(
        QCommandLineOption{QStringLiteral("browser-pairing-lifetime"),
                           QStringLiteral("For tests: pairing addresses expire after S seconds (1 to 120)."),
                           QStringLiteral("S")});

  private:
    // An integer option in [low, high] into *result; false, said on standard error, when it is not.
    bool rangedOption(const QCommandLineOption& option, int low, int high, const char* what,
                      int* result) const;
    static QCommandLineOption hidden(QCommandLineOption option) {
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        return option;
    }

    QCommandLineParser m_parser;
};

} // namespace velmora
