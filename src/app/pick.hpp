#pragma once
// The native material picker: the system's folder or file chooser, then the
// chosen media copied into a target folder, with a result that counts what
// was added and skipped.
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/desktop.hpp"
#include "app/jobs.hpp"
#include "core/json.hpp"
#include "core/say.hpp"

namespace plinvar::pick {

namespace fs = std::filesystem;

// No chooser can be shown here, or the chosen path is no folder. Kept
// outside the service-error family (and std::runtime_error) so that catching
// a service error never swallows it.
class PickError : public std::exception {
public:
    explicit PickError(std::string message) : msg_(std::move(message)) {}
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

// A folder on the way to a copy, below the target folder, is a link (or no
// folder): nothing is written through it. Found before the first copy no
// copy is begun; a link planted while copying stops the rest, and the
// message counts the files `copied` before it, which stay.
class LinkInTheWay : public std::runtime_error {
public:
    explicit LinkInTheWay(std::string rel, long long copied = 0)
        : std::runtime_error("素材文件夹里的「" + rel + "」是个链接：网页不往那里写，也不删那里的东西，" +
                             (copied > 0 ? "已经拷进来的 " + std::to_string(copied) + " 个留着，其余的没拷"
                                         : std::string("这次什么也没拷"))),
          rel_(std::move(rel)) {}
    const std::string& rel() const { return rel_; }

private:
    std::string rel_;
};

inline constexpr const char* NO_MEDIA_NOTE = "这个文件夹里没有视频或图片";

// Shows one chooser ("dir": a folder, else files); empty when cancelled.
std::vector<std::string> dialog(const std::string& kind, const std::string& title, desktop::Desktop& desk);

// The media files below `root` as (path, path relative to root), in walk order.
inline std::vector<jobs::Found> media_under(const fs::path& root) { return jobs::media_under(root); }

// Copies `src` to `into / rel` unless a file of that name and size lies
// there: through a temporary file renamed onto the target, so a replaced
// target's old inode (perhaps hard-linked elsewhere) keeps its bytes. Mode
// copied, times set to now. The copy's size, 0 when skipped.
long long copy_in(const fs::path& src, const fs::path& rel, const fs::path& into, const say::Log& log = {});

// Opens the chooser ("dir" or any other kind for files) and copies the chosen
// media into `into`. Result keys: cancelled, added, skipped, bytes, source
// and, for a folder without media, note. Throws PickError, LinkInTheWay
// (with the files copied before it); other failures pass.
json::Value pick_into(const fs::path& into, const std::string& kind = "dir", const say::Log& log = {},
                      desktop::Desktop* desk = nullptr);

}  // namespace plinvar::pick
