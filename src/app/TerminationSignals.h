#pragma once

#include <QString>
#include <functional>

class QObject;

namespace velmora {

// SIGTERM and SIGINT end the event loop normally, so the virtual display is released and the outputs
// are given back to the X server as on a quit from the menu. A second one, while that shutdown hangs
// (an X server that stopped answering), ends the process at once by the signal's default action.
class TerminationSignals {
  public:
    // Installs the handlers once per process. onFirstSignal runs on context's thread when the first
    // signal arrives. False with the reason when the signal socket cannot be made.
    static bool install(QObject* context, std::function<void()> onFirstSignal, QString* why = nullptr);

    // The end the handler writes to (-1 before install), so a test can fill it.
    static int writeEndForTesting();
};

} // namespace velmora
