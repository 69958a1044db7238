// A PipeWire video stream whose producer changes its size and format while it streams, as a compositor
// does when the cast monitor's mode changes: the consumer follows it; and one whose damage names other
// rows than the changed ones. The producer is a pw_stream of this test on the stand's PipeWire, so the
// sizes and the pixels of every picture are known.
#include "MutterStand.h"
#include "StandUnavailable.h"
#include "Wait.h"
#include "platform/pipewire/PipeWireConsumer.h"

#include <QSize>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stop_token>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace velmora;
using namespace velmora::pipewire;
using velmora::test::waitUntil;

namespace {

// One limit, 20 seconds, for each wait in this test. A wait ends as soon as its condition holds,
// so a long limit costs time only when something has gone wrong.
constexpr int kTimeoutMs = 20000;

// The picture the producer sends at a size: one colour per size, so a picture shows which size it was
// drawn for.
uint32_t colourFor(QSize size) {
    // The products are reduced modulo 251, so each fits its byte. For 640x480 red is 4480 % 251 =
    // 213 and green is 6240 % 251 = 216, which gives 0xffd5d840. The four sizes of the test give
    // four different colours; check this again when adding a size. Blue stays at 0x40, so no
    // picture colour can equal the white row that onProcess draws.
    return 0xff000000u | uint32_t(size.width() * 7 % 251) << 16 | uint32_t(size.height() * 13 % 251) << 8 |
           0x40u;
}

// A video source in the stand's PipeWire that drives itself (a timer every 10 ms), offering one size and
// format at a time, with a cap on pictures a second of at most `most` (60 by default, as a compositor's
// cast of a monitor). Each picture is its size's colour with one white row, a row further down each time.
// With wrongDamage, every picture's damage says only row 0 changed, as Mutter 48's does for a scaled virtual
// monitor (its redraw clip in logical layout coordinates: the top half of the stream's rows at scale 2).
class PictureProducer {
  public:
    static std::unique_ptr<PictureProducer> start(const QString& remote, QSize size, spa_video_format format,
                                                  QString* why, uint32_t most = 60,
                                                  bool wrongDamage = false) {
        pw_init(nullptr, nullptr);
        std::unique_ptr<PictureProducer> p(new PictureProducer);
        p->m_most = most;
        p->m_wrongDamage = wrongDamage;
        p->m_offered = size;
        p->m_offeredFormat = format;
        p->m_loop = pw_thread_loop_new("velmora-test-producer", nullptr);
        p->m_context = pw_context_new(pw_thread_loop_get_loop(p->m_loop), nullptr, 0);
        if (!p->m_context || pw_thread_loop_start(p->m_loop) < 0) {
            *why = QStringLiteral("no PipeWire loop");
            return nullptr;
        }
        pw_thread_loop_lock(p->m_loop);
        p->m_core = pw_context_connect(
            p->m_context, pw_properties_new(PW_KEY_REMOTE_NAME, remote.toUtf8().constData(), nullptr), 0);
        if (p->m_core)
            p->m_stream = pw_stream_new(p->m_core, "velmora-test-producer",
                                        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
        if (!p->m_stream) {
            pw_thread_loop_unlock(p->m_loop);
            *why = QStringLiteral("cannot reach PipeWire at ") + remote;
            return nullptr;
        }
        p->m_events.version = PW_VERSION_STREAM_EVENTS;
        p->m_events.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
            if (id == SPA_PARAM_Format) static_cast<PictureProducer*>(data)->onFormat(param);
        };
        p->m_events.process = [](void* data) { static_cast<PictureProducer*>(data)->onProcess(); };
        p->m_events.add_buffer = [](void* data, pw_buffer* buffer) {
            static_cast<PictureProducer*>(data)->addBuffer(buffer);
        };
        p->m_events.remove_buffer = [](void*, pw_buffer* buffer) {
            spa_data& d = buffer->buffer->datas[0];
            if (d.data) munmap(d.data, d.maxsize);
            if (d.fd >= 0) close(int(d.fd));
            d.data = nullptr;
            d.fd = -1;
        };
        pw_stream_add_listener(p->m_stream, &p->m_hook, &p->m_events, p.get());
        uint8_t buffer[1024];
        const spa_pod* params[] = {p->enumFormat(buffer, sizeof buffer)};
        const int connected =
            pw_stream_connect(p->m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                              PW_STREAM_FLAG_ALLOC_BUFFERS),
                              params, 1);
        p->m_timer = pw_loop_add_timer(
            pw_thread_loop_get_loop(p->m_loop),
            [](void* data, uint64_t) {
                auto* self = static_cast<PictureProducer*>(data);
                if (pw_stream_get_state(self->m_stream, nullptr) == PW_STREAM_STATE_STREAMING)
                    pw_stream_trigger_process(self->m_stream);
            },
            p.get());
        timespec interval{0, 10'000'000};
        pw_loop_update_timer(pw_thread_loop_get_loop(p->m_loop), p->m_timer, &interval, &interval, false);
        pw_thread_loop_unlock(p->m_loop);
        if (connected < 0) {
            *why = QStringLiteral("cannot connect the producer: %1").arg(connected);
            return nullptr;
        }
        return p;
    }

    // The order matters. The timer goes first because its callback uses the stream, then the
    // stream, then the connection it runs on, all under the lock. The lock is released before the
    // thread is stopped, and the context goes before the loop it was made on.
    ~PictureProducer() {
        if (m_loop) {
            pw_thread_loop_lock(m_loop);
            if (m_timer) pw_loop_destroy_source(pw_thread_loop_get_loop(m_loop), m_timer);
            if (m_stream) pw_stream_destroy(m_stream);
            if (m_core) pw_core_disconnect(m_core);
            pw_thread_loop_unlock(m_loop);
            pw_thread_loop_stop(m_loop);
        }
        if (m_context) pw_context_destroy(m_context);
        if (m_loop) pw_thread_loop_destroy(m_loop);
    }

    // The node's id once PipeWire gave it one (0 before).
    uint32_t nodeId() {
        pw_thread_loop_lock(m_loop);
        const uint32_t id = pw_stream_get_node_id(m_stream);
        pw_thread_loop_unlock(m_loop);
        // SPA_ID_INVALID is turned into 0 so that the test can simply wait for a value other than
        // 0.
        return id == SPA_ID_INVALID ? 0 : id;
    }

    // Offers only this size and format from now on: the link is negotiated again.
    void change(QSize size, spa_video_format format) {
        // The loop lock, not m_mutex, guards the offered size and format: enumFormat reads them
        // only from start and from here, both with the lock held. The agreed size stays the old
        // one until onFormat reports the new format.
        pw_thread_loop_lock(m_loop);
        m_offered = size;
        m_offeredFormat = format;
        uint8_t buffer[1024];
        const spa_pod* params[] = {enumFormat(buffer, sizeof buffer)};
        pw_stream_update_params(m_stream, params, 1);
        pw_thread_loop_unlock(m_loop);
    }

    QSize agreedSize() const {
        std::lock_guard lock(m_mutex);
        return m_size;
    }
    int picturesSent() const { return m_sent.load(); }
    // The cap on pictures a second last agreed (0 before).
    double agreedMaxRate() const {
        std::lock_guard lock(m_mutex);
        return m_maxRate;
    }
    // For a failure message: what the stream did.
    std::string describe() {
        pw_thread_loop_lock(m_loop);
        const char* error = nullptr;
        const pw_stream_state state = pw_stream_get_state(m_stream, &error);
        pw_thread_loop_unlock(m_loop);
        return std::string(pw_stream_state_as_string(state)) + (error ? std::string(" ") + error : "") +
               ", process " + std::to_string(m_processed.load()) + ", buffers " +
               std::to_string(m_dequeued.load()) + ", pictures " + std::to_string(m_sent.load()) +
               ", maxsize " + std::to_string(m_lastMaxSize.load()) + ", mapped " +
               std::to_string(m_lastMapped.load()) + ", type " + std::to_string(m_lastType.load()) +
               ", size " + std::to_string(agreedSize().width()) + "x" + std::to_string(agreedSize().height());
    }

  private:
    PictureProducer() = default;

    const spa_pod* enumFormat(uint8_t* buffer, size_t size) {
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, uint32_t(size));
        const spa_rectangle rect = SPA_RECTANGLE(uint32_t(m_offered.width()), uint32_t(m_offered.height()));
        const spa_fraction variable = SPA_FRACTION(0, 1);
        // Like a compositor's virtual monitor: 60 unless the consumer asks for more, up to m_most.
        const spa_fraction preferred = SPA_FRACTION(std::min(m_most, 60u), 1);
        const spa_fraction most = SPA_FRACTION(m_most, 1);
        const spa_fraction least = SPA_FRACTION(1, 1);
        return static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format, SPA_POD_Id(m_offeredFormat), SPA_FORMAT_VIDEO_size,
            SPA_POD_Rectangle(&rect), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
            SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&preferred, &least, &most)));
    }

    void onFormat(const spa_pod* param) {
        if (!param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        const QSize size(int(info.size.width), int(info.size.height));
        {
            std::lock_guard lock(m_mutex);
            m_size = size;
            m_maxRate =
                info.max_framerate.denom ? double(info.max_framerate.num) / info.max_framerate.denom : 0;
        }
        const int stride = size.width() * 4;
        uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[] = {
            static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * size.height()), SPA_PARAM_BUFFERS_stride,
                SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
                SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
            static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
                SPA_POD_Int(int(sizeof(spa_meta_region) * 2))))};
        pw_stream_update_params(m_stream, params, m_wrongDamage ? 2 : 1);
    }

    // Each buffer is a memfd of this process, as a compositor shares its pictures; sized for the size agreed.
    void addBuffer(pw_buffer* buffer) {
        spa_data& d = buffer->buffer->datas[0];
        const QSize size = agreedSize();
        const size_t bytes = size_t(size.width()) * 4 * size_t(size.height());
        d.type = SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = memfd_create("velmora-test-picture", MFD_CLOEXEC);
        d.mapoffset = 0;
        d.maxsize = uint32_t(bytes);
        d.data = nullptr;
        // On failure data stays null, and onProcess then sends an empty chunk instead of writing
        // to the buffer.
        if (d.fd < 0 || ftruncate(int(d.fd), off_t(bytes)) < 0) return;
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, int(d.fd), 0);
        d.data = mapped == MAP_FAILED ? nullptr : mapped;
    }

    void onProcess() {
        ++m_processed;
        pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream);
        if (!buffer) return;
        ++m_dequeued;
        spa_data& data = buffer->buffer->datas[0];
        const QSize size = agreedSize();
        const size_t bytes = size_t(size.width()) * 4 * size_t(size.height());
        m_lastMaxSize = data.maxsize;
        m_lastMapped = data.data != nullptr;
        m_lastType = data.type;
        if (data.data && !size.isEmpty() && data.maxsize >= bytes) {
            const uint32_t colour = colourFor(size);
            auto* pixels = static_cast<uint32_t*>(data.data);
            std::fill(pixels, pixels + bytes / 4, colour);
            // One row differs per picture, so no picture is the same as the one before.
            const int row = m_sent.load() % size.height();
            std::memset(pixels + size_t(row) * size_t(size.width()), 0xff, size_t(size.width()) * 4);
            data.chunk->offset = 0;
            data.chunk->size = uint32_t(bytes);
            data.chunk->stride = size.width() * 4;
            data.chunk->flags = 0;
            if (auto* damage = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(
                    buffer->buffer, SPA_META_VideoDamage, sizeof(spa_meta_region) * 2))) {
                damage[0].region = SPA_REGION(0, 0, uint32_t(size.width()), 1);
                damage[1].region = SPA_REGION(0, 0, 0, 0); // the list ends
            }
            ++m_sent;
        } else if (data.chunk) {
            data.chunk->size = 0;
        }
        pw_stream_queue_buffer(m_stream, buffer);
    }

    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    pw_stream* m_stream = nullptr;
    spa_source* m_timer = nullptr;
    spa_hook m_hook{};
    pw_stream_events m_events{};
    uint32_t m_most = 60;
    bool m_wrongDamage = false;
    QSize m_offered;
    spa_video_format m_offeredFormat = SPA_VIDEO_FORMAT_BGRx;
    mutable std::mutex m_mutex;
    QSize m_size;
    double m_maxRate = 0;
    // The counters below are written by the loop's thread and read by describe in the test's
    // thread, so they are atomic.
    std::atomic<int> m_sent{0};
    std::atomic<int> m_processed{0};
    std::atomic<int> m_dequeued{0};
    std::atomic<uint32_t> m_lastMaxSize{0};
    std::atomic<bool> m_lastMapped{false};
    std::atomic<uint32_t> m_lastType{0};
};

// What a capture of the consumer saw: every picture's size, and whether its pixels were the colour of its
// size (a picture with bytes of another size's buffer is not).
struct Seen {
    QSize size;
    bool rightColour = false;
};

class PipeWireRenegotiation : public ::testing::Test {
  protected:
    void SetUp() override {
        QString why;
        m_stand = test::MutterStand::start(&why);
        if (!m_stand) VELMORA_STAND_UNAVAILABLE() << "no headless Mutter stand: " << why.toStdString();
    }

    // Visits the newest picture after `after` and records it; false when none came in time.
    static bool next(PipeWireConsumer& consumer, uint64_t& after, std::vector<Seen>& seen) {
        // A failed consumer also ends the wait, so a failure shows at once and not after the full
        // time limit.
        if (!waitUntil([&] { return consumer.frameSerial() > after || consumer.failed(); }, kTimeoutMs))
            return false;
        std::atomic<bool> force{false};
        // Nobody requests a stop on this source, so the token never ends the visit early.
        std::stop_source running;
        return consumer.visitFrameAfter(after, force, running.get_token(), [&](const Frame& frame, RowSpan) {
            Seen s;
            s.size = QSize(frame.width, frame.height);
            const uint32_t colour = colourFor(s.size) & 0x00ffffffu;
            // The producer whitens one row a picture: the first pixel of row 1 or the last pixel is the
            // colour, compared without the alpha byte (BGRx leaves it undefined).
            uint32_t first = 0;
            uint32_t last = 0;
            // The bytes must be exactly width x 4 x height, with no padding between rows. More
            // than 2 rows are needed so that row 1 and the last row are different rows.
            const bool whole =
                frame.height > 2 && frame.bgrx.size() == size_t(frame.width) * 4 * size_t(frame.height);
            if (whole) {
                std::memcpy(&first, frame.bgrx.data() + size_t(frame.width) * 4, 4);
                std::memcpy(&last, frame.bgrx.data() + frame.bgrx.size() - 4, 4);
            }
            // One match is enough, because at most one of the two rows is white. When row 1 is
            // white in a 640x480 picture, the last pixel still has to be 0xd5d840.
            s.rightColour = whole && ((first & 0x00ffffffu) == colour || (last & 0x00ffffffu) == colour);
            seen.push_back(s);
            // Moves the caller's mark forward, so the next call waits for a newer picture.
            after = frame.serial;
        });
    }

    std::unique_ptr<test::MutterStand> m_stand;
};

TEST_F(PipeWireRenegotiation, TheConsumerFollowsANewSizeAndFormatWithNoStalePicture) {
    QString why;
    auto producer =
        PictureProducer::start(m_stand->pipewireRemote(), QSize(640, 480), SPA_VIDEO_FORMAT_BGRx, &why);
    ASSERT_TRUE(producer) << why.toStdString();
    ASSERT_TRUE(waitUntil([&] { return producer->nodeId() != 0; }, kTimeoutMs));

    // Any size, as for a cast of an existing monitor.
    auto consumer = PipeWireConsumer::connect(producer->nodeId(), QSize(), m_stand->pipewireRemote(), &why);
    ASSERT_TRUE(consumer) << why.toStdString();
    ASSERT_TRUE(consumer->waitNegotiated(std::chrono::milliseconds(kTimeoutMs), &why)) << why.toStdString();
    EXPECT_EQ(consumer->negotiatedSize(), QSize(640, 480));

    struct Step {
        QSize size;
        spa_video_format format;
    };
    const Step steps[] = {
        {QSize(640, 480), SPA_VIDEO_FORMAT_BGRx},
        {QSize(1024, 768), SPA_VIDEO_FORMAT_BGRx}, // larger: the old buffers are too small
        {QSize(320, 200), SPA_VIDEO_FORMAT_BGRA},  // smaller, and another format
        {QSize(800, 600), SPA_VIDEO_FORMAT_BGRx},
    };
    uint64_t after = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.size.width() << "x" << step.size.height());
        if (step.size != consumer->negotiatedSize()) producer->change(step.size, step.format);
        ASSERT_TRUE(waitUntil([&] { return consumer->negotiatedSize() == step.size; }, kTimeoutMs))
            << "the consumer kept " << consumer->negotiatedSize().width() << "x"
            << consumer->negotiatedSize().height();
        EXPECT_FALSE(consumer->failed()) << consumer->failureReason().toStdString();
        // Pictures of the new size come; every picture is whole and of its own size's colour.
        std::vector<Seen> seen;
        for (int i = 0; i < 200 && (seen.size() < 3 || seen.back().size != step.size); ++i)
            ASSERT_TRUE(next(*consumer, after, seen))
                << "no picture came; the producer: " << producer->describe();
        ASSERT_EQ(seen.back().size, step.size);
        for (const Seen& s : seen)
            EXPECT_TRUE(s.rightColour)
                << "a " << s.size.width() << "x" << s.size.height() << " picture held another size's bytes";
    }
    EXPECT_FALSE(consumer->failed());
}

// A virtual monitor refreshes at the cap first agreed; a compositor that also drops a paint that comes
// sooner than 1/cap after the last loses pictures on its own jittery clock. The consumer of a fixed size
// asks again for a higher cap once streaming, and keeps the stream where the cap cannot rise.
TEST_F(PipeWireRenegotiation, AFixedSizeStreamRaisesItsCapWhereTheProducerAllowsIt) {
    struct Case {
        uint32_t producerMost;
        double lowestAgreed;
        double highestAgreed;
    };
    for (const Case c : {Case{1000, 120, 1000}, Case{60, 60, 60}}) {
        SCOPED_TRACE(testing::Message() << "the producer allows up to " << c.producerMost);
        QString why;
        auto producer = PictureProducer::start(m_stand->pipewireRemote(), QSize(640, 480),
                                               SPA_VIDEO_FORMAT_BGRx, &why, c.producerMost);
        ASSERT_TRUE(producer) << why.toStdString();
        ASSERT_TRUE(waitUntil([&] { return producer->nodeId() != 0; }, kTimeoutMs));
        auto consumer =
            PipeWireConsumer::connect(producer->nodeId(), QSize(640, 480), m_stand->pipewireRemote(), &why);
        ASSERT_TRUE(consumer) << why.toStdString();
        ASSERT_TRUE(consumer->waitNegotiated(std::chrono::milliseconds(kTimeoutMs), &why))
            << why.toStdString();
        ASSERT_TRUE(waitUntil([&] { return producer->agreedMaxRate() >= c.lowestAgreed; }, kTimeoutMs))
            << "the cap stayed " << producer->agreedMaxRate();
        // Pictures keep coming after the second negotiation, whatever it gave.
        uint64_t after = 0;
        std::vector<Seen> seen;
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(next(*consumer, after, seen))
                << "no picture came; the producer: " << producer->describe();
        EXPECT_LE(producer->agreedMaxRate(), c.highestAgreed);
        EXPECT_FALSE(consumer->failed()) << consumer->failureReason().toStdString();
        for (const Seen& s : seen)
            EXPECT_TRUE(s.rightColour);
    }
}

// Mutter 48 sends a virtual monitor's redraw clip in layout coordinates, which at scale 2 names only the top
// half of the stream's rows: the consumer keeps every changed row whatever the damage says (the damage
// reaches it only if it asks for it).
TEST_F(PipeWireRenegotiation, EveryChangedRowIsKeptWhateverTheDamageSays) {
    QString why;
    const QSize size(640, 480);
    auto producer =
        PictureProducer::start(m_stand->pipewireRemote(), size, SPA_VIDEO_FORMAT_BGRx, &why, 60, true);
    ASSERT_TRUE(producer) << why.toStdString();
    ASSERT_TRUE(waitUntil([&] { return producer->nodeId() != 0; }, kTimeoutMs));
    auto consumer = PipeWireConsumer::connect(producer->nodeId(), size, m_stand->pipewireRemote(), &why);
    ASSERT_TRUE(consumer) << why.toStdString();
    ASSERT_TRUE(consumer->waitNegotiated(std::chrono::milliseconds(kTimeoutMs), &why)) << why.toStdString();
    // A picture of the producer's has one white row: a kept picture with none, or with more, lost rows.
    uint64_t after = 0;
    std::atomic<bool> force{false};
    std::stop_source running;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(
            waitUntil([&] { return consumer->frameSerial() > after || consumer->failed(); }, kTimeoutMs))
            << "no picture came; the producer: " << producer->describe();
        int whiteRows = 0;
        int firstWhite = -1;
        ASSERT_TRUE(
            consumer->visitFrameAfter(after, force, running.get_token(), [&](const Frame& frame, RowSpan) {
                after = frame.serial;
                for (int y = 0; y < frame.height; ++y) {
                    uint32_t pixel = 0;
                    std::memcpy(&pixel, frame.bgrx.data() + size_t(y) * size_t(frame.width) * 4, 4);
                    if ((pixel & 0x00ffffffu) != 0x00ffffffu) continue;
                    if (firstWhite < 0) firstWhite = y;
                    ++whiteRows;
                }
            }));
        EXPECT_EQ(whiteRows, 1) << "picture " << after << ": the first white row is " << firstWhite;
    }
}

} // namespace
