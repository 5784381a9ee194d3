// Tools that hand a request to a daemon service nearly untouched (browser,
// computer use, the test tool), gated on a live calling session; and the
// Quick Open include file, read and edited here under its own lock.

#include <chrono>
#include <string>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/files/include_file.hpp"
#include "pemu/proto/files/paths.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using namespace std::chrono_literals;

constexpr std::size_t max_include_patterns = 64;

Reply pass(const Bridge& bridge, std::string_view method, json::Value params,
           std::chrono::seconds limit) {
    auto answer = bridge.request_failure(method, std::move(params), limit);
    if (!answer) return std::unexpected(render_failure(answer.error()));
    return std::move(*answer);
}

json::Value strings(const std::vector<std::string>& texts) {
    json::Array out;
    for (const std::string& text : texts) out.emplace_back(text);
    return json::Value(std::move(out));
}

json::Value include_payload(const std::filesystem::path& path, const std::string& text,
                            const std::vector<std::string>* added) {
    json::Object payload{{"path", json::Value(platform::utf8::lossy(path.string()))},
                         {"text", json::Value(text)},
                         {"patterns", strings(proto::include::pattern_lines(text))}};
    if (added != nullptr) payload.insert_or_assign("added", strings(*added));
    return json::Value(std::move(payload));
}

std::expected<std::filesystem::path, std::string> include_path() {
    auto home = platform::home_dir();
    if (!home) return std::unexpected(std::string("HOME is not set"));
    return proto::paths::pemu_include_file(*home);
}

}  // namespace

Reply Bridge::browser(const json::Value& arguments) const {
    if (auto allowed = authorize_on_snapshot(*this, action::Browser{}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    auto asked = required_string(arguments, "action");
    if (!asked) return std::unexpected(std::move(asked.error()));
    json::Value params = arguments;
    if (json::Object* object = params.if_object()) {
        object->insert_or_assign("sessionID", json::Value(*caller));
    }
    return pass(*this, "browser.act", std::move(params), 60s);
}

Reply Bridge::computer(const json::Value& arguments) const {
    if (auto allowed = authorize_on_snapshot(*this, action::Computer{}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    auto tool = required_string(arguments, "tool");
    if (!tool) return std::unexpected(std::move(tool.error()));
    const json::Value* args = arguments.find("args");
    json::Value params(json::Object{{"sessionID", json::Value(*caller)},
                                    {"tool", json::Value(std::move(*tool))},
                                    {"args", args != nullptr ? *args : json::Value(json::Object{})}});
    return pass(*this, "computer.act", std::move(params), 130s);
}

Reply Bridge::test_run(const json::Value& arguments) const {
    if (auto allowed = authorize_on_snapshot(*this, action::TestRun{}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    return pass(*this, "test.run", arguments, 180s);
}

Reply Bridge::quick_open_include(const json::Value& arguments) const {
    const std::optional<std::string> asked = optional_string(arguments, "action");
    if (asked == "add") {
        if (auto allowed = authorize_on_snapshot(*this, action::QuickOpenInclude{}); !allowed) {
            return std::unexpected(std::move(allowed.error()));
        }
        const std::vector<std::string> patterns = optional_strings(arguments, "patterns");
        if (patterns.empty()) return std::unexpected(std::string("missing required argument: patterns"));
        if (patterns.size() > max_include_patterns) return std::unexpected(std::string("too many patterns"));
        for (const std::string& pattern : patterns) {
            if (pattern.find_first_of("\r\n") != std::string::npos) {
                return std::unexpected(std::string("patterns must be single lines"));
            }
        }
        auto path = include_path();
        if (!path) return std::unexpected(std::move(path.error()));
        auto updated = proto::include::add_patterns(*path, patterns);
        if (!updated) return std::unexpected(updated.error().message);
        return include_payload(*path, updated->text, &updated->added);
    }
    if (asked == "set") {
        if (auto allowed = authorize_on_snapshot(*this, action::QuickOpenInclude{}); !allowed) {
            return std::unexpected(std::move(allowed.error()));
        }
        const json::Value* text = arguments.find("text");
        if (text == nullptr || text->if_string() == nullptr) {
            return std::unexpected(std::string("missing required argument: text"));
        }
        auto path = include_path();
        if (!path) return std::unexpected(std::move(path.error()));
        if (auto stored = proto::include::store(*path, *text->if_string()); !stored) {
            return std::unexpected(stored.error().message);
        }
        return include_payload(*path, proto::include::load(*path), nullptr);
    }
    auto path = include_path();
    if (!path) return std::unexpected(std::move(path.error()));
    return include_payload(*path, proto::include::load(*path), nullptr);
}

}  // namespace pemu::mcp
