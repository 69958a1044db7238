// usbmux-sim driven through its real socket by a raw client: replies, broadcasts, relays and
// the packets it must refuse.

#include "UsbmuxSim.h"

#include "RawMuxClient.h"

#include <QFileInfo>
#include <QJsonObject>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace usbmuxtest;
using velmora::test::UsbmuxSim;

namespace {

// The tests start the daemon, connect clients to its socket, change its devices with text commands
// and compare what comes back over the socket with the events it logs. One fixture owns the
// daemon, so devices, listeners and the plist format last for a single test. The order of reads
// matters: packets on a connection are taken one by one, so a reply left unread would be mistaken
// for the next broadcast. A successful Connect ends packet mode on its connection, and from then
// on the tests compare raw bytes. Teardown stops a daemon that still runs and checks its stderr,
// so a test can also fail after its body has passed.
constexpr quint32 kOneMiB = 1024 * 1024;

::testing::AssertionResult isResult(const std::optional<Packet>& packet, quint32 tag, quint64 number) {
    // Comes first because the checks below dereference the packet.
    if (!packet) return ::testing::AssertionFailure() << "no packet";
    if (packet->protocol != 1 || packet->type != 8)
        return ::testing::AssertionFailure()
               << "header protocol " << packet->protocol << " type " << packet->type;
    // A reply carries the tag of its request, which is how a test knows which request was
    // answered.
    if (packet->tag != tag)
        return ::testing::AssertionFailure() << "tag " << packet->tag << ", expected " << tag;
    if (stringAt(packet->plist.get(), "MessageType") != QStringLiteral("Result"))
        return ::testing::AssertionFailure() << "not a Result: " << packet->payload.constData();
    // The value is optional. A missing Number compares unequal to any expected number, so it fails
    // here too and is printed as -1.
    const auto got = uintAt(packet->plist.get(), "Number");
    if (got != number)
        return ::testing::AssertionFailure()
               << "Number " << (got ? qint64(*got) : -1) << ", expected " << number;
    return ::testing::AssertionSuccess();
}

// The shape of an "Attached" broadcast and of a "DeviceList" entry.
::testing::AssertionResult isAttached(plist_t message, quint64 deviceId, const QString& serial) {
    if (stringAt(message, "MessageType") != QStringLiteral("Attached"))
        return ::testing::AssertionFailure() << "MessageType is not Attached";
    if (uintAt(message, "DeviceID") != deviceId)
        return ::testing::AssertionFailure() << "DeviceID differs from " << deviceId;
    // Borrowed from the message, which keeps ownership, so it must not be freed here.
    plist_t properties = plist_dict_get_item(message, "Properties");
    // The device number has to be the same here as at the top level of the message. All five
    // properties share one failure text, so a mismatch doesn't say which of them differed.
    if (stringAt(properties, "ConnectionType") != QStringLiteral("USB") ||
        uintAt(properties, "DeviceID") != deviceId || uintAt(properties, "LocationID") != 0u ||
        uintAt(properties, "ProductID") != 4779u || stringAt(properties, "SerialNumber") != serial)
        return ::testing::AssertionFailure() << "Properties differ";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult isAttachedBroadcast(const std::optional<Packet>& packet, quint64 deviceId,
                                               const QString& serial) {
    if (!packet) return ::testing::AssertionFailure() << "no packet";
    // Tag 0 marks a message nobody asked for. The requests in these tests use nonzero tags, so a
    // broadcast that reused the tag of an earlier Listen is caught here.
    if (packet->tag != 0) return ::testing::AssertionFailure() << "broadcast with tag " << packet->tag;
    return isAttached(packet->plist.get(), deviceId, serial);
}

// The serial expected when a device is attached without one: its number in hexadecimal, padded
// with zeros to 40 digits. Device 5 gives 39 zeros and a 5, and device 10 would end in "a".
QString defaultSerial(quint32 id) {
    return QStringLiteral("%1").arg(id, 40, 16, QLatin1Char('0'));
}

class UsbmuxSimTest : public ::testing::Test {
  protected:
    // An ASSERT in a helper leaves only the helper, so callers wrap these helpers in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. ASSERT macros also need a function
    // returning void, which is why the helpers give nothing back.
    void startSim(const QStringList& args = {}) {
        QString why;
        ASSERT_TRUE(m_sim.start(args, &why)) << why.toStdString();
    }

    void connectClient(RawMuxClient& client) {
        ASSERT_TRUE(client.connectTo(m_sim.socketPath())) << std::strerror(errno);
    }

    // Reads the Result too, so the next packet on this client is a broadcast. If devices are
    // already attached, their Attached messages are waiting right behind it and the test has to
    // read them.
    void listen(RawMuxClient& client, quint32 tag = 1) {
        ASSERT_NO_FATAL_FAILURE(connectClient(client));
        ASSERT_TRUE(client.sendRequest(tag, request("Listen").get()));
        ASSERT_TRUE(isResult(client.readPacket(), tag, 0));
    }

    // A connection still in step answers a ListDevices with its tag as the very next packet.
    void expectStillServing(RawMuxClient& client, quint32 tag) {
        ASSERT_TRUE(client.sendRequest(tag, request("ListDevices").get()));
        const auto reply = client.readPacket();
        ASSERT_TRUE(reply);
        // Use a tag this connection has not used before: a late reply or a stray broadcast would
        // then show up here as a wrong tag.
        EXPECT_EQ(reply->tag, tag);
        EXPECT_NE(plist_dict_get_item(reply->plist.get(), "DeviceList"), nullptr);
    }

    // A daemon built with sanitizers reports on stderr and through its exit code.
    void TearDown() override {
        // A test may have ended the daemon itself; then there is nothing to stop, but the stderr
        // check below still runs.
        if (m_sim.isRunning()) {
            EXPECT_TRUE(m_sim.stop())
                << "usbmux-sim did not end cleanly: " << m_sim.stderrText().toStdString();
        }
        // Its own messages start with its name; anything else (a Qt warning, a sanitizer report)
        // is a fault.
        for (const QString& line : m_sim.stderrText().split('\n', Qt::SkipEmptyParts))
            EXPECT_TRUE(line.startsWith("usbmux-sim: ")) << line.toStdString();
    }

    // Its paths can be used before start(): one test puts a socket file at socketPath() first.
    UsbmuxSim m_sim;
};

TEST_F(UsbmuxSimTest, ListenAnswersZeroThenAnnouncesDevicesAlreadyPresent) {
    ASSERT_NO_FATAL_FAILURE(startSim({"--device", "3:2345=tcp:5555,serial=SER3", "--device", "5"}));
    RawMuxClient client;
    // Connects by hand instead of through listen(), which would consume the reply whose size and
    // format are checked below.
    ASSERT_NO_FATAL_FAILURE(connectClient(client));
    ASSERT_TRUE(client.sendRequest(1, request("Listen").get()));

    const auto reply = client.readPacket();
    ASSERT_TRUE(isResult(reply, 1, 0));
    // The size field counts the 16-byte header as well as the payload.
    EXPECT_EQ(reply->size, quint32(16 + reply->payload.size()));
    EXPECT_TRUE(reply->payload.startsWith("<?xml")) << "replies are XML unless asked otherwise";
    // The Result must come before the announcements. Device 3 was given a serial, while device 5
    // falls back to the default one.
    EXPECT_TRUE(isAttachedBroadcast(client.readPacket(), 3, QStringLiteral("SER3")));
    EXPECT_TRUE(isAttachedBroadcast(client.readPacket(), 5, defaultSerial(5)));
    EXPECT_TRUE(m_sim.waitForEvent("listen"));
}

TEST_F(UsbmuxSimTest, AttachAndDetachReachEveryListenerAndNoOneElse) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    RawMuxClient first, second, bystander;
    ASSERT_NO_FATAL_FAILURE(listen(first, 1));
    // Tag 7 equals the device number attached below, but the broadcast must still carry tag 0 on
    // this connection.
    ASSERT_NO_FATAL_FAILURE(listen(second, 7));
    ASSERT_NO_FATAL_FAILURE(connectClient(bystander));

    ASSERT_EQ(m_sim.command("attach 7 2345=tcp:5555 serial=ABC"), "ok");
    for (RawMuxClient* listener : {&first, &second})
        EXPECT_TRUE(isAttachedBroadcast(listener->readPacket(), 7, QStringLiteral("ABC")));

    ASSERT_EQ(m_sim.command("detach 7"), "ok");
    for (RawMuxClient* listener : {&first, &second}) {
        const auto packet = listener->readPacket();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->tag, 0u);
        EXPECT_EQ(stringAt(packet->plist.get(), "MessageType"), QStringLiteral("Detached"));
        EXPECT_EQ(uintAt(packet->plist.get(), "DeviceID"), 7u);
    }
    // The bystander never listened: its first packet is the answer to its own request.
    ASSERT_NO_FATAL_FAILURE(expectStillServing(bystander, 4));
    // The log has to show the same serial and port mapping that the command gave, with the port
    // number as a string key.
    const auto attach = m_sim.waitForEvent("attach");
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->value("serial").toString(), "ABC");
    EXPECT_EQ(attach->value("ports").toObject().value("2345").toString(), "tcp:5555");
    EXPECT_TRUE(m_sim.waitForEvent("detach"));
}

TEST_F(UsbmuxSimTest, CommandsFromStdinActLikeControlCommands) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    RawMuxClient listener;
    ASSERT_NO_FATAL_FAILURE(listen(listener));
    ASSERT_TRUE(m_sim.stdinCommand("attach 8 2345=tcp:5555 2346=unix:/tmp/x.sock serial=S8"));
    EXPECT_TRUE(isAttachedBroadcast(listener.readPacket(), 8, QStringLiteral("S8")));
    // A command on stdin gets its answer in the event log. The source is tested as well as the
    // event name, so that a command from another channel can't match.
    const auto answer = m_sim.waitForEvent(
        [](const QJsonObject& e) { return e.value("event") == "command" && e.value("source") == "stdin"; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("reply").toString(), "ok");
    // Asked over the control channel, this shows that both channels work on the same devices. The
    // whole text is compared, so key order and spacing count as well.
    EXPECT_EQ(m_sim.command("list"),
              R"(ok [{"device":8,"ports":{"2345":"tcp:5555","2346":"unix:/tmp/x.sock"},"serial":"S8"}])");
}

TEST_F(UsbmuxSimTest, CommandsAnswerOkOrSayWhyNot) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    // In order: later lines depend on the state earlier ones left.
    const struct {
        const char* line;
        const char* answerStart;
    } cases[] = {
        {"attach 3 2345=tcp:5555", "ok"},
        {"attach 3", "error: "}, // already attached
        {"attach x", "error: "},
        {"attach 4 2345=ftp:1", "error: "},
        {"attach 4 70000=tcp:1", "error: "},
        {"attach 4 2345=tcp:0", "error: "},
        {"attach 4 2345", "error: "},
        {"detach 9", "error: "},
        {"detach", "error: "},
        {"format pdf", "error: "},
        {"format binary", "ok"},
        {"frobnicate", "error: "},
        {"list", "ok [{\"device\":3,"},
        {"detach 3", "ok"},
        {"list", "ok []"},
    };
    // The refused lines must leave nothing behind. Device 4 is refused four times, so after
    // "detach 3" the last list has to be empty; a half-finished attach would still be in it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const QString answer = m_sim.command(c.line);
        EXPECT_TRUE(answer.startsWith(c.answerStart)) << answer.toStdString();
        // An answer starting with "error: harness" would also match the "error: " rows, so it is
        // ruled out separately and can't pass for a refusal by the daemon.
        EXPECT_FALSE(answer.startsWith("error: harness"));
    }
}

struct ConnectCase {
    const char* name;
    quint64 deviceId;
    // The protocol carries the port with its two bytes swapped, which wirePort() does: 2345 is
    // 0x0929 and is sent as 0x2909, or 10505. With nullopt the request names no port.
    std::optional<quint64> portNumber; // as sent on the wire
    quint64 expected;
};

// Names, not bytes, in the test list.
void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds on the fixture, so its helpers and the teardown checks apply to each parameter as well.
class ConnectResultTest : public UsbmuxSimTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectResultTest, AnswersTheResultAndKeepsServing) {
    // Stays in scope for the whole test, as does the live endpoint, because the daemon only tries
    // an endpoint when the Connect arrives.
    RefusingTcpPort refusing;
    ASSERT_NE(refusing.port(), 0);
    // Port 2347 really works on device 3. A daemon that ignored the unknown device number, or that
    // took an unswapped 2347 at face value, would connect here and answer 0 instead of the
    // expected error.
    Endpoint live;
    ASSERT_TRUE(live.listenTcp());
    ASSERT_NO_FATAL_FAILURE(startSim());
    // The last two values go in through one arg() call, which replaces both in a single pass, so a
    // percent sign in the directory name is not taken for a placeholder.
    ASSERT_EQ(m_sim.command(QStringLiteral("attach 3 2345=tcp:%1 2346=unix:%2/missing.sock 2347=%3")
                                .arg(refusing.port())
                                .arg(m_sim.tempDir(), live.address())),
              "ok");

    RawMuxClient client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client));
    const ConnectCase& c = GetParam();
    ASSERT_TRUE(client.sendRequest(5, request("Connect", c.deviceId, c.portNumber).get()));
    EXPECT_TRUE(isResult(client.readPacket(), 5, c.expected));
    // A refused connect leaves the connection a request channel.
    ASSERT_NO_FATAL_FAILURE(expectStillServing(client, 6));
}

// The expected numbers separate three kinds of failure: 1 for a request that can't be understood,
// 2 for a device that isn't attached, and 3 for a port with no mapping or with an endpoint that
// can't be reached.
INSTANTIATE_TEST_SUITE_P(
    UsbmuxSim, ConnectResultTest,
    ::testing::Values(ConnectCase{"UnknownDevice", 9, wirePort(2347), 2},
                      ConnectCase{"PortWithoutEndpoint", 3, wirePort(2400), 3},
                      ConnectCase{"RefusedTcpEndpoint", 3, wirePort(2345), 3},
                      ConnectCase{"MissingUnixEndpoint", 3, wirePort(2346), 3},
                      // 2347 sent without the byte swap names port 43785, which has no endpoint.
                      ConnectCase{"PortNotByteSwapped", 3, 2347, 3},
                      ConnectCase{"NoPortNumber", 3, std::nullopt, 1}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

struct RelayCase {
    const char* name;
    bool unixEndpoint;
    bool clientCloses; // otherwise the device side closes
};

void PrintTo(const RelayCase& c, std::ostream* os) {
    *os << c.name;
}

class RelayTest : public UsbmuxSimTest, public ::testing::WithParamInterface<RelayCase> {};

// Writes on a thread of its own while the test reads the far side, since the relay only takes
// more when the far side drains.
QByteArray sendWhileReading(RawMuxClient& writer, RawMuxClient& reader, const QByteArray& bytes) {
    // Needs no lock: the thread writes it, and this function reads it only after join().
    bool sent = false;
    std::thread thread([&] { sent = writer.send(bytes); });
    // The read has a 20 second limit and may come back short. The thread is joined either way,
    // since destroying a joinable thread would end the process.
    QByteArray got = reader.readBytes(bytes.size(), 20000);
    thread.join();
    // A failed send gives an empty array, which can't equal the non-empty data the caller compares
    // it with.
    return sent ? got : QByteArray();
}

// Gives bytes whose place can be checked. Seed 1 starts 1, 32, 63 and seed 2 starts 2, 33, 64, so
// swapped directions or shifted data show up. As 31 is odd, the values repeat only after 256
// bytes; a gap of exactly that length is noticed by the total size.
QByteArray pattern(qsizetype size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed) & 0xff);
    return bytes;
}

TEST_P(RelayTest, RelaysBytesBothWaysUntilOneSideCloses) {
    const RelayCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSim());
    Endpoint endpoint;
    ASSERT_TRUE(c.unixEndpoint ? endpoint.listenUnix(m_sim.tempDir() + "/device.sock")
                               : endpoint.listenTcp());
    ASSERT_EQ(m_sim.command("attach 3 2345=" + endpoint.address()), "ok");

    RawMuxClient client, device;
    ASSERT_NO_FATAL_FAILURE(connectClient(client));
    // Bytes sent right behind the request belong to the device port too.
    ASSERT_TRUE(
        client.send(encodePacket(1, xmlPlist(request("Connect", 3, wirePort(2345)).get())) + "early"));
    ASSERT_TRUE(isResult(client.readPacket(), 1, 0));
    ASSERT_TRUE(endpoint.accept(device));
    // These five bytes came in with the Connect packet, so the daemon has to hand on what it had
    // already read past the end of the request. They count in the toDevice total below.
    EXPECT_EQ(device.readBytes(5), "early");

    // More than the relay's buffers hold, so its flow control has to work.
    const QByteArray up = pattern(3 * kOneMiB, 1);
    const QByteArray down = pattern(3 * kOneMiB, 2);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(sendWhileReading(client, device, up) == up);
    EXPECT_TRUE(sendWhileReading(device, client, down) == down);

    // Bytes written just before a close still arrive, then the close does.
    RawMuxClient& closer = c.clientCloses ? client : device;
    // Both names are references to the clients above, so closing one really closes that end of the
    // relay.
    RawMuxClient& other = c.clientCloses ? device : client;
    ASSERT_TRUE(closer.send("last"));
    closer.close();
    EXPECT_EQ(other.readBytes(4), "last");
    EXPECT_TRUE(other.waitClosed());

    // The event is checked after the close has passed through, when the totals are final.
    const auto closed = m_sim.waitForEvent("relay-closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->value("closedBy").toString(), c.clientCloses ? "client" : "device");
    EXPECT_EQ(closed->value("device").toInt(), 3);
    EXPECT_EQ(closed->value("port").toInt(), 2345);
    // If the client closes, toDevice is 5 + 3145728 + 4 = 3145737 and toClient is 3145728. If the
    // device closes, the four bytes of "last" move to the other total: 3145733 and 3145732.
    EXPECT_EQ(closed->value("toDevice").toInteger(), 5 + up.size() + (c.clientCloses ? 4 : 0));
    EXPECT_EQ(closed->value("toClient").toInteger(), down.size() + (c.clientCloses ? 0 : 4));
}

INSTANTIATE_TEST_SUITE_P(
    UsbmuxSim, RelayTest,
    ::testing::Values(RelayCase{"TcpClientCloses", false, true}, RelayCase{"TcpDeviceCloses", false, false},
                      RelayCase{"UnixClientCloses", true, true}, RelayCase{"UnixDeviceCloses", true, false}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.name); });

TEST_F(UsbmuxSimTest, ListenerThatConnectsGetsNoMoreBroadcastsInItsRelay) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    Endpoint endpoint;
    ASSERT_TRUE(endpoint.listenTcp());
    ASSERT_EQ(m_sim.command("attach 3 2345=" + endpoint.address()), "ok");
    RawMuxClient client, device;
    ASSERT_NO_FATAL_FAILURE(listen(client));
    // Device 3 was attached before the Listen, so its announcement is already on the way and must
    // be read before the Connect reply.
    EXPECT_TRUE(isAttachedBroadcast(client.readPacket(), 3, defaultSerial(3)));
    ASSERT_TRUE(client.sendRequest(2, request("Connect", 3, wirePort(2345)).get()));
    // After this Result the connection carries plain bytes, and a broadcast written to it would
    // corrupt the device's data.
    ASSERT_TRUE(isResult(client.readPacket(), 2, 0));
    ASSERT_TRUE(endpoint.accept(device));

    // The daemon has written any broadcast before it answers the command, so a leaked one
    // would come before the device's byte.
    ASSERT_EQ(m_sim.command("attach 9"), "ok");
    ASSERT_TRUE(device.send("d"));
    EXPECT_EQ(client.readBytes(1), "d");
}

TEST_F(UsbmuxSimTest, DetachClosesTheDevicesRelaysOnly) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    Endpoint endpoint3, endpoint4;
    ASSERT_TRUE(endpoint3.listenTcp());
    ASSERT_TRUE(endpoint4.listenTcp());
    // Both devices map the same port number, so the daemon can only pick the right relay by its
    // device.
    ASSERT_EQ(m_sim.command("attach 3 2345=" + endpoint3.address()), "ok");
    ASSERT_EQ(m_sim.command("attach 4 2345=" + endpoint4.address()), "ok");

    RawMuxClient client3, device3, client4, device4;
    // The tuples hold pointers, so the loop works on the clients declared above and they stay
    // connected for the checks after it.
    for (auto [client, device, endpoint, id] :
         {std::tuple{&client3, &device3, &endpoint3, 3}, std::tuple{&client4, &device4, &endpoint4, 4}}) {
        ASSERT_NO_FATAL_FAILURE(connectClient(*client));
        ASSERT_TRUE(client->sendRequest(1, request("Connect", id, wirePort(2345)).get()));
        ASSERT_TRUE(isResult(client->readPacket(), 1, 0));
        ASSERT_TRUE(endpoint->accept(*device));
    }

    ASSERT_EQ(m_sim.command("detach 3"), "ok");
    // Detaching has to close both ends of the relay, the client's and the endpoint's.
    EXPECT_TRUE(client3.waitClosed());
    EXPECT_TRUE(device3.waitClosed());
    const auto closed = m_sim.waitForEvent("relay-closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->value("closedBy").toString(), "detach");
    EXPECT_EQ(closed->value("device").toInt(), 3);

    // Device 4's relay is untouched.
    ASSERT_TRUE(client4.send("still"));
    EXPECT_EQ(device4.readBytes(5), "still");
}

TEST_F(UsbmuxSimTest, ListDevicesGivesAttachedShapedEntries) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    RawMuxClient client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client));

    ASSERT_TRUE(client.sendRequest(1, request("ListDevices").get()));
    auto reply = client.readPacket();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag, 1u);
    plist_t list = plist_dict_get_item(reply->plist.get(), "DeviceList");
    // With no devices the key must still be there and hold an empty array.
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(plist_get_node_type(list), PLIST_ARRAY);
    EXPECT_EQ(plist_array_get_size(list), 0u);

    ASSERT_EQ(m_sim.command("attach 3 2345=tcp:5555"), "ok");
    ASSERT_EQ(m_sim.command("attach 4 serial=FOUR"), "ok");
    ASSERT_TRUE(client.sendRequest(2, request("ListDevices").get()));
    reply = client.readPacket();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag, 2u);
    // The node belongs to the reply it came from. Assigning the second reply released the first
    // one's tree, so the list has to be looked up again.
    list = plist_dict_get_item(reply->plist.get(), "DeviceList");
    ASSERT_EQ(plist_array_get_size(list), 2u);
    EXPECT_TRUE(isAttached(plist_array_get_item(list, 0), 3, defaultSerial(3)));
    EXPECT_TRUE(isAttached(plist_array_get_item(list, 1), 4, QStringLiteral("FOUR")));
}

class BadSizeTest : public UsbmuxSimTest, public ::testing::WithParamInterface<quint32> {};

TEST_P(BadSizeTest, ClosesThatClientAndServesOthers) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    RawMuxClient bad, good;
    ASSERT_NO_FATAL_FAILURE(connectClient(bad));
    // Connected before the bad packet is sent, so this also shows that a connection already open
    // survives the rejection.
    ASSERT_NO_FATAL_FAILURE(connectClient(good));
    // Only a 16-byte header goes out, with the parameter as its announced size. The daemon has to
    // decide from that field alone, without waiting for a payload.
    ASSERT_TRUE(bad.send(encodePacket(1, {}, 1, 8, GetParam())));
    EXPECT_TRUE(bad.waitClosed());
    const auto rejected = m_sim.waitForEvent("rejected");
    ASSERT_TRUE(rejected);
    // Compared as 64-bit numbers so that 0xffffffff stays 4294967295 and doesn't turn into -1.
    EXPECT_EQ(rejected->value("size").toInteger(), qint64(GetParam()));

    ASSERT_TRUE(good.sendRequest(1, request("Listen").get()));
    EXPECT_TRUE(isResult(good.readPacket(), 1, 0));
}

// 0 and 15 are smaller than the header itself, 1 MiB + 1 is just over the limit, and the last is
// the largest value the field can hold. Exactly 1 MiB is allowed, as the next test shows.
INSTANTIATE_TEST_SUITE_P(UsbmuxSim, BadSizeTest, ::testing::Values(0u, 15u, kOneMiB + 1, 0xffffffffu));

TEST_F(UsbmuxSimTest, PacketOfTheLargestSizeIsServed) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    RawMuxClient client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client));
    Plist message = request("ListDevices");
    const QByteArray empty = xmlPlist(message.get());
    // Pad the dictionary with a string so the whole packet is exactly 1 MiB.
    const qsizetype padKeyOverhead = xmlPlist([] {
                                         // Encodes a second request to measure what the Pad entry
                                         // adds around its text, such as the key, tags and line
                                         // breaks.
                                         Plist m = request("ListDevices");
                                         plist_dict_set_item(m.get(), "Pad", plist_new_string(""));
                                         return m;
                                     }()
                                                  .get())
                                         .size() -
                                     empty.size();
    // The filler is 1 MiB less the 16-byte header, the plain request and the entry's overhead. An
    // "x" needs no escaping in XML, so each one adds exactly one byte. The dictionary takes
    // ownership of the new string node.
    plist_dict_set_item(
        message.get(), "Pad",
        plist_new_string(QByteArray(kOneMiB - 16 - empty.size() - padKeyOverhead, 'x').constData()));
    const QByteArray packet = encodePacket(3, xmlPlist(message.get()));
    // Stops the test if the encoder's output doesn't add up as reckoned; a smaller packet would
    // pass without testing the limit.
    ASSERT_EQ(packet.size(), qsizetype(kOneMiB));
    ASSERT_TRUE(client.send(packet));
    const auto reply = client.readPacket();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag, 3u);
    EXPECT_NE(plist_dict_get_item(reply->plist.get(), "DeviceList"), nullptr);
}

struct MalformedCase {
    const char* name;
    // Has to be encoded with tag 9, since the test expects the error reply to echo it.
    QByteArray packet;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedRequestTest : public UsbmuxSimTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRequestTest, IsAnsweredWithNumberOneAndTheStreamStaysInStep) {
    // With device 3 and port 2345 in place, a Connect case fails because of its own form and not
    // for want of a device or mapping.
    ASSERT_NO_FATAL_FAILURE(startSim({"--device", "3:2345=tcp:5555"}));
    RawMuxClient client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client));
    ASSERT_TRUE(client.send(GetParam().packet));
    EXPECT_TRUE(isResult(client.readPacket(), 9, 1));
    ASSERT_NO_FATAL_FAILURE(expectStillServing(client, 10));
    EXPECT_TRUE(m_sim.waitForEvent("bad-request"));
}

// Each packet has one thing wrong. The two header cases carry a valid Listen, and the Connect
// without a device names port 10505, which is 2345 swapped. Port 0x10000 needs 17 bits; cut down
// to 16 it would become 0, so the daemon must check the range before narrowing it.
INSTANTIATE_TEST_SUITE_P(
    UsbmuxSim, MalformedRequestTest,
    ::testing::Values(
        MalformedCase{"UnknownMessageType", encodePacket(9, xmlPlist(request("ReadBUID").get()))},
        MalformedCase{"NoMessageType", encodePacket(9, xmlPlist(Plist(plist_new_dict()).get()))},
        MalformedCase{"NotAPlist", encodePacket(9, "this is not a property list")},
        MalformedCase{"EmptyPayload", encodePacket(9, {})},
        MalformedCase{"BinaryProtocol", encodePacket(9, xmlPlist(request("Listen").get()), 0, 8)},
        MalformedCase{"OtherType", encodePacket(9, xmlPlist(request("Listen").get()), 1, 1)},
        MalformedCase{"ConnectWithoutDevice", encodePacket(9, xmlPlist(request("Connect", {}, 10505).get()))},
        MalformedCase{"PortAbove16Bits", encodePacket(9, xmlPlist(request("Connect", 3, 0x10000).get()))}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST_F(UsbmuxSimTest, BinaryFormatRepliesAndBroadcastsAreBinaryPlists) {
    ASSERT_NO_FATAL_FAILURE(startSim({"--plist-format", "binary", "--device", "3"}));
    RawMuxClient client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client));
    // Requests are accepted in either format.
    ASSERT_TRUE(client.send(encodePacket(1, binaryPlist(request("Listen").get()))));
    const auto reply = client.readPacket();
    EXPECT_TRUE(isResult(reply, 1, 0));
    // EXPECT doesn't stop the test, so the reply is checked again before use. "bplist00" is the
    // start of a binary plist.
    EXPECT_TRUE(reply && reply->payload.startsWith("bplist00"));
    const auto broadcast = client.readPacket();
    EXPECT_TRUE(isAttachedBroadcast(broadcast, 3, defaultSerial(3)));
    EXPECT_TRUE(broadcast && broadcast->payload.startsWith("bplist00"));
}

TEST_F(UsbmuxSimTest, FormatCommandSwitchesLaterMessages) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    RawMuxClient client;
    ASSERT_NO_FATAL_FAILURE(listen(client));
    // The steps depend on each other: the second detaches the device the first attached. Starting
    // with binary shows a change from the XML default, and the second step shows the way back.
    const struct {
        const char* format;
        const char* command;
        const char* magic;
    } steps[] = {{"binary", "attach 4", "bplist00"}, {"xml", "detach 4", "<?xml"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.format);
        ASSERT_EQ(m_sim.command(QStringLiteral("format ") + step.format), "ok");
        ASSERT_EQ(m_sim.command(step.command), "ok");
        const auto broadcast = client.readPacket();
        ASSERT_TRUE(broadcast);
        EXPECT_TRUE(broadcast->payload.startsWith(step.magic));
        EXPECT_EQ(uintAt(broadcast->plist.get(), "DeviceID"), 4u);
    }
}

// Leaves a socket file behind with nobody listening, as a crashed daemon would.
bool makeStaleSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray encoded = path.toLocal8Bit();
    if (fd < 0 || encoded.size() >= qsizetype(sizeof addr.sun_path)) return false;
    // The address was zeroed above, so the copied path is already followed by its terminating NUL.
    std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    // bind() creates the socket file and close() does not remove it. As listen() is never called,
    // a later connect to the path is refused, which is how a stale socket can be told from a live
    // one.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST_F(UsbmuxSimTest, TakesOverAStaleSocketAndRemovesItsSocketsOnExit) {
    // Must come before startSim(), so that the daemon finds the path already taken.
    ASSERT_TRUE(makeStaleSocket(m_sim.socketPath()));
    ASSERT_NO_FATAL_FAILURE(startSim());
    RawMuxClient client;
    ASSERT_NO_FATAL_FAILURE(listen(client));
    client.close();

    // Stopped here and not in teardown, because the files can only be checked once the daemon has
    // ended.
    EXPECT_TRUE(m_sim.stop());
    EXPECT_FALSE(QFileInfo::exists(m_sim.socketPath()));
    EXPECT_FALSE(QFileInfo::exists(m_sim.controlPath()));
}

TEST_F(UsbmuxSimTest, QuitCommandEndsTheDaemon) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    ASSERT_EQ(m_sim.command("quit"), "ok");
    EXPECT_TRUE(m_sim.waitForEvent("exit"));
    // Looked at straight after the exit event, so the daemon has to remove its socket before it
    // logs that event.
    EXPECT_FALSE(QFileInfo::exists(m_sim.socketPath()));
}

TEST_F(UsbmuxSimTest, RefusesASocketAnotherDaemonServes) {
    ASSERT_NO_FATAL_FAILURE(startSim());
    // A separate instance that the fixture's teardown does not check; its start is expected to
    // fail.
    UsbmuxSim second;
    QString why;
    // The last --socket wins, so the second daemon aims at the first one's socket.
    EXPECT_FALSE(second.start({"--socket", m_sim.socketPath()}, &why));
    // The reason is checked too, so that a start failing for some other cause doesn't pass.
    EXPECT_TRUE(why.contains("already listening")) << why.toStdString();
    RawMuxClient client;
    ASSERT_NO_FATAL_FAILURE(listen(client)); // the first daemon is unharmed
}

} // namespace
