// What a page or any peer on the network sends before Velmora trusts it: JSON messages and HTTP heads.
#include "BrowserMessages.h"
#include "HttpHead.h"

#include <gtest/gtest.h>

using namespace velmora::browser;

namespace {

// Runs PageMessage::decode and HttpHeadParser::parse over tables of input, then checks the values
// they extract in two separate tests. The JSON table asks only whether decode returns a value. The
// HTTP table asks for a state and a status, where 0 goes with a head that is complete or still
// incomplete. Each row is one whole buffer, and its name is put in the trace so that a failure
// inside the loop can be told apart.
struct MessageCase {
    const char* name;
    QByteArray text;
    bool decodes;
};

TEST(PageMessageTest, DecodesOnlyWellFormedMessagesOfKnownShape) {
    // The other fields are those of a valid hello, so the 65-character name is the one reason left
    // to refuse it.
    const QByteArray longName =
        "{\"type\":\"hello\",\"name\":\"" + QByteArray(65, 'n') + "\",\"width\":8,\"height\":8}";
    // Coordinates have some slack: -0.1 and 1.2 pass, 1e9 does not. In the oversized row the pad
    // already adds kMaxMessageBytes characters, so the text is over the bound whatever the JSON
    // around it takes; it is still well-formed JSON of a known type.
    const MessageCase cases[] = {
        {"hello", R"({"type":"hello","name":"Chromium on Linux","width":1280,"height":720})", true},
        {"touch", R"({"type":"touch","kind":2,"x":0.5,"y":0.25})", true},
        {"touch off the canvas a little", R"({"type":"touch","kind":1,"x":-0.1,"y":1.2})", true},
        {"screen", R"({"type":"screen","width":640,"height":480})", true},
        {"ack", R"({"type":"ack"})", true},
        {"pair", R"({"type":"pair","secret":"abc"})", true},
        {"not JSON", "hello", false},
        {"an array", R"([{"type":"ack"}])", false},
        {"no type", R"({"kind":2,"x":0.5,"y":0.5})", false},
        {"unknown type", R"({"type":"reboot"})", false},
        {"type not a text", R"({"type":7})", false},
        {"touch x a text", R"({"type":"touch","kind":2,"x":"0.5","y":0.5})", false},
        {"touch without y", R"({"type":"touch","kind":2,"x":0.5})", false},
        {"touch kind out of range", R"({"type":"touch","kind":3,"x":0.5,"y":0.5})", false},
        {"touch kind fractional", R"({"type":"touch","kind":1.5,"x":0.5,"y":0.5})", false},
        // JSON has no infinities; a number too large for a double parses as one.
        {"touch x overflows to infinity", R"({"type":"touch","kind":0,"x":1e999,"y":0.5})", false},
        {"touch far off the canvas", R"({"type":"touch","kind":0,"x":1e9,"y":0.5})", false},
        {"screen of zero", R"({"type":"screen","width":0,"height":480})", false},
        {"screen negative", R"({"type":"screen","width":-640,"height":480})", false},
        {"screen too large", R"({"type":"screen","width":16385,"height":480})", false},
        {"screen not whole", R"({"type":"screen","width":640.5,"height":480})", false},
        {"hello without a name", R"({"type":"hello","width":8,"height":8})", false},
        {"hello with a long name", longName, false},
        {"pair with a number", R"({"type":"pair","secret":12})", false},
        {"oversized", R"({"type":"ack","pad":")" + QByteArray(PageMessage::kMaxMessageBytes, 'x') + "\"}",
         false},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PageMessage::decode(c.text).has_value(), c.decodes);
    }
}

TEST(PageMessageTest, KeepsWhatTheFieldsSay) {
    const auto touch = PageMessage::decode(R"({"type":"touch","kind":2,"x":0.5,"y":0.25})");
    ASSERT_TRUE(touch);
    // std::get throws if the variant holds another alternative, so this line also checks that the
    // type text selected Touch.
    const auto& t = std::get<PageMessage::Touch>(*touch);
    EXPECT_EQ(t.kind, 2);
    EXPECT_FLOAT_EQ(t.x, 0.5f);
    EXPECT_FLOAT_EQ(t.y, 0.25f);
    const auto hello = PageMessage::decode(R"({"type":"hello","name":"Tab","width":1280,"height":720})");
    ASSERT_TRUE(hello);
    const auto& h = std::get<PageMessage::Hello>(*hello);
    EXPECT_EQ(h.name, QStringLiteral("Tab"));
    EXPECT_EQ(h.width, 1280);
    EXPECT_EQ(h.height, 720);
}

struct HeadCase {
    const char* name;
    QByteArray bytes;
    HttpHeadParser::State state;
    int status;
};

TEST(HttpHeadTest, RefusesWhatIsNotASmallRequestWithoutBody) {
    using S = HttpHeadParser::State;
    // The value alone is kMaxBytes long, so both rows built on it exceed the bound, one without
    // the closing blank line and one with it. Past the bound, a missing end gives 431 and no
    // longer Incomplete.
    const QByteArray filler = "X-Fill: " + QByteArray(HttpHeadParser::kMaxBytes, 'a') + "\r\n";
    QByteArray manyHeaders = "GET / HTTP/1.1\r\n";
    // The <= is deliberate: it writes kMaxHeaders + 1 headers, one more than allowed.
    for (int i = 0; i <= HttpHeadParser::kMaxHeaders; ++i)
        manyHeaders += "X-" + QByteArray::number(i) + ": 1\r\n";
    // The status tells the reason: 431 for size, 405 for the method, 413 for a POST that announces
    // a body, 400 for the other refusals. The 413 row holds no body bytes, so Content-Length: 9 is
    // enough by itself, while a length of 0 is accepted.
    const HeadCase cases[] = {
        {"a page request", "GET /app.js HTTP/1.1\r\nHost: h:8443\r\n\r\n", S::Complete, 0},
        {"a post without body", "POST /credential HTTP/1.1\r\nContent-Length: 0\r\n\r\n", S::Complete, 0},
        {"half a head", "GET / HTTP/1.1\r\nHost: h", S::Incomplete, 0},
        {"a head that never ends", "GET / HTTP/1.1\r\n" + filler, S::Refused, 431},
        {"a head past the bound", "GET / HTTP/1.1\r\n" + filler + "\r\n", S::Refused, 431},
        {"too many headers", manyHeaders + "\r\n", S::Refused, 431},
        {"a body on a GET", "GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", S::Refused, 400},
        {"a chunked GET", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", S::Refused, 400},
        {"a body on a POST", "POST /credential HTTP/1.1\r\nContent-Length: 9\r\n\r\n", S::Refused, 413},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", S::Refused, 400},
        {"no path", "GET * HTTP/1.1\r\n\r\n", S::Refused, 400},
        {"an absolute target", "GET https://evil/ HTTP/1.1\r\n\r\n", S::Refused, 400},
        {"a header without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", S::Refused, 400},
        {"a bare line feed", "GET / HTTP/1.1\r\nHost: h\n\r\n\r\n", S::Refused, 400},
        {"another method", "PUT / HTTP/1.1\r\n\r\n", S::Refused, 405},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = HttpHeadParser::parse(c.bytes);
        EXPECT_EQ(result.state, c.state);
        EXPECT_EQ(result.status, c.status);
    }
}

// Header names match regardless of case, so HOST is found as host. Blanks around a value are
// trimmed, and the path loses its query: /link?x=1 becomes /link.
TEST(HttpHeadTest, ReadsPathHeadersAndCookies) {
    const auto result =
        HttpHeadParser::parse("GET /link?x=1 HTTP/1.1\r\nHOST: h:1\r\nOrigin:  https://h:1 \r\n"
                              "Cookie: a=1; velmora_credential=abc=; b=2\r\n\r\n");
    ASSERT_EQ(result.state, HttpHeadParser::State::Complete);
    EXPECT_EQ(result.head.path, "/link");
    EXPECT_EQ(result.head.header("host"), "h:1");
    EXPECT_EQ(result.head.header("origin"), "https://h:1");
    // The pair is split at its first equals sign, so a value may itself end in one.
    EXPECT_EQ(result.head.cookie("velmora_credential"), "abc=");
    // Cookie names must match whole: velmora is a prefix of a cookie that was sent, yet finds
    // nothing. Null, as distinct from empty, marks what is absent.
    EXPECT_TRUE(result.head.cookie("velmora").isNull());
    EXPECT_TRUE(result.head.header("upgrade").isNull());
}

} // namespace
