// What a page or any peer on the network sends the browser server before anything trusts it: the last byte
// picks a WebSocket message (JSON text) or an HTTP request head. Checked: a message past the bound never
// decodes; what decodes is in range (a touch's kind 0 to 2, finite coordinates near the canvas, sizes from
// 1 to the largest side, a name and a secret within their bounds); a head is complete or refused only once
// its end or the bound is reached, a complete one is a GET or POST of a path with at most the headers
// allowed, a refused one carries one of the statuses the server answers with, and a prefix that lacks the
// end is never complete.

#include "FuzzSupport.h"
#include "browser/BrowserMessages.h"
#include "browser/HttpHead.h"

#include <cmath>
#include <fuzzer/FuzzedDataProvider.h>

using namespace velmora::browser;

namespace {

void checkMessage(const QByteArray& text) {
    const auto message = PageMessage::decode(text);
    if (!message) return;
    FUZZ_CHECK(text.size() <= PageMessage::kMaxMessageBytes, "a message of %lld bytes decoded",
               (long long)text.size());
    if (const auto* touch = std::get_if<PageMessage::Touch>(&*message)) {
        FUZZ_CHECK(touch->kind >= 0 && touch->kind <= 2, "kind %d", touch->kind);
        FUZZ_CHECK(std::isfinite(touch->x) && std::isfinite(touch->y) && std::fabs(touch->x) <= 16 &&
                       std::fabs(touch->y) <= 16,
                   "touch at %g, %g", double(touch->x), double(touch->y));
    }
    auto sizeOk = [](int w, int h) {
        return w >= 1 && h >= 1 && w <= PageMessage::kMaxScreenSide && h <= PageMessage::kMaxScreenSide;
    };
    if (const auto* screen = std::get_if<PageMessage::Screen>(&*message))
        FUZZ_CHECK(sizeOk(screen->width, screen->height), "screen %dx%d", screen->width, screen->height);
    if (const auto* hello = std::get_if<PageMessage::Hello>(&*message)) {
        FUZZ_CHECK(sizeOk(hello->width, hello->height), "hello %dx%d", hello->width, hello->height);
        FUZZ_CHECK(hello->name.size() <= PageMessage::kMaxNameLength, "a name of %lld",
                   (long long)hello->name.size());
    }
    if (const auto* pair = std::get_if<PageMessage::Pair>(&*message))
        FUZZ_CHECK(pair->secret.size() <= 128, "a secret of %lld", (long long)pair->secret.size());
}

void checkHead(const QByteArray& received) {
    using State = HttpHeadParser::State;
    const auto result = HttpHeadParser::parse(received);
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (result.state == State::Incomplete)
        FUZZ_CHECK(end < 0 && received.size() <= HttpHeadParser::kMaxBytes,
                   "incomplete with its end or past the bound");
    else
        FUZZ_CHECK(end >= 0 || received.size() > HttpHeadParser::kMaxBytes, "decided before its end");
    if (result.state == State::Complete) {
        const HttpHead& head = result.head;
        FUZZ_CHECK(head.method == "GET" || head.method == "POST", "method %s", head.method.constData());
        FUZZ_CHECK(head.path.startsWith('/') && !head.path.contains('?'), "path %s", head.path.constData());
        FUZZ_CHECK(head.headers.size() <= HttpHeadParser::kMaxHeaders, "%lld headers",
                   (long long)head.headers.size());
        // A prefix without the end is still coming.
        const auto prefix = HttpHeadParser::parse(received.left(end + 3));
        FUZZ_CHECK(prefix.state == State::Incomplete, "a prefix without its end decided");
    }
    if (result.state == State::Refused) {
        const int s = result.status;
        FUZZ_CHECK(s == 400 || s == 405 || s == 413 || s == 431, "status %d", s);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const bool head = in.ConsumeBool();
    const std::vector<char> rest = in.ConsumeRemainingBytes<char>();
    const QByteArray input(rest.data(), qsizetype(rest.size()));
    if (head)
        checkHead(input);
    else
        checkMessage(input);
    return 0;
}
