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
        case UsbmuxResult::ok:
            return "success";
        case UsbmuxResult::badCommand:
            return "illegal command";
        case UsbmuxResult::badDevice:
            return "unknown device";
        case UsbmuxResult::connectionRefused:
            return "connection refused";
        case UsbmuxResult::badVersion:
            return "invalid version";
        }
        return "usbmuxd result " + std::to_string(value);
    }
};

class LirakitCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "lirakit"; }
    std::string message(int value) const override {
        switch (Errc(value)) {
        case Errc::badFrameVersion:
            return "Frame header with an unknown version";
        case Errc::frameTooLarge:
            return "Frame exceeds the payload size limit";
        case Errc::packetTooSmall:
            return "Received a packet that is too small";
        case Errc::packetTooLarge:
            return "Received a packet that is too large";
        case Errc::unexpectedPacketProtocol:
            return "Unexpected packet protocol";
        case Errc::unexpectedPacketType:
            return "Unexpected packet type";
        case Errc::replyWithoutResult:
            return "Reply without a result number";
        case Errc::malformedPlist:
            return "Malformed property list";
        case Errc::unsupportedPlistValue:
            return "Value that a property list cannot hold";
        }
        return "lirakit error " + std::to_string(value);
    }
};

} // namespace

const std::error_category& usbmuxdCategory() {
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

std::error_code make_error_code(Errc error) {
    return {int(error), lirakitCategory()};
}

QString errorMessage(const std::error_code& error) {
    return QString::fromLocal8Bit(error.message());
}

void assertionFailure(const char* text, const char* file, int line) {
    QMessageLogger(file, line, nullptr, lcLirakit().categoryName())
        .fatal("Assertion failure: %s (%s:%d)", text, file, line);
    std::abort(); // fatal() does not return either; the compiler is not told so
}

} // namespace lirakit
