/*
 * Holds the output list Sway last sent and answers layout questions from it. refresh() replaces
 * the list, forget() empties it, and the queries between read what is stored. Two kinds of
 * coordinates meet here: Sway's own, as stored, and global ones with the main output's top-left at
 * 0,0. applyOrigins() turns global places back into Sway's, sends them as one command, and answers
 * success once the list has been read again.
 */
#include "platform/wlroots/SwayArrangement.h"

#include "platform/wlroots/SwayIpc.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <memory>

namespace velmora::wlroots {

SwayArrangement::SwayArrangement(SwayIpc& ipc, std::function<bool(const QString&)> isOurs)
    : m_ipc(&ipc), m_isOurs(std::move(isOurs)) {}

void SwayArrangement::forget() {
    const bool had = !m_outputs.empty();
    m_outputs.clear();
    // With m_known false, applyOrigins() refuses, and the next list read counts as a change even
    // if it is empty.
    m_known = false;
    if (had) emit displaysChanged();
}

// The pointer leads into m_outputs, so it holds only until the next refresh() or forget().
const SwayOutput* SwayArrangement::find(const QString& name) const {
    for (const SwayOutput& o : m_outputs)
        if (o.name == name) return &o;
    return nullptr;
}

const SwayOutput* SwayArrangement::main() const {
    for (const SwayOutput& o : m_outputs)
        if (o.active && !m_isOurs(o.name)) return &o;
    // With no other output active, one of Velmora's own serves as main; null means that no output
    // is active.
    for (const SwayOutput& o : m_outputs)
        if (o.active) return &o;
    return nullptr;
}

QPoint SwayArrangement::mainOrigin() const {
    const SwayOutput* m = main();
    return m ? m->rect.topLeft() : QPoint();
}

QRect SwayArrangement::globalRect(const SwayOutput& output) const {
    // With the main output at 1920,0 in Sway's layout, an output at 3840,0 gets the global origin
    // 1920,0.
    return output.active ? output.rect.translated(-mainOrigin()) : QRect();
}

QRect SwayArrangement::layoutBox() const {
    QRect box;
    for (const SwayOutput& o : m_outputs)
        if (o.active) box = box.united(o.rect);
    return box;
}

std::vector<ActiveDisplay> SwayArrangement::activeDisplays(int maxCount) const {
    std::vector<ActiveDisplay> displays;
    const SwayOutput* m = main();
    if (m) displays.push_back({m->id, globalRect(*m), m->modeSize, true, false, m->name});
    for (const SwayOutput& o : m_outputs)
        if (o.active && &o != m && int(displays.size()) < maxCount)
            displays.push_back({o.id, globalRect(o), o.modeSize, false, false, o.name});
    // The main output went in without a look at maxCount, so a limit of 0 takes effect here; a
    // negative one becomes 0 before the cast.
    if (int(displays.size()) > maxCount) displays.resize(size_t(std::max(0, maxCount)));
    return displays;
}

void SwayArrangement::refresh(QObject* context, Refreshed then) {
    m_ipc->request(ipc::kGetOutputs, {}, context, [this, then = std::move(then)](const IpcReply& reply) {
        QString why = reply.why;
        std::optional<std::vector<SwayOutput>> outputs;
        if (reply.answered) outputs = parseOutputs(reply.json, &why);
        if (outputs) {
            const bool changed = !m_known || *outputs != m_outputs;
            m_outputs = std::move(*outputs);
            m_known = true;
            if (changed) emit displaysChanged();
            emit read();
        }
        // Runs after the new list is stored, so the callback can read it at once; after a failure
        // the old list stands.
        if (then) then(bool(outputs), why);
    });
}

void SwayArrangement::applyOrigins(Origins origins, QObject* context, Answer answer) {
    if (!m_known) {
        answerLater(context, {ArrangementFailure::NoAnswer, QStringLiteral("Sway's outputs were never read")},
                    std::move(answer));
        return;
    }
    const QPoint origin = mainOrigin();
    QStringList commands;
    for (const auto& [id, topLeft] : origins) {
        const SwayOutput* output = nullptr;
        for (const SwayOutput& o : m_outputs)
            if (o.id == id && o.active) output = &o;
        if (!output) {
            // One unknown or inactive id refuses the whole request before anything is sent, so no
            // half of a layout is applied.
            answerLater(context, {ArrangementFailure::InvalidLayout, QStringLiteral("no display %1").arg(id)},
                        std::move(answer));
            return;
        }
        const QPoint at = topLeft + origin;
        commands << QStringLiteral("output %1 pos %2 %3").arg(output->name).arg(at.x()).arg(at.y());
    }
    if (commands.isEmpty()) {
        answerLater(context, {}, std::move(answer));
        return;
    }
    // One deadline for the command and the read-back together; whichever comes first answers.
    auto once = std::make_shared<Answer>(std::move(answer));
    const QPointer<QObject> guard(context);
    const auto finish = [once, guard](const ArrangementResult& result) {
        if (!*once || !guard) return;
        // Emptied before the call, so the deadline and a late reply cannot both answer.
        const Answer a = std::exchange(*once, nullptr);
        a(result);
    };
    QTimer::singleShot(kApplyDeadlineMs, context, [finish] {
        finish({ArrangementFailure::NoAnswer, QStringLiteral("Sway did not answer within 3 s")});
    });
    const auto answered = [this, context, finish](const IpcReply& reply) {
        QString why = reply.why;
        if (!reply.answered) return finish({ArrangementFailure::NoAnswer, why});
        if (!commandSucceeded(reply.json, &why)) return finish({ArrangementFailure::Refused, why});
        refresh(context, [finish](bool read, const QString& why) {
            finish(read ? ArrangementResult{} : ArrangementResult{ArrangementFailure::NoAnswer, why});
        });
    };
    m_ipc->request(ipc::kRunCommand, commands.join(QStringLiteral("; ")).toUtf8(), context, answered);
}

} // namespace velmora::wlroots
