#pragma once
// A stand-in chat-completions service: a model client pointed at a local
// stand-in server, scripted JSON replies, and the requests read back.
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/ark.hpp"
#include "support/standin_server.hpp"

namespace plinvar::testing {

// A chat-completions answer whose message content is `content` (a JSON value
// is sent as its text).
inline json::Value chat_completion(const json::Value& content, long long prompt = 10, long long done = 5) {
    json::Value text = content.is_string() ? content : json::Value(json::to_line(content));
    return json::Value{
        {"id", "x"},
        {"choices",
         json::Value::array({json::Value{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}})},
        {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", done}, {"total_tokens", prompt + done}}}};
}

struct ChatStandin {
    StandinServer srv;
    std::unique_ptr<ark::ArkClient> client;

    ChatStandin() {
        client = std::make_unique<ark::ArkClient>("sk-test", srv.url(), 10, 1);
        client->model_pro = "m-pro";
        client->model_lite = "m-lite";
        client->sleeper = [](std::chrono::milliseconds) {};
    }
    // The next request gets this JSON value as the model's reply.
    void reply(const json::Value& content) { srv.push(json_reply(chat_completion(content))); }
    // The next request fails with this status.
    void fail(int status = 500) { srv.push(text_reply("boom", status)); }
    // Once the script runs out, every request gets an empty object.
    void set_fallback_empty() { srv.set_fallback(json_reply(chat_completion(json::Value::object()))); }
    std::vector<json::Value> bodies() const {
        std::vector<json::Value> out;
        for (const auto& r : srv.requests()) out.push_back(r.json());
        return out;
    }
    // The text parts of one request's user message, image parts as "<image DETAIL>".
    static std::vector<std::string> user_parts(const json::Value& body) {
        std::vector<std::string> out;
        for (const auto& part : body["messages"][1]["content"]) {
            if (part["type"] == "text")
                out.push_back(part["text"].get<std::string>());
            else
                out.push_back("<image " + part["image_url"]["detail"].get<std::string>() + ">");
        }
        return out;
    }
};

}  // namespace plinvar::testing
