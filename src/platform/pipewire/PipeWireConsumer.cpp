#include "platform/pipewire/PipeWireConsumer.h"

#include <algorithm>
#include <cstring>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace velmora::pipewire {

void PwThreadLoopDeleter::operator()(pw_thread_loop* loop) const {
    pw_thread_loop_destroy(loop);
}
void PwContextDeleter::operator()(pw_context* context) const {
    pw_context_destroy(context);
}
void PwCoreDeleter::operator()(pw_core* core) const {
    pw_core_disconnect(core);
}
void PwStreamDeleter::operator()(pw_stream* stream) const {
    pw_stream_destroy(stream);
}

namespace {

// Holds the loop's lock for a scope: PipeWire objects are touched only under it (or from its thread).
class LoopLock {
  public:
    explicit LoopLock(pw_thread_loop* loop) : m_loop(loop) { pw_thread_loop_lock(m_loop); }
    ~LoopLock() { pw_thread_loop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pw_thread_loop* m_loop;
};

constexpr int kAllRows = std::numeric_limits<int>::max();

// The smallest span holding both (an empty one adds nothing).
RowSpan unite(RowSpan a, RowSpan b) {
    if (a.top >= a.bottom) return b;
    if (b.top >= b.bottom) return a;
    return {std::min(a.top, b.top), std::max(a.bottom, b.bottom)};
}

RowSpan clampRows(RowSpan rows, int height) {
    return {std::clamp(rows.top, 0, height), std::clamp(rows.bottom, 0, height)};
}

// The formats accepted: BGRx or BGRA, of the given size (empty: any), with a cap on pictures a second
// between least and most.
const spa_pod* enumFormat(spa_pod_builder& builder, QSize size, spa_fraction least, spa_fraction most) {
    const spa_rectangle fixed = SPA_RECTANGLE(uint32_t(size.width()), uint32_t(size.height()));
    const spa_rectangle smallest = SPA_RECTANGLE(1, 1);
    const spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
    const spa_fraction variable = SPA_FRACTION(0, 1);
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        &builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA), 0);
    if (size.isEmpty())
        spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size,
                            SPA_POD_CHOICE_RANGE_Rectangle(&largest, &smallest, &largest), 0);
    else
        spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&fixed), 0);
    spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
                        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most),
                        0);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
}

constexpr spa_fraction kSlowest = SPA_FRACTION(1, 1);
constexpr spa_fraction kMonitorRate = SPA_FRACTION(60, 1);
constexpr spa_fraction kUncapped = SPA_FRACTION(1000, 1);

void initPipeWire() {
    // pw_init may run more than once; deinit is left out on purpose: other parts of the process may
    // still use the library.
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

} // namespace

struct PipeWireConsumer::Listener {
    spa_hook hook{};
    pw_stream_events events{};
};

std::unique_ptr<PipeWireConsumer> PipeWireConsumer::connect(uint32_t nodeId, QSize size,
                                                            const QString& remote, QString* why) {
    initPipeWire();
    std::unique_ptr<PipeWireConsumer> self(new PipeWireConsumer);
    self->m_loop.reset(pw_thread_loop_new("velmora-capture", nullptr));
    if (!self->m_loop) {
        *why = QStringLiteral("cannot make a PipeWire loop");
        return nullptr;
    }
    self->m_context.reset(pw_context_new(pw_thread_loop_get_loop(self->m_loop.get()), nullptr, 0));
    if (!self->m_context) {
        *why = QStringLiteral("cannot make a PipeWire context");
        return nullptr;
    }
    if (pw_thread_loop_start(self->m_loop.get()) < 0) {
        *why = QStringLiteral("cannot start the PipeWire loop");
        return nullptr;
    }
    LoopLock lock(self->m_loop.get());
    pw_properties* coreProperties = nullptr;
    if (!remote.isEmpty())
        coreProperties = pw_properties_new(PW_KEY_REMOTE_NAME, remote.toUtf8().constData(), nullptr);
    self->m_core.reset(pw_context_connect(self->m_context.get(), coreProperties, 0));
    if (!self->m_core) {
        *why = QStringLiteral("cannot reach PipeWire: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return nullptr;
    }
    self->m_stream.reset(pw_stream_new(self->m_core.get(), "velmora-capture",
                                       pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                         "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
    if (!self->m_stream) {
        *why = QStringLiteral("cannot make a PipeWire stream");
        return nullptr;
    }
    self->m_listener = std::make_unique<Listener>();
    pw_stream_events& events = self->m_listener->events;
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<PipeWireConsumer*>(data)->onStateChanged(state, error);
    };
    events.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        if (id == SPA_PARAM_Format) static_cast<PipeWireConsumer*>(data)->onFormat(param);
    };
    events.process = [](void* data) { static_cast<PipeWireConsumer*>(data)->onProcess(); };
    pw_stream_add_listener(self->m_stream.get(), &self->m_listener->hook, &events, self.get());

    self->m_fixedSize = !size.isEmpty();
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {enumFormat(builder, size, kSlowest, kMonitorRate)};
    const int connected = pw_stream_connect(
        self->m_stream.get(), PW_DIRECTION_INPUT, nodeId,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (connected < 0) {
        *why = QStringLiteral("cannot connect to PipeWire node %1: %2")
                   .arg(nodeId)
                   .arg(QString::fromLocal8Bit(strerror(-connected)));
        return nullptr;
    }
    return self;
}

PipeWireConsumer::~PipeWireConsumer() {
    if (m_loop) {
        {
            LoopLock lock(m_loop.get());
            m_stream.reset();
            m_core.reset();
        }
        pw_thread_loop_stop(m_loop.get());
    }
    m_context.reset();
    m_loop.reset();
}

bool PipeWireConsumer::waitNegotiated(std::chrono::milliseconds timeout, QString* why) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [this] { return m_negotiated || m_failed; });
    if (m_negotiated && !m_failed) return true;
    if (why) *why = m_failed ? m_error : QStringLiteral("the stream's format was not agreed in time");
    return false;
}

void PipeWireConsumer::whenNegotiated(std::function<void()> settled) {
    std::function<void()> now;
    {
        std::lock_guard lock(m_mutex);
        m_onSettled = std::move(settled);
        now = takeSettledLocked();
    }
    if (now) now();
}

std::function<void()> PipeWireConsumer::takeSettledLocked() {
    return m_negotiated || m_failed ? std::exchange(m_onSettled, nullptr) : nullptr;
}

void PipeWireConsumer::whenFailed(std::function<void()> failed) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_failed) {
            m_onFailed = std::move(failed);
            return;
        }
        m_onFailed = nullptr;
    }
    if (failed) failed();
}

QString PipeWireConsumer::failureReason() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

QSize PipeWireConsumer::negotiatedSize() const {
    std::lock_guard lock(m_mutex);
    return m_size;
}

void PipeWireConsumer::wake() {
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}

bool PipeWireConsumer::failed() const {
    std::lock_guard lock(m_mutex);
    return m_failed;
}

uint64_t PipeWireConsumer::frameSerial() const {
    std::lock_guard lock(m_mutex);
    return m_latestSerial;
}

void PipeWireConsumer::onStateChanged(int state, const char* error) {
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
    std::function<void()> settled;
    std::function<void()> failed;
    {
        std::lock_guard lock(m_mutex);
        if (m_failed) return;
        m_failed = true;
        m_error = error ? QString::fromUtf8(error) : QStringLiteral("the stream ended");
        m_changed.notify_all();
        settled = takeSettledLocked();
        failed = std::exchange(m_onFailed, nullptr);
    }
    if (settled) settled();
    if (failed) failed();
}

void PipeWireConsumer::onFormat(const spa_pod* param) {
    if (!param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    std::function<void()> settled;
    {
        std::lock_guard lock(m_mutex);
        m_size = QSize(int(info.size.width), int(info.size.height));
        m_negotiated = true;
        m_changed.notify_all();
        settled = takeSettledLocked();
    }
    if (settled) settled();
    // Shared memory only: the pictures are read by the CPU. No damage is asked for: Mutter 48 sends a
    // virtual monitor's redraw clip as it is, in layout coordinates (offset by the monitor's place, logical
    // pixels when scaled), which cannot be mapped to the stream's rows without racing every layout change.
    uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
    pw_stream_update_params(m_stream.get(), params, 1);
    m_agreedSize = QSize(int(info.size.width), int(info.size.height));
    m_agreedRate = {info.max_framerate.num, info.max_framerate.denom};
}

void PipeWireConsumer::liftRateCap() {
    // A compositor's virtual monitor refreshes at the rate first agreed, and GNOME 48 also records a paint
    // only when 1/rate has passed since the last: a paint a little early on the jittery clock is skipped,
    // and its follow-up is no paint at all, so on a still screen the last change never came. Once the
    // monitor exists, a higher cap leaves its refresh alone and lets every paint through.
    m_rateLifted = true; // asked at most once
    if (!m_fixedSize || m_agreedRate.denom == 0 || m_agreedRate.num >= kUncapped.num * m_agreedRate.denom)
        return;
    // Above the agreed rate, or else the one agreed: a producer whose cap cannot rise keeps its stream.
    const spa_fraction above = SPA_FRACTION(m_agreedRate.num * 2, m_agreedRate.denom);
    const spa_fraction agreed = SPA_FRACTION(m_agreedRate.num, m_agreedRate.denom);
    uint8_t buffer[2048];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {enumFormat(builder, m_agreedSize, above, kUncapped),
                               enumFormat(builder, m_agreedSize, kSlowest, agreed)};
    pw_stream_update_params(m_stream.get(), params, 2);
}

void PipeWireConsumer::onProcess() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream.get());
    if (!buffer) return;
    const spa_buffer* b = buffer->buffer;
    const spa_data& data = b->datas[0];
    const spa_chunk* chunk = data.chunk;
    // Empty or damaged chunks carry no picture (a compositor sends them for cursor-only updates).
    if (b->n_datas > 0 && data.data && chunk && chunk->size > 0 &&
        !(chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
        const QSize size = negotiatedSize();
        const int width = size.width();
        const int height = size.height();
        const int stride = chunk->stride > 0 ? chunk->stride : width * 4;
        const size_t rowBytes = size_t(width) * 4;
        const size_t needed = size_t(chunk->offset) + size_t(stride) * size_t(height - 1) + rowBytes;
        if (width > 0 && height > 0 && size_t(stride) >= rowBytes && needed <= data.maxsize)
            keepPicture(static_cast<const uint8_t*>(data.data) + chunk->offset, stride, width, height);
    }
    pw_stream_queue_buffer(m_stream.get(), buffer);
    // Only once a picture is kept: the compositor records nothing more until something paints, and a
    // still screen would otherwise have no first picture at all.
    if (!m_rateLifted && frameSerial() != 0) liftRateCap();
}

void PipeWireConsumer::keepPicture(const uint8_t* source, int stride, int width, int height) {
    const size_t rowBytes = size_t(width) * 4;
    Slot& fill = m_slots[size_t(m_filling)]; // m_filling changes on this thread alone
    int newest;
    {
        std::lock_guard lock(m_mutex);
        newest = m_slots[size_t(m_handedOver)].frame.serial >= m_slots[size_t(m_reading)].frame.serial
                     ? m_handedOver
                     : m_reading;
    }
    // Only this thread writes pictures, so the newest one's bytes stay as they are while it is compared
    // with, even if the capture takes it meanwhile.
    const Frame& last = m_slots[size_t(newest)].frame;
    const bool sameSize = last.serial != 0 && last.width == width && last.height == height;
    RowSpan changed{0, height};
    if (sameSize) {
        // The compositor may send a picture again unchanged (a client committed without drawing anything
        // new): the rows that really differ are the changed ones, and an identical picture is no new one.
        const auto same = [&](int y) {
            return std::memcmp(last.bgrx.data() + size_t(y) * rowBytes, source + size_t(y) * size_t(stride),
                               rowBytes) == 0;
        };
        while (changed.top < changed.bottom && same(changed.top))
            ++changed.top;
        while (changed.bottom > changed.top && same(changed.bottom - 1))
            --changed.bottom;
    }
    if (changed.top >= changed.bottom) return;

    if (fill.frame.width != width || fill.frame.height != height) {
        fill.frame.bgrx.resize(rowBytes * size_t(height));
        fill.frame.width = width;
        fill.frame.height = height;
        fill.stale = {0, height};
    }
    // Rows behind the previous picture, and rows that changed since it.
    const RowSpan copy = clampRows(unite(fill.stale, changed), height);
    for (int y = copy.top; y < copy.bottom; ++y)
        std::memcpy(fill.frame.bgrx.data() + size_t(y) * rowBytes, source + size_t(y) * size_t(stride),
                    rowBytes);
    fill.frame.arrived = std::chrono::steady_clock::now();

    std::lock_guard lock(m_mutex);
    for (int i = 0; i < int(m_slots.size()); ++i)
        if (i != m_filling)
            m_slots[size_t(i)].stale =
                sameSize ? unite(m_slots[size_t(i)].stale, changed) : RowSpan{0, kAllRows};
    fill.stale = {};
    fill.frame.serial = ++m_latestSerial;
    std::swap(m_filling, m_handedOver);
    m_changed.notify_all();
}

RowSpan PipeWireConsumer::takeNewestLocked(uint64_t afterSerial) {
    const Frame& seen = m_slots[size_t(m_reading)].frame;
    const bool sawIt = seen.serial != 0 && seen.serial == afterSerial;
    if (m_slots[size_t(m_handedOver)].frame.serial > seen.serial) {
        const RowSpan stale = m_slots[size_t(m_reading)].stale;
        std::swap(m_reading, m_handedOver);
        const int height = m_slots[size_t(m_reading)].frame.height;
        return sawIt ? clampRows(stale, height) : RowSpan{0, height};
    }
    return sawIt ? RowSpan{} : RowSpan{0, seen.height};
}

} // namespace velmora::pipewire
