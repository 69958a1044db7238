#pragma once

#include <QString>
#include <functional>

// Error values crossing the USB link library: a domain, an integer code and an optional description.
// A default-constructed LKError means success.
struct LKError {
    QString domain;
    int code = 0;
    QString description;

    bool isNull() const { return domain.isEmpty(); }
    explicit operator bool() const { return !isNull(); }

    // The description when one was given; otherwise the system's text for a POSIX code, or a generic line.
    QString localizedDescription() const;
    QString toString() const; // "Domain code: description", for logs and tools

    static LKError posix(int errnoValue);
    static LKError make(const QString& domain, int code, const QString& description = {});
};

inline const QString LKErrorDomain = QStringLiteral("LKError");
inline const QString LKProtocolErrorDomain = QStringLiteral("LKProtocolError");
inline const QString LKUSBHubErrorDomain = QStringLiteral("LKUSBHubError");
inline const QString LKPOSIXErrorDomain = QStringLiteral("NSPOSIXErrorDomain");

// Warnings of the library go to the system log. Tests may install a sink to see them as well.
void LKLog(const QString& message);
void LKSetLogSink(std::function<void(const QString&)> sink);

// Programming errors stop the process with a fixed text.
[[noreturn]] void LKAssertionFailure(const char* text, const char* file, int line);
#define LK_ASSERT(condition, text)                                                                           \
    do {                                                                                                     \
        if (!(condition)) LKAssertionFailure(text, __FILE__, __LINE__);                                      \
    } while (0)
