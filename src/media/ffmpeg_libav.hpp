#pragma once
// The system's libav libraries (those the installed ffmpeg runs on), opened
// with dlopen on first use rather than linked: every test program and tool
// start would otherwise map them (two hundred libraries), and a machine
// without them still works through the tools. The in-process decode and
// probe share them.
#include <filesystem>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace plinvar::ffmpeg::detail {

// The functions used, found in the libraries of the major versions these
// headers describe (within one major version the structures read here keep
// their layout).
struct Api {
#define PLINVAR_AV_FN(lib, name) decltype(&::name) name = nullptr;
#define PLINVAR_AV_FUNCTIONS(F)             \
    F(format, avformat_open_input)          \
    F(format, avformat_find_stream_info)    \
    F(format, avformat_close_input)         \
    F(format, avformat_alloc_context)       \
    F(format, av_find_best_stream)          \
    F(format, av_read_frame)                \
    F(format, av_stream_get_side_data)      \
    F(format, av_guess_sample_aspect_ratio) \
    F(codec, avcodec_find_decoder)          \
    F(codec, avcodec_alloc_context3)        \
    F(codec, avcodec_free_context)          \
    F(codec, avcodec_parameters_to_context) \
    F(codec, avcodec_open2)                 \
    F(codec, avcodec_send_packet)           \
    F(codec, avcodec_receive_frame)         \
    F(codec, avcodec_descriptor_get)        \
    F(codec, av_packet_alloc)               \
    F(codec, av_packet_free)                \
    F(codec, av_packet_unref)               \
    F(util, av_frame_alloc)                 \
    F(util, av_frame_free)                  \
    F(util, av_frame_clone)                 \
    F(util, av_dict_set)                    \
    F(util, av_dict_get)                    \
    F(util, av_dict_free)                   \
    F(util, av_rescale_q)                   \
    F(util, av_log_set_callback)            \
    F(util, av_get_media_type_string)       \
    F(util, av_get_pix_fmt_name)            \
    F(util, av_color_range_name)            \
    F(util, av_color_space_name)            \
    F(util, av_color_transfer_name)         \
    F(util, av_color_primaries_name)        \
    F(util, av_display_rotation_get)        \
    F(util, avutil_version)                 \
    F(codec, avcodec_version)               \
    F(format, avformat_version)
    PLINVAR_AV_FUNCTIONS(PLINVAR_AV_FN)
#undef PLINVAR_AV_FN
};

// The libraries' functions; nothing when they cannot be loaded, or when they
// are not the very builds the tool FFMPEG() runs on (a bundled ffmpeg, or
// another one first on the search path): the tools then read every file, so
// both roads never read one file differently. Asked once a process. Their
// messages never reach the console.
const Api* libav();
// The same for the tool `exe`, asked now.
const Api* libav_for(const std::string& exe);

// A read's interrupt callback: Ctrl-C stops it.
int stop_on_interrupt(void*);

// Opens a file (no other protocol) with `stop` as its interrupt callback and
// reads its stream headers, for a plain MP4/MOV file only: the tool shifts
// the times of other containers (stream wraps, gaps) by rules of its own and
// words its own complaints. False otherwise; `fmt`, when set, is the
// caller's to close either way.
bool open_movie(const Api& av, AVFormatContext*& fmt, const std::filesystem::path& path, AVIOInterruptCB stop);

}  // namespace plinvar::ffmpeg::detail
