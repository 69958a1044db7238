/*
 * Hooks Qt's message handler so a test can look up what was logged under one category. The handler
 * is a plain function without user data, so the constructor leaves the object in a static pointer
 * where the handler finds it. Lines are stored and copied out under a mutex, as messages can come
 * from other threads.
 */
#pragma once

#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>
#include <algorithm>
#include <cstring>

namespace velmora::test {

// Records the Qt log messages of one category while it lives (and passes every message on to the
// handler installed before). One at a time.
class QtMessageCapture {
  public:
    explicit QtMessageCapture(const char* category) : category_(category) {
        current() = this;
        previous_ = qInstallMessageHandler(&QtMessageCapture::handle);
    }
    ~QtMessageCapture() {
        qInstallMessageHandler(previous_);
        // Cleared last: a message that meets a null pointer in handle() is dropped, not passed on.
        current() = nullptr;
    }
    QtMessageCapture(const QtMessageCapture&) = delete;
    QtMessageCapture& operator=(const QtMessageCapture&) = delete;

    QStringList lines() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }
    bool contains(const QString& text) const {
        const QStringList all = lines();
        return std::any_of(all.begin(), all.end(), [&](const QString& l) { return l.contains(text); });
    }

  private:
    static QtMessageCapture*& current() {
        static QtMessageCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        QtMessageCapture* self = current();
        if (!self) return;
        if (context.category && std::strcmp(context.category, self->category_) == 0) {
            // Held for the append only, so the previous handler runs without the lock.
            QMutexLocker lock(&self->mutex_);
            self->lines_ << message;
        }
        if (self->previous_) self->previous_(type, context, message);
    }

    // Only the pointer is kept, so the string must outlive the capture.
    const char* category_;
    QtMessageHandler previous_ = nullptr;
    mutable QMutex mutex_;
    QStringList lines_;
};

} // namespace velmora::test
