// The real velmora binary, headless, on a dummy Xorg with the usbmuxd simulator and the simulated tablet:
// the whole loop a user gets from plugging in an iPad.
#include "DeviceSim.h"
#include "EndToEnd.h"
#include "StandUnavailable.h"
#include "UsbmuxSim.h"
#include "VelmoraProcess.h"
#include "Wait.h"
#include "XServer.h"
#include "platform/x11/X11DisplayConfiguration.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <csignal>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Drives the real program as a child process and judges it from outside: by its log lines, its
// exit code, the displays the X server reports and the frames the simulated tablet decodes. SetUp
// brings up the X server, a second connection for observing it and the usbmuxd simulator, then
// points Velmora's environment at them; each test starts Velmora itself. Plugging in and
// unplugging are attach and detach commands to the simulator. Since everything happens in other
// processes, the tests wait for a line or a state with a time limit before they check results.
class HeadlessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QString why;
        m_x = XServer::startDummyXorg(&why);
        if (!m_x) VELMORA_STAND_UNAVAILABLE() << why.toStdString();
        m_config = x11::X11DisplayConfiguration::open(m_x->displayName(), &why);
        ASSERT_TRUE(m_config) << why.toStdString();
        ASSERT_TRUE(m_mux.start({}, &why)) << why.toStdString();
        // The environment is filled in here, before any test starts the process, because a child
        // process gets its environment at launch.
        m_velmora.environment().insert("DISPLAY", m_x->displayName());
        m_velmora.environment().insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + m_mux.socketPath());
    }

    std::optional<ActiveDisplay> displayOfSize(QSize size) { return virtualDisplayOfSize(*m_config, size); }

    // Starts a simulated tablet with this screen and Velmora headless, then plugs the tablet in; null (and
    // the test failed) when a step fails.
    std::unique_ptr<DeviceSim> runAndPlugIn(const QString& screen) {
        DeviceSim::Options options;
        options.unixEndpoint = true;
        options.args = {"--screen", screen};
        QString why;
        auto device = DeviceSim::start(options, &why);
        if (!device) {
            ADD_FAILURE() << why.toStdString();
            return nullptr;
        }
        // The order matters: Velmora has to report that it is running before the tablet is
        // attached, so the attach is seen as a plug-in and not as a device present at launch. The
        // first failing step stops the chain, and Velmora's output is added to the failure because
        // a missing log line or a refused attach does not fill why.
        if (!m_velmora.start({"--headless"}, &why) ||
            !m_velmora.waitForLine(literal("[App] Velmora is running headless")) ||
            !m_mux.command("attach 5 2345=" + device->endpoint()).startsWith("ok")) {
            ADD_FAILURE() << why.toStdString() << m_velmora.output().toStdString();
            return nullptr;
        }
        return device;
    }

    // Members are destroyed in reverse order, so the Velmora process object goes first and the X
    // server last, after everything that talks to it.
    std::unique_ptr<XServer> m_x;
    std::unique_ptr<x11::X11DisplayConfiguration> m_config;
    UsbmuxSim m_mux;
    VelmoraProcess m_velmora;
};

// The full cycle in one test: start idle, attach, link up, create the display, stream, touch,
// detach and quit. Each stage waits for its own sign of completion, so a failure points at the
// stage that broke.
TEST_F(HeadlessTest, AttachConnectStreamTouchDetach) {
    const QSize tablet(1024, 768);
    DeviceSim::Options options;
    options.unixEndpoint = true;
    options.args = {"--screen", "1024x768", "--model", "iPad Test"};
    QString why;
    auto device = DeviceSim::start(options, &why);
    ASSERT_TRUE(device) << why.toStdString();

    ASSERT_TRUE(m_velmora.start({"--headless"}, &why)) << why.toStdString();
    ASSERT_TRUE(m_velmora.waitForLine(literal("[App] Velmora is running headless")))
        << m_velmora.output().toStdString();
    EXPECT_EQ(m_config->activeDisplays(16).size(), 1u) << "no display before a tablet comes";

    // Plug in.
    ASSERT_TRUE(m_mux.command("attach 5 2345=" + device->endpoint()).startsWith("ok"));
    ASSERT_TRUE(device->waitForEvent("connected", 15000)) << m_velmora.output().toStdString();
    ASSERT_TRUE(m_velmora.waitForLine(literal("[App] Link up over USB"), 15000))
        << m_velmora.output().toStdString();
    ASSERT_TRUE(m_velmora.waitForLine(literal("[App] iPad connected with resolution 1024\u00D7768"), 15000))
        << m_velmora.output().toStdString();

    // The display is made at the tablet's size, because auto-create is on by default.
    ASSERT_TRUE(
        m_velmora.waitForLine(QRegularExpression("\\[VirtualDisplay\\] Created with ID: \\d+"), 20000))
        << m_velmora.output().toStdString();
    std::optional<ActiveDisplay> made;
    // The assignment inside the condition keeps the display that was found, so the checks below
    // use the same reading that ended the wait.
    ASSERT_TRUE(waitUntil([&] { return (made = displayOfSize(tablet)).has_value(); }, 10000));
    EXPECT_EQ(made->bounds.size(), tablet);
    EXPECT_EQ(made->bounds.topLeft(), QPoint(1440, 0)) << "right of the main display with nothing saved";

    // The tablet decodes pictures of that size.
    auto frame = waitForDecodedFrame(*device, tablet, 30000);
    ASSERT_TRUE(frame) << m_velmora.output().toStdString() << device->output().toStdString();
    EXPECT_EQ(frame->value("errors").toInt(), 0);

    // This display starts at x 1440, so its middle is at (1952, 384). A touch mapped without the
    // display's origin would end at (512, 384), on the main display, and be noticed.
    EXPECT_TRUE(touchInTheMiddleMovesThePointerThere(*device, m_x->displayName(), made->bounds));

    // Unplug: back to idle.
    ASSERT_TRUE(m_mux.command("detach 5").startsWith("ok"));
    EXPECT_TRUE(m_velmora.waitForLine(literal("[App] Link down: idle"), 15000))
        << m_velmora.output().toStdString();

    EXPECT_EQ(m_velmora.stop(), 0) << m_velmora.output().toStdString();
    // Quitting gives the output back to the X server.
    EXPECT_TRUE(waitUntil([&] { return !displayOfSize(tablet).has_value(); }, 5000));
}

// The lines written since index `from` that match.
int countFrom(const QStringList& lines, int from, const QRegularExpression& pattern) {
    // Counting starts at an index taken earlier from lines().size(), which leaves out what was
    // logged before the step under test. With 10 lines and from at 8, the last two are looked at;
    // from equal to the size gives 0.
    int n = 0;
    for (int i = from; i < lines.size(); ++i)
        n += pattern.match(lines[i]).hasMatch() ? 1 : 0;
    return n;
}

// First sends sizes that must be refused, then one that must be accepted, all over the same
// connection, to show that a refusal leaves the session able to resize.
TEST_F(HeadlessTest, ScreenSizesFromTheTabletKeepOneDisplay) {
    auto device = runAndPlugIn("1024x768");
    ASSERT_TRUE(device);
    ASSERT_TRUE(m_velmora.waitForLine(literal("[VirtualDisplay] Capture started"), 30000))
        << m_velmora.output().toStdString();
    ASSERT_TRUE(displayOfSize(QSize(1024, 768)));

    // Sizes no display can have: refused and logged, and the display there is stays.
    for (const char* size : {"0x0", "-1024x768", "16384x16384", "8192x8192"}) {
        SCOPED_TRACE(size);
        // Taken before the command is sent, so the waits below cannot be satisfied by lines from
        // the connection or from an earlier size in the loop.
        const int from = int(m_velmora.lines().size());
        ASSERT_TRUE(device->command(QStringLiteral("screen %1").arg(size)).ok);
        ASSERT_TRUE(m_velmora.waitForLine(
            literal(QStringLiteral("[VirtualDisplay] Refused screen size %1: ").arg(size)), 15000, from))
            << m_velmora.output().toStdString();
        // The connection line is logged for a refused size too, and it writes the size with a
        // multiplication sign, while the refusal uses a plain x. So 8192x8192 is looked for as
        // 8192×8192 here. Both lines have to be in before the counts below mean anything.
        ASSERT_TRUE(
            m_velmora.waitForLine(literal(QStringLiteral("[App] iPad connected with resolution %1")
                                              .arg(QString::fromLatin1(size).replace('x', QChar(0x00D7)))),
                                  15000, from));
        EXPECT_TRUE(displayOfSize(QSize(1024, 768))) << m_velmora.output().toStdString();
        // Two displays are the 1440x900 main one and the 1024x768 one made at the start; a third
        // would mean that the refused size got a display of its own.
        EXPECT_EQ(m_config->activeDisplays(16).size(), 2u);
        EXPECT_EQ(countFrom(m_velmora.lines(), from,
                            QRegularExpression("^\\[VirtualDisplay\\] (Updating|Created)")),
                  0);
    }

    // A new size replaces the display by exactly one of that size.
    const int from = int(m_velmora.lines().size());
    ASSERT_TRUE(device->command("screen 800x600").ok);
    ASSERT_TRUE(
        m_velmora.waitForLine(literal("[App] iPad connected with resolution 800\u00D7600"), 15000, from));
    // The log already holds a "Capture started" line from the first display, so without from this
    // wait would succeed at once, before the replacement exists.
    ASSERT_TRUE(m_velmora.waitForLine(literal("[VirtualDisplay] Capture started"), 30000, from))
        << m_velmora.output().toStdString();
    ASSERT_TRUE(waitForDecodedFrame(*device, QSize(800, 600), 30000)) << m_velmora.output().toStdString();
    // One copy of the log serves both counts, so they judge the same lines even while the process
    // goes on writing.
    const QStringList lines = m_velmora.lines();
    // A resize has its own path for making the display again. If the connection handler asked for
    // one as well, the display would be created twice, so this line must be absent and exactly one
    // "Created" line present.
    EXPECT_EQ(countFrom(lines, from, QRegularExpression("^\\[App\\] Creating the display for the iPad$")), 0)
        << "the re-creation the resize scheduled is the only one";
    EXPECT_EQ(countFrom(lines, from, QRegularExpression("^\\[VirtualDisplay\\] Created with ID: \\d+$")), 1)
        << m_velmora.output().toStdString();
    EXPECT_TRUE(displayOfSize(QSize(800, 600)));
    EXPECT_EQ(m_config->activeDisplays(16).size(), 2u) << "one virtual display, no other";
    EXPECT_EQ(m_velmora.stop(), 0) << m_velmora.output().toStdString();
}

// Takes the screen's name from the program's own list and passes it back to --mirror, which also
// shows that the two options agree on names.
TEST_F(HeadlessTest, ListsTheScreensAndMirrorsTheOneGivenOnTheCommandLine) {
    // Standard output is the list and nothing else, a screen a line, one for each active monitor: a script
    // reads it as it is.
    QString listed, logged;
    ASSERT_EQ(m_velmora.runOnce({"--list-screens"}, &listed, &logged), 0) << logged.toStdString();
    EXPECT_TRUE(isScreenList(listed, m_config->activeDisplays(16).size())) << logged.toStdString();
    // The multiline option lets ^ and $ match at each line of the list. The main screen is picked
    // by its size and its place at the origin, and the captured name is whatever the server calls
    // it.
    const QRegularExpressionMatch main =
        QRegularExpression("^(\\S+) 1440x900\\+0\\+0$", QRegularExpression::MultilineOption).match(listed);
    ASSERT_TRUE(main.hasMatch()) << listed.toStdString();
    const QString name = main.captured(1);

    const QSize tablet(1024, 768);
    DeviceSim::Options options;
    options.unixEndpoint = true;
    options.args = {"--screen", "1024x768"};
    QString why;
    auto device = DeviceSim::start(options, &why);
    ASSERT_TRUE(device) << why.toStdString();
    ASSERT_TRUE(m_velmora.start({"--headless", "--mirror", name}, &why)) << why.toStdString();
    ASSERT_TRUE(m_velmora.waitForLine(literal("[App] Velmora is running headless")))
        << m_velmora.output().toStdString();
    ASSERT_TRUE(m_mux.command("attach 5 2345=" + device->endpoint()).startsWith("ok"));

    // The main screen, letterboxed at the tablet's size: no display is made for it.
    ASSERT_TRUE(m_velmora.waitForLine(
        literal(QStringLiteral("[VirtualDisplay] Mirroring screen %1 (ID: ").arg(name)), 20000))
        << m_velmora.output().toStdString();
    // The decoded frame has the tablet's size, not the screen's. Scaled to fit, 1440x900 becomes
    // 1024x640, which leaves 128 of the 768 rows for the bars.
    auto frame = waitForDecodedFrame(*device, tablet, 30000);
    ASSERT_TRUE(frame) << m_velmora.output().toStdString() << device->output().toStdString();
    EXPECT_EQ(frame->value("errors").toInt(), 0);
    EXPECT_EQ(m_config->activeDisplays(16).size(), 1u) << "a display was made while mirroring";
    // The pointer is checked against the mirrored screen's bounds, as there is no virtual display
    // here; the middle is (720, 450).
    EXPECT_TRUE(touchInTheMiddleMovesThePointerThere(*device, m_x->displayName(), QRect(0, 0, 1440, 900)));
    EXPECT_EQ(m_velmora.stop(), 0) << m_velmora.output().toStdString();

    // The choice is kept for the next launch.
    bool kept = false;
    // Searched after the process has ended, so what is read is what the next launch would find.
    // Every .conf file below the configuration directory is tried, which keeps the test
    // independent of the file's name and folder.
    for (QDirIterator it(m_velmora.configHome(), {"*.conf"}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(("mirrorScreen=" + name).toUtf8()))
            kept = true;
    }
    EXPECT_TRUE(kept) << "the settings do not keep --mirror";
}

TEST_F(HeadlessTest, SecondTerminationSignalEndsAHungShutdownAtOnce) {
    auto device = runAndPlugIn("1024x768");
    ASSERT_TRUE(device);
    ASSERT_TRUE(m_velmora.waitForLine(literal("[VirtualDisplay] Capture started"), 30000))
        << m_velmora.output().toStdString();

    // Releasing the display needs the X server's answers: with the server frozen the shutdown hangs.
    m_x->freeze();
    // While the server is frozen the checks are EXPECT and not ASSERT: an early return would skip
    // resume and leave teardown facing a stopped server.
    m_velmora.signal(SIGTERM);
    const bool quitting =
        m_velmora.waitForLine(literal("[App] Quitting on a termination signal"), 15000).has_value();
    EXPECT_TRUE(quitting) << m_velmora.output().toStdString();
    const bool hung = quitting && m_velmora.isRunning();
    EXPECT_TRUE(hung) << "the shutdown was to wait for the frozen X server\n"
                      << m_velmora.output().toStdString();

    m_velmora.signal(SIGTERM);
    // The result is stored and the server resumed before it is asserted, so the server runs again
    // even when the second signal did not end the process.
    const bool ended = m_velmora.waitForExit(10000);
    m_x->resume();
    ASSERT_TRUE(ended) << "a second SIGTERM must end a hung shutdown\n" << m_velmora.output().toStdString();
    // Death by the signal itself is expected here, unlike the exit code 0 that the other tests get
    // from an orderly stop.
    EXPECT_TRUE(m_velmora.endedBySignal());
    EXPECT_TRUE(m_velmora.lines().contains("[App] Second termination signal: ending at once"))
        << m_velmora.output().toStdString();
}

// Where the user's "auto-create off" is found: in the settings file, in the file of the program's former
// name (moved on the first start), or in both (the current one wins and neither is changed).
struct SettingsCase {
    // Also becomes the last part of the test's name, so it may hold letters, digits and
    // underscores but no spaces, and must differ from the other cases.
    const char* name;
    const char* current; // contents of Velmora/Velmora.conf before the start; null: no file
    const char* former;  // contents of Velmora/VelmoraMac.conf before the start; null: no file
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of the bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class AutoCreateOffTest : public HeadlessTest, public ::testing::WithParamInterface<SettingsCase> {
  protected:
    QString path(const char* file) const { return m_velmora.configHome() + "/Velmora/" + file; }
    // A file that is missing or cannot be opened reads as empty, so a comparison with non-empty
    // text fails rather than passing unnoticed.
    static QByteArray contents(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // A null text leaves the file uncreated, which is different from an empty file. The ASSERT
    // leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as
    // well.
    static void write(const QString& file, const char* text) {
        if (!text) return;
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
        f.write(text);
    }
};

TEST_P(AutoCreateOffTest, LeavesTheDisplayToTheUser) {
    const SettingsCase& c = GetParam();
    const QString current = path("Velmora.conf");
    const QString former = path("VelmoraMac.conf");
    // Opening a QFile for writing does not create missing folders. Both files have to be in place
    // before runAndPlugIn, which starts the process that reads them.
    QDir().mkpath(m_velmora.configHome() + "/Velmora");
    ASSERT_NO_FATAL_FAILURE(write(current, c.current));
    ASSERT_NO_FATAL_FAILURE(write(former, c.former));

    auto device = runAndPlugIn("800x600");
    ASSERT_TRUE(device);
    ASSERT_TRUE(m_velmora.waitForLine(literal("[App] iPad connected with resolution 800\u00D7600"), 15000))
        << m_velmora.output().toStdString();
    // The size is taken, but no display is asked for. That decision is written right after the line above
    // when it is made, so any such line comes before the link goes down on unplugging.
    ASSERT_TRUE(m_velmora.waitForLine(literal("[VirtualDisplay] Updating resolution to 800x600"), 5000));
    ASSERT_TRUE(m_mux.command("detach 5").startsWith("ok"));
    ASSERT_TRUE(m_velmora.waitForLine(literal("[App] Link down: idle"), 15000))
        << m_velmora.output().toStdString();
    for (const QString& l : m_velmora.lines()) {
        EXPECT_FALSE(l.startsWith("[App] Creating the display")) << l.toStdString();
        EXPECT_FALSE(l.startsWith("[VirtualDisplay] Created")) << l.toStdString();
    }
    EXPECT_EQ(m_config->activeDisplays(16).size(), 1u);
    EXPECT_EQ(m_velmora.stop(), 0);

    // True for InTheFormerNamesFile alone: the other two cases have a current file, and that rules
    // out a move even when a former file exists beside it.
    const bool moves = c.former && !c.current;
    // The list is searched for the whole line, with both paths, and the answer compared with
    // moves, so this also fails when a move is logged that should not have happened.
    EXPECT_EQ(m_velmora.lines().contains("[App] Moved the settings from " + former + " to " + current), moves)
        << m_velmora.output().toStdString();
    if (moves) {
        EXPECT_FALSE(QFile::exists(former));
        // The whole content has to arrive unchanged, including the trustedWiFiDevices entry, which
        // has nothing to do with creating displays.
        EXPECT_EQ(contents(current), QByteArray(c.former));
    } else {
        EXPECT_EQ(contents(current), QByteArray(c.current));
        if (c.former) {
            EXPECT_EQ(contents(former), QByteArray(c.former)) << "the former file is left alone";
        }
    }
}

// The files disagree in CurrentFileWins: if the former one were read, its true would have a
// display created and the test would fail.
INSTANTIATE_TEST_SUITE_P(
    HeadlessTest, AutoCreateOffTest,
    ::testing::Values(SettingsCase{"InTheSettingsFile", "[General]\nautoCreateDisplay=false\n", nullptr},
                      SettingsCase{"InTheFormerNamesFile", nullptr,
                                   "[General]\nautoCreateDisplay=false\ntrustedWiFiDevices=Den iPad\n"},
                      SettingsCase{"CurrentFileWins", "[General]\nautoCreateDisplay=false\n",
                                   "[General]\nautoCreateDisplay=true\n"}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// Needs no fixture, since the point is that no X server answers at the given display; the program
// has to exit with 1 and say why instead of hanging or crashing.
TEST(VelmoraCommandLine, NoXServerIsAClearFailure) {
    VelmoraProcess velmora;
    velmora.environment().insert("DISPLAY", ":65000");
    QString out;
    EXPECT_EQ(velmora.runOnce({"--headless"}, &out), 1);
    EXPECT_TRUE(out.contains("[App] Velmora cannot start: cannot reach the X server")) << out.toStdString();
}

TEST_F(HeadlessTest, SecondLaunchHandsOverToTheRunningInstance) {
    QString why;
    ASSERT_TRUE(m_velmora.start({"--headless"}, &why)) << why.toStdString();
    // The second launch waits for this line, otherwise the two processes could race and the first
    // might not yet be there to be found.
    ASSERT_TRUE(m_velmora.waitForLine(literal("[App] Velmora is running headless")));
    QString out;
    // Handing over counts as success, so the second process ends with 0, and the first must still
    // be running afterwards.
    EXPECT_EQ(m_velmora.runOnce({"--headless"}, &out), 0);
    EXPECT_TRUE(out.contains("[App] Velmora is already running")) << out.toStdString();
    EXPECT_TRUE(m_velmora.isRunning());
    EXPECT_EQ(m_velmora.stop(), 0);
}

} // namespace
