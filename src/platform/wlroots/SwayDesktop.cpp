/*
 * Turns Sway outputs into displays: outputs made for a tablet, or mirrors of outputs that were
 * already there. One SwaySession, shared by the desktop, its displays and its requests, holds the
 * IPC connections, the output list and the pointer. A DisplayRequest works through a chain of IPC
 * answers (list, create, place, list again) and ends in a SwayDisplay or a refusal. Displays hear
 * from the session by signal when the list was read or Sway was lost, hung or came back. Pictures
 * arrive on the capture thread, and the end of a stream is queued back to the display's own
 * thread.
 */
#include "platform/wlroots/SwayDesktop.h"

#include "core/Log.h"
#include "platform/Letterbox.h"
#include "platform/wlroots/ScreencopyStream.h"
#include "platform/wlroots/SwayArrangement.h"
#include "platform/wlroots/SwayIpc.h"
#include "platform/wlroots/SwayOutputs.h"
#include "platform/wlroots/VirtualPointer.h"
#include "platform/wlroots/WaylandClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <mutex>
#include <unistd.h>

namespace velmora::wlroots {

namespace {

void log(const QString& line) {
    qCInfo(lcDisplay).noquote() << QStringLiteral("[Sway] ") + line;
}

QString sizeText(QSize size) {
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

} // namespace

// What the desktop and its displays share; displays keep it alive after the desktop has gone. Its
// connection to Sway is made again when a new Sway took the place of one that went away; the arrangement
// stays the same object throughout.
class SwaySession : public QObject {
    Q_OBJECT

  public:
    // How often a session with displays asks whether Sway still answers, and so how soon a hung Sway is
    // noticed (with the IPC deadline).
    static constexpr int kProbeIntervalMs = 2000;

    // arrangement takes a reference to *commands, so commands must stay declared before it:
    // members are built in the order of their declaration. The lambda lets arrangement ask
    // isOurs() whenever it picks the main output.
    SwaySession(const QString& ipcSocket, QByteArray waylandSocket, const QString& runtimeDir)
        : commands(std::make_unique<SwayIpc>(ipcSocket)), events(std::make_unique<SwayIpc>(ipcSocket)),
          waylandSocket(std::move(waylandSocket)),
          stateFile(runtimeDir.isEmpty() ? QString() : runtimeDir + QStringLiteral("/velmora-sway-outputs")),
          arrangement(*commands, [this](const QString& name) { return isOurs(name); }) {
        connect(&arrangement, &SwayArrangement::read, this, [this] { emit outputsRead(); });
        m_probe.setInterval(kProbeIntervalMs);
        connect(&m_probe, &QTimer::timeout, this, [this] { probe(); });
    }

    // Called once by SwayDesktop::open() and again by reconnect() for each new Sway. It resets
    // what belonged to the Sway before and connects the signals of the current SwayIpc objects;
    // the connections of the old ones went with them.
    void start() {
        // The first Sway is generation 1, so 0 matches none of them; SwayDisplay passes 0 to
        // release() to say that its output went with Sway.
        ++generation;
        version.reset();
        m_stalled = false;
        m_probing = false;
        connect(commands.get(), &SwayIpc::closed, this, [this](const QString& why) { lose(why); });
        // The event's content is not looked at: whatever happened, the whole output list is read
        // again over the commands connection.
        connect(events.get(), &SwayIpc::eventArrived, this,
                [this](uint32_t, const QJsonDocument&) { arrangement.refresh(this); });
        commands->open();
        events->open();
        commands->request(ipc::kGetVersion, {}, this, [this](const IpcReply& reply) {
            QString why = reply.why;
            const auto read = reply.answered ? parseVersion(reply.json, &why) : std::nullopt;
            if (!read) return log(QStringLiteral("Could not read Sway's version: ") + why);
            version = *read;
            log(QStringLiteral("Sway %1.%2: %3")
                    .arg(read->major)
                    .arg(read->minor)
                    .arg(read->canUnplug()
                             ? QStringLiteral("a released display's output is unplugged")
                             : QStringLiteral("outputs cannot be removed (no unplug before 1.8): a released "
                                              "display's output is kept and becomes the next display")));
        });
        arrangement.refresh(this);
        subscribe();
        openPointer();
    }

    // After Sway went away: connects to a Sway that took its place, restarted in the same runtime directory
    // (its IPC socket beside the old one, named by its new process id). Its Wayland socket is the one the
    // new Sway listens on: the old name when its end freed it, another (wayland-1, ...) when something held
    // it. False when there is none yet.
    bool reconnect() {
        // QDir::System is what makes sockets show up in the listing, and QDir::Time puts the
        // newest first, so the latest Sway that was not lost is taken.
        const QFileInfoList found =
            QFileInfo(commands->socketPath())
                .dir()
                .entryInfoList({QStringLiteral("sway-ipc.*.sock")}, QDir::System, QDir::Time);
        for (const QFileInfo& socket : found) {
            // The socket file of a Sway that went away may still lie there; without this test the
            // session would connect to it again.
            if (lostSockets.contains(socket.filePath())) continue;
            log(QStringLiteral("Connecting to a new Sway at %1").arg(socket.filePath()));
            inUse.clear(); // the displays of the Sway before ended with it
            pointer.reset();
            findWaylandSocket(socket.filePath());
            // This destroys the old SwayIpc while arrangement still points to it. Nothing may ask
            // arrangement for a refresh until its reconnect() below has given it the new one.
            commands = std::make_unique<SwayIpc>(socket.filePath());
            events = std::make_unique<SwayIpc>(socket.filePath());
            arrangement.reconnect(*commands);
            start();
            return true;
        }
        return false;
    }

    // Displays that exist keep the session asking whether Sway still answers.
    void displayAdded() {
        // The first display starts the timer and the last one to go stops it, so a session without
        // displays sends no probes.
        if (m_displays++ == 0) m_probe.start();
    }
    void displayRemoved() {
        if (--m_displays == 0) m_probe.stop();
    }

    // inUse covers the displays alive now, the state file also the outputs that were kept or left
    // by an earlier run. The file is read again on each call that inUse does not settle.
    bool isOurs(const QString& name) const { return inUse.contains(name) || remembered().contains(name); }
    bool gone() const { return commands->isClosed(); }

    // The names Velmora made in this Sway (one Sway: one IPC socket path), from the runtime directory.
    QStringList remembered() const {
        QStringList names;
        QFile file(stateFile);
        if (stateFile.isEmpty() || !file.open(QIODevice::ReadOnly)) return names;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // A line is an IPC socket path, a tab and an output name, which makes two fields. The
            // empty piece after the last newline has one field and is passed over, as are lines
            // that belong to another Sway's socket.
            const QList<QByteArray> fields = line.split('\t');
            if (fields.size() == 2 && QString::fromUtf8(fields[0]) == commands->socketPath())
                names << QString::fromUtf8(fields[1]);
        }
        return names;
    }
    // Rewrites the whole file. The line for this output is left out while reading and added at the
    // end when keep is true, so remembering a name twice still leaves one line. The lines of other
    // sockets are carried over.
    void remember(const QString& name, bool keep) {
        if (stateFile.isEmpty()) return;
        QStringList lines;
        QFile file(stateFile);
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty() && line != (commands->socketPath() + QLatin1Char('\t') + name).toUtf8())
                    lines << QString::fromUtf8(line);
        file.close();
        if (keep) lines << commands->socketPath() + QLatin1Char('\t') + name;
        // QSaveFile writes beside the target and replaces it on commit(), so a failed write leaves
        // the earlier list as it was.
        QSaveFile out(stateFile);
        if (!out.open(QIODevice::WriteOnly) ||
            out.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) < 0 || !out.commit())
            log(QStringLiteral("Cannot write %1: the outputs Velmora made are not remembered")
                    .arg(stateFile));
    }

    // A display's output is given back: unplugged where Sway can, else kept for the next display.
    // madeIn: the generation of the Sway the output was made in (0: it went away); that one took its
    // outputs along.
    void release(const QString& name, quint64 madeIn) {
        // A new Sway may have an output of the same name; without this test, a display left over
        // from the Sway before would unplug it.
        if (madeIn != generation) return;
        // Done before the returns below, because keptOutput() offers only names that are not in
        // use: a kept output has to leave this list to become the next display.
        inUse.removeAll(name);
        if (gone()) return;
        if (version && !version->canUnplug()) {
            log(QStringLiteral("Kept output %1 for the next display (Sway %2 cannot remove outputs)")
                    .arg(name, versionText()));
            return;
        }
        commands->request(ipc::kRunCommand, QStringLiteral("output %1 unplug").arg(name).toUtf8(), this,
                          [this, name](const IpcReply& reply) {
                              QString why = reply.why;
                              if (reply.answered && commandSucceeded(reply.json, &why)) {
                                  // Forgotten only once Sway confirmed the unplug. After a refusal
                                  // the name stays in the file, so the output still counts as
                                  // Velmora's and cleanupLeftovers() can try it again.
                                  remember(name, false);
                                  log(QStringLiteral("Unplugged output %1").arg(name));
                              } else {
                                  log(QStringLiteral("Could not unplug output %1: %2").arg(name, why));
                              }
                              arrangement.refresh(this);
                          });
    }

    QString versionText() const {
        return version ? QStringLiteral("%1.%2").arg(version->major).arg(version->minor)
                       : QStringLiteral("of unknown version");
    }

    void lose(const QString& why) {
        log(QStringLiteral("Lost Sway: ") + why);
        // Noted before anything is told, so that a reconnect() set off by the signals below
        // already passes over this socket.
        lostSockets << commands->socketPath();
        m_stalled = false;
        // forget() does not emit read, so the displays do not end through check() as if their
        // output had been unplugged. They end through lost, which sets their m_withSway.
        arrangement.forget();
        emit lost(QStringLiteral("Sway went away (%1)").arg(why));
    }

    std::unique_ptr<SwayIpc> commands;
    std::unique_ptr<SwayIpc> events; // the subscription: Sway sends nothing else on it
    QByteArray waylandSocket;
    QString stateFile;
    SwayArrangement arrangement;
    // Null when it could not be opened; movePointer() and setButton() then return false, and
    // displays work without it.
    std::unique_ptr<VirtualPointer> pointer;
    // Empty until Sway has answered, or when the answer could not be read. Meanwhile release()
    // tries an unplug and keptOutput() offers nothing.
    std::optional<SwayVersion> version;
    // Keeps an output that a display still shows from being handed to the next request or
    // unplugged by cleanupLeftovers().
    QStringList inUse;      // outputs of displays alive now
    quint64 generation = 0; // counts the Sways connected to
    QStringList lostSockets;

  signals:
    void outputsRead();
    void lost(const QString& why);
    // Sway stopped answering (hung), and answers again.
    void stalled(const QString& why);
    void resumed();

  private:
    void subscribe() {
        // Sway 1.7 has no "output" event; a workspace event comes whenever an output comes or goes.
        const QPointer<SwayIpc> subscription = events.get();
        // The subscription is its own context and is held by a QPointer, because reconnect()
        // replaces events: a late answer must not send the second request on an object that is
        // gone.
        subscription->request(
            ipc::kSubscribe, R"(["output"])", subscription, [subscription](const IpcReply& reply) {
                // Ends here when the connection object is gone or Sway agreed. A refusal and a
                // missing answer both lead to the second try, with workspace events.
                if (!subscription ||
                    (reply.answered && reply.json.object().value(QLatin1String("success")).toBool()))
                    return;
                subscription->request(
                    ipc::kSubscribe, R"(["workspace"])", subscription, [](const IpcReply& reply) {
                        if (!reply.answered || !reply.json.object().value(QLatin1String("success")).toBool())
                            log(QStringLiteral(
                                "Sway takes no subscription to output or workspace events: the layout is "
                                "read only after Velmora's own changes"));
                    });
            });
    }

    // Looks in the folder of the new IPC socket and in that of the old Wayland socket, once if
    // they are the same. When nothing is found, waylandSocket keeps its old value. It has to run
    // before start(), whose openPointer() connects to that path; later picture streams use it too.
    void findWaylandSocket(const QString& ipcSocket) {
        const QString ipcFolder = QFileInfo(ipcSocket).path();
        QStringList folders{ipcFolder, QFileInfo(QFile::decodeName(waylandSocket)).path()};
        folders.removeDuplicates();
        const QByteArray found = waylandSocketOf(socketServerPid(QFile::encodeName(ipcSocket)), folders);
        if (found.isEmpty())
            return log(QStringLiteral("No Wayland socket of the new Sway found in %1; trying %2")
                           .arg(ipcFolder, QFile::decodeName(waylandSocket)));
        if (found != waylandSocket)
            log(QStringLiteral("The new Sway's Wayland socket is %1").arg(QFile::decodeName(found)));
        waylandSocket = found;
    }

    void openPointer() {
        QString why;
        pointer = VirtualPointer::open(waylandSocket, &why);
        if (!pointer)
            log(QStringLiteral("Touches cannot move the pointer: ") + why);
        else
            connect(pointer.get(), &VirtualPointer::lost, this, [](const QString& why) {
                log(QStringLiteral("Touches cannot move the pointer: ") + why);
            });
    }

    // One question at a time; the first that goes unanswered is the stall, the first answer after it the end.
    void probe() {
        // While one question is open no other is sent; otherwise a hung Sway would have a new one
        // waiting every 2 s.
        if (gone() || m_probing) return;
        m_probing = true;
        const QElapsedTimer asked = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        commands->request(
            ipc::kGetVersion, {}, this, [this, asked, askedOf = generation](const IpcReply& reply) {
                // An answer meant for the Sway before must not touch the flags that start() has
                // reset for the new one.
                if (askedOf != generation) return;
                m_probing = false;
                if (reply.answered) {
                    // The exchange clears the stall and tells whether there was one, so resumed
                    // goes out only after a stalled.
                    if (!std::exchange(m_stalled, false)) return;
                    log(QStringLiteral("Sway answers again"));
                    emit resumed();
                    return;
                }
                // A closed connection is no stall: lose() reports that. Of several misses in a
                // row, only the first finds m_stalled false and goes on to emit.
                if (gone() || std::exchange(m_stalled, true)) return;
                // Adding 500 before the division rounds to the nearest second: 2960 ms gives 3460
                // / 1000 = 3, where plain division would give 2.
                const QString why =
                    QStringLiteral("Sway has not answered for %1 s").arg((asked.elapsed() + 500) / 1000);
                log(why);
                emit stalled(why);
            });
    }

    QTimer m_probe;
    int m_displays = 0;
    bool m_probing = false;
    bool m_stalled = false;
};

// A display that is one Sway output: made for the tablet, or an output that was there (a mirror).
class SwayDisplay final : public DesktopDisplay {
  public:
    // target: the tablet's size for a mirror (letterboxed); empty for an output made for the tablet.
    SwayDisplay(std::shared_ptr<SwaySession> session, const SwayOutput& output, QSize target)
        : m_session(std::move(session)), m_generation(m_session->generation), m_id(output.id),
          m_name(output.name), m_target(target) {
        // A mirror's output belongs to the user, so it is not claimed here, and the destructor
        // does not release it.
        if (!isMirror()) m_session->inUse << m_name;
        m_session->displayAdded();
        connect(m_session.get(), &SwaySession::outputsRead, this, [this] { check(); });
        connect(m_session.get(), &SwaySession::lost, this, [this](const QString& why) {
            // Set before end(), because whoever handles ended may ask desktopMayReturn() at once.
            m_withSway = true;
            end(why);
        });
        connect(m_session.get(), &SwaySession::stalled, this, [this](const QString& why) {
            if (!m_ended) emit stalled(why);
        });
        connect(m_session.get(), &SwaySession::resumed, this, [this] {
            if (!m_ended) emit resumed();
        });
    }

    ~SwayDisplay() override {
        // The pictures are stopped first, so the stream is told to stop before its output is
        // unplugged.
        stopPictures();
        m_session->displayRemoved();
        // Gone with Sway: nothing to give back (the Sway that may be there by now has outputs of its own).
        if (!isMirror()) m_session->release(m_name, m_withSway ? 0 : m_generation);
    }

    // True only when the display ended along with Sway. requestDisplay() may then find a new Sway,
    // whereas an output that was disabled or unplugged gives false.
    bool desktopMayReturn() const override { return m_withSway; }

    uint32_t displayID() const override { return m_id; }

    // Looked up by name on each call, since every list read may move the output. It is empty once
    // the display has ended or the output is inactive, and the pointer methods take that as a no.
    QRect bounds() const override {
        const SwayOutput* o = m_session->arrangement.find(m_name);
        return m_ended || !o ? QRect() : m_session->arrangement.globalRect(*o);
    }

    bool startPictures(PictureCallback onPicture, QString* why) override {
        // Starting again replaces the stream, so the old one is stopped before the new one can
        // deliver.
        stopPictures();
        if (m_ended) {
            if (why) *why = QStringLiteral("output %1 is gone").arg(m_name);
            return false;
        }
        if (isMirror()) {
            // Held by shared_ptr because std::function copies its target: all copies of the
            // callback then use the same scaler, and it lives as long as they do.
            auto scaler = std::make_shared<LetterboxScaler>(m_target);
            onPicture = [scaler, onPicture = std::move(onPicture)](const CapturedPicture& picture) {
                const CapturedPicture scaled = scaler->scale(picture);
                if (scaled.bgra) onPicture(scaled);
            };
        }
        // The stream calls this on the capture thread, so it does no more than queue the work to
        // the display's thread. The display may be destroyed before the queued call runs, which is
        // why the QPointer is tested again inside.
        const auto ended = [self = QPointer<SwayDisplay>(this)](const QString& reason, bool swayGone) {
            QMetaObject::invokeMethod(
                self,
                [self, reason, swayGone] {
                    if (!self) return;
                    // Combined with the old value, so a stream that ends for a reason of its own
                    // does not undo a loss the session has already reported.
                    self->m_withSway = self->m_withSway || swayGone;
                    self->end(reason);
                },
                Qt::QueuedConnection);
        };
        auto stream =
            std::make_shared<ScreencopyStream>(m_session->waylandSocket, m_name, std::move(onPicture), ended);
        std::lock_guard lock(m_mutex);
        m_stream = std::move(stream);
        return true;
    }

    void stopPictures() override {
        std::shared_ptr<ScreencopyStream> stream;
        {
            std::lock_guard lock(m_mutex);
            // The stream is taken out under the lock and stopped after it. Holding m_mutex through
            // stop() would keep forceNextPicture() waiting for as long as that takes.
            stream = std::exchange(m_stream, nullptr);
        }
        if (stream) stream->stop();
    }

    void forceNextPicture() override {
        std::lock_guard lock(m_mutex);
        if (m_stream) m_stream->forceNextPicture();
    }

    bool movePointer(QPointF fraction) override {
        const QRect rect = bounds();
        if (!m_session->pointer || rect.isEmpty()) return false;
        // On a mirror, fraction is a place on the tablet's picture, bars included, and has to
        // become a place on the output. The bars belong to no part of the output, so a touch there
        // moves nothing.
        if (isMirror()) {
            const std::optional<QPointF> onOutput =
                Letterbox::fit(rect.size(), m_target).sourceFraction(fraction);
            // setButton() reads this: after a touch on the bars it sends no button to Sway.
            m_pointerOnDisplay = bool(onOutput);
            if (!onOutput) return false;
            fraction = *onOutput;
        }
        m_pointerOnDisplay = true;
        const SwayArrangement& layout = m_session->arrangement;
        // bounds() is in global coordinates and layoutBox() in Sway's, so the main output's origin
        // is added back. With the main output at 1920,0, the global point 100,50 goes out as
        // 2020,50.
        return m_session->pointer->moveTo(pointOnRect(rect, fraction) + layout.mainOrigin(),
                                          layout.layoutBox());
    }

    bool setButton(bool pressed) override {
        if (!m_session->pointer || !m_pointerOnDisplay || bounds().isEmpty()) return false;
        return m_session->pointer->setLeftButton(pressed);
    }

    // Sway scales an output's layout rectangle; screencopy keeps its mode's pixels, and the pointer goes by
    // the rectangle. A mirrored output is the user's: its scale is left alone.
    bool setScale(double scale) override {
        if (isMirror() || m_ended || m_session->gone()) return false;
        const QString command = QStringLiteral("output %1 scale %2").arg(m_name, QString::number(scale));
        // The caller gets true as soon as the command is sent; whether Sway took the scale shows
        // in the log and in the list read afterwards.
        m_session->commands->request(
            ipc::kRunCommand, command.toUtf8(), m_session.get(),
            // The session is the context: the answer comes only while it lives.
            [session = m_session.get(), command, name = m_name, scale](const IpcReply& reply) {
                QString why = reply.why;
                if (reply.answered && commandSucceeded(reply.json, &why))
                    log(QStringLiteral("Output %1 at scale %2").arg(name, QString::number(scale)));
                else
                    log(QStringLiteral("\"%1\": %2").arg(command, why));
                // The scale changes the output's layout rectangle, which bounds() and the pointer
                // go by: a 3840x2160 mode at scale 2 takes up 1920x1080. The list is read after a
                // refusal too.
                session->arrangement.refresh(session);
            });
        return true;
    }

  private:
    bool isMirror() const { return !m_target.isEmpty(); }

    void check() {
        const SwayOutput* o = m_session->arrangement.find(m_name);
        // An output that is still listed but switched off ends the display just as one that is no
        // longer there.
        if (!o || !o->active)
            end(QStringLiteral("%1 %2 was disabled or unplugged")
                    .arg(isMirror() ? QStringLiteral("screen") : QStringLiteral("output"), m_name));
    }

    void end(const QString& reason) {
        // The session's loss, the end of the stream and a list without the output can all lead
        // here, sometimes one after another. The first reason counts, and m_ended is set before
        // the signal so that its handlers already find bounds() empty.
        if (m_ended) return;
        m_ended = true;
        log(QStringLiteral("Display on output %1 ended: %2").arg(m_name, reason));
        emit ended(reason);
    }

    std::shared_ptr<SwaySession> m_session;
    quint64 m_generation; // of the Sway the output is in
    uint32_t m_id;
    QString m_name;
    QSize m_target;
    // Guards m_stream, which startPictures(), stopPictures() and forceNextPicture() all use.
    std::mutex m_mutex;
    std::shared_ptr<ScreencopyStream> m_stream;
    // True from the start, so that a button works before the first movePointer().
    bool m_pointerOnDisplay = true;
    bool m_ended = false;
    bool m_withSway = false; // ended as Sway went away
};

namespace {

// One request for a display, step by step; each step runs on the answer of the one before, and the first of
// a refusal, a success or the deadline answers.
class DisplayRequest : public QObject {
  public:
    DisplayRequest(std::shared_ptr<SwaySession> session, QSize size, QString name, QObject* context,
                   Desktop::DisplayAnswer answer)
        : m_session(std::move(session)), m_size(size), m_name(std::move(name)), m_context(context),
          m_answer(std::move(answer)) {
        // One deadline for all the steps together, counted from construction and not from start().
        // The timer has this object as context, so it does nothing once the request is deleted.
        QTimer::singleShot(SwayDesktop::kRequestDeadlineMs, this, [this] {
            refuse(
                QStringLiteral("Sway did not answer within %1 s").arg(SwayDesktop::kRequestDeadlineMs / 1000),
                true);
        });
    }

    void start() {
        if (m_session->gone()) return refuse(QStringLiteral("Sway is gone"), true);
        // The version decides whether a kept output is reused; it is asked once at start, and the answer
        // comes before that of anything asked after it.
        m_session->arrangement.refresh(this, [this](bool read, const QString& why) {
            if (!read) return refuse(why, true);
            // A kept output needs no create_output: place() gives it the new mode and position.
            if (const QString spare = keptOutput(); !spare.isEmpty()) return place(spare, true);
            // The new output is found by comparing names from before and after. With eDP-1 and
            // HEADLESS-1 before and HEADLESS-2 listed as well afterwards, HEADLESS-2 is the one
            // made.
            m_before = names();
            command(QStringLiteral("create_output"), [this] {
                m_session->arrangement.refresh(this, [this](bool read, const QString& why) {
                    if (!read) return refuse(why, true);
                    QString made;
                    for (const QString& n : names())
                        if (!m_before.contains(n)) made = n;
                    if (made.isEmpty())
                        return refuse(QStringLiteral("create_output answered success, but Sway lists no new "
                                                     "output"),
                                      false);
                    // Written down before the output is placed: if a later step fails, the output
                    // exists all the same, and the file is how it is recognised as Velmora's
                    // afterwards.
                    m_session->remember(made, true);
                    place(made, false);
                });
            });
        });
    }

  private:
    QStringList names() const {
        QStringList list;
        for (const SwayOutput& o : m_session->arrangement.outputs())
            list << o.name;
        return list;
    }

    // On a Sway that cannot unplug: an output Velmora made (this run or an earlier one) that no display uses.
    QString keptOutput() const {
        if (!m_session->version || m_session->version->canUnplug()) return {};
        for (const QString& name : m_session->remembered())
            if (!m_session->inUse.contains(name) && m_session->arrangement.find(name)) return name;
        return {};
    }

    void place(const QString& output, bool reused) {
        const SwayArrangement& layout = m_session->arrangement;
        const SwayOutput* main = layout.main();
        QPoint at;
        // QRect::right() is x + width - 1, so a main output 1920 wide at 0 gives 1919 + 1 = 1920
        // and the new output touches its right edge. With no other output to stand beside, it goes
        // to 0,0; the name is compared because main() can fall back to this very output.
        if (main && main->name != output) at = QPoint(main->rect.right() + 1, main->rect.top());
        // Kept in members because the answers come after place() has returned, when the string
        // behind the reference may be gone.
        m_output = output;
        m_reused = reused;
        // For example "output HEADLESS-1 mode 1600x1200@60Hz pos 1920 0 enable".
        command(QStringLiteral("output %1 mode %2@60Hz pos %3 %4 enable")
                    .arg(output, sizeText(m_size))
                    .arg(at.x())
                    .arg(at.y()),
                [this] {
                    m_session->arrangement.refresh(this, [this](bool read, const QString& why) {
                        if (!read) return refuse(why, true);
                        // A successful command is not enough: the list read afterwards has to show
                        // the output active and in exactly the size asked for.
                        const SwayOutput* o = m_session->arrangement.find(m_output);
                        if (!o || !o->active || o->modeSize != m_size)
                            return refuse(QStringLiteral("Sway did not give output %1 the mode %2")
                                              .arg(m_output, sizeText(m_size)),
                                          false);
                        succeed(*o);
                    });
                });
    }

    // Runs then only after a success. Silence is refused as retryable, since Sway may answer
    // another time; a command Sway turned down is refused for good.
    void command(const QString& text, std::function<void()> then) {
        m_session->commands->request(ipc::kRunCommand, text.toUtf8(), this,
                                     [this, text, then = std::move(then)](const IpcReply& reply) {
                                         QString why = reply.why;
                                         if (!reply.answered) return refuse(why, true);
                                         if (!commandSucceeded(reply.json, &why))
                                             return refuse(QStringLiteral("\"%1\": %2").arg(text, why),
                                                           false);
                                         then();
                                     });
    }

    void succeed(const SwayOutput& output) {
        // The empty target makes this a display of its own and not a mirror, so its constructor
        // enters the output in inUse.
        auto display = std::make_unique<SwayDisplay>(m_session, output, QSize());
        log(QStringLiteral("%1 output %2 for %3 (%4 at %5,%6)")
                .arg(m_reused ? QStringLiteral("Reused") : QStringLiteral("Made"), output.name, m_name,
                     sizeText(m_size))
                .arg(display->bounds().x())
                .arg(display->bounds().y()));
        finish(std::move(display), {});
    }

    void refuse(const QString& why, bool retryable) {
        // An answer has already gone out, for instance at the deadline, so a late refusal is
        // neither logged nor passed on.
        if (!m_answer) return;
        log(QStringLiteral("No display of %1: %2").arg(sizeText(m_size), why));
        finish(nullptr, {why, retryable});
    }

    void finish(std::unique_ptr<DesktopDisplay> display, const Desktop::Refusal& refusal) {
        // Taken out before it is called, so that a second finish() finds nothing left to answer.
        const Desktop::DisplayAnswer answer = std::exchange(m_answer, nullptr);
        // Deferred because this runs inside callbacks that belong to the object itself.
        deleteLater();
        if (!answer || !m_context) return; // a display made for nobody is released by its destructor
        answer(std::move(display), refusal);
    }

    std::shared_ptr<SwaySession> m_session;
    QSize m_size;
    QString m_name;
    QPointer<QObject> m_context;
    Desktop::DisplayAnswer m_answer;
    QStringList m_before;
    QString m_output;
    bool m_reused = false;
};

} // namespace

QString findSwaySocket(const QProcessEnvironment& environment) {
    const QString sock = environment.value(QStringLiteral("SWAYSOCK"));
    // Taken as it stands, even if no such file exists; the callers find that out for themselves.
    if (!sock.isEmpty()) return sock;
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    if (runtime.isEmpty()) return {};
    // The name carries the user id, so for user 1000 only sway-ipc.1000.*.sock matches. With
    // several Sways the newest socket comes first and is used.
    const QFileInfoList found = QDir(runtime).entryInfoList(
        {QStringLiteral("sway-ipc.%1.*.sock").arg(getuid())}, QDir::System, QDir::Time);
    return found.isEmpty() ? QString() : found.first().filePath();
}

// Only a missing socket file is refused here; a Sway that does not answer shows later, in the
// refusals of requests. why must not be null, as it is written without a test.
std::unique_ptr<SwayDesktop> SwayDesktop::open(const QString& ipcSocket, const QByteArray& waylandSocket,
                                               const QString& runtimeDir, QString* why) {
    if (!QFileInfo::exists(ipcSocket)) {
        *why = QStringLiteral("no Sway IPC socket at %1").arg(ipcSocket);
        return nullptr;
    }
    auto session = std::make_shared<SwaySession>(ipcSocket, waylandSocket, runtimeDir);
    session->start();
    return std::unique_ptr<SwayDesktop>(new SwayDesktop(std::move(session)));
}

std::unique_ptr<SwayDesktop> SwayDesktop::open(const QProcessEnvironment& environment, QString* why) {
    const QString socket = findSwaySocket(environment);
    if (socket.isEmpty()) {
        *why = QStringLiteral("no Sway IPC socket (SWAYSOCK, or sway-ipc.*.sock in XDG_RUNTIME_DIR)");
        return nullptr;
    }
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    return open(socket, waylandSocketPath(environment.value(QStringLiteral("WAYLAND_DISPLAY")), runtime),
                runtime, why);
}

SwayDesktop::SwayDesktop(std::shared_ptr<SwaySession> session) : m_session(std::move(session)) {}

SwayDesktop::~SwayDesktop() = default;

bool SwayDesktop::pointerReady() const {
    return m_session->pointer && m_session->pointer->ready();
}

DisplayConfiguration& SwayDesktop::arrangement() {
    return m_session->arrangement;
}

// When reconnect() finds no new Sway, the session stays gone and DisplayRequest::start() refuses
// as retryable, so its result is not needed here.
void SwayDesktop::requestDisplay(QSize size, const QString& name, QObject* context, DisplayAnswer answer) {
    // A Sway that went away may have been started again: its successor is asked instead.
    if (m_session->gone()) m_session->reconnect();
    // A width or height of 16384 still passes, 16385 does not. The refusal is not retryable,
    // because the same size would fail again.
    if (size.isEmpty() || size.width() > 16384 || size.height() > 16384) {
        answerLater(context, nullptr,
                    {QStringLiteral("not a size for a display: %1").arg(sizeText(size)), false},
                    std::move(answer));
        return;
    }
    auto* request = new DisplayRequest(m_session, size, name, context, std::move(answer));
    // The request deletes itself once it has answered. It also holds the session, so the session
    // lives until then even if the desktop is destroyed.
    request->setParent(m_session.get());
    // Started on the next turn: the answer never comes before this returns.
    const auto start = [request] { request->start(); };
    QMetaObject::invokeMethod(request, start, Qt::QueuedConnection);
}

std::vector<Desktop::Screen> SwayDesktop::screens() {
    std::vector<Screen> list;
    const SwayArrangement& layout = m_session->arrangement;
    // Outputs Velmora made are left out, here and in requestMirror(), so only the user's own
    // screens can be mirrored.
    for (const SwayOutput& o : layout.outputs())
        if (o.active && !m_session->isOurs(o.name)) list.push_back({o.name, layout.globalRect(o)});
    return list;
}

void SwayDesktop::requestMirror(const QString& screenName, QSize size, QObject* context,
                                DisplayAnswer answer) {
    // Points into the stored list, which the next refresh replaces. It is used up before this
    // method returns: SwayDisplay copies the id and the name.
    const SwayOutput* found = nullptr;
    for (const SwayOutput& o : m_session->arrangement.outputs())
        if (o.name == screenName && o.active && !m_session->isOurs(o.name)) found = &o;
    if (size.isEmpty())
        return answerLater(context, nullptr, {QStringLiteral("not a size to show a screen at"), false},
                           std::move(answer));
    if (!found) return answerLater(context, nullptr, {unknownScreen(screenName), false}, std::move(answer));
    log(QStringLiteral("Mirroring output %1 at %2").arg(screenName, sizeText(size)));
    // The output exists already, so nothing is asked of Sway and no DisplayRequest is needed.
    answerLater(context, std::make_unique<SwayDisplay>(m_session, *found, size), {}, std::move(answer));
}

int SwayDesktop::cleanupLeftovers() {
    const QStringList left = m_session->remembered();
    if (left.isEmpty()) return 0;
    // Unknown version yet: unplug is tried, and a Sway without it (1.7) keeps them for the next displays.
    if (m_session->version && !m_session->version->canUnplug()) {
        log(QStringLiteral("Outputs an earlier run made are kept for the next displays: %1")
                .arg(left.join(QStringLiteral(", "))));
        return 0;
    }
    // remembered() lists only names made under the current IPC socket, so the current generation
    // is the right one to pass; with another, release() would do nothing.
    for (const QString& name : left)
        if (!m_session->inUse.contains(name)) m_session->release(name, m_session->generation);
    // Counts the names found in the state file, not the unplugs Sway has confirmed.
    return int(left.size());
}

} // namespace velmora::wlroots

#include "SwayDesktop.moc"
