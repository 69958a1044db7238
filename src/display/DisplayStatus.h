#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

namespace velmora {

// The virtual display as the window and the tray see it: the state they show and the two commands they
// give. The virtual display manager is the real one; view tests pass a stand-in the compiler checks
// against this.
class DisplayStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDisplayCreated READ isDisplayCreated NOTIFY isDisplayCreatedChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool isCapturing READ isCapturing NOTIFY isCapturingChanged)
    // A side is at most ScreenSizeLimits::kMaxSide pixels: an int holds it, and QML knows the type.
    Q_PROPERTY(int currentWidth READ currentWidth NOTIFY currentWidthChanged)
    Q_PROPERTY(int currentHeight READ currentHeight NOTIFY currentHeightChanged)
    // "60 fps · 7 ms · 4.8 Mbit/s · 0 dropped" while capturing, renewed every second; empty otherwise.
    Q_PROPERTY(QString liveFigures READ liveFigures NOTIFY liveFiguresChanged)
    // The last 60 s while capturing, one entry a second, oldest first: {fps, latencyMs, megabits, health},
    // health being "good", "strained" (a dropped picture, or latency over a frame time) or "failing" (a
    // tenth dropped, or latency over two frame times). Renewed with the live figures; empty otherwise.
    Q_PROPERTY(QVariantList streamHistory READ streamHistory NOTIFY streamHistoryChanged)

  public:
    using QObject::QObject;

    virtual bool isDisplayCreated() const = 0;
    virtual QString status() const = 0;
    virtual bool isCapturing() const = 0;
    virtual int currentWidth() const = 0;
    virtual int currentHeight() const = 0;
    virtual QString liveFigures() const = 0;
    virtual QVariantList streamHistory() const = 0;

    // Starts making the display and returns at once.
    Q_INVOKABLE virtual void createDisplay() = 0;
    // Stops capture and removes the display.
    Q_INVOKABLE virtual void destroyDisplay() = 0;

  signals:
    void isDisplayCreatedChanged();
    void statusChanged();
    void isCapturingChanged();
    void currentWidthChanged();
    void currentHeightChanged();
    void liveFiguresChanged();
    void streamHistoryChanged();
};

} // namespace velmora
