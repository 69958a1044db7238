// Sway's IPC against a scripted server on a local socket: what Sway may answer that it should not, and the
// desktop's answers to it.
#include "platform/wlroots/SwayIpc.h"

#include "Wait.h"
#include "platform/DisplayConfiguration.h"
#include "platform/wlroots/SwayDesktop.h"
#include "platform/wlroots/SwayOutputs.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <cstring>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace velmora::wlroots {
namespace {

using test::waitUntil;

// Tests the IPC client, the parsers of Sway's JSON and the desktop built on them, with Sway's side
// played by a local socket server in the same process. Replies are framed as magic, payload length
// and type in the host's byte order, then payload; the length can be given separately so that a
// case may lie about it. ScriptedSway cuts the incoming bytes into requests and writes back
// whatever the test's script returns, so a script can answer wrongly, twice or not at all. Client
// and server share the test's thread, so the waits must keep the event loop running for either to
// progress.
QByteArray message(uint32_t type, const QByteArray& payload, uint32_t length) {
    QByteArray m("i3-ipc");
    const uint32_t header[2] = {length, type};
    m.append(reinterpret_cast<const char*>(header), sizeof header);
    return m + payload;
}
QByteArray message(uint32_t type, const QByteArray& payload) {
    return message(type, payload, uint32_t(payload.size()));
}

// A server that answers each request it reads with what the script says (nothing: no answer).
class ScriptedSway {
  public:
    using Script = std::function<std::optional<QByteArray>(uint32_t type, const QByteArray& payload)>;

    explicit ScriptedSway(Script script) : m_script(std::move(script)) {
        m_server.listen(m_dir.filePath(QStringLiteral("sway-ipc.sock")));
        QObject::connect(&m_server, &QLocalServer::newConnection, &m_server, [this] {
            QLocalSocket* s = m_server.nextPendingConnection();
            QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] { read(s); });
        });
    }
    QString path() const { return m_server.fullServerName(); }
    QStringList commands;
    int requests = 0;

  private:
    void read(QLocalSocket* s) {
        // One buffer per connection, because readyRead follows the arrival of bytes, not messages:
        // it may bring half a request or several at once.
        QByteArray& in = m_buffers[s];
        in += s->readAll();
        // The header is 14 bytes: 6 of magic, 4 of length, 4 of type. A "create_output" request
        // has 13 bytes of payload, 27 in all; with 20 of them here, the bytes stay buffered until
        // the next readyRead.
        while (in.size() >= 14) {
            uint32_t header[2];
            // Copied out because offset 6 is not aligned for a uint32_t.
            std::memcpy(header, in.constData() + 6, sizeof header);
            if (in.size() < 14 + qsizetype(header[0])) return;
            const QByteArray payload = in.mid(14, header[0]);
            in.remove(0, 14 + header[0]);
            // Counted before the script runs, so a request that gets no answer is counted too; a
            // test can wait for its arrival.
            ++requests;
            if (header[1] == ipc::kRunCommand) commands << QString::fromUtf8(payload);
            if (auto reply = m_script(header[1], payload)) s->write(*reply);
        }
    }

    // Declared before the server and so destroyed after it: the directory outlasts the socket
    // inside it.
    QTemporaryDir m_dir;
    QLocalServer m_server;
    Script m_script;
    std::map<QLocalSocket*, QByteArray> m_buffers;
};

// Sends one request and waits for its answer.
IpcReply ask(SwayIpc& ipc, uint32_t type, const QByteArray& payload = {}) {
    // The callback writes into this frame's `got`, so `context`, to which the request is tied, is
    // declared later and destroyed earlier.
    std::optional<IpcReply> got;
    QObject context;
    ipc.request(type, payload, &context, [&](const IpcReply& r) { got = r; });
    // Longer than the 300 and 500 ms limits the tests give SwayIpc, so a request that times out
    // still reports that itself.
    EXPECT_TRUE(waitUntil([&] { return got.has_value(); }, 5000));
    return got.value_or(IpcReply{});
}

struct WireCase {
    const char* name;
    std::function<QByteArray()> reply; // to a GET_VERSION
    bool answered;
    const char* why; // a part of the reason
    // A fault confined to one reply, such as bad JSON or silence, leaves the connection open. A
    // reply nobody asked for or a broken header closes it, since the stream can no longer be
    // matched to requests.
    bool closes;
};

class SwayIpcWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(SwayIpcWire, AnswersOrEndsWithAReason) {
    const WireCase& c = GetParam();
    // The Silence case returns an empty array, not nullopt; writing it sends no bytes, so the
    // request runs into the 500 ms limit.
    ScriptedSway sway([&](uint32_t, const QByteArray&) { return std::optional(c.reply()); });
    SwayIpc ipc(sway.path(), std::chrono::milliseconds(500));
    QString closed;
    // Connected before open() so that no close is missed; the text only explains a failed check.
    QObject::connect(&ipc, &SwayIpc::closed, [&](const QString& why) { closed = why; });
    ipc.open();
    const IpcReply reply = ask(ipc, ipc::kGetVersion);
    EXPECT_EQ(reply.answered, c.answered) << reply.why.toStdString();
    if (!c.answered) {
        EXPECT_TRUE(reply.why.contains(QLatin1String(c.why))) << reply.why.toStdString();
    }
    EXPECT_EQ(ipc.isClosed(), c.closes) << closed.toStdString();
}

// LengthBeyondTheCap announces one byte more than allowed but sends only two, so the client has to
// refuse on the header alone: waiting for the rest would end in "did not answer" instead of "at
// most". NotTheMagic has a full 14 bytes, so it is not mistaken for a header still arriving.
INSTANTIATE_TEST_SUITE_P(
    Replies, SwayIpcWire,
    ::testing::Values(WireCase{"Json", [] { return message(ipc::kGetVersion, R"({"major":1,"minor":7})"); },
                               true, "", false},
                      WireCase{"NotJson", [] { return message(ipc::kGetVersion, "{major"); }, false,
                               "not JSON", false},
                      WireCase{"ReplyOfAnotherType", [] { return message(ipc::kGetOutputs, "[]"); }, false,
                               "not asked", true},
                      WireCase{"LengthBeyondTheCap",
                               [] { return message(ipc::kGetVersion, "{}", SwayIpc::kMaxPayload + 1); },
                               false, "at most", true},
                      WireCase{"NotTheMagic", [] { return QByteArray("i4-ipc").append(8, '\0'); }, false,
                               "not an IPC message", true},
                      WireCase{"Silence", [] { return QByteArray(); }, false, "did not answer", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A late reply belongs to the request that ran out of time, not to the next one.
TEST(SwayIpc, LateReplyIsDroppedAndTheNextRequestGetsItsOwn) {
    int asked = 0;
    ScriptedSway sway([&](uint32_t, const QByteArray&) -> std::optional<QByteArray> {
        if (++asked == 1) return std::nullopt; // the first is answered only with the second's
        // Both replies go out in one write, the overdue one first. Replies carry no request
        // number, only their order tells them apart: minor 1 must be dropped and minor 2
        // delivered.
        return message(ipc::kGetVersion, R"({"major":1,"minor":1})") +
               message(ipc::kGetVersion, R"({"major":1,"minor":2})");
    });
    SwayIpc ipc(sway.path(), std::chrono::milliseconds(300));
    ipc.open();
    EXPECT_FALSE(ask(ipc, ipc::kGetVersion).answered);
    const IpcReply second = ask(ipc, ipc::kGetVersion);
    ASSERT_TRUE(second.answered);
    EXPECT_EQ(second.json.object().value(QLatin1String("minor")).toInt(), 2);
}

TEST(SwayIpc, ServerGoingAwayAnswersWhatWasAsked) {
    auto sway = std::make_unique<ScriptedSway>([](uint32_t, const QByteArray&) { return std::nullopt; });
    // The limit is far beyond the 3 s wait below, so the answer can come only from the connection
    // ending, not from a timeout.
    SwayIpc ipc(sway->path(), std::chrono::seconds(10));
    ipc.open();
    std::optional<IpcReply> got;
    QObject context;
    ipc.request(ipc::kGetOutputs, {}, &context, [&](const IpcReply& r) { got = r; });
    // The request must have reached the server before it goes away; otherwise this would test a
    // connection still being made.
    ASSERT_TRUE(waitUntil([&] { return sway->requests == 1; }));
    sway.reset();
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 3000));
    EXPECT_FALSE(got->answered);
    EXPECT_TRUE(ipc.isClosed());
}

struct ShapeCase {
    const char* name;
    const char* json;
    bool parses;
};

class SwayOutputShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(SwayOutputShapes, WrongShapesAreRefusedWithAReason) {
    QString why;
    const auto outputs = parseOutputs(QJsonDocument::fromJson(GetParam().json), &why);
    EXPECT_EQ(outputs.has_value(), GetParam().parses) << why.toStdString();
    if (!outputs) {
        EXPECT_FALSE(why.isEmpty());
    }
}

// An empty list is a valid answer, a Sway without outputs. One malformed entry refuses the whole
// list: numbers sent as text are not converted, and an ID of 0 or a negative size is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Outputs, SwayOutputShapes,
    ::testing::Values(
        ShapeCase{"Listed",
                  R"([{"id":3,"name":"HEADLESS-1","active":true,"rect":{"x":0,"y":0,"width":9,"height":9},
                      "current_mode":{"width":9,"height":9,"refresh":60000}}])",
                  true},
        ShapeCase{"Empty", "[]", true}, ShapeCase{"AnObject", R"({"name":"HEADLESS-1"})", false},
        ShapeCase{"NoRect", R"([{"id":3,"name":"A","active":true}])", false},
        ShapeCase{"RectOfText",
                  R"([{"id":3,"name":"A","active":true,"rect":{"x":"0","y":0,"width":1,"height":1}}])",
                  false},
        ShapeCase{"NegativeSize",
                  R"([{"id":3,"name":"A","active":true,"rect":{"x":0,"y":0,"width":-1,"height":1}}])", false},
        ShapeCase{"IdZero",
                  R"([{"id":0,"name":"A","active":true,"rect":{"x":0,"y":0,"width":1,"height":1}}])", false},
        ShapeCase{"EntryNotAnObject", "[3]", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct CommandCase {
    const char* name;
    const char* json;
    bool succeeded;
    const char* why;
};

class SwayCommandReplies : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SwayCommandReplies, ErrorsCarrySwaysWords) {
    QString why;
    EXPECT_EQ(commandSucceeded(QJsonDocument::fromJson(GetParam().json), &why), GetParam().succeeded);
    EXPECT_TRUE(why.contains(QLatin1String(GetParam().why))) << why.toStdString();
}

// A reply holds one result per command, and one failure fails them all: in OneOfTwoFailed the
// second entry's "no" must come through despite the first success. Unlike a list of outputs, an
// empty list is an error here.
INSTANTIATE_TEST_SUITE_P(
    Commands, SwayCommandReplies,
    ::testing::Values(CommandCase{"Success", R"([{"success":true}])", true, ""},
                      CommandCase{"Error", R"([{"success":false,"error":"Invalid output subcommand"}])",
                                  false, "Invalid output subcommand"},
                      CommandCase{"OneOfTwoFailed", R"([{"success":true},{"success":false,"error":"no"}])",
                                  false, "no"},
                      CommandCase{"ErrorWithoutWords", R"([{"success":false}])", false, "without a reason"},
                      CommandCase{"NotAList", R"({"success":true})", false, "not a list"},
                      CommandCase{"EmptyList", "[]", false, "not a list"},
                      CommandCase{"NoSuccess", R"([{"error":"x"}])", false, "without \"success\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The desktop over a Sway that answers what the case says to its commands; outputs and version are fixed.
struct DesktopCase {
    const char* name;
    const char* createOutput; // the reply to create_output
    bool listsNewOutput;      // get_outputs shows a new output after create_output
    const char* why;          // a part of the refusal
    // True only where Sway stayed silent, which may pass; a refusal or a wrong answer is not worth
    // asking again.
    bool retryable;
    bool answersMode = true; // the output's mode command is answered
};

constexpr const char* kOneOutput =
    R"({"id":3,"name":"HEADLESS-1","active":true,"rect":{"x":0,"y":0,"width":1440,"height":900},
        "current_mode":{"width":1440,"height":900,"refresh":60000}})";

class SwayDesktopRefusals : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(SwayDesktopRefusals, RequestIsAnsweredWithTheReason) {
    const DesktopCase& c = GetParam();
    // Turned on by create_output, so the same get_outputs request gives one list before and
    // another after, which is how a new output shows.
    bool created = false;
    ScriptedSway sway([&](uint32_t type, const QByteArray& payload) -> std::optional<QByteArray> {
        switch (type) {
        case ipc::kGetVersion:
            return message(type, R"({"major":1,"minor":9})");
        case ipc::kSubscribe:
            return message(type, R"({"success":true})");
        case ipc::kGetOutputs: {
            QByteArray list = QByteArray("[") + kOneOutput;
            // This entry has no current_mode and must still parse, or ModeNotAnswered would fail
            // before the mode command it is about.
            if (created && c.listsNewOutput)
                list +=
                    R"(,{"id":9,"name":"HEADLESS-2","active":true,"rect":{"x":0,"y":0,"width":1,"height":1}})";
            return message(type, list + "]");
        }
        case ipc::kRunCommand:
            if (payload == "create_output") {
                created = true;
                return message(type, c.createOutput);
            }
            // Commands other than create_output end here; with answersMode false they get no
            // reply.
            return c.answersMode ? std::optional(message(type, R"([{"success":true}])")) : std::nullopt;
        }
        return std::nullopt;
    });
    QTemporaryDir runtime;
    QString why;
    // No Wayland socket exists at this path, yet open() must succeed: the refusals tested come
    // from the IPC side.
    auto desktop = SwayDesktop::open(sway.path(), "/nonexistent/wayland-9", runtime.path(), &why);
    ASSERT_TRUE(desktop) << why.toStdString();
    std::optional<Desktop::Refusal> refusal;
    QObject context;
    desktop->requestDisplay(QSize(800, 600), QStringLiteral("tablet"), &context,
                            [&](std::unique_ptr<DesktopDisplay> display, const Desktop::Refusal& no) {
                                EXPECT_FALSE(display);
                                refusal = no;
                            });
    // Two seconds beyond the desktop's own deadline, so an unanswered mode command is ended by the
    // desktop and not by this wait.
    ASSERT_TRUE(waitUntil([&] { return refusal.has_value(); }, SwayDesktop::kRequestDeadlineMs + 2000));
    EXPECT_TRUE(refusal->why.contains(QLatin1String(c.why))) << refusal->why.toStdString();
    EXPECT_EQ(refusal->retryable, c.retryable);
}

INSTANTIATE_TEST_SUITE_P(
    Sway, SwayDesktopRefusals,
    ::testing::Values(
        DesktopCase{"CreateRefused", R"([{"success":false,"error":"Unknown/invalid command"}])", false,
                    "Unknown/invalid command", false},
        DesktopCase{"CreateOfWrongShape", R"({"created":"yes"})", false, "not a list", false},
        DesktopCase{"NoNewOutputListed", R"([{"success":true}])", false, "lists no new output", false},
        DesktopCase{"ModeNotAnswered", R"([{"success":true}])", true, "did not answer", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SwayArrangement, RefusedMoveReportsFailureAndUnknownDisplayIsInvalid) {
    ScriptedSway sway([&](uint32_t type, const QByteArray&) -> std::optional<QByteArray> {
        if (type == ipc::kGetOutputs) return message(type, QByteArray("[") + kOneOutput + "]");
        if (type == ipc::kRunCommand)
            return message(type, R"([{"success":false,"error":"Invalid x position specified"}])");
        // One object serves both the version request and the subscription; each finds its own
        // fields in it.
        return message(type, R"({"success":true,"major":1,"minor":7})");
    });
    QTemporaryDir runtime;
    QString why;
    auto desktop = SwayDesktop::open(sway.path(), "/nonexistent/wayland-9", runtime.path(), &why);
    ASSERT_TRUE(desktop) << why.toStdString();
    DisplayConfiguration& arrangement = desktop->arrangement();
    // Output 3 must be listed before it is moved, or its case could fail as an unknown display
    // instead of by Sway's refusal.
    ASSERT_TRUE(waitUntil([&] { return !arrangement.activeDisplays().empty(); }));
    const struct {
        uint32_t id;
        ArrangementFailure failure;
        const char* why;
    } cases[] = {{3, ArrangementFailure::Refused, "Invalid x position"},
                 {77, ArrangementFailure::InvalidLayout, "no display 77"}};
    // Display 3 is the one in kOneOutput, so its move goes to Sway and brings back Sway's words.
    // The script never mentions 77, so that reason has to come from the arrangement itself.
    for (const auto& c : cases) {
        std::optional<ArrangementResult> result;
        QObject context;
        arrangement.applyOrigins({{c.id, QPoint(5, 5)}}, &context,
                                 [&](const ArrangementResult& r) { result = r; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 5000));
        EXPECT_EQ(result->failure, c.failure) << c.id;
        EXPECT_TRUE(result->why.contains(QLatin1String(c.why))) << result->why.toStdString();
    }
}

} // namespace
} // namespace velmora::wlroots
