/*
 * Words arrangement results for the log and delivers answers that are already known through the
 * event loop, so that a caller has returned before its answer runs.
 */
#include "platform/DisplayConfiguration.h"

#include <QPointer>

namespace velmora {

QString describeArrangementResult(const ArrangementResult& result) {
    QString text;
    switch (result.failure) {
    case ArrangementFailure::None:
        text = QStringLiteral("no error");
        break;
    case ArrangementFailure::Refused:
        text = QStringLiteral("the system refused the change");
        break;
    case ArrangementFailure::InvalidLayout:
        text = QStringLiteral("illegal argument");
        break;
    case ArrangementFailure::NoAnswer:
        text = QStringLiteral("the display server does not answer");
        break;
    }
    // Refused with why "busy" reads "the system refused the change (busy)"; without a why the
    // brackets are left out.
    if (!result.why.isEmpty()) text += QStringLiteral(" (%1)").arg(result.why);
    return text;
}

void DisplayConfiguration::answerLater(QObject* context, const ArrangementResult& result, Answer answer) {
    QMetaObject::invokeMethod(
        context,
        [context = QPointer<QObject>(context), result, answer = std::move(answer)] {
            // The QPointer turns null when context is destroyed, so answer cannot run on behalf of
            // an object that is gone.
            if (context) answer(result);
        },
        Qt::QueuedConnection);
}

} // namespace velmora
