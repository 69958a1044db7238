// A plain wlr-screencopy client, the ceiling the Sway benchmark measures Velmora against:
//
//   sway_screencopy_peer WAYLAND_SOCKET OUTPUT
//
// Asks for one picture of OUTPUT after another, each as soon as the one before is ready, with the same
// request as Velmora's capture (copy_with_damage where the manager has it, the cursor drawn in, one shared
// memory buffer reused), and does nothing with them: no copy out, no conversion, no encoding. Prints
// "READY <steady clock ns>" for each picture as it is ready, "FAILED" for a refused one, and an error
// line on standard error when it cannot start.
#include "platform/wlroots/WaylandClient.h"

#include <QString>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace velmora::wlroots;

namespace {

// One capture runs at a time, driven by events: request() asks for a frame, its listener calls
// copy() once the buffer layout is known, and the ready or failed event calls request() again.
// Listeners hold a raw pointer to this object, so it must stay at one address while events are
// dispatched. Members are destroyed in reverse order, so display goes last, after the objects made
// from it.
struct Peer {
    Owned<wl_display> display;
    Owned<wl_registry> registry;
    Owned<wl_shm> shm;
    Owned<zwlr_screencopy_manager_v1> manager;
    uint32_t managerVersion = 0;
    Owned<zxdg_output_manager_v1> xdgManager;
    struct Output {
        Owned<wl_output> output;
        Owned<zxdg_output_v1> xdg;
        std::string name;
    };
    // Held by pointer because each Output's address is its listener's data, which growth of the
    // vector must not change.
    std::vector<std::unique_ptr<Output>> outputs;
    // Borrowed from an entry of outputs; null until main() finds the requested name.
    wl_output* target = nullptr;
    Owned<zwlr_screencopy_frame_v1> frame;
    std::optional<std::array<uint32_t, 4>> offer; // format, width, height, stride
    std::unique_ptr<ShmBuffer> buffer;
    bool failed = false;

    // Binds the lower of the advertised version and the highest one used here, since binding above
    // the advertised version is a protocol error.
    void global(uint32_t name, const char* interface, uint32_t version) {
        const auto bind = [&](const wl_interface* i, uint32_t most) {
            return wl_registry_bind(registry.get(), name, i, std::min(version, most));
        };
        if (!std::strcmp(interface, wl_shm_interface.name)) {
            shm.reset(static_cast<wl_shm*>(bind(&wl_shm_interface, 1)));
        } else if (!std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name)) {
            manager.reset(
                static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, 3)));
            // Must equal the bound version, as request() and copy() choose their protocol path by
            // it: an advertised 2 stays 2, a 5 becomes 3.
            managerVersion = std::min(version, 3u);
        } else if (!std::strcmp(interface, zxdg_output_manager_v1_interface.name) && version >= 2) {
            // Version 1 has no name event, so such a manager is passed over and main() stops for
            // want of one.
            xdgManager.reset(
                static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 2)));
        } else if (!std::strcmp(interface, wl_output_interface.name)) {
            outputs.push_back(std::make_unique<Output>());
            outputs.back()->output.reset(static_cast<wl_output*>(bind(&wl_output_interface, 1)));
        }
    }

    // wl_output is bound at version 1, which carries no name, so names come through xdg-output.
    // They are filled in only when the events are dispatched, by the roundtrip after this call.
    void nameOutputs() {
        static const zxdg_output_v1_listener listener = {
            [](void*, zxdg_output_v1*, int32_t, int32_t) {}, [](void*, zxdg_output_v1*, int32_t, int32_t) {},
            [](void*, zxdg_output_v1*) {},
            [](void* data, zxdg_output_v1*, const char* name) { static_cast<Output*>(data)->name = name; },
            [](void*, zxdg_output_v1*, const char*) {}};
        for (auto& o : outputs) {
            o->xdg.reset(zxdg_output_manager_v1_get_xdg_output(xdgManager.get(), o->output.get()));
            zxdg_output_v1_add_listener(o->xdg.get(), &listener, o.get());
        }
    }

    void request() {
        // From the ready and failed handlers this replaces the very frame whose event is being
        // handled, so nothing there may touch the old frame afterwards.
        frame.reset(zwlr_screencopy_manager_v1_capture_output(manager.get(), 1, target));
        // Otherwise the first-offer check below would keep the previous frame's layout after a
        // resize.
        offer.reset();
        static const zwlr_screencopy_frame_v1_listener listener = {
            [](void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h,
               uint32_t stride) {
                auto* self = static_cast<Peer*>(data);
                if (!self->offer) self->offer = std::array<uint32_t, 4>{format, w, h, stride};
                // Before version 3 no buffer_done event follows, so the copy starts here; from 3
                // on the last handler starts it. Either way a frame is copied once.
                if (self->managerVersion < 3) self->copy();
            },
            [](void*, zwlr_screencopy_frame_v1*, uint32_t) {},
            [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
                // Read before printing, so the output's cost stays out of the time.
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                std::printf("READY %lld\n",
                            (long long)std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
                // Standard output to a pipe is block buffered; unflushed lines would reach the
                // reader late and in bursts.
                std::fflush(stdout);
                static_cast<Peer*>(data)->request();
            },
            [](void* data, zwlr_screencopy_frame_v1*) {
                std::puts("FAILED");
                std::fflush(stdout);
                static_cast<Peer*>(data)->request();
            },
            [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {},
            [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
            [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Peer*>(data)->copy(); }};
        zwlr_screencopy_frame_v1_add_listener(frame.get(), &listener, this);
    }

    // Needs offer to be set. The previous copy has ended by now, so its buffer can be reused or
    // replaced.
    void copy() {
        const auto [format, w, h, stride] = *offer;
        if (!buffer || !buffer->fits(format, int(w), int(h), int(stride))) {
            QString why;
            buffer = ShmBuffer::make(shm.get(), format, int(w), int(h), int(stride), &why);
            if (!buffer) {
                std::fprintf(stderr, "no shared memory buffer: %s\n", qPrintable(why));
                // Without a copy no further event restarts the cycle; the flag ends main()'s loop
                // once dispatching returns.
                failed = true;
                return;
            }
        }
        // With damage, the compositor holds the copy until the output changes, so a still output
        // gives no READY lines.
        if (managerVersion >= 2)
            zwlr_screencopy_frame_v1_copy_with_damage(frame.get(), buffer->buffer());
        else
            zwlr_screencopy_frame_v1_copy(frame.get(), buffer->buffer());
    }
};

} // namespace

// There is no successful exit: 2 means wrong arguments, 1 a failed start, a lost connection or no
// buffer. Otherwise it runs until killed.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s WAYLAND_SOCKET OUTPUT\n", argv[0]);
        return 2;
    }
    Peer peer;
    peer.display.reset(wl_display_connect(argv[1]));
    if (!peer.display) return std::fprintf(stderr, "cannot connect to %s\n", argv[1]), 1;
    peer.registry.reset(wl_display_get_registry(peer.display.get()));
    static const wl_registry_listener listener = {
        [](void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
            static_cast<Peer*>(data)->global(name, interface, version);
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(peer.registry.get(), &listener, &peer);
    // Returns after the advertised globals have been handled, so a missing one can be told below.
    wl_display_roundtrip(peer.display.get());
    if (!peer.shm || !peer.manager || !peer.xdgManager)
        return std::fprintf(stderr, "no wl_shm, zwlr_screencopy_manager_v1 or zxdg_output_manager_v1\n"), 1;
    peer.nameOutputs();
    wl_display_roundtrip(peer.display.get());
    for (auto& o : peer.outputs)
        if (o->name == argv[2]) peer.target = o->output.get();
    if (!peer.target) return std::fprintf(stderr, "no output %s\n", argv[2]), 1;
    peer.request();
    while (!peer.failed && wl_display_dispatch(peer.display.get()) >= 0) {
    }
    return 1;
}
