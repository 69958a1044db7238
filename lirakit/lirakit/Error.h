#pragma once

#include <QLoggingCategory>
#include <QString>
#include <system_error>

namespace lirakit {

// Errors crossing the USB link library are std::error_code values in one of three categories:
// - errno values in std::generic_category(): socket and daemon connection failures as the system reports
//   them, ETIMEDOUT for a daemon that does not answer, ECONNRESET for a daemon that hung up, ECANCELED for
//   an operation a close() interrupted, EPERM or ENOTCONN for a call made in the wrong state;
// - the usbmuxd daemon's result numbers in usbmuxdCategory(), the value being the number the daemon sent;
// - faults the library finds in what it reads or is asked to write, in lirakitCategory().
// A zero value means success.

// The "Number" of the daemon's "Result" reply.
enum class UsbmuxResult : int {
    Ok = 0,
    BadCommand = 1,        // "illegal command": the daemon did not understand the request
    BadDevice = 2,         // "unknown device": no attached device has that ID
    ConnectionRefused = 3, // "connection refused": nothing accepts on that port of the device
    BadVersion = 6,        // "invalid version": the daemon does not speak the request's protocol
};
const std::error_category& usbmuxdCategory();
std::error_code make_error_code(UsbmuxResult result);

enum class Errc : int {
    BadFrameVersion = 1,      // a frame header whose version field is not 1
    FrameTooLarge,            // a frame announcing more payload than the channel accepts
    PacketTooSmall,           // a usbmuxd size field below the 16-byte header
    PacketTooLarge,           // a usbmuxd size field above kUsbmuxPacketMaxReceiveSize
    UnexpectedPacketProtocol, // a usbmuxd packet whose protocol field is not 1 (property lists)
    UnexpectedPacketType,     // a usbmuxd packet whose type field is not 8 (property list)
    ReplyWithoutResult,       // a daemon reply without an integer "Number"
    MalformedPlist,           // bytes that are no property list, or one nested too deep or expanding too far
    UnsupportedPlistValue,    // a value a property list cannot carry, or one nested too deep to write
};
const std::error_category& lirakitCategory();
std::error_code make_error_code(Errc error);

// An errno value as an error code of the generic category.
inline std::error_code errnoCode(int errnoValue) {
    return {errnoValue, std::generic_category()};
}
// The error's text for logs and tools: the system's text for an errno value ("Connection refused"), the
// daemon's name for a result ("unknown device"), a short sentence for the library's own faults.
QString errorMessage(const std::error_code& error);

// The library's log lines ("velmora.lirakit"); QT_LOGGING_RULES="velmora.*=false" silences them.
Q_DECLARE_LOGGING_CATEGORY(lcLirakit)

// Programming errors stop the process with a text saying what is wrong.
[[noreturn]] void assertionFailure(const char* text, const char* file, int line);

} // namespace lirakit

namespace std {
template <> struct is_error_code_enum<lirakit::UsbmuxResult> : true_type {};
template <> struct is_error_code_enum<lirakit::Errc> : true_type {};
} // namespace std

#define LIRAKIT_ASSERT(condition, text)                                                                      \
    do {                                                                                                     \
        if (!(condition)) ::lirakit::assertionFailure(text, __FILE__, __LINE__);                             \
    } while (0)
