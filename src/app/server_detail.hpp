#pragma once
// What the parts of the local server share: a connection's I/O on the raw
// socket with every wait bounded, the marks of the open connections, and
// the request dispatch.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/server.hpp"

namespace plinvar::server {

using Clock = std::chrono::steady_clock;

// ---- connection I/O on the raw socket, every wait bounded ----

class Connection;

// Counts shared by the connections of one server.
struct Gauges {
    std::mutex mu;
    std::size_t uploads = 0;                      // uploads receiving their body now
    std::vector<Connection*> uploaders;           // those uploads
    std::size_t heavy = 0;                        // requests doing heavy work now
    std::map<std::string, std::size_t> heavy_of;  // the same by peer address
};

// A connection's entry among the open ones: what eviction looks at. It
// leaves the list before its socket closes, so an eviction never reaches a
// socket number that was given out again.
struct Mark {
    Mark(int f, std::string p) : fd(f), peer(std::move(p)) {}
    int fd;
    std::string peer;
    // Since when (steady-clock nanoseconds) the connection waits on its client
    // without progress; 0 while the server itself works for it (a route
    // reading files, the chooser open on the desktop), which is never evicted.
    std::atomic<long long> waiting{0};
    bool evicted = false;  // under the server's lock
};

inline long long ticks(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline int wait_ms(Clock::time_point due) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
}

class Connection {
public:
    Connection(int fd, const Options& o, Gauges* gauges, Mark* mark)
        : opts_(o), gauges_(gauges), mark_(mark), peer_(mark ? mark->peer : std::string()), fd_(fd) {}
    ~Connection() {
        release_heavy_slot();
        if (gauges_ && upload_slot_) {
            std::lock_guard lock(gauges_->mu);
            if (!upload_lost_) {
                --gauges_->uploads;
                auto& u = gauges_->uploaders;
                u.erase(std::remove(u.begin(), u.end(), this), u.end());
            }
        }
        ::close(fd_);
    }

    void release_heavy_slot() {
        if (!gauges_ || !heavy_slot_) return;
        std::lock_guard lock(gauges_->mu);
        --gauges_->heavy;
        if (--gauges_->heavy_of[peer()] == 0) gauges_->heavy_of.erase(peer());
        heavy_slot_ = false;
    }

    // The client closed its side (its request was read whole before).
    bool peer_closed() const {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    const Options& opts() const { return opts_; }

    // At the cap, the upload slowest by progress (bytes per second since it
    // took its slot) gives way to the newcomer: one past its grace, or else
    // one that has had a moment and trickles below the minimum body rate.
    // Uploads that trickle, even when taken again and again inside the
    // grace, can never hold every slot.
    bool take_upload_slot() {
        if (upload_slot_ || !gauges_) return true;
        std::lock_guard lock(gauges_->mu);
        if (gauges_->uploads >= opts_.max_uploads) {
            Connection* slowest = slowest_upload();
            if (!slowest) return false;
            slowest->upload_lost_ = true;
            ::shutdown(slowest->fd_, SHUT_RDWR);
            auto& u = gauges_->uploaders;
            u.erase(std::remove(u.begin(), u.end(), slowest), u.end());
            --gauges_->uploads;
        }
        ++gauges_->uploads;
        gauges_->uploaders.push_back(this);
        upload_since_ = ticks(Clock::now());
        upload_slot_ = true;
        return true;
    }

    // The upload to give way (under the gauges' lock): the slowest past its
    // grace; when every one is young, the slowest that trickles.
    Connection* slowest_upload() const {
        using std::chrono::duration_cast;
        using std::chrono::nanoseconds;
        const long long now = ticks(Clock::now());
        const long long grace = duration_cast<nanoseconds>(opts_.upload_grace).count();
        // Long enough for a page's upload to be judged by its bytes, never longer than the grace.
        const long long moment =
            std::min<long long>(grace, duration_cast<nanoseconds>(std::chrono::seconds(1)).count());
        Connection *old = nullptr, *young = nullptr;
        double old_rate = 0, young_rate = 0;
        for (Connection* c : gauges_->uploaders) {
            const long long took = now - c->upload_since_;
            if (took < moment) continue;
            const double rate = static_cast<double>(c->body_got_.load()) / (static_cast<double>(took) / 1e9);
            if (took >= grace && (!old || rate < old_rate)) {
                old = c;
                old_rate = rate;
            } else if (took < grace && rate < static_cast<double>(opts_.body_min_rate) &&
                       (!young || rate < young_rate)) {
                young = c;
                young_rate = rate;
            }
        }
        return old ? old : young;
    }

    // Heavy work (packing, checking, hashing, the chooser) runs a few at once
    // from one peer and in all; false when no slot is free.
    bool take_heavy_slot() {
        if (heavy_slot_ || !gauges_) return true;
        std::lock_guard lock(gauges_->mu);
        auto& mine = gauges_->heavy_of[peer()];
        if (gauges_->heavy >= opts_.max_heavy || mine >= opts_.max_heavy_per_peer) {
            if (mine == 0) gauges_->heavy_of.erase(peer());
            return false;
        }
        ++gauges_->heavy;
        ++mine;
        heavy_slot_ = true;
        // Busy for its client, not waiting on it: never evicted meanwhile,
        // which the cap above keeps to a few.
        return true;
    }

    // An upload's rate grows with its size, so it ends within the window.
    void expect_upload(std::uint64_t total) {
        const auto window = static_cast<std::uint64_t>(std::max<long long>(opts_.upload_window.count(), 1));
        body_rate_ = std::max<std::uint64_t>(opts_.body_min_rate, total * 1000 / window);
    }

    // When the next body byte must have arrived: the average rate since the
    // body began may not fall below the minimum once the grace time is over.
    Clock::time_point body_deadline() {
        const auto now = Clock::now();
        if (!body_start_) body_start_ = now;
        auto due = *body_start_ + opts_.body_grace;
        const std::uint64_t rate = body_rate_ ? body_rate_ : opts_.body_min_rate;
        if (rate > 0) due += std::chrono::milliseconds(static_cast<long long>(body_got_ * 1000 / rate));
        return std::min(due, now + opts_.io_timeout);
    }
    void body_arrived(std::size_t n) { body_got_ += n; }
    const std::string& peer() const { return peer_; }

    // Waits up to `deadline` for bytes; throws ETIMEDOUT / the socket's error.
    // 0 when the client closed its side.
    std::size_t read_some(char* buf, std::size_t n, Clock::time_point deadline) {
        for (;;) {
            if (Clock::now() >= deadline) fail(ETIMEDOUT);
            waiting_on_client();
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, wait_ms(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(errno);
            if (r == 0) continue;
            const ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) fail(errno);
            progressed();
            return static_cast<std::size_t>(got);
        }
    }

    // Sends everything, or throws: ETIMEDOUT when the client takes the answer
    // below the minimum rate after the grace time, or when one wait outlasts
    // the I/O time-out.
    void send_all(std::string_view data) {
        auto wait_start = Clock::now();
        while (!data.empty()) {
            const auto due = std::min(send_due(), wait_start + opts_.io_timeout);
            if (Clock::now() >= due) fail(ETIMEDOUT);
            waiting_on_client();
            pollfd p{fd_, POLLOUT, 0};
            const int r = ::poll(&p, 1, wait_ms(due));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(errno);
            if (r == 0) continue;  // decided above with fresh numbers
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) fail(errno);
            progressed();
            sent_ += static_cast<std::uint64_t>(n);
            data.remove_prefix(static_cast<std::size_t>(n));
            wait_start = Clock::now();
        }
    }

    std::string leftover;  // body bytes read together with the head

private:
    void waiting_on_client() {
        if (!mark_) return;
        long long none = 0;
        mark_->waiting.compare_exchange_strong(none, ticks(Clock::now()));
    }
    void progressed() {
        if (mark_) mark_->waiting = 0;
    }

    // The answer's deadline by the bytes its client has acknowledged so far
    // (what left the send queue), not the bytes queued for it.
    Clock::time_point send_due() {
        const auto now = Clock::now();
        if (!send_start_) send_start_ = now;
        if (opts_.send_min_rate == 0) return Clock::time_point::max();
        int queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
        const std::uint64_t taken = sent_ > static_cast<std::uint64_t>(queued) ? sent_ - queued : 0;
        return *send_start_ + opts_.send_grace +
               std::chrono::milliseconds(static_cast<long long>(taken * 1000 / opts_.send_min_rate));
    }

    [[noreturn]] static void fail(int err) { throw std::system_error(err, std::generic_category()); }

    const Options& opts_;
    Gauges* gauges_;
    Mark* mark_;
    // Our own copy: the entry leaves the open list before this connection
    // gives its slots back.
    const std::string peer_;
    int fd_;
    std::optional<Clock::time_point> body_start_, send_start_;
    std::atomic<std::uint64_t> body_got_{0};
    std::uint64_t body_rate_ = 0, sent_ = 0;
    long long upload_since_ = 0;  // under the gauges' lock
    bool upload_slot_ = false, heavy_slot_ = false;
    bool upload_lost_ = false;  // gave its slot to a newcomer (under the gauges' lock)
};

// A regular file at `rel` beneath the folder.
bool regular_at(const Folder& folder, std::string_view rel);
// Routes every server has unless a route module registered its own: the page,
// its images, and a minimal environment answer that the single-instance probe
// of a second start recognises.
void ensure_default_routes();
// Hands the request to its route by method.
void dispatch(Exchange& ex);

}  // namespace plinvar::server
