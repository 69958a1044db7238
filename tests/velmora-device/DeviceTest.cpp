// The simulated tablet as the Mac sees it: a real process on a real socket, spoken to with a
// frame helper written apart from the device's own.

#include "DeviceSim.h"
#include "RawLink.h"
#include "TestH264Encoder.h"
#include "Wait.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtEndian>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace velmora::test;
using velmora::test::waitUntil;

namespace {

// Starts a simulated tablet per test, connects to it as the Mac would and checks three things
// against each other: the frames on the link, the events the process logs and the counters in its
// status reply. A link opens with a greeting of deviceInfo and screenInfo, which has to be read
// before other frames make sense. Commands reach the device on a channel separate from the link,
// so tests wait for an event before relying on the order between the two. The video tests share
// one encoded stream, and the rest cover bad input, reconnecting, the second framing, scripts and
// exit.
constexpr quint32 kText = 100, kPing = 102, kPong = 103, kScreenInfo = 104, kDeviceInfo = 105,
                  kMacPresence = 106, kVideoFrame = 200, kTouchEvent = 201;

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

std::string str(const QString& s) {
    return s.toStdString();
}

// Returns null when the process does not start. The EXPECT only records the failure, since ASSERT
// cannot be used in a function with a return value, so each test checks the pointer itself.
std::unique_ptr<DeviceSim> startDevice(const DeviceSim::Options& options = {}) {
    QString why;
    auto device = DeviceSim::start(options, &why);
    EXPECT_TRUE(device) << str(why);
    return device;
}

// Connects and reads the greeting (deviceInfo, screenInfo) so the link is ready for the test.
std::unique_ptr<RawLink> connectGreeted(DeviceSim& device) {
    // Both greeting frames are consumed here, in the order the device sends them. A wrong greeting
    // is recorded as a failure but the link is still returned; null means that there was no
    // connection.
    auto link = RawLink::connectTo(device);
    EXPECT_TRUE(link) << "cannot connect to " << str(device.endpoint());
    if (!link) return nullptr;
    auto info = link->read();
    auto screen = link->read();
    EXPECT_TRUE(info && info->type == kDeviceInfo) << str(device.output());
    EXPECT_TRUE(screen && screen->type == kScreenInfo) << str(device.output());
    return link;
}

// Builds a predicate for waitForEvent that matches the event name and one field. It captures
// copies, so it stays valid after the caller's temporaries are gone.
auto eventWith(const QString& name, const QString& key, const QJsonValue& value) {
    return [=](const QJsonObject& e) {
        if (e.value(QStringLiteral("event")).toString() != name) return false;
        // A missing key gives an undefined value, which matches no real one, so events of the
        // right name without the field are passed over.
        const QJsonValue v = e.value(key);
        // JSON has one number type; compare numbers as numbers whatever their parsed form.
        if (v.isDouble() && value.isDouble()) return v.toDouble() == value.toDouble();
        return v == value;
    };
}

// Asks for the counters through the command channel. On failure it returns an empty object whose
// fields read as 0 or false, so tests expecting other values fail as well.
QJsonObject status(DeviceSim& device) {
    const auto reply = device.command(QStringLiteral("status"));
    EXPECT_TRUE(reply.ok) << str(reply.error);
    EXPECT_EQ(reply.lines.size(), 1);
    if (reply.lines.isEmpty()) return {};
    return QJsonDocument::fromJson(reply.lines.first().toUtf8()).object();
}

// Encoded on first use and kept for the whole run, since encoding is slow: 30 pictures of 320 by
// 240 with a keyframe every 10, at indexes 0, 10 and 20. If encoding fails the vector is empty,
// which is why callers check its size before indexing.
const std::vector<EncodedFrame>& testStream() {
    static const std::vector<EncodedFrame> stream = [] {
        QString error;
        auto frames = encodeTestStream(320, 240, 30, 10, &error);
        EXPECT_FALSE(frames.empty()) << str(error);
        return frames;
    }();
    return stream;
}

int countKeyframes(const std::vector<EncodedFrame>& frames) {
    int n = 0;
    for (const auto& f : frames)
        n += f.keyframe ? 1 : 0;
    return n;
}

} // namespace

// ---- greeting ----

struct GreetingCase {
    const char* name;
    QStringList args;
    bool unixEndpoint;
    QByteArray model;
    // Width then height as two big-endian 32-bit integers. The default 2048x1536 is 00000800
    // 00000600, and a width of -1 becomes ffffffff.
    QByteArray screen;
};

void PrintTo(const GreetingCase& c, std::ostream* os) {
    *os << c.name;
}

// Covers the defaults, options from the command line and both endpoint kinds with the same checks.
class DeviceGreeting : public testing::TestWithParam<GreetingCase> {};

TEST_P(DeviceGreeting, SendsDeviceInfoThenScreenInfoByteExact) {
    const GreetingCase& c = GetParam();
    auto device = startDevice({c.args, c.unixEndpoint});
    ASSERT_TRUE(device);
    // Connects directly instead of through connectGreeted, which would swallow the two frames
    // under test.
    auto link = RawLink::connectTo(*device);
    ASSERT_TRUE(link);

    const auto info = link->read();
    ASSERT_TRUE(info) << str(device->output());
    EXPECT_EQ(info->version, 1u);
    EXPECT_EQ(info->type, kDeviceInfo);
    EXPECT_EQ(info->tag, 0u);
    EXPECT_EQ(info->payload, c.model);

    const auto screen = link->read();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->version, 1u);
    EXPECT_EQ(screen->type, kScreenInfo);
    EXPECT_EQ(screen->payload.toHex(), c.screen.toHex());

    const auto connected = device->waitForEvent(QStringLiteral("connected"));
    ASSERT_TRUE(connected);
    // Connections are numbered from 1, and later tests use the number to tell a first link from
    // its successor.
    EXPECT_EQ(connected->value(QStringLiteral("connection")).toInt(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceGreeting,
    testing::Values(
        GreetingCase{"defaults", {}, false, "iPad Pro (simulated)", hex("0000080000000600")},
        GreetingCase{"custom",
                     {"--model", "Tablet Ü 11\"", "--screen", "1024x768"},
                     false,
                     QStringLiteral("Tablet Ü 11\"").toUtf8(),
                     hex("0000040000000300")},
        // The Mac applies no range check; the device passes odd sizes through.
        GreetingCase{"negative", {"--screen=-1x0"}, false, "iPad Pro (simulated)", hex("ffffffff00000000")},
        GreetingCase{
            "unix", {"--screen", "2732x2048"}, true, "iPad Pro (simulated)", hex("00000aac00000800")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- heartbeat ----

TEST(DevicePing, EveryPingGetsAnEmptyPongWithTagZero) {
    auto device = startDevice();
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    // The pong's tag must stay 0 whatever the ping carried. The largest tag is compared as qint64
    // because it would turn into -1 in an int.
    for (quint32 tag : {0u, 7u, 0xffffffffu}) {
        ASSERT_TRUE(link->send(kPing, tag));
        const auto pong = link->read();
        ASSERT_TRUE(pong) << str(device->output());
        EXPECT_EQ(pong->version, 1u);
        EXPECT_EQ(pong->type, kPong);
        EXPECT_EQ(pong->tag, 0u);
        EXPECT_TRUE(pong->payload.isEmpty());
        EXPECT_TRUE(device->waitForEvent(eventWith("ping", "tag", qint64(tag))));
    }
    const QJsonObject s = status(*device);
    // The counters cover all three rounds, so a ping answered twice would show here even though
    // each round reads only one frame.
    EXPECT_EQ(s.value("pings").toInt(), 3);
    EXPECT_EQ(s.value("pongs").toInt(), 3);
}

// The parameter says how silence is switched on: true by the --silent flag, false by the "silent
// on" command.
class DeviceSilent : public testing::TestWithParam<bool> {};

// Silent from the command line or switched on by command: pings go unanswered until "silent off".
TEST_P(DeviceSilent, LeavesPingsUnansweredUntilSwitchedOff) {
    const bool byFlag = GetParam();
    auto device = startDevice({byFlag ? QStringList{"--silent"} : QStringList{}});
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    if (!byFlag) {
        ASSERT_TRUE(device->command("silent on").ok);
    }

    ASSERT_TRUE(link->send(kPing, 1));
    // Wait until the device has handled the ping. The command below travels on another channel and
    // could otherwise overtake it, and the text would then prove nothing.
    const auto ping = device->waitForEvent(eventWith("ping", "tag", 1));
    ASSERT_TRUE(ping);
    EXPECT_FALSE(ping->value("answered").toBool());
    // The ping has been handled; the next thing on the wire must be what we ask for now, not a pong.
    ASSERT_TRUE(device->command("text after the ping").ok);
    const auto next = link->read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, kText);
    EXPECT_EQ(next->payload, QByteArray("after the ping"));

    ASSERT_TRUE(device->command("silent off").ok);
    ASSERT_TRUE(link->send(kPing, 2));
    const auto pong = link->read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, kPong);
    // Two pings were sent and one pong counted, so the first was dropped and not merely held back
    // until "silent off".
    EXPECT_EQ(status(*device).value("pongs").toInt(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceSilent, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Flag" : "Command"; });

// ---- presence ----

TEST(DevicePresence, ReportsTheMacsNameAndFlagsInvalidUtf8) {
    struct Case {
        QByteArray payload;
        QString name;
        bool valid;
    };
    const Case cases[] = {
        {QStringLiteral("Büro-Mac").toUtf8(), QStringLiteral("Büro-Mac"), true},
        {"Mac", "Mac", true},
        {"", "", true},
        {hex("4d61c3"), {}, false}, // "Ma" and a truncated sequence
    };
    auto device = startDevice();
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    for (const Case& c : cases) {
        // Remembers how many events there are, so that the wait below looks only at those after
        // this point. Without it the second round would be satisfied by the first round's presence
        // event.
        const qsizetype mark = device->eventCount();
        ASSERT_TRUE(link->send(kMacPresence, 0, c.payload));
        const auto presence = device->waitForEvent("presence", 5000, mark);
        ASSERT_TRUE(presence) << str(device->output());
        EXPECT_EQ(presence->value("valid").toBool(), c.valid) << c.payload.toHex().constData();
        // For invalid bytes only the flag is checked, not what name the event shows.
        if (c.valid) {
            EXPECT_EQ(presence->value("name").toString(), c.name);
        }
    }
    // A name that is not valid UTF-8 is reported but does not end the connection.
    EXPECT_TRUE(link->connected());
}

// ---- video ----

TEST(DeviceVideo, DecodesARealStreamCountsKeyframesAndSnapshots) {
    const auto& stream = testStream();
    ASSERT_EQ(stream.size(), 30u);
    const int keyframes = countKeyframes(stream);
    // Checks the stream itself, so that a wrong keyframe count further down points to the device
    // and not to the encoder.
    ASSERT_EQ(keyframes, 3);

    auto device = startDevice();
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    for (size_t i = 0; i < stream.size(); ++i)
        ASSERT_TRUE(link->send(kVideoFrame, quint32(i + 1), stream[i].annexB));

    // The frames field is a running total, so the event showing 30 means that every earlier frame
    // has been handled and logged.
    const auto last = device->waitForEvent(eventWith("frame", "frames", int(stream.size())), 20000);
    ASSERT_TRUE(last) << str(device->output());
    int seen = 0;
    for (const QJsonObject& e : device->events()) {
        if (e.value("event").toString() != QLatin1String("frame")) continue;
        // Events are paired with the sent frames by position: the first has index 0 and tag 1. The
        // check below keeps surplus events from reading past the end of the stream.
        const size_t i = size_t(seen++);
        ASSERT_LT(i, stream.size());
        EXPECT_EQ(e.value("tag").toInteger(), qint64(i + 1));
        EXPECT_EQ(e.value("bytes").toInteger(), stream[i].annexB.size());
        EXPECT_EQ(e.value("keyframe").toBool(), stream[i].keyframe) << "frame " << i;
        EXPECT_TRUE(e.value("decoded").toBool()) << "frame " << i << ": " << str(e.value("error").toString());
        EXPECT_EQ(e.value("width").toInt(), 320);
        EXPECT_EQ(e.value("height").toInt(), 240);
    }
    EXPECT_EQ(last->value("keyframes").toInt(), keyframes);
    EXPECT_EQ(last->value("errors").toInt(), 0);

    const QString png = device->tempPath() + "/last.png";
    const auto reply = device->command("snapshot " + png);
    ASSERT_TRUE(reply.ok) << str(reply.error);
    QImage image(png);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(320, 240));
    // The last picture is red on the left, blue on the right: checks the colour conversion too.
    const QColor left = image.pixelColor(80, 120), right = image.pixelColor(240, 120);
    EXPECT_GT(left.red(), 200);
    EXPECT_LT(left.blue(), 60);
    EXPECT_GT(right.blue(), 200);
    EXPECT_LT(right.red(), 60);

    const QJsonObject s = status(*device);
    EXPECT_EQ(s.value("decoded").toInt(), 30);
    EXPECT_EQ(s.value("pictureWidth").toInt(), 320);
}

// What a latency measurement reads: when each picture was decoded, on the host's steady clock, and
// the mean colour of a probed region (left half red, right half blue in the last picture).
TEST(DeviceVideo, ReportsWhenEachPictureWasDecodedAndWhatTheProbeShows) {
    const auto& stream = testStream();
    ASSERT_FALSE(stream.empty());
    struct Probe {
        const char* region;
        bool red; // else blue
    };
    // The first region spans x 60 to 99, inside the left half that ends at 159, and the second x
    // 220 to 259 in the right half. Keeping clear of the edge means that the mean holds one colour
    // only.
    for (const Probe probe : {Probe{"60,100,40x40", true}, Probe{"220,100,40x40", false}}) {
        SCOPED_TRACE(probe.region);
        DeviceSim::Options options;
        options.args = {QStringLiteral("--probe"), QString::fromLatin1(probe.region)};
        auto device = startDevice(options);
        ASSERT_TRUE(device);
        auto link = connectGreeted(*device);
        ASSERT_TRUE(link);
        // Taken before the first send, as seenAt is taken after the last event. Every decode time
        // must lie between the two, which works across processes because both read the same clock
        // of the host.
        const qint64 sentAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        for (size_t i = 0; i < stream.size(); ++i)
            ASSERT_TRUE(link->send(kVideoFrame, quint32(i + 1), stream[i].annexB));
        const auto last = device->waitForEvent(eventWith("frame", "frames", int(stream.size())), 20000);
        ASSERT_TRUE(last) << str(device->output());
        const qint64 seenAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        qint64 previous = sentAt;
        for (const QJsonObject& e : device->events()) {
            if (e.value("event").toString() != QLatin1String("frame")) continue;
            bool ok = false;
            // The time travels as text because a JSON number read as a double is exact only up to
            // 2^53, which in nanoseconds is about 104 days of clock time.
            const qint64 decodedAt = e.value("decodedAt").toString().toLongLong(&ok);
            ASSERT_TRUE(ok) << "no decodedAt in frame " << e.value("tag").toInteger();
            EXPECT_GE(decodedAt, previous) << "decoded before it was sent, or out of order";
            EXPECT_LE(decodedAt, seenAt);
            // Each time becomes the lower bound for the next frame, so the times may be equal but
            // must not go backwards.
            previous = decodedAt;
        }
        const QColor mean(last->value("probe").toString());
        ASSERT_TRUE(mean.isValid()) << str(last->value("probe").toString());
        EXPECT_GT(probe.red ? mean.red() : mean.blue(), 200);
        EXPECT_LT(probe.red ? mean.blue() : mean.red(), 60);
    }
}

// Many frames in one write, and the same stream in small pieces: the frames must come out whole.
TEST(DeviceVideo, FramesSurviveAnyWriteSplit) {
    const auto& stream = testStream();
    ASSERT_FALSE(stream.empty());
    QByteArray wire;
    // Twelve frames are enough to include a second keyframe, at index 10, which gives the keyframe
    // count of 2 expected below.
    for (size_t i = 0; i < 12; ++i)
        wire += frameBytes(kVideoFrame, quint32(i), stream[i].annexB);

    // The whole stream at once makes the device split one read into many frames. Pieces of 7 bytes
    // are shorter than a header, whose tag and size alone take 8, and 4093 puts the cuts at ever
    // different places in the frames.
    for (qsizetype piece : {wire.size(), qsizetype(7), qsizetype(4093)}) {
        SCOPED_TRACE(piece);
        auto device = startDevice();
        ASSERT_TRUE(device);
        auto link = connectGreeted(*device);
        ASSERT_TRUE(link);
        for (qsizetype off = 0; off < wire.size(); off += piece)
            ASSERT_TRUE(link->sendRaw(wire.mid(off, piece)));
        const auto last = device->waitForEvent(eventWith("frame", "frames", 12), 20000);
        ASSERT_TRUE(last) << str(device->output());
        EXPECT_EQ(last->value("errors").toInt(), 0);
        EXPECT_EQ(last->value("keyframes").toInt(), 2);
    }
}

// Tablet-sized pictures full of noise make frames of megabytes, read over many passes.
TEST(DeviceVideo, DecodesLargeFramesAtTabletSize) {
    QString error;
    // The last argument fills the pictures with noise. With four frames and a keyframe distance of
    // 30, only the first is a keyframe.
    const auto stream = encodeTestStream(2048, 1536, 4, 30, &error, true);
    ASSERT_EQ(stream.size(), 4u) << str(error);
    // A precondition: with a smaller first frame the test would pass without reading a large
    // payload.
    ASSERT_GT(stream[0].annexB.size(), 1024 * 1024) << "noise should not compress this well";

    auto device = startDevice();
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    for (size_t i = 0; i < stream.size(); ++i)
        ASSERT_TRUE(link->send(kVideoFrame, quint32(i + 1), stream[i].annexB));
    const auto last = device->waitForEvent(eventWith("frame", "frames", 4), 60000);
    ASSERT_TRUE(last) << str(device->output());
    EXPECT_EQ(last->value("errors").toInt(), 0);
    EXPECT_EQ(last->value("keyframes").toInt(), 1);
    EXPECT_EQ(last->value("width").toInt(), 2048);
    EXPECT_EQ(last->value("height").toInt(), 1536);
    // A timeout of 0 only searches what has already been logged. That is enough because the event
    // for the fourth frame has arrived and frames are handled in order.
    const auto first = device->waitForEvent(eventWith("frame", "tag", 1), 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value("bytes").toInteger(), stream[0].annexB.size());

    const QString png = device->tempPath() + "/big.png";
    ASSERT_TRUE(device->command("snapshot " + png, 20000).ok);
    EXPECT_EQ(QImage(png).size(), QSize(2048, 1536));
}

// A frame payload that gives no picture.
struct GarbageCase {
    const char* name;
    // A function and not the bytes themselves, so that listing the cases does not encode the test
    // stream; it is built when the test body asks for it.
    std::function<QByteArray()> payload;
};

void PrintTo(const GarbageCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceGarbageVideo : public testing::TestWithParam<GarbageCase> {};

TEST_P(DeviceGarbageVideo, CountsAnErrorAndRecoversAtTheNextKeyframe) {
    const auto& stream = testStream();
    ASSERT_GE(stream.size(), 3u);
    auto device = startDevice();
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);

    ASSERT_TRUE(link->send(kVideoFrame, 1, GetParam().payload()));
    const auto bad = device->waitForEvent(eventWith("frame", "tag", 1));
    ASSERT_TRUE(bad) << str(device->output());
    // The bad frame still counts as a frame, with its own event, an error text and the error
    // counter raised to 1.
    EXPECT_FALSE(bad->value("decoded").toBool());
    EXPECT_EQ(bad->value("errors").toInt(), 1);
    EXPECT_FALSE(bad->value("error").toString().isEmpty());

    // Still alive, still connected, and a proper keyframe decodes.
    ASSERT_TRUE(link->send(kVideoFrame, 2, stream[0].annexB));
    // This frame is predicted from the keyframe before it, so its decoding shows that the decoder
    // really took up the stream again.
    ASSERT_TRUE(link->send(kVideoFrame, 3, stream[1].annexB));
    const auto good = device->waitForEvent(eventWith("frame", "tag", 3), 10000);
    ASSERT_TRUE(good) << str(device->output());
    EXPECT_TRUE(good->value("decoded").toBool());
    // Still 1: the bad frame is the only error, while the frame count of 3 includes it.
    EXPECT_EQ(good->value("errors").toInt(), 1);
    EXPECT_EQ(good->value("frames").toInt(), 3);
    EXPECT_TRUE(device->isRunning());
}

// The random cases use fixed seeds and so send the same bytes on each run. One is noise
// throughout, the other begins with a start code, which leads a decoder into parsing what follows.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DeviceGarbageVideo,
    testing::Values(GarbageCase{"Random",
                                [] {
                                    QByteArray b(4096, '\0');
                                    QRandomGenerator rng(1234);
                                    for (char& c : b)
                                        c = char(rng.bounded(256));
                                    return b;
                                }},
                    GarbageCase{"StartCodeThenRandom",
                                [] {
                                    QByteArray b = hex("00000001");
                                    QRandomGenerator rng(99);
                                    for (int i = 0; i < 2000; ++i)
                                        b += char(rng.bounded(256));
                                    return b;
                                }},
                    GarbageCase{"Zeros", [] { return QByteArray(512, '\0'); }},
                    GarbageCase{"OneByte", [] { return QByteArray(1, '\x65'); }},
                    GarbageCase{"Empty", [] { return QByteArray(); }},
                    // A real P-frame with no keyframe before it: nothing to predict from.
                    GarbageCase{"PFrameFirst", [] { return testStream().at(1).annexB; }},
                    // Parameter sets only, no slice: no picture.
                    GarbageCase{"ParameterSetsOnly",
                                [] {
                                    // The cut goes before the start code 00 00 01 whose next byte
                                    // has 5 in its low five bits, such as 0x65. For 00 00 00 01 65
                                    // the match is at the second zero, and the zero before it is
                                    // cut as well so that no stray byte is left behind.
                                    const QByteArray& key = testStream().at(0).annexB;
                                    // Cut before the first IDR slice (NAL type 5).
                                    for (qsizetype i = 0; i + 4 < key.size(); ++i)
                                        if (key[i] == 0 && key[i + 1] == 0 && key[i + 2] == 1 &&
                                            (key[i + 3] & 0x1f) == 5)
                                            return key.left(i > 0 && key[i - 1] == 0 ? i - 1 : i);
                                    return QByteArray();
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- commands that talk to the Mac ----

TEST(DeviceTouch, SendsNineBytesKindThenLittleEndianFloats) {
    // A touch command and the nine bytes it must produce: one byte for the kind, then x and y as
    // 32-bit floats. 0.5 is 3f000000 and is sent as 00 00 00 3f; 0.25 is 3e800000 and is sent as
    // 00 00 80 3e.
    struct Case {
        const char* command;
        QByteArray payload;
    };
    // -0.5 and 1.5 show that coordinates outside 0 to 1 are passed on unchanged, and 255 is the
    // highest kind one byte can hold.
    const Case cases[] = {
        {"touch 2 0.5 0.25", hex("020000003f0000803e")},
        {"touch 0 1 0", hex("000000803f00000000")},
        {"touch 1 -0.5 1.5", hex("01000000bf0000c03f")},
        {"touch 255 0.1 0.9", hex("ffcdcccc3d6666663f")},
    };
    auto device = startDevice();
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto reply = device->command(c.command);
        ASSERT_TRUE(reply.ok) << str(reply.error);
        const auto frame = link->read();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->version, 1u);
        EXPECT_EQ(frame->type, kTouchEvent);
        EXPECT_EQ(frame->payload.toHex(), c.payload.toHex());
    }
    const auto sent = device->waitForEvent(eventWith("touch-sent", "kind", 255));
    ASSERT_TRUE(sent);
    // Compared as floats because 0.9 has no exact binary form, and the value may have been through
    // a float before it was logged as a double.
    EXPECT_FLOAT_EQ(float(sent->value("y").toDouble()), 0.9f);
    EXPECT_EQ(status(*device).value("touchesSent").toInt(), 4);
}

TEST(DeviceCommands, TextScreenAndModelGoToTheMac) {
    struct Case {
        const char* command;
        quint32 type;
        QByteArray payload;
    };
    // Two spaces in the text must survive, so the command's argument is not split into words.
    // 1366x1024 becomes 00000556 00000400.
    const Case cases[] = {
        {"text hello  world", kText, "hello  world"},
        {"text Grüße", kText, QStringLiteral("Grüße").toUtf8()},
        {"screen 1366x1024", kScreenInfo, hex("0000055600000400")},
        {"model iPad Air (5th generation)", kDeviceInfo, "iPad Air (5th generation)"},
    };
    auto device = startDevice();
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto reply = device->command(QString::fromUtf8(c.command));
        ASSERT_TRUE(reply.ok) << str(reply.error);
        const auto frame = link->read();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->type, c.type);
        EXPECT_EQ(frame->payload.toHex(), c.payload.toHex());
    }
    // The screen and model commands change the device's settings as well as sending a frame, which
    // the status shows and the new greeting below relies on.
    const QJsonObject s = status(*device);
    EXPECT_EQ(s.value("width").toInt(), 1366);
    EXPECT_EQ(s.value("model").toString(), QStringLiteral("iPad Air (5th generation)"));
    EXPECT_EQ(s.value("textsSent").toInt(), 2);

    // A new connection is greeted with the new values.
    ASSERT_TRUE(device->command("disconnect").ok);
    // Wait for the old link to end, so the next connection follows a disconnect and does not
    // replace a link that is still open.
    ASSERT_TRUE(link->waitClosed());
    auto again = RawLink::connectTo(*device);
    ASSERT_TRUE(again);
    const auto info = again->read();
    const auto screen = again->read();
    ASSERT_TRUE(info && screen);
    EXPECT_EQ(info->payload, QByteArray("iPad Air (5th generation)"));
    EXPECT_EQ(screen->payload.toHex(), hex("0000055600000400").toHex());
}

TEST(DeviceCommands, BadOrUnplacedCommandsAnswerError) {
    struct Case {
        const char* command;
        const char* error;
    };
    // No Mac is connected here, so the order of checks shows: "touch 2 0.5" is answered with
    // usage, while the complete "touch 2 0.5 0.5" gets as far as "not connected". Kind 256 is one
    // more than a byte holds.
    const Case cases[] = {
        {"touch 2 0.5", "usage"},
        {"touch x 0 0", "usage"},
        {"touch 256 0 0", "usage"},
        {"screen 12", "usage"},
        {"silent maybe", "usage"},
        {"frobnicate", "unknown command"},
        {"touch 2 0.5 0.5", "not connected"},
        {"text hi", "not connected"},
        {"disconnect", "not connected"},
        {"snapshot /nonexistent/x.png", "no picture"},
    };
    auto device = startDevice();
    ASSERT_TRUE(device);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto reply = device->command(c.command);
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(reply.error.contains(c.error)) << str(reply.error);
    }
    // Settings without a connection are kept for the next greeting.
    EXPECT_TRUE(device->command("screen 800x600").ok);
    auto link = RawLink::connectTo(*device);
    ASSERT_TRUE(link);
    // The first frame is the deviceInfo; only the screen size after it matters here.
    ASSERT_TRUE(link->read());
    const auto screen = link->read();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->payload.toHex(), hex("0000032000000258").toHex());
}

TEST(DeviceCommands, StdinTakesTheSameCommandsAndAnswersOnStdout) {
    auto device = startDevice();
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    ASSERT_TRUE(device->writeStdin("touch 2 0.5 0.25"));
    const auto touch = link->read();
    ASSERT_TRUE(touch);
    EXPECT_EQ(touch->type, kTouchEvent);
    EXPECT_EQ(touch->payload.toHex(), QByteArray("020000003f0000803e"));

    ASSERT_TRUE(device->writeStdin("status"));
    // On stdin the status arrives as an event line on stdout, not as a reply to a command call.
    const auto s = device->waitForEvent("status");
    ASSERT_TRUE(s) << str(device->output());
    EXPECT_EQ(s->value("touchesSent").toInt(), 1);
    ASSERT_TRUE(device->writeStdin("bogus"));
    // Polls because the answer arrives some time after the write. The line breaks on both sides
    // make sure that the error stands on a line of its own.
    EXPECT_TRUE(waitUntil([&] { return device->output().contains("\nerror: unknown command bogus\n"); }))
        << str(device->output());
    EXPECT_TRUE(device->output().contains("\nok\n"));
}

// ---- bounds ----

struct BadHeaderCase {
    const char* name;
    QByteArray bytes;
    const char* message;
};

void PrintTo(const BadHeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceBadHeader : public testing::TestWithParam<BadHeaderCase> {};

TEST_P(DeviceBadHeader, ClosesThatConnectionAndKeepsAccepting) {
    const BadHeaderCase& c = GetParam();
    // A small limit, so a frame one byte too large can be tested by its announced size alone.
    auto device = startDevice({{"--max-frame", "1024"}});
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->sendRaw(c.bytes));

    const auto error = device->waitForEvent("error");
    ASSERT_TRUE(error) << str(device->output());
    EXPECT_TRUE(error->value("message").toString().contains(c.message))
        << str(error->value("message").toString());
    // The event may come before the peer notices, so the closing of the link itself is checked as
    // well.
    const auto gone = device->waitForEvent("disconnected");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->value("connection").toInt(), 1);
    EXPECT_TRUE(link->waitClosed());

    ASSERT_TRUE(device->isRunning());
    // The refusal ends one connection and not the process: a new one is greeted and has its ping
    // answered.
    auto next = connectGreeted(*device);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->send(kPing, 0));
    const auto pong = next->read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, kPong);
    // The count belongs to the device and not to a connection, so it is still 1 after the
    // reconnect.
    EXPECT_EQ(status(*device).value("protocolErrors").toInt(), 1);
}

// The last two arguments of frameBytes are the version and the announced size. Type 999 would be
// ignored if its size were allowed, so that case shows the limit is applied to unknown types too.
// The version cases use an otherwise ordinary ping.
INSTANTIATE_TEST_SUITE_P(
    Headers, DeviceBadHeader,
    testing::Values(
        // Only the header is sent: the device must refuse on the announcement, not wait for 1025 bytes.
        BadHeaderCase{"OneOverLimit", frameBytes(200, 1, {}, 1, 1025), "more than the limit of 1024"},
        BadHeaderCase{"FourGiB", frameBytes(200, 1, {}, 1, 0xffffffffu), "4294967295"},
        BadHeaderCase{"UnknownTypeOverLimit", frameBytes(999, 0, {}, 1, 2048), "more than the limit"},
        BadHeaderCase{"VersionTwo", frameBytes(102, 0, {}, 2), "version 2"},
        BadHeaderCase{"VersionZero", frameBytes(102, 0, {}, 0), "version 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceBounds, AcceptsAFrameOfExactlyTheLimitAndIgnoresUnknownTypes) {
    auto device = startDevice({{"--max-frame", "1024"}});
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    // Messages the tablet never expects from the Mac, one of them exactly at the limit.
    const std::pair<quint32, qsizetype> unknown[] = {
        {150, 1024}, {101, 3}, {kPong, 0}, {202, 10}, {kTouchEvent, 9}};
    for (const auto& [type, size] : unknown)
        ASSERT_TRUE(link->send(type, 5, QByteArray(size, 'x')));
    // Frames are handled in order, so the pong shows that all five before it have been dealt with.
    // Only then does the check for no error event, made without waiting, mean anything.
    ASSERT_TRUE(link->send(kPing, 0));
    const auto pong = link->read();
    ASSERT_TRUE(pong) << str(device->output());
    EXPECT_EQ(pong->type, kPong);
    const auto big = device->waitForEvent(eventWith("ignored", "type", 150));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->value("bytes").toInt(), 1024);
    EXPECT_EQ(status(*device).value("ignored").toInt(), 5);
    EXPECT_FALSE(device->waitForEvent("error", 0));
}

// ---- connections ----

TEST(DeviceConnections, ASecondConnectionReplacesTheFirst) {
    auto device = startDevice();
    ASSERT_TRUE(device);
    auto first = connectGreeted(*device);
    ASSERT_TRUE(first);
    ASSERT_TRUE(device->waitForEvent(eventWith("connected", "connection", 1)));
    // Opened while the first link is still up; the device keeps one Mac at a time and the newcomer
    // wins.
    auto second = connectGreeted(*device);
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->waitClosed());

    const auto dropped = device->waitForEvent(eventWith("disconnected", "connection", 1));
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->value("reason").toString().contains("replaced"));
    ASSERT_TRUE(device->waitForEvent(eventWith("connected", "connection", 2)));

    ASSERT_TRUE(second->send(kPing, 0));
    const auto pong = second->read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, kPong);
    const QJsonObject s = status(*device);
    // The first value counts connections so far and the second is the number of the current one.
    // Both are 2 here, but they answer different questions.
    EXPECT_EQ(s.value("connections").toInt(), 2);
    EXPECT_EQ(s.value("connection").toInt(), 2);
    EXPECT_TRUE(s.value("connected").toBool());
}

TEST(DeviceConnections, EndingsAreReportedWithTheirReason) {
    struct Case {
        const char* name;
        // The action that ends the connection. Its ASSERTs return only from the lambda, so the
        // checks after the call run in any case.
        std::function<void(DeviceSim&, RawLink&)> end;
        const char* reason;
    };
    const Case cases[] = {
        {"command", [](DeviceSim& d, RawLink&) { ASSERT_TRUE(d.command("disconnect").ok); },
         "disconnect command"},
        {"end of stream", [](DeviceSim&, RawLink& l) { ASSERT_TRUE(l.send(0, 0)); }, "end of stream"},
        {"peer", [](DeviceSim&, RawLink&) {}, "peer closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = startDevice();
        ASSERT_TRUE(device);
        {
            auto link = connectGreeted(*device);
            ASSERT_TRUE(link);
            c.end(*device, *link);
            // In the peer case nothing has ended yet, so waiting for the device to close the link
            // would fail.
            if (std::string(c.name) != "peer") {
                EXPECT_TRUE(link->waitClosed());
            }
        } // the link goes away here: for "peer" that is the ending
        const auto gone = device->waitForEvent("disconnected");
        ASSERT_TRUE(gone) << str(device->output());
        EXPECT_EQ(gone->value("reason").toString(), QString::fromUtf8(c.reason));
        // The listener stays: the app restarting is not the tablet going away.
        auto again = connectGreeted(*device);
        ASSERT_TRUE(again);
        // Number 2 shows that the same process accepted the new link; a restarted one would count
        // from 1 again.
        EXPECT_TRUE(device->waitForEvent(eventWith("connected", "connection", 2)));
    }
}

// ---- the WiFi framing ----

TEST(DeviceWifiFraming, CarriesTheSameMessagesBehindAnEightByteHeader) {
    // The limit of 4096 sets up the oversize check at the end, and 1180x820 must appear as
    // 0000049c 00000334.
    auto device = startDevice({{"--framing", "wifi", "--max-frame", "4096", "--screen", "1180x820"}});
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->waitForEvent(eventWith("listening", "framing", "wifi"), 0));
    // The client has to be told the framing, since this header has only a type and a length and no
    // version or tag.
    auto link = RawLink::connectTo(*device, 5000, RawLink::Wire::Wifi);
    ASSERT_TRUE(link);
    const auto info = link->read();
    ASSERT_TRUE(info) << str(device->output());
    EXPECT_EQ(info->type, kDeviceInfo);
    EXPECT_EQ(info->payload, QByteArray("iPad Pro (simulated)"));
    const auto screen = link->read();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->type, kScreenInfo);
    EXPECT_EQ(screen->payload.toHex(), QByteArray("0000049c00000334"));

    // Type 0 ends nothing here: it is an unknown message like any other.
    ASSERT_TRUE(link->send(0, 0, "zero"));
    ASSERT_TRUE(link->send(kPing, 0));
    const auto pong = link->read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, kPong);
    EXPECT_TRUE(pong->payload.isEmpty());
    EXPECT_TRUE(device->waitForEvent(eventWith("ignored", "type", 0)));

    ASSERT_TRUE(device->command("touch 2 0.5 0.25").ok);
    const auto touch = link->read();
    ASSERT_TRUE(touch);
    EXPECT_EQ(touch->payload.toHex(), QByteArray("020000003f0000803e"));

    // The bound holds with this header too.
    QByteArray oversize(8, '\0');
    // Builds the header by hand: the type in the first four bytes and the length in the last four,
    // both big-endian. 4097 is one over the limit and no payload follows, so the device must act
    // on the header alone.
    qToBigEndian<quint32>(kVideoFrame, oversize.data());
    qToBigEndian<quint32>(4097, oversize.data() + 4);
    ASSERT_TRUE(link->sendRaw(oversize));
    EXPECT_TRUE(link->waitClosed());
    EXPECT_TRUE(device->waitForEvent("error"));
}

// ---- script, window, exit ----

TEST(DeviceScript, RunsAfterTheFirstConnection) {
    // Removed with its contents when the test ends, so it has to outlive the device that reads the
    // script from it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("script.txt");
    {
        // The inner block closes the file, which flushes it to disk before the device starts.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("# greet the Mac\n"
                "text first\n"
                "sleep 20\n"
                "\n"
                "touch 2 0.5 0.5\n"
                "bogus\n"
                "screen 800x600\n");
    }
    auto device = startDevice({{"--script", path}});
    ASSERT_TRUE(device);
    // Nothing runs before a Mac is there.
    EXPECT_FALSE(device->waitForEvent("script-started", 0));
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);

    // The frames that must come, in script order. The screen frame follows the bogus line, so an
    // unknown command is reported without ending the script.
    const std::pair<quint32, QByteArray> expected[] = {
        {kText, "first"}, {kTouchEvent, hex("020000003f0000003f")}, {kScreenInfo, hex("0000032000000258")}};
    for (const auto& [type, payload] : expected) {
        const auto frame = link->read();
        ASSERT_TRUE(frame) << str(device->output());
        EXPECT_EQ(frame->type, type);
        EXPECT_EQ(frame->payload.toHex(), payload.toHex());
    }
    ASSERT_TRUE(device->waitForEvent("script-done"));
    const auto error = device->waitForEvent("error", 0);
    ASSERT_TRUE(error);
    // Comment and blank lines count: the # line is 1, sleep is 3, the empty line is 4 and bogus is
    // 6.
    EXPECT_TRUE(error->value("message").toString().startsWith("script line 6"))
        << str(error->value("message").toString());
}

TEST(DeviceWindow, RunsOffscreenAndStillDecodes) {
    const auto& stream = testStream();
    ASSERT_GE(stream.size(), 10u);
    auto device = startDevice({{"--window"}});
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    for (size_t i = 0; i < 10; ++i)
        ASSERT_TRUE(link->send(kVideoFrame, quint32(i + 1), stream[i].annexB));
    const auto last = device->waitForEvent(eventWith("frame", "frames", 10), 20000);
    ASSERT_TRUE(last) << str(device->output());
    EXPECT_EQ(last->value("errors").toInt(), 0);
    EXPECT_TRUE(device->command("snapshot " + device->tempPath() + "/w.png").ok);
    // Stopped by hand so that the exit code with a window open is part of the test.
    EXPECT_EQ(device->stop(), 0) << str(device->output());
}

// The parameter chooses the way out: true for the signal, false for the quit command.
class DeviceProcess : public testing::TestWithParam<bool> {};

// By "quit" or by SIGTERM: the open connection is reported closed and the exit is clean.
TEST_P(DeviceProcess, QuitsCleanlyAndReportsTheOpenConnection) {
    const bool bySignal = GetParam();
    auto device = startDevice();
    ASSERT_TRUE(device);
    auto link = connectGreeted(*device);
    ASSERT_TRUE(link);
    EXPECT_EQ(bySignal ? device->terminate() : device->stop(), 0) << str(device->output());
    // No waiting is needed: terminate() or stop() has returned the exit code, so the process has
    // already written its last events.
    EXPECT_TRUE(device->waitForEvent(eventWith("disconnected", "reason", "quit"), 0))
        << str(device->output());
    EXPECT_TRUE(device->waitForEvent("quit", 0));
    EXPECT_TRUE(link->waitClosed());
}

INSTANTIATE_TEST_SUITE_P(Ways, DeviceProcess, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Signal" : "Command"; });
