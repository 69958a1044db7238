// Answers to Mutter's GetCurrentState through DisplayState::fromAnswer, as they arrive from the bus: four
// arguments of fuzzer-chosen types (the right ones, look-alikes of other shapes, plain values) and values
// (missing and odd properties, NaN and huge numbers, lists of up to 16), marshalled to the D-Bus wire format
// and read back. That needs a bus: a private dbus-daemon, started once (and ended with this process); each
// answer then goes through Qt's local loop (a call to this connection's own name), with no socket traffic per
// input. Checked: fromAnswer never crashes, whatever the types; a state it accepts gives active displays and
// global rectangles whose corners fit an int, with sizes not negative.

#include "FuzzSupport.h"
#include "platform/mutter/MutterDisplayState.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <limits>
#include <sys/prctl.h>

using namespace velmora;
using namespace velmora::mutter;

namespace {

// Answers GetCurrentState with the arguments the input made.
class Compositor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.DisplayConfig")
  public:
    QVariantList answer;
  public slots:
    Q_SCRIPTABLE void GetCurrentState(const QDBusMessage& call) {
        call.setDelayedReply(true);
        call.createReply(answer); // a local call keeps its reply for the caller
    }
};

QDBusConnection* bus = nullptr;
Compositor* compositor = nullptr;

void startBus() {
    static QProcess daemon;
    // An abstract socket: nothing is left on disk when a finding ends the process.
    const QString address = QStringLiteral("unix:abstract=velmora-fuzz-mutter-%1-%2")
                                .arg(QCoreApplication::applicationPid())
                                .arg(QRandomGenerator::global()->generate());
    // The daemon goes with this process, however it ends.
    daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                  QStringLiteral("--address=") + address});
    const QString name = QStringLiteral("fuzz");
    bool connected = false;
    for (int i = 0; i < 500 && !connected && daemon.state() != QProcess::NotRunning; ++i) {
        connected = QDBusConnection::connectToBus(address, name).isConnected();
        if (!connected) {
            QDBusConnection::disconnectFromBus(name);
            QThread::msleep(10);
        }
    }
    if (!connected) {
        std::fprintf(stderr, "no private D-Bus daemon (is dbus-daemon installed?)\n");
        std::abort();
    }
    std::atexit([] {
        QDBusConnection::disconnectFromBus(QStringLiteral("fuzz"));
        daemon.kill();
        daemon.waitForFinished();
    });
    bus = new QDBusConnection(name);
    compositor = new Compositor;
    bus->registerObject(kDisplayConfigPath, compositor, QDBusConnection::ExportScriptableSlots);
}

struct Maker {
    FuzzedDataProvider& in;

    int count() {
        return in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 3) : in.ConsumeIntegralInRange(0, 16);
    }
    QString text() {
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return QStringLiteral("Meta-1");
        case 1:
            return QStringLiteral("HDMI-1");
        case 2:
            return QString();
        default:
            return QString::fromStdString(in.ConsumeRandomLengthString(24));
        }
    }
    int integer() {
        return in.ConsumeBool() ? in.ConsumeIntegralInRange(-4000, 4000) : in.ConsumeIntegral<int>();
    }
    double number() {
        if (in.ConsumeBool()) return in.ConsumeIntegralInRange(0, 8) * 0.25;
        const uint64_t bits = in.ConsumeIntegral<uint64_t>(); // NaN, infinities, denormals, huge values
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    QVariant anyValue() {
        switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0:
            return in.ConsumeBool();
        case 1:
            return uint(in.ConsumeIntegral<uint32_t>());
        case 2:
            return integer();
        case 3:
            return number();
        case 4:
            return text();
        case 5:
            return QVariant::fromValue(QStringList{text(), text()});
        default:
            return QVariant::fromValue(QDBusVariant(in.ConsumeBool()));
        }
    }
    QVariantMap properties(std::initializer_list<const char*> keys) {
        QVariantMap map;
        for (const char* key : keys)
            if (in.ConsumeBool())
                map.insert(QString::fromLatin1(key),
                           in.ConsumeBool() ? QVariant(in.ConsumeBool()) : anyValue());
        if (in.ConsumeBool()) map.insert(text(), anyValue());
        return map;
    }
    MonitorSpec monitorId() { return {text(), text(), text(), text()}; }
    QList<MonitorInfo> monitors() {
        QList<MonitorInfo> list;
        for (int n = count(); n > 0; --n) {
            MonitorInfo m{monitorId(), {}, properties({"is-builtin", "display-name"})};
            for (int k = count(); k > 0; --k) {
                MonitorMode mode{text(),
                                 integer(),
                                 integer(),
                                 number(),
                                 number(),
                                 {},
                                 properties({"is-current", "is-preferred"})};
                for (int s = in.ConsumeIntegralInRange(0, 3); s > 0; --s)
                    mode.supportedScales.append(number());
                m.modes.append(mode);
            }
            list.append(m);
        }
        return list;
    }
    QList<LogicalMonitorInfo> logicalMonitors() {
        QList<LogicalMonitorInfo> list;
        for (int n = count(); n > 0; --n) {
            LogicalMonitorInfo l{integer(),        integer(), number(), in.ConsumeIntegralInRange<uint>(0, 9),
                                 in.ConsumeBool(), {},        {}};
            for (int k = in.ConsumeIntegralInRange(0, 3); k > 0; --k)
                l.monitors.append(monitorId());
            list.append(l);
        }
        return list;
    }
    // One argument: mostly the type the position wants, else anything that marshals.
    QVariant argument(int position) {
        switch (in.ConsumeBool() ? position : in.ConsumeIntegralInRange(0, 9)) {
        case 0:
            return uint(in.ConsumeIntegral<uint32_t>());
        case 1:
            return QVariant::fromValue(monitors());
        case 2:
            return QVariant::fromValue(logicalMonitors());
        case 3:
            return properties({"layout-mode", "supports-changing-layout-mode", "global-scale-required"});
        case 4:
            return QVariant::fromValue(QList<MonitorSpec>{monitorId(), monitorId()});
        case 5:
            return QVariant::fromValue(QList<MonitorAssignment>{{text(), text(), {}}});
        case 6:
            return QVariant::fromValue(
                QList<LogicalMonitorConfig>{{integer(), integer(), number(), 0, true, {}}});
        case 7:
            return QVariant::fromValue(QStringList{text()});
        case 8:
            return QVariant::fromValue(QDBusVariant(anyValue()));
        default:
            return anyValue();
        }
    }
};

bool fitsInt(qint64 value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

void checkRect(const QRect& r, const char* what) {
    FUZZ_CHECK(r.width() >= 0 && r.height() >= 0, "%s of %dx%d", what, r.width(), r.height());
    FUZZ_CHECK(fitsInt(qint64(r.x()) + r.width()) && fitsInt(qint64(r.y()) + r.height()),
               "%s at (%d, %d) sized %dx%d overflows", what, r.x(), r.y(), r.width(), r.height());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    velmora::fuzz::initQt(argc, argv);
    registerDisplayConfigTypes();
    startBus();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    Maker make{in};
    // Mostly four arguments, as the method has; sometimes fewer or more.
    const int arguments = in.ConsumeBool() ? 4 : in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < arguments; ++i)
        compositor->answer.append(make.argument(i));

    const QDBusMessage call = QDBusMessage::createMethodCall(
        bus->baseService(), kDisplayConfigPath, kDisplayConfigInterface, QStringLiteral("GetCurrentState"));
    const QDBusMessage answer = bus->call(call);
    // Freed here, not at the next input's start: what an input leaves allocated makes libFuzzer suspect a
    // leak and run the input again with a leak check.
    compositor->answer.clear();
    QString why;
    const std::optional<DisplayState> state = DisplayState::fromAnswer(answer, &why);
    if (!state) {
        FUZZ_CHECK(!why.isEmpty(), "refused without a reason");
        return 0;
    }
    for (const ActiveDisplay& d : state->activeDisplays()) {
        checkRect(d.bounds, "active display");
        FUZZ_CHECK(d.pixelSize.width() >= 0 && d.pixelSize.height() >= 0);
        checkRect(state->globalRectOf(d.name), "global rectangle");
    }
    for (const LogicalMonitorInfo& l : state->logicalMonitors)
        for (const MonitorSpec& s : l.monitors)
            checkRect(state->globalRectOf(s.connector), "global rectangle");
    return 0;
}

#include "mutter_state.moc"
