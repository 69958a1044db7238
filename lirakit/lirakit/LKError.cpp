/*
 * Turns the daemon's result numbers and the library's own failures into std::error_code values,
 * and error codes into text. Each make_error_code overload pairs a number with its category
 * object, and the category later picks the words, so equal numbers from the two enums stay
 * distinct. LKErrorMessage asks whatever category the code carries, which lets errno values go
 * through it as well.
 */
#include "LKError.h"

#include <cstdlib>
#include <string>

Q_LOGGING_CATEGORY(lcLirakit, "velmora.lirakit")

namespace {

class UsbmuxdCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "usbmuxd"; }
    std::string message(int value) const override {
        switch (LKUsbmuxResult(value)) {
        case LKUsbmuxResult::ok:
            return "success";
        case LKUsbmuxResult::badCommand:
            return "illegal command";
        case LKUsbmuxResult::badDevice:
            return "unknown device";
        case LKUsbmuxResult::connectionRefused:
            return "connection refused";
        case LKUsbmuxResult::badVersion:
            return "invalid version";
        }
        // Reached by a number that has no enumerator: if 99 is none, the text is "usbmuxd result
        // 99". With no default label above, a compiler can warn about an enumerator left without a
        // text.
        return "usbmuxd result " + std::to_string(value);
    }
};

class LirakitCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "lirakit"; }
    std::string message(int value) const override {
        switch (LKErrc(value)) {
        case LKErrc::badFrameVersion:
            return "Frame header with an unknown version";
        case LKErrc::frameTooLarge:
            return "Frame exceeds the payload size limit";
        case LKErrc::packetTooSmall:
            return "Received a packet that is too small";
        case LKErrc::packetTooLarge:
            return "Received a packet that is too large";
        case LKErrc::unexpectedPacketProtocol:
            return "Unexpected packet protocol";
        case LKErrc::unexpectedPacketType:
            return "Unexpected packet type";
        case LKErrc::replyWithoutResult:
            return "Reply without a result number";
        case LKErrc::malformedPlist:
            return "Malformed property list";
        case LKErrc::unsupportedPlistValue:
            return "Value that a property list cannot hold";
        }
        return "lirakit error " + std::to_string(value);
    }
};

} // namespace

// Error categories compare by address, so every code must refer to this one object. It is built on
// the first call.
const std::error_category& usbmuxdCategory() {
    static const UsbmuxdCategory category;
    return category;
}

const std::error_category& lirakitCategory() {
    static const LirakitCategory category;
    return category;
}

std::error_code make_error_code(LKUsbmuxResult result) {
    return {int(result), usbmuxdCategory()};
}

// Found by argument-dependent lookup when an LKErrc is passed where a std::error_code is expected,
// as LKChannel does with frameTooLarge.
std::error_code make_error_code(LKErrc error) {
    return {int(error), lirakitCategory()};
}

// System error texts may come in the locale's encoding, hence the local 8-bit conversion.
QString LKErrorMessage(const std::error_code& error) {
    return QString::fromLocal8Bit(error.message());
}

void LKAssertionFailure(const char* text, const char* file, int line) {
    QMessageLogger(file, line, nullptr, lcLirakit().categoryName())
        .fatal("Assertion failure: %s (%s:%d)", text, file, line);
    std::abort(); // fatal() does not return either; the compiler is not told so
}
