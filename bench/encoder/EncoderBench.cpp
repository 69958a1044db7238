// Encoder benchmark: encodes a moving desktop-like picture (2048 x 1536 by default) with VideoEncoder
// and prints, for each x264 configuration: the BGRA to I420 conversion time (libyuv), the encode
// latency (the whole encode() call: conversion, x264, payload) p50/p99, the throughput in frames per
// second, the CPU time per frame (getrusage, all threads; with one thread its p50 is about what the
// latency would be on an idle core), the bit rate against the 5 Mbit/s target for a 60 fps feed, the
// mean PSNR x264 measures against its input (the same cost for every configuration), and the largest
// payload with the p99 encode latency of keyframes (the spikes a tablet sees).
//
// Build and run (release build; the machine is shared, so run it more than once and compare medians):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build-bench --target encoder_bench -j2
//   build-bench/bench/encoder/encoder_bench [--frames N] [--size WxH] [--picture scroll|window|text]
//                                           [--only PRESET/THREADS[/FPS[/RATEBUFFERMS]][+OPTION]...]...
// OPTION: whole (convert every row, tell x264 nothing), nomb (convert the changed rows, tell x264
// nothing), slices=N (N slices over the threads), ir (periodic intra refresh instead of keyframes),
// conv=N (the changed rows converted on N threads: 1 or 2), qp (our own quantiser a frame instead of
// x264's average bit rate control; pictures it skips are counted, PSNR is over the encoded ones), lowered
// (the lowered detail the encoder falls back to when it cannot keep the frame rate; otherwise full detail),
// adaptive (lowered and raised from the encode times, as the product does), est=N (x264's rate control
// estimates the quantiser of one frame in N, the others reuse it; 1: every frame).
// Without --only it compares ultrafast (with CABAC: a true Main profile) and superfast, each on the
// calling thread and with two sliced threads. The pictures say which rows changed, as the capture does:
// all of them when scrolling, the window's old and new rows, or the rows of the characters typed. With
// QT_LOGGING_RULES="velmora.display.encoder.debug=true" x264 adds its statistics (average QP, frame sizes,
// PSNR) when each configuration ends.

#include "display/VideoEncoder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

using velmora::BgraPicture;
using velmora::VideoEncoder;
using velmora::VideoEncoderTuning;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int feedRate = 60; // pictures per second, the capture's ceiling
constexpr double targetMbit = 5.0;

// A gradient background under a page of "text" (random dark blocks), and a window-sized bright
// rectangle moving across. Scrolling (the default): the background drifts sideways and the page scrolls
// up eight rows a frame, so every pixel changes every frame. Window: only the rectangle moves, as when
// a window is dragged over a still desktop. Text: nothing moves; two character cells are typed a frame
// along the lines of the page, as in an editor.
enum class Motion { Scroll, Window, Text };

class MovingPicture {
  public:
    MovingPicture(int width, int height, Motion motion)
        : m_width(width), m_height(height), m_stride(width * 4), m_scrolling(motion == Motion::Scroll),
          m_motion(motion) {
        m_bgra.resize(std::size_t(m_stride) * height);
        m_text.resize(std::size_t(width / 8 + 1) * (height / 8 + 1) * 2);
        std::uint32_t seed = 12345;
        for (auto& cell : m_text) {
            seed = seed * 1664525u + 1013904223u;
            cell = (seed >> 24) < 90;
        }
    }

    BgraPicture render(int frame) {
        const int textRows = int(m_text.size() / std::size_t(m_width / 8 + 1));
        const int scroll = m_scrolling ? frame * 8 : 0, drift = m_scrolling ? frame * 4 : 0;
        const int boxX =
                      m_motion == Motion::Text ? -m_width : (frame * 24) % std::max(m_width - m_width / 4, 1),
                  boxY = m_height / 3;
        if (m_motion == Motion::Text && frame > 0) return typeCharacters(frame);
        for (int y = 0; y < m_height; ++y) {
            std::uint8_t* p = m_bgra.data() + std::size_t(y) * m_stride;
            const int textRow = ((y + scroll) / 8) % textRows;
            const bool glyphLine = (y + scroll) % 8 < 6;
            for (int x = 0; x < m_width; ++x, p += 4) {
                const int g = (x + drift) & 511;
                std::uint8_t b = std::uint8_t(g < 256 ? g : 511 - g), gr = std::uint8_t(y * 255 / m_height),
                             r = std::uint8_t(160);
                if (glyphLine && (x & 7) < 6 && m_text[std::size_t(textRow) * (m_width / 8 + 1) + x / 8])
                    b = gr = r = 30;
                if (x >= boxX && x < boxX + m_width / 4 && y >= boxY && y < boxY + m_height / 4)
                    b = 250, gr = 250, r = std::uint8_t(200 + (x & 31));
                p[0] = b, p[1] = gr, p[2] = r, p[3] = 255;
            }
        }
        BgraPicture picture{m_bgra.data(), m_stride, m_width, m_height};
        if (m_motion == Motion::Window && frame > 0) {
            // The rectangle's rows are the same every frame: only they change.
            picture.changedTop = boxY;
            picture.changedBottom = boxY + m_height / 4;
        }
        return picture;
    }

  private:
    // Two 8 x 16 cells a frame, light on the page, along lines 24 rows apart.
    BgraPicture typeCharacters(int frame) {
        int top = m_height, bottom = 0;
        for (int k = 0; k < 2; ++k) {
            const int cell = frame * 2 + k, perLine = std::max(1, (m_width - 400) / 10);
            const int x0 = 200 + (cell % perLine) * 10,
                      y0 = 100 + (cell / perLine * 24) % std::max(1, m_height - 200);
            for (int y = y0; y < y0 + 16; ++y) {
                std::uint8_t* p = m_bgra.data() + std::size_t(y) * m_stride + std::size_t(x0) * 4;
                for (int x = 0; x < 8; ++x, p += 4)
                    p[0] = p[1] = p[2] = std::uint8_t(((x ^ y) & 3) ? 230 : 20 + frame % 7);
            }
            top = std::min(top, y0), bottom = std::max(bottom, y0 + 16);
        }
        BgraPicture picture{m_bgra.data(), m_stride, m_width, m_height};
        picture.changedTop = top;
        picture.changedBottom = bottom;
        return picture;
    }

    int m_width, m_height, m_stride;
    bool m_scrolling;
    Motion m_motion;
    std::vector<std::uint8_t> m_bgra;
    std::vector<std::uint8_t> m_text;
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

struct Config {
    std::string preset;
    int threads;
    int expectedFrameRate;
    int rateBufferMs;
    bool changedRowsOnly = true;
    bool markUnchanged = true;
    int slices = 0;
    bool intraRefresh = false;
    int conversionThreads = VideoEncoderTuning{}.conversionThreads;
    bool ownQuantiser = VideoEncoderTuning{}.ownQuantiser;
    // Fixed unless asked: pictures are fed as fast as they encode, so adapting would compare nothing.
    VideoEncoderTuning::Detail detail = VideoEncoderTuning::Detail::Full;
    int estimateEvery = VideoEncoderTuning{}.quantiserEstimateEvery;

    std::string name() const {
        std::string text = preset + " " + std::to_string(threads) + " thr";
        if (!changedRowsOnly)
            text += " +whole";
        else if (!markUnchanged)
            text += " +nomb";

        if (slices) text += " +slices=" + std::to_string(slices);
        if (intraRefresh) text += " +ir";
        if (conversionThreads != VideoEncoderTuning{}.conversionThreads)
            text += " +conv=" + std::to_string(conversionThreads);
        if (ownQuantiser != VideoEncoderTuning{}.ownQuantiser) text += ownQuantiser ? " +qp" : " +abr";
        if (estimateEvery != VideoEncoderTuning{}.quantiserEstimateEvery)
            text += " +est=" + std::to_string(estimateEvery);
        if (detail == VideoEncoderTuning::Detail::Lowered) text += " +lowered";
        if (detail == VideoEncoderTuning::Detail::Adaptive) text += " +adaptive";
        return text;
    }
};

// One configuration's encoder and what it measured.
class Contender {
  public:
    Contender(const Config& config, int width, int height)
        : m_config(config), m_encoder(width, height,
                                      VideoEncoderTuning{.preset = config.preset.c_str(),
                                                         .threads = config.threads,
                                                         .expectedFrameRate = config.expectedFrameRate,
                                                         .rateBufferMs = config.rateBufferMs,
                                                         .convertChangedRowsOnly = config.changedRowsOnly,
                                                         .conversionThreads = config.conversionThreads,
                                                         .markUnchangedMacroblocks = config.markUnchanged,
                                                         .slices = config.slices,
                                                         .intraRefresh = config.intraRefresh,
                                                         .ownQuantiser = config.ownQuantiser,
                                                         .quantiserEstimateEvery = config.estimateEvery,
                                                         .detail = config.detail,
                                                         .measureQuality = true}) {
        m_encoder.onEncodedData = [this](QByteArray payload) {
            m_bytes += payload.size();
            m_largest = std::max(m_largest, std::size_t(payload.size()));
            ++m_payloads;
            // A keyframe payload starts with the SPS: 00 00 00 01 67 ...
            m_lastWasKeyframe = payload.size() > 4 && (payload[4] & 0x1f) == 7;
            if (m_lastWasKeyframe) ++m_keyframes;
        };
    }

    bool isWorking() const { return m_encoder.isWorking(); }

    void encode(const BgraPicture& picture, int frame) {
        const double cpuBefore = cpuSeconds();
        const auto start = Clock::now();
        m_lastWasKeyframe = false;
        m_encoder.encode(picture, std::chrono::microseconds(std::int64_t(frame) * 1000000 / feedRate));
        m_encodeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (m_lastWasKeyframe) m_keyframeMs.push_back(m_encodeMs.back());
        if (m_encoder.lastPictureSkipped())
            ++m_skipped;
        else
            m_psnr.push_back(m_encoder.lastPsnr());
        m_cpuMs.push_back((cpuSeconds() - cpuBefore) * 1000);
        m_conversionMs.push_back(
            std::chrono::duration<double, std::milli>(m_encoder.lastConversionTime()).count());
    }

    void print(int frames) const {
        if (!isWorking()) {
            std::printf("%-24s | encoder could not be opened\n", m_config.name().c_str());
            return;
        }
        double psnr = 0;
        for (double db : m_psnr)
            psnr += db / double(m_psnr.size());
        double wall = 0, cpu = 0;
        for (double ms : m_encodeMs)
            wall += ms;
        for (double ms : m_cpuMs)
            cpu += ms;
        const double mbit = double(m_bytes) * 8 / (double(frames) / feedRate) / 1e6;
        std::printf("%-24s | rc %2d fps %4d ms | conv p50 %5.2f ms | encode p50 %6.2f p99 %6.2f ms | "
                    "%6.1f fps | cpu %6.2f ms/frame (p50 %5.2f) | %5.2f Mbit/s (%+4.0f%% vs %.0f) | "
                    "PSNR %5.2f dB | largest %4zu KiB | keyframes %d, p99 %6.2f ms | skipped %d\n",
                    m_config.name().c_str(), m_config.expectedFrameRate, m_config.rateBufferMs,
                    percentile(m_conversionMs, 0.5), percentile(m_encodeMs, 0.5),
                    percentile(m_encodeMs, 0.99), frames / (wall / 1000), cpu / frames,
                    percentile(m_cpuMs, 0.5), mbit, (mbit / targetMbit - 1) * 100, targetMbit, psnr,
                    m_largest / 1024, m_keyframes,
                    m_keyframeMs.empty() ? 0.0 : percentile(m_keyframeMs, 0.99), m_skipped);
    }

  private:
    Config m_config;
    VideoEncoder m_encoder;
    std::vector<double> m_conversionMs, m_encodeMs, m_cpuMs, m_keyframeMs, m_psnr;
    std::int64_t m_bytes = 0;
    std::size_t m_largest = 0;
    int m_payloads = 0, m_keyframes = 0, m_skipped = 0;
    bool m_lastWasKeyframe = false;
};

} // namespace

int main(int argc, char** argv) {
    int frames = 300, width = 2048, height = 1536;
    Motion motion = Motion::Scroll;
    std::vector<Config> configs;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--frames")) {
            frames = std::max(1, std::atoi(argv[i + 1]));
        } else if (!std::strcmp(argv[i], "--size")) {
            if (std::sscanf(argv[i + 1], "%dx%d", &width, &height) != 2)
                return std::fprintf(stderr, "--size WxH\n"), 2;
        } else if (!std::strcmp(argv[i], "--picture")) {
            motion = !std::strcmp(argv[i + 1], "window") ? Motion::Window
                     : !std::strcmp(argv[i + 1], "text") ? Motion::Text
                                                         : Motion::Scroll;
        } else if (!std::strcmp(argv[i], "--only")) {
            char preset[32] = {};
            int threads = 1, fps = VideoEncoderTuning{}.expectedFrameRate,
                bufferMs = VideoEncoderTuning{}.rateBufferMs;
            if (std::sscanf(argv[i + 1], "%31[a-z]/%d/%d/%d", preset, &threads, &fps, &bufferMs) < 1)
                return std::fprintf(stderr, "--only PRESET/THREADS[/FPS[/RATEBUFFERMS]][+OPTION]...\n"), 2;
            Config config{preset, threads, fps, bufferMs};
            for (const char* option = std::strchr(argv[i + 1], '+'); option;
                 option = std::strchr(option + 1, '+')) {
                if (!std::strncmp(option, "+whole", 6))
                    config.changedRowsOnly = config.markUnchanged = false;
                else if (!std::strncmp(option, "+nomb", 5))
                    config.markUnchanged = false;
                else if (!std::strncmp(option, "+slices=", 8))
                    config.slices = std::atoi(option + 8);
                else if (!std::strncmp(option, "+ir", 3))
                    config.intraRefresh = true;
                else if (!std::strncmp(option, "+qp", 3))
                    config.ownQuantiser = true;
                else if (!std::strncmp(option, "+abr", 4))
                    config.ownQuantiser = false;
                else if (!std::strncmp(option, "+est=", 5))
                    config.estimateEvery = std::atoi(option + 5);
                else if (!std::strncmp(option, "+lowered", 8))
                    config.detail = VideoEncoderTuning::Detail::Lowered;
                else if (!std::strncmp(option, "+adaptive", 9))
                    config.detail = VideoEncoderTuning::Detail::Adaptive;
                else if (!std::strncmp(option, "+conv=", 6))
                    config.conversionThreads = std::atoi(option + 6);
                else
                    return std::fprintf(stderr, "unknown option %s\n", option), 2;
            }
            configs.push_back(config);
        } else {
            return std::fprintf(stderr, "unknown option %s\n", argv[i]), 2;
        }
    }
    if (configs.empty()) {
        const int fps = VideoEncoderTuning{}.expectedFrameRate, bufferMs = VideoEncoderTuning{}.rateBufferMs;
        configs = {{"ultrafast", 1, fps, bufferMs},
                   {"ultrafast", 2, fps, bufferMs},
                   {"superfast", 1, fps, bufferMs},
                   {"superfast", 2, fps, bufferMs}};
    }
    std::printf("%d frames of %dx%d (%s), fed at %d fps, target %.0f Mbit/s\n", frames, width, height,
                motion == Motion::Scroll   ? "scrolling page"
                : motion == Motion::Window ? "window dragged"
                                           : "text typed",
                feedRate, targetMbit);
    // Every configuration encodes each picture in turn, starting with a different one each frame, so
    // all of them meet the same load on a shared machine.
    std::vector<std::unique_ptr<Contender>> contenders;
    for (const Config& config : configs)
        contenders.push_back(std::make_unique<Contender>(config, width, height));
    MovingPicture source(width, height, motion);
    for (int frame = 0; frame < frames; ++frame) {
        const BgraPicture picture = source.render(frame); // not measured
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            Contender& contender = *contenders[(std::size_t(frame) + k) % contenders.size()];
            if (contender.isWorking()) contender.encode(picture, frame);
        }
    }
    for (const auto& contender : contenders)
        contender->print(frames);
    return 0;
}
