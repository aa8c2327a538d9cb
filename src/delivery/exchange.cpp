// Timeline export: frame numbers, file URLs, the xmeml document and the
// writing of both timeline files.
#include "delivery/exchange.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/num.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_aspects.hpp"
#include "model/models_edl.hpp"

namespace plinvar::exchange {

namespace {

using models::Clip;

// Turns an edited timeline into two interchange documents, xmeml and OTIO, and writes both to
// disk. export_ checks the file name, reads the pixel shapes of the sources once, and passes them
// to to_xmeml and to_otio. Both builders take their clips from clip_facts, which sorts them,
// resolves source paths, makes URLs and numbers the source files, so the two documents agree on
// names, order and media. Times become frame numbers through _frames at the rate given by
// frame_rate.
bool is_drive_path(std::string_view p) {
    return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
           (p[2] == '\\' || p[2] == '/');
}

bool is_share_path(std::string_view p) {
    // Either separator is accepted in either place, so \\nas\v and //nas/v are both shares.
    return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/') &&
           // "//x" is a share; POSIX "///x" is just the root
           !(p.size() >= 3 && (p[2] == '/' || p[2] == '\\'));
}

// The file's own name: a source path written on another system may separate
// its folders with "\\" as well as "/".
std::string last_component(std::string_view path) {
    // D:\a\b.mp4 gives b.mp4. A path with no separator is returned whole.
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string slashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace

long long _frames(double seconds, int fps) {
    // Rounds to the nearest frame, so 1.5 s at 30 fps is frame 45. A negative time becomes frame
    // 0.
    const long long f = num::round_int(seconds * static_cast<double>(fps));
    return f < 0 ? 0 : f;
}

// A rate of zero or less would make every frame number 0, so 30 takes its place.
int frame_rate(const EDL& edl) { return edl.output.fps > 0 ? edl.output.fps : 30; }

std::string file_url(std::string_view path) {
    if (is_drive_path(path)) {
        return "file:///" + std::string(path.substr(0, 2)) + http::escape(slashes(path.substr(2)), "/");
    }
    if (is_share_path(path)) return "file:" + http::escape(slashes(path), "/");
    return "file://" + http::escape(path, "/");
}

std::string resolve_source(const std::string& path) {
    // Left as given, because a POSIX system would take a drive path for a relative one and put it
    // under the current folder.
    if (is_drive_path(path) || is_share_path(path)) return path;
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return path;
    // weakly_canonical follows links in the part that exists and accepts a missing remainder, so a
    // source that is offline still gets a path. If it fails, the absolute path is tidied by text
    // alone.
    fs::path resolved = fs::weakly_canonical(abs, ec);
    return (ec ? abs.lexically_normal() : resolved).string();
}

namespace {

// What both documents know of one clip, in timeline order.
struct ClipFacts {
    // Points into the EDL's timeline, so the EDL must outlive these facts.
    const Clip* clip;
    // The source as the cut names it, before source_map is applied. File ids and pixel shapes are
    // looked up by this, not by the resolved path.
    std::string label;
    std::string path;  // resolved source path
    std::string url;
    std::string file_id;
    // True on the first clip in timeline order that uses the source; to_xmeml describes the file
    // in full there.
    bool first_use;
    std::string name;
    std::string file_name;
};

std::vector<ClipFacts> clip_facts(const EDL& edl, const SourceMap& source_map) {
    std::vector<const Clip*> order;
    for (const auto& c : edl.timeline) order.push_back(&c);
    // Sorts pointers, leaving the EDL as it is. Clips with the same start keep their order in the
    // timeline.
    std::stable_sort(order.begin(), order.end(),
                     [](const Clip* a, const Clip* b) { return a->timeline_start < b->timeline_start; });
    std::map<std::string, std::string> ids;
    std::vector<ClipFacts> out;
    for (const Clip* c : order) {
        ClipFacts f{c, c->source_file, "", "", "", false, "", ""};
        auto it = source_map.find(c->source_file);
        // A source that the map does not list is used under its own name.
        const std::string given = it != source_map.end() ? it->second : c->source_file;
        f.path = resolve_source(given);
        f.url = file_url(f.path);
        auto id = ids.find(f.label);
        if (id == ids.end()) {
            // The number is worked out before the insertion, so the first source is file-1. Clips
            // from sources A, B, A get file-1, file-2, file-1.
            id = ids.emplace(f.label, "file-" + std::to_string(ids.size() + 1)).first;
            f.first_use = true;
        }
        f.file_id = id->second;
        f.file_name = last_component(f.path);
        // Without a shot name the clip is called after its file: b.mp4 gives b.
        f.name = c->source_shot.empty() ? fs::path(f.file_name).stem().string() : c->source_shot;
        out.push_back(std::move(f));
    }
    return out;
}

// Every element but the reference-only file element keeps a text child,
// so it is written with a start and an end tag even when empty.
pugi::xml_node add(pugi::xml_node parent, const char* name, const std::string& text = "") {
    pugi::xml_node n = parent.append_child(name);
    // The text child is added even for an empty string, because pugixml writes an element without
    // children as a self-closing tag.
    n.append_child(pugi::node_pcdata).set_value(text.c_str());
    return n;
}

pugi::xml_node add_parent(pugi::xml_node parent, const char* name) { return parent.append_child(name); }

void add_rate(pugi::xml_node parent, int fps) {
    pugi::xml_node rate = add_parent(parent, "rate");
    add(rate, "timebase", std::to_string(fps));
    add(rate, "ntsc", "FALSE");
}

pugi::xml_node add_size(pugi::xml_node parent, int w, int h) {
    pugi::xml_node sc = add_parent(parent, "samplecharacteristics");
    add(sc, "width", std::to_string(w));
    add(sc, "height", std::to_string(h));
    return sc;
}

// The editor's name for a stored shape; "" for one it has no name for.
// Standard-definition 16:9 is the 4:3 frame marked anamorphic.
std::pair<std::string, bool> pixel_aspect_name(const PixelShape& s) {
    // Matches the exact numbers, so the ratio has to be in lowest terms: 4:3 is recognised and 8:6
    // is not.
    const auto is = [&](int n, int d) { return s.sar_num == n && s.sar_den == d; };
    if (s.height == 1080 && s.width == 1440 && is(4, 3)) return {"HD-(1440x1080)", false};
    if (s.height == 1080 && s.width == 1280 && is(3, 2)) return {"HD-(1280x1080)", false};
    if (s.height == 720 && s.width == 960 && is(4, 3)) return {"HD-(960x720)", false};
    // Two ratios stand for each standard-definition shape because both are in use for the same
    // picture. The width is not checked here.
    if (s.height == 576 && (is(16, 15) || is(12, 11))) return {"PAL-601", false};
    if (s.height == 576 && (is(64, 45) || is(16, 11))) return {"PAL-601", true};
    if ((s.height == 480 || s.height == 486) && (is(8, 9) || is(10, 11))) return {"NTSC-601", false};
    if ((s.height == 480 || s.height == 486) && (is(32, 27) || is(40, 33))) return {"NTSC-601", true};
    return {"", false};
}

// A file element's picture: the output's size for square pixels; the stored
// size and the editor's name for the pixel aspect where it has one. The
// document names no other pixel aspect, and without one an editor takes the
// pixels as square: such a file is described at the size it is shown at (the
// renders' own stretch), in square pixels, so its shape survives.
void add_file_size(pugi::xml_node video, const PixelShape* shape, int w, int h) {
    if (!shape) {
        add_size(video, w, h);
        return;
    }
    const auto [name, anamorphic] = pixel_aspect_name(*shape);
    if (name.empty()) {
        // Filled in by hand just to borrow display_size, so the stretch follows the same rule as
        // elsewhere; no file is probed.
        ffmpeg::Probe shown;
        shown.width = shape->width;
        shown.height = shape->height;
        shown.sar_num = shape->sar_num;
        shown.sar_den = shape->sar_den;
        const auto [sw, sh] = shown.display_size();
        pugi::xml_node sc = add_size(video, sw, sh);
        add(sc, "anamorphic", "FALSE");
        add(sc, "pixelaspectratio", "square");
        return;
    }
    pugi::xml_node sc = add_size(video, shape->width, shape->height);
    add(sc, "anamorphic", anamorphic ? "TRUE" : "FALSE");
    add(sc, "pixelaspectratio", name);
}

const PixelShape* shape_of(const SourceShapes& shapes, const std::string& label) {
    const auto it = shapes.find(label);
    // Null means square pixels or an unknown shape, and the callers treat both alike. The pointer
    // reaches into the map, which must outlive its use.
    return it == shapes.end() || it->second.sar_num == it->second.sar_den ? nullptr : &it->second;
}

}  // namespace

SourceShapes source_shapes(const EDL& edl, const SourceMap& source_map) {
    SourceShapes out;
    for (const auto& c : edl.timeline) {
        // Shapes are stored under the cut's own source name, the same key as ClipFacts::label, so
        // that shape_of finds them.
        if (out.count(c.source_file)) continue;
        const auto it = source_map.find(c.source_file);
        const std::string path = it != source_map.end() ? it->second : c.source_file;
        try {
            const ffmpeg::Probe p = ffmpeg::probe(path);
            // Sources with square pixels are not recorded; their absence is what tells shape_of
            // that nothing special is needed.
            if (!p.square_pixels()) out[c.source_file] = {p.width, p.height, p.sar_num, p.sar_den};
        } catch (const std::exception&) {
            // An unreadable source is written as the cut names it.
        }
    }
    return out;
}

std::string to_xmeml(const EDL& edl, const SourceMap& source_map, const SourceShapes& shapes) {
    const int fps = frame_rate(edl);
    const auto size = models::find_aspect(edl.output.aspect);
    // An aspect that find_aspect does not know falls back to upright 1080x1920.
    const int w = size ? size->width : 1080;
    const int h = size ? size->height : 1920;
    auto n = [](long long v) { return std::to_string(v); };

    pugi::xml_document doc;
    pugi::xml_node seq = doc.append_child("sequence");
    add(seq, "name", edl.project_id + "_" + edl.variant_id + "_" + edl.template_id);
    add(seq, "duration", n(_frames(edl.duration(), fps)));
    add_rate(seq, fps);
    pugi::xml_node video = add_parent(add_parent(seq, "media"), "video");
    add_rate(add_size(add_parent(video, "format"), w, h), fps);
    pugi::xml_node track = video.append_child("track");
    const auto facts = clip_facts(edl, source_map);
    // Gives an empty track a text child, so that it too is written with a start and an end tag.
    if (facts.empty()) track.append_child(pugi::node_pcdata);

    int position = 0;
    for (const auto& f : facts) {
        const Clip& c = *f.clip;
        pugi::xml_node item = add_parent(track, "clipitem");
        item.append_attribute("id").set_value(("clip-" + std::to_string(++position)).c_str());
        const long long in = _frames(c.in_, fps);
        const long long out = _frames(c.out, fps);
        add(item, "name", f.name);
        add(item, "enabled", "TRUE");
        // Taken from the rounded frames so that it agrees with the in and out written below. At 30
        // fps, 1.01 s to 2.02 s is frames 30 to 61, thus 31, whereas rounding the 1.01 s
        // difference would give 30.
        add(item, "duration", n(out - in));
        add_rate(item, fps);
        add(item, "start", n(_frames(c.timeline_start, fps)));
        add(item, "end", n(_frames(c.timeline_end(), fps)));
        add(item, "in", n(in));
        add(item, "out", n(out));
        // Made without a text child, unlike the elements from add, so a later use of the same
        // source stays a bare reference by id.
        pugi::xml_node file = item.append_child("file");
        file.append_attribute("id").set_value(f.file_id.c_str());
        // Later clips point to this description through the file id, so it has to appear at the
        // first use in document order. clip_facts works in that same order.
        if (f.first_use) {
            add(file, "name", f.file_name);
            add(file, "pathurl", f.url);
            add_rate(file, fps);
            add_file_size(add_parent(add_parent(file, "media"), "video"), shape_of(shapes, f.label), w, h);
        }
        const std::string note = c.reason.value_or("");
        // A clip without a reason gets no comments element at all.
        if (!note.empty()) add(add_parent(item, "comments"), "mastercomment1", note);
    }

    std::ostringstream body;
    // Control characters other than tab and line breaks have no place in XML
    // 1.0 text (not even as references), so they are left out.
    doc.save(body, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_skip_control_chars);
    // The declaration, the DOCTYPE and the xmeml root are added as text around the saved sequence,
    // which is why the save above leaves out its own declaration.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n" + body.str() +
           "\n</xmeml>\n";
}

json::Value _rt(double seconds, int fps) {
    json::Value v = json::Value::object();
    v["OTIO_SCHEMA"] = "RationalTime.1";
    // Rate and value are stored as doubles, though the value is a whole number of frames: 1.5 s at
    // 30 fps gives 45.0.
    v["rate"] = static_cast<double>(fps);
    v["value"] = static_cast<double>(_frames(seconds, fps));
    return v;
}

json::Value otio_value(const EDL& edl, const SourceMap& source_map, const SourceShapes& shapes) {
    const int fps = frame_rate(edl);
    json::Value children = json::Value::array();
    // An OTIO track plays its children one after another, so the sorted order from clip_facts sets
    // their positions; timeline_start itself is not written.
    for (const auto& f : clip_facts(edl, source_map)) {
        const Clip& c = *f.clip;
        json::Value range = json::Value::object();
        range["OTIO_SCHEMA"] = "TimeRange.1";
        range["start_time"] = _rt(c.in_, fps);
        range["duration"] = _rt(c.out - c.in_, fps);
        json::Value ref = json::Value::object();
        ref["OTIO_SCHEMA"] = "ExternalReference.1";
        ref["target_url"] = f.url;
        json::Value reframe = json::Value::object();
        reframe["mode"] = c.reframe.mode;
        reframe["fill"] = c.reframe.fill;
        reframe["zoom"] = c.reframe.zoom;
        reframe["focus"] = c.reframe.focus;
        json::Value meta = json::Value::object();
        meta["role"] = c.role;
        meta["shot"] = c.source_shot;
        meta["reason"] = c.reason ? json::Value(*c.reason) : json::Value(nullptr);
        // Speed and reframing are recorded as metadata and not as OTIO effects, so source_range
        // covers the plain stretch of source from in to out.
        meta["speed"] = c.speed;
        meta["reframe"] = std::move(reframe);
        // Present for non-square sources only, for example 4:3.
        if (const PixelShape* shape = shape_of(shapes, f.label))
            meta["pixel_aspect"] = std::to_string(shape->sar_num) + ":" + std::to_string(shape->sar_den);
        json::Value clip = json::Value::object();
        clip["OTIO_SCHEMA"] = "Clip.1";
        clip["name"] = f.name;
        clip["source_range"] = std::move(range);
        clip["media_reference"] = std::move(ref);
        clip["metadata"] = json::Value::object();
        // The program's own values sit under a single key, which keeps them apart from metadata
        // other tools may add.
        clip["metadata"]["zorv"] = std::move(meta);
        children.push_back(std::move(clip));
    }
    json::Value track = json::Value::object();
    track["OTIO_SCHEMA"] = "Track.1";
    track["name"] = "V1";
    track["kind"] = "Video";
    track["children"] = std::move(children);
    json::Value stack = json::Value::object();
    stack["OTIO_SCHEMA"] = "Stack.1";
    stack["name"] = "tracks";
    stack["children"] = json::Value::array({std::move(track)});

    json::Value captions = json::Value::array();
    for (const auto& cap : edl.captions) {
        json::Value c = json::Value::object();
        c["text"] = cap.text;
        c["start"] = cap.start;
        c["end"] = cap.end;
        captions.push_back(std::move(c));
    }
    json::Value meta = json::Value::object();
    meta["template"] = edl.template_id;
    // The key is tested first because reading a missing key from a const JSON object is not
    // allowed. Without it the value is null.
    meta["hook_angle"] = edl.provenance.is_object() && edl.provenance.contains("hook_angle")
                             ? edl.provenance["hook_angle"]
                             : json::Value(nullptr);
    meta["aspect"] = edl.output.aspect;
    meta["captions"] = std::move(captions);
    meta["note"] = std::string(OTIO_NOTE);

    json::Value tl = json::Value::object();
    tl["OTIO_SCHEMA"] = "Timeline.1";
    tl["name"] = edl.project_id + "_" + edl.variant_id;
    tl["global_start_time"] = _rt(0.0, fps);
    tl["tracks"] = std::move(stack);
    tl["metadata"] = json::Value::object();
    tl["metadata"]["zorv"] = std::move(meta);
    return tl;
}

std::string to_otio(const EDL& edl, const SourceMap& source_map, const SourceShapes& shapes) {
    return json::to_text(otio_value(edl, source_map, shapes), 2);
}

std::vector<std::pair<std::string, std::string>> Exported::entries() const {
    return {{"xmeml", xmeml}, {"otio", otio}};
}

bool safe_stem(std::string_view stem) {
    if (stem.empty() || stem == "." || stem == "..") return false;
    // The length 3 is given explicitly so that the NUL counts as one of the forbidden characters;
    // a plain literal would end before it.
    return stem.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Exported export_(const EDL& edl, const SourceMap& source_map, const fs::path& out_dir, const std::string& stem) {
    // The stem may come from an EDL file of any origin: it must name a file
    // inside out_dir, never a path elsewhere.
    const std::string name = stem.empty() ? edl.project_id + "_" + edl.variant_id : stem;
    if (!safe_stem(name)) throw ExportError("时间线文件名不安全（只能是一个普通文件名）：" + name);
    // Repeats the check with the platform's own path rules, which know forms that safe_stem does
    // not, such as a drive prefix on Windows.
    auto target = [&](const char* ext) {
        const fs::path file(name + ext);
        // Joined to out_dir, the name must stay a file directly inside it.
        if (file.has_parent_path() || file.filename() != file || file.has_root_path())
            throw ExportError("时间线文件名不安全（只能是一个普通文件名）：" + name);
        return (out_dir / file).lexically_normal();
    };
    // Both paths are worked out before anything is created, so a refused name leaves no folder or
    // file behind.
    const fs::path xml_path = target(".xml");
    const fs::path otio_path = target(".otio");

    fs::create_directories(out_dir);
    // Probing runs once here and both documents use the result, so they describe the same shapes.
    const SourceShapes shapes = source_shapes(edl, source_map);
    Exported out;
    files::write_atomic(xml_path, to_xmeml(edl, source_map, shapes));
    out.xmeml = xml_path.string();
    files::write_atomic(otio_path, to_otio(edl, source_map, shapes));
    out.otio = otio_path.string();
    return out;
}

}  // namespace plinvar::exchange
