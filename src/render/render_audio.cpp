// The final sound track, and the checks on media files an EDL names.
#include <algorithm>
#include <cmath>

#include "core/files.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "render/render_composite.hpp"
#include "render/render_detail.hpp"

namespace plinvar::render {

namespace {

bool inside(const fs::path& file, const fs::path& root) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return false;
    auto fi = file.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++fi) {
        if (ri->empty()) continue;  // a trailing separator
        if (fi == file.end() || *fi != *ri) return false;
    }
    return fi != file.end();
}

}  // namespace

std::optional<fs::path> resolve_media(const std::optional<std::string>& path, const MediaRoots& roots) {
    if (!path || path->empty()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return std::nullopt;
    fs::path real_path = fs::canonical(fs::absolute(*path), ec);
    if (ec) return std::nullopt;
    for (const auto& root : roots)
        if (inside(real_path, root)) return real_path;
    throw ffmpeg::FfmpegError("素材文件不在工作区里，不能用：" + *path);
}

std::vector<std::string> media_input(const fs::path& abs) {
    auto args = ffmpeg::input_args(abs);
    // An absolute path behind "file:" is read as a plain file whatever it holds.
    args.back() = "file:" + args.back();
    return args;
}

std::vector<std::string> concat_sound(const fs::path& concat_txt) {
    return {"-f", "concat", "-safe", "0", "-i", ffmpeg::media_arg(concat_txt)};
}

std::vector<std::string> silence(double seconds) {
    return {"-f", "lavfi", "-t", sec(seconds), "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"};
}

Graph audio_graph(const EDL& edl, const fs::path& concat_txt, const MediaRoots& roots) {
    return audio_graph(edl, concat_sound(concat_txt), roots);
}

namespace {

// The sound graph as it is built: the inputs after the picture's own sound,
// the filter chains, and the label of the mix so far.
struct SoundMix {
    double dur = 0;
    std::vector<std::string> inputs;
    std::vector<std::string> filters;
    std::string alabel = "0:a";
    std::optional<std::string> vo_label;

    // The input's number in the run.
    int add(const std::vector<std::string>& args) {
        inputs.insert(inputs.end(), args.begin(), args.end());
        return static_cast<int>(std::count(inputs.begin(), inputs.end(), "-i")) - 1;
    }
    // Labelled parts as one stream `out`: passed on alone, else mixed.
    void mix_parts(const std::vector<std::string>& parts, const std::string& out) {
        std::string joined;
        for (const auto& l : parts) joined += l;
        if (parts.size() == 1)
            filters.push_back(joined + "anull[" + out + "]");
        else
            filters.push_back(joined + "amix=inputs=" + std::to_string(parts.size()) +
                              ":duration=longest:normalize=0[" + out + "]");
    }
};

// Each voice-over line levelled, retimed and placed; all of them as one
// stream padded to the video's length.
void add_voiceover(SoundMix& m, const EDL& edl, const MediaRoots& roots) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < edl.voiceover.size(); ++i) {
        const auto& vo = edl.voiceover[i];
        auto file = resolve_media(vo.path, roots);
        if (!file) continue;
        std::string src = std::to_string(m.add(media_input(*file))) + ":a";
        long long ms = static_cast<long long>(std::max(0.0, vo.start) * 1000);
        std::string tempo;
        if (std::fabs(vo.tempo - 1.0) > 0.005) tempo = "atempo=" + sec(std::min(std::max(vo.tempo, 0.5), 2.0)) + ",";
        std::string label = "[vo" + std::to_string(i) + "]";
        m.filters.push_back("[" + src + "]aresample=48000," + tempo + "loudnorm=I=" + real(VO_TARGET_LUFS) +
                            ":TP=-2:LRA=11,volume=" + real(vo.gain_db) + "dB,adelay=" + std::to_string(ms) + "|" +
                            std::to_string(ms) + label);
        parts.push_back(label);
    }
    if (parts.empty()) return;
    m.mix_parts(parts, "vomix");
    m.filters.push_back("[vomix]apad=whole_dur=" + sec(m.dur) + ",atrim=0:" + sec(m.dur) +
                        ",asetpts=PTS-STARTPTS[vopad]");
    m.vo_label = "vopad";
}

// The music looped to length and faded out, ducked under the voice (or the
// picture's sound) when asked; then the picture's sound, music and voice
// mixed.
void add_music(SoundMix& m, const EDL& edl, const MediaRoots& roots) {
    auto music = resolve_media(edl.music.path, roots);
    if (!music) {
        if (m.vo_label) {
            m.filters.push_back("[" + m.alabel + "][" + *m.vo_label +
                                "]amix=inputs=2:duration=longest:normalize=0[amix]");
            m.alabel = "amix";
        }
        return;
    }
    std::vector<std::string> args{"-stream_loop", "-1"};
    for (auto& a : media_input(*music)) args.push_back(a);
    std::string in = std::to_string(m.add(args)) + ":a";
    const double fade = edl.music.fade_out;
    const double fo = std::max(0.0, m.dur - fade);
    m.filters.push_back("[" + in + "]aresample=48000,atrim=0:" + sec(m.dur) +
                        ",asetpts=PTS-STARTPTS,volume=" + real(edl.music.gain_db) + "dB,afade=t=out:st=" + sec(fo) +
                        ":d=" + real(fade == 0 ? 0.01 : fade) + "[bgm]");
    const std::string duck_src = m.vo_label ? *m.vo_label : m.alabel;
    std::vector<std::string> mix;
    if (edl.music.ducking) {
        m.filters.push_back("[" + duck_src + "]asplit=2[sc0][sc1]");
        m.filters.push_back("[bgm][sc1]sidechaincompress=threshold=0.03:ratio=12:attack=20:release=350[bgmd]");
        mix = {"[sc0]", "[bgmd]"};
        if (m.vo_label) mix.push_back("[" + m.alabel + "]");
    } else {
        mix = {"[" + m.alabel + "]", "[bgm]"};
        if (m.vo_label) mix.push_back("[" + *m.vo_label + "]");
    }
    std::string joined;
    for (const auto& l : mix) joined += l;
    m.filters.push_back(joined + "amix=inputs=" + std::to_string(mix.size()) +
                        ":duration=longest:dropout_transition=0:normalize=0[amix]");
    m.alabel = "amix";
}

// Each sound effect at its moment, mixed over what there is so far.
void add_sfx(SoundMix& m, const EDL& edl, const MediaRoots& roots) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < edl.sfx.size(); ++i) {
        const auto& fx = edl.sfx[i];
        auto file = resolve_media(fx.path, roots);
        if (!file) continue;
        std::string src = std::to_string(m.add(media_input(*file))) + ":a";
        long long ms = static_cast<long long>(std::max(0.0, fx.at) * 1000);
        std::string label = "[fx" + std::to_string(i) + "]";
        m.filters.push_back("[" + src + "]aresample=48000,volume=" + real(fx.gain_db) +
                            "dB,adelay=" + std::to_string(ms) + "|" + std::to_string(ms) + label);
        parts.push_back(label);
    }
    if (parts.empty()) return;
    m.mix_parts(parts, "fxmix");
    m.filters.push_back("[" + m.alabel + "][fxmix]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[awfx]");
    m.alabel = "awfx";
}

}  // namespace

Graph audio_graph(const EDL& edl, const std::vector<std::string>& own_sound, const MediaRoots& roots) {
    SoundMix m;
    m.dur = edl.duration();
    m.inputs = own_sound;
    add_voiceover(m, edl, roots);
    add_music(m, edl, roots);
    add_sfx(m, edl, roots);
    // Nothing sounds: silence is written as it is, loudness normalisation
    // would only spend time on it.
    const bool silent = m.inputs == own_sound && own_sound == silence(m.dur);
    m.filters.push_back(
        "[" + m.alabel + "]apad=whole_dur=" + sec(m.dur) + ",atrim=0:" + sec(m.dur) + ",asetpts=PTS-STARTPTS," +
        (silent ? std::string() : "loudnorm=I=" + real(TARGET_LUFS) + ":TP=-1.5:LRA=11,") + "aresample=48000[aout]");
    return {m.inputs, m.filters};
}

fs::path build_audio(const EDL& edl, const fs::path& concat_txt, const fs::path& work, const MediaRoots& roots) {
    return build_audio(edl, concat_sound(concat_txt), work, roots);
}

fs::path build_audio(const EDL& edl, const std::vector<std::string>& own_sound, const fs::path& work,
                     const MediaRoots& roots) {
    // The mix is a short step of the render: its own figure, done long before
    // the video is, would stand for the whole video's figure on this thread.
    const ffmpeg::NoProgress quiet;
    const double dur = edl.duration();
    const fs::path out = work / "audio.wav";
    const Graph g = audio_graph(edl, own_sound, roots);
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-y", "-v", "error"};
    cmd.insert(cmd.end(), g.inputs.begin(), g.inputs.end());
    cmd.insert(cmd.end(), {"-filter_complex", g.graph(), "-map", "[aout]", "-vn", "-t", sec(dur), "-c:a", "pcm_s16le",
                           "-ar", "48000", "-ac", "2"});
    auto [why, err, code] = detail::produce(cmd, out, "wav", MIX_TIMEOUT, [](const fs::path& f) {
        return detail::good_file(f) ? std::string() : std::string("文件没生成");
    });
    if (!why.empty()) {
        // What failed on the first line; the tool's own words after it.
        std::string msg = "音轨渲染失败：" + why;
        if (!detail::blank(err)) msg += "\n" + detail::tail_text(err, 1200);
        throw ffmpeg::FfmpegError(msg);
    }
    return out;
}

}  // namespace plinvar::render
