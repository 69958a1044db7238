/*
 * Turns the library's two error enums into std::error_code values and their texts. Each
 * make_error_code pairs an enum's number with its category, which later supplies the message that
 * errorMessage converts for Qt. Programming errors take another route: assertionFailure logs and
 * ends the process.
 */
#include "Error.h"

#include <cstdlib>
#include <string>

namespace lirakit {

Q_LOGGING_CATEGORY(lcLirakit, "velmora.lirakit")

namespace {

class UsbmuxdCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "usbmuxd"; }
    std::string message(int value) const override {
        switch (UsbmuxResult(value)) {
        case UsbmuxResult::Ok:
            return "success";
        case UsbmuxResult::BadCommand:
            return "illegal command";
        case UsbmuxResult::BadDevice:
            return "unknown device";
        case UsbmuxResult::ConnectionRefused:
            return "connection refused";
        case UsbmuxResult::BadVersion:
            return "invalid version";
        }
        // Numbers outside the enum still get a text: 7 gives "usbmuxd result 7".
        return "usbmuxd result " + std::to_string(value);
    }
};

class LirakitCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "lirakit"; }
    std::string message(int value) const override {
        switch (Errc(value)) {
        case Errc::BadFrameVersion:
            return "Frame header with an unknown version";
        case Errc::FrameTooLarge:
            return "Frame exceeds the payload size limit";
        case Errc::PacketTooSmall:
            return "Received a packet that is too small";
        case Errc::PacketTooLarge:
            return "Received a packet that is too large";
        case Errc::UnexpectedPacketProtocol:
            return "Unexpected packet protocol";
        case Errc::UnexpectedPacketType:
            return "Unexpected packet type";
        case Errc::ReplyWithoutResult:
            return "Reply without a result number";
        case Errc::MalformedPlist:
            return "Malformed property list";
        case Errc::UnsupportedPlistValue:
            return "Value that a property list cannot hold";
        }
        return "lirakit error " + std::to_string(value);
    }
};

} // namespace

const std::error_category& usbmuxdCategory() {
    // Error codes compare categories by address, so one object must serve all callers. A local
    // static is also ready when another static initializer asks for it.
    static const UsbmuxdCategory category;
    return category;
}

const std::error_category& lirakitCategory() {
    static const LirakitCategory category;
    return category;
}

std::error_code make_error_code(UsbmuxResult result) {
    return {int(result), usbmuxdCategory()};
}

// Found by argument-dependent lookup when an Errc is assigned to a std::error_code, as in failure
// = Errc::BadFrameVersion.
std::error_code make_error_code(Errc error) {
    return {int(error), lirakitCategory()};
}

QString errorMessage(const std::error_code& error) {
    // The system's errno texts may be in the locale's encoding, hence not fromUtf8.
    return QString::fromLocal8Bit(error.message());
}

void assertionFailure(const char* text, const char* file, int line) {
    // File and line are repeated in the text, so they show even if the message pattern omits them.
    QMessageLogger(file, line, nullptr, lcLirakit().categoryName())
        .fatal("Assertion failure: %s (%s:%d)", text, file, line);
    std::abort(); // fatal() does not return either; the compiler is not told so
}

} // namespace lirakit
