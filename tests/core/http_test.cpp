/*
 * Sends real requests to a server run by the test and checks both sides: what http::send returns
 * or throws, and what the server received. Replies are queued with push before the send that takes
 * them, and last() or request_count() is read afterwards. An error status such as 404 comes back
 * as a Response, while a failed exchange throws HttpError with a kind. The tests of secrets and of
 * percent-escaping need no server.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>

#include "support/standin_server.hpp"
#include "support/wait_limit.hpp"

using namespace plinvar;
using plinvar::testing::Reply;
using plinvar::testing::StandinServer;
using namespace std::chrono_literals;

namespace {

// The method is left at its default, which is POST, and a test may overwrite the fields it cares
// about before sending.
http::Request post(const StandinServer& srv, std::string path, std::string body = "{}") {
    http::Request r;
    r.url = srv.url() + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    r.timeout = 5s;
    return r;
}

// Turns the throw into a value a table can compare. If nothing is thrown, the test is already
// marked as failed, so the returned other cannot pass for an expected one.
http::Failure failure_of(const http::Request& r) {
    try {
        http::send(r);
    } catch (const http::HttpError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "no failure for " << r.url;
    return http::Failure::other;
}

}  // namespace

TEST(Http, PostSendsHeadersInOrderAndBinaryBodyAndReturnsAnswer) {
    StandinServer srv;
    Reply reply = plinvar::testing::text_reply("答复", 201, "text/plain");
    reply.headers.emplace_back("X-Trace", "abc");
    srv.push(reply);

    // The count of 9 takes in the literal's closing NUL: the body starts and ends with a zero
    // byte, and code that measured it as a C string would send nothing.
    std::string bytes("\0\x01\xff\xfe mp3", 9);
    http::Request r = post(srv, "/api/stt?lang=zho&x=1", bytes);
    r.headers = {{"Content-Type", "application/octet-stream"}, {"X-Lang", "zho"}, {"Authorization", "Bearer k"}};
    http::Response resp = http::send(r);

    EXPECT_EQ(resp.status, 201);
    EXPECT_TRUE(resp.ok());
    EXPECT_EQ(resp.body, "答复");
    // The server sent X-Trace; header names are looked up without regard to case.
    EXPECT_EQ(resp.header("x-trace").value_or(""), "abc");
    EXPECT_EQ(resp.header("content-type").value_or(""), "text/plain");
    EXPECT_FALSE(resp.header("X-Missing"));

    auto got = srv.last();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/api/stt");
    EXPECT_EQ(got.query, "lang=zho&x=1");
    EXPECT_EQ(got.body, bytes);
    EXPECT_EQ(got.header("authorization"), "Bearer k");
    // An Expect header would have the client wait for the server's go-ahead before sending the
    // body.
    EXPECT_FALSE(got.has_header("Expect"));
    // The caller's headers arrive in the caller's order.
    std::vector<std::string> mine;
    // Headers added on the way, such as Host, are skipped; only the order of these three is
    // compared.
    for (const auto& [k, v] : got.headers)
        if (k == "Content-Type" || k == "X-Lang" || k == "Authorization") mine.push_back(k);
    EXPECT_EQ(mine, (std::vector<std::string>{"Content-Type", "X-Lang", "Authorization"}));
}

TEST(Http, GetAndErrorStatusAndChunkedAnswer) {
    StandinServer srv;
    srv.push(plinvar::testing::text_reply("not here", 404));
    Reply chunked = plinvar::testing::text_reply(std::string(100000, 'x'));
    chunked.chunked = true;
    srv.push(chunked);

    http::Request r;
    r.method = "GET";
    r.url = srv.url() + "/v1/voices";
    r.timeout = 5s;
    http::Response resp = http::send(r);  // an error status is an answer, not a failure
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, "not here");
    EXPECT_EQ(srv.last().method, "GET");
    EXPECT_TRUE(srv.last().body.empty());

    resp = http::send(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body.size(), 100000u);
}

TEST(Http, MultipartUploadCarriesFieldsAndFile) {
    StandinServer srv;
    srv.push(plinvar::testing::text_reply("{}"));
    http::Request r;
    r.url = srv.url() + "/v1/speech-to-text";
    r.timeout = 5s;
    // The two empty strings make a plain field: the checks below find its value right after the
    // blank line, with no file name or type. The explicit 5 keeps the bytes from the NUL on.
    r.parts = {{"model_id", "scribe_v1", "", ""}, {"file", std::string("ID3\0\x01", 5), "a.mp3", "audio/mpeg"}};
    http::send(r);

    auto got = srv.last();
    EXPECT_EQ(got.method, "POST");
    // rfind at position 0 is a starts-with test; the boundary itself is not fixed.
    EXPECT_EQ(got.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_NE(got.body.find("name=\"model_id\"\r\n\r\nscribe_v1\r\n"), std::string::npos);
    EXPECT_NE(got.body.find("name=\"file\"; filename=\"a.mp3\"\r\nContent-Type: audio/mpeg\r\n\r\n" +
                            std::string("ID3\0\x01", 5)),
              std::string::npos);
}

TEST(Http, FailuresAreSortedByKind) {
    StandinServer srv;
    Reply slow = plinvar::testing::text_reply("late");
    slow.delay = 600s;  // cut short when the server stops
    Reply gone;
    gone.drop = Reply::Drop::before_answer;
    // 2000 bytes stay under the cap of 4096 set below, so it is the cut that fails this one, while
    // the 5000 of big go over the cap.
    Reply half = plinvar::testing::text_reply(std::string(2000, 'a'));
    half.drop = Reply::Drop::mid_answer;
    Reply big = plinvar::testing::text_reply(std::string(5000, 'b'));
    Reply big_chunked = big;
    big_chunked.chunked = true;

    struct Case {
        const char* name;
        Reply reply;
        http::Failure want;
    } cases[] = {
        {"slow answer", slow, http::Failure::timed_out},
        {"closed before answering", gone, http::Failure::other},
        {"closed mid-answer", half, http::Failure::other},
        {"over the cap (length known)", big, http::Failure::too_large},
        {"over the cap (chunked)", big_chunked, http::Failure::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv.push(c.reply);
        http::Request r = post(srv, "/x");
        r.timeout = plinvar::testing::scaled(300ms);
        r.max_answer_bytes = 4096;
        EXPECT_EQ(failure_of(r), c.want);
    }

    // The time-out is per wait, not per exchange: a steady answer that takes
    // longer in all than the time-out arrives whole.
    Reply steady = plinvar::testing::text_reply(std::string(4000, 's'));
    steady.pace = 250ms;
    srv.push(steady);
    http::Request paced = post(srv, "/x");
    paced.timeout = plinvar::testing::scaled(700ms);
    EXPECT_EQ(http::send(paced).body, std::string(4000, 's'));

    // A port nobody listens on any more.
    std::string url = srv.url();
    srv.stop();
    http::Request r;
    r.url = url + "/x";
    r.timeout = 2s;
    EXPECT_EQ(failure_of(r), http::Failure::could_not_connect);
}

TEST(Http, SecretsOnlyOverHttpsOrToLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://ark.example.com/api/v3", true},
        {"HTTPS://ark.example.com", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.9.9.9/x", true},
        {"http://localhost:99/x", true},
        {"http://[::1]:80/x", true},
        {"http://example.com/x", false},
        {"http://127.0.0.1.example.com/x", false},
        {"http://10.0.0.1/x", false},
        {"http://[::ffff:10.0.0.1]/x", false},
        {"ftp://127.0.0.1/x", false},
        {"/chat/completions", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::secret_allowed(c.url), c.allowed) << c.url;

    // Refused before any connection is tried, whether flagged or by header.
    http::Request flagged;
    // A name under .invalid cannot resolve, so a check made after connecting would show as
    // could_not_connect instead of insecure.
    flagged.url = "http://relay.example.invalid/v1/chat/completions";
    flagged.secret = true;
    EXPECT_EQ(failure_of(flagged), http::Failure::insecure);
    http::Request by_header;
    by_header.url = flagged.url;
    // The secret flag is not set here: the header alone, in lower case, marks the request.
    by_header.headers = {{"authorization", "Bearer k"}};
    EXPECT_EQ(failure_of(by_header), http::Failure::insecure);
    try {
        http::send(by_header);
    } catch (const http::HttpError& e) {
        EXPECT_EQ(std::string(e.what()).find("Bearer"), std::string::npos);
    }

    http::Request not_web;
    not_web.url = "file:///etc/passwd";
    EXPECT_EQ(failure_of(not_web), http::Failure::other);
}

TEST(Http, InputCannotSplitTheRequest) {
    StandinServer srv;
    struct Case {
        const char* name;
        http::Headers headers;
        std::vector<http::MimePart> parts;
    } cases[] = {
        {"CR LF in a key", {{"Authorization", "Bearer k\r\nX-Injected: yes"}}, {}},
        {"bare LF", {{"xi-api-key", "k\nX-Injected: yes"}}, {}},
        {"bare CR", {{"X-Lang", "zho\r"}}, {}},
        {"NUL", {{"X-Lang", std::string("zh\0o", 4)}}, {}},
        {"name with a colon", {{"X-A: b\r\nX-Injected", "yes"}}, {}},
        {"empty name", {{"", "v"}}, {}},
        {"media type of a part", {}, {{"file", "ID3", "a.mp3", "audio/mpeg\r\nX-Injected: yes"}}},
    };
    // Each case spoils either a header or a part's type, and the error must come before anything
    // is sent: the request count after the loop stays 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r = post(srv, "/x");
        r.headers = c.headers;
        r.parts = c.parts;
        try {
            http::send(r);
            ADD_FAILURE() << "sent";
        } catch (const http::HttpError& e) {
            EXPECT_EQ(e.kind, http::Failure::other);
            // The value may be a key: it is never quoted.
            EXPECT_EQ(std::string(e.what()).find("Injected"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("Bearer"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(srv.request_count(), 0u);

    // A broken address is refused, and its line breaks do not reach the message.
    http::Request r = post(srv, "/x\r\nX-Injected: yes");
    try {
        http::send(r);
        ADD_FAILURE() << "sent";
    } catch (const http::HttpError& e) {
        // A CR or LF in the message would let the address start a line of its own in a log.
        EXPECT_EQ(std::string(e.what()).find_first_of("\r\n"), std::string::npos) << e.what();
    }
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST(Http, EscapeKeepsUnreservedOnly) {
    EXPECT_EQ(http::escape("a-b_c.d~e"), "a-b_c.d~e");
    // 语 is the bytes E8 AF AD in UTF-8, each written as % and two capital hex digits; a space
    // becomes %20, not +.
    EXPECT_EQ(http::escape("语 /?&="), "%E8%AF%AD%20%2F%3F%26%3D");
}

TEST(Http, UnescapeUndoesEscapeAndLeavesBrokenEscapes) {
    struct Case {
        std::string_view in;
        bool plus_as_space;
        std::string_view out;
    };
    const Case cases[] = {
        {"%E8%AF%AD%20%2F%3F%26%3D", false, "语 /?&="},
        {"a%2bb%2Bc", false, "a+b+c"},  // either case of hex digit
        {"a+b", false, "a+b"},          // a path or header keeps "+"
        {"a+b%2B", true, "a b+"},       // a form value: "+" is a space, "%2B" a plus
        {"100%", false, "100%"},        // too short to be an escape
        {"%4", false, "%4"},
        {"%zz%4g", false, "%zz%4g"},  // not hex
        {"%41%", false, "A%"},
        {"%FF", false, "\xFF"},  // bytes come back as they are
        {"", true, ""},
    };
    // The + is turned into a space before or while escapes are undone, not after: a+b%2B keeps its
    // last plus, which a later pass would turn into a space. Broken escapes are copied through, so
    // %41% gives A%.
    for (const Case& c : cases) EXPECT_EQ(http::unescape(c.in, c.plus_as_space), c.out) << c.in;
    const std::string name = "语 a+b/100%.mp4";
    EXPECT_EQ(http::unescape(http::escape(name)), name);
}
