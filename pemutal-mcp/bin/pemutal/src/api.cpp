// `pemutal api list|describe|llms`.

#include "pemu/pemutal/api.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "pemu/record/record.hpp"

namespace pemu::pemutal::api {

namespace {

constexpr std::chrono::seconds request_limit{10};
constexpr std::string_view describe_usage = "usage: pemutal api describe NAME [--json]";

// Asks the daemon and decodes its answer as R; nothing is printed here.
template <class R>
std::expected<R, CliError> ask(std::string_view method, json::Value params) {
    auto reply = request(method, std::move(params), request_limit);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto decoded = record::read_value<R>(*reply);
    if (!decoded) {
        return std::unexpected(
            CliError::failure("invalid " + std::string(method) + " response: " + decoded.error().message));
    }
    return std::move(*decoded);
}

void append_row(std::string& out, const proto::ApiEntry& entry, std::size_t width) {
    out += entry.name;
    out.append(width - std::min(width, entry.name.size()), ' ');
    out += "  ";
    out += entry.summary;
    out += '\n';
}

Outcome list(bool as_json) {
    auto answer = ask<proto::ApiListResult>("api.list", json::Object{});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (as_json) {
        print_json(record::write_value(*answer));
    } else {
        print_text(list_text(*answer));
    }
    return {};
}

Outcome describe(Args rest, bool as_json) {
    if (rest.size() < 2 || (rest[1].size() >= 2 && rest[1].starts_with("--"))) {
        return std::unexpected(CliError::failure(std::string(describe_usage)));
    }
    auto answer = ask<proto::ApiDescribeResult>("api.describe", json::Object{{"name", json::Value(rest[1])}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (as_json) {
        print_json(record::write_value(*answer));
    } else {
        print_text(describe_text(*answer));
    }
    return {};
}

Outcome llms() {
    auto answer = ask<proto::ApiTextResult>("api.llms", json::Object{});
    if (!answer) return std::unexpected(std::move(answer.error()));
    print_text(answer->text);
    return {};
}

}  // namespace

std::string list_text(const proto::ApiListResult& list) {
    std::size_t width = 0;
    for (const auto* entries : {&list.methods, &list.actions})
        for (const proto::ApiEntry& e : *entries) width = std::max(width, e.name.size());
    std::string out;
    for (const proto::ApiEntry& e : list.methods) append_row(out, e, width);
    if (list.app_connected) {
        out += "\nApp actions (pemutal do NAME):\n";
        for (const proto::ApiEntry& e : list.actions) append_row(out, e, width);
    } else {
        out += "\nNo Pemu app is connected, so no app actions are listed.\n";
    }
    return out;
}

std::string describe_text(const proto::ApiDescribeResult& described) {
    std::string out;
    if (const auto& m = described.method) {
        out += m->name + " -> " + m->result + "\n" + m->summary + "\n\n";
        out += "params:\n" + json::to_pretty(m->params) + "\n\n";
        out += "example:\n" + json::to_pretty(m->example) + "\n";
    } else if (const auto& a = described.action) {
        out += a->name + ": " + a->title + "\n";
        if (!a->description.empty()) out += a->description + "\n";
        out += "\nargs:\n" + json::to_pretty(a->args) + "\n";
    }
    return out;
}

Outcome run(std::string_view, Args rest) {
    const bool as_json = std::find(rest.begin(), rest.end(), "--json") != rest.end();
    if (rest.empty() || rest[0] == "list" || rest[0] == "--json") return list(as_json);
    if (rest[0] == "describe") return describe(rest, as_json);
    if (rest[0] == "llms") return llms();
    return std::unexpected(
        CliError::failure("unknown api command " + quote_literal(rest[0]) + "; use list, describe or llms"));
}

std::expected<proto::AppActionsListResult, CliError> typed(json::Value params) {
    return ask<proto::AppActionsListResult>("app.actions.list", std::move(params));
}

std::string signature(const proto::AppActionSpec& action) {
    const json::Object* args = action.args.if_object();
    const json::Value* properties = args != nullptr ? args->find("properties") : nullptr;
    const json::Object* names = properties != nullptr ? properties->if_object() : nullptr;
    if (names == nullptr) return {};
    std::set<std::string_view> required;
    if (const json::Value* listed = args->find("required"); listed != nullptr && listed->if_array() != nullptr) {
        for (const json::Value& name : *listed->if_array()) {
            if (const std::string* text = name.if_string()) required.insert(*text);
        }
    }
    std::vector<std::string_view> keys;
    for (const auto& [key, value] : *names) keys.push_back(key);
    std::ranges::sort(keys);
    std::string out;
    for (std::string_view key : keys) {
        if (!out.empty()) out += ", ";
        out += key;
        if (!required.contains(key)) out += '?';
    }
    return out;
}

namespace {

bool is_option(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

bool has_word(Args rest, std::string_view word) { return std::ranges::find(rest, word) != rest.end(); }

}  // namespace

Outcome actions(std::string_view, Args rest) {
    auto list = typed(json::Object{});
    if (!list) return std::unexpected(std::move(list.error()));
    if (has_word(rest, "--json")) {
        print_json(record::write_value(*list));
        return {};
    }
    if (!list->connected) {
        return std::unexpected(
            CliError{"no Pemu app is connected, so there are no actions to run", exit_code::unreachable});
    }
    std::optional<std::string> query;
    for (const std::string& word : rest) {
        if (!is_option(word)) {
            query = proto::unicode::to_lower(word);
            break;
        }
    }
    std::vector<const proto::AppActionSpec*> kept;
    for (const proto::AppActionSpec& action : list->actions) {
        if (!query || action.name.find(*query) != std::string::npos ||
            proto::unicode::to_lower(action.title).find(*query) != std::string::npos) {
            kept.push_back(&action);
        }
    }
    std::size_t width = 0;
    for (const auto* action : kept) width = std::max(width, action->name.size());
    std::string out;
    for (const auto* action : kept) {
        out += action->name;
        out.append(width - action->name.size(), ' ');
        out += "  " + action->title;
        if (const std::string args = signature(*action); !args.empty()) out += "  (" + args + ")";
        if (action->risk == proto::ActionRisk::destructive) out += "  [destructive]";
        out += '\n';
    }
    print_text(out);
    return {};
}

std::expected<json::Object, CliError> perform_params(Args rest) {
    if (rest.empty() || is_option(rest[0])) {
        return std::unexpected(CliError::failure("usage: pemutal do ACTION [KEY=VALUE ...] [--args JSON]"));
    }
    json::Object args;
    if (auto at = std::ranges::find(rest, "--args"); at != rest.end() && at + 1 != rest.end()) {
        auto base = json::parse(*(at + 1));
        if (!base || base->if_object() == nullptr) {
            return std::unexpected(CliError::failure("--args must be a JSON object"));
        }
        args = std::move(*base->if_object());
    }
    for (std::size_t i = 1; i < rest.size(); ++i) {
        const std::string& word = rest[i];
        if (word == "--args") {
            ++i;
            continue;
        }
        if (is_option(word)) continue;
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos) {
            return std::unexpected(CliError::failure("expected KEY=VALUE, got " + quote_literal(word)));
        }
        const std::string value = word.substr(equals + 1);
        auto parsed = json::parse(value);
        args.insert_or_assign(word.substr(0, equals), parsed ? std::move(*parsed) : json::Value(value));
    }
    return json::Object{{"action", json::Value(rest[0])}, {"args", json::Value(std::move(args))}};
}

Outcome perform(std::string_view, Args rest) {
    auto params = perform_params(rest);
    if (!params) return std::unexpected(std::move(params.error()));
    std::chrono::milliseconds limit = std::chrono::seconds(15);
    const char* caller = std::getenv("PEMUTAL_SESSION_ID");
    const std::string actor = caller != nullptr ? caller : "";
    bool agent = false;
    if (!actor.empty()) {
        agent = true;
        if (auto listed = sessions()) {
            for (const proto::SessionRecord& record : *listed) {
                if (record.id.value != actor) continue;
                const proto::AgentKind& effective = record.foreground_agent ? *record.foreground_agent : record.kind;
                const bool plain_shell = effective.id == "shell" && !effective.command;
                agent = !(record.kind.id == "note" || plain_shell);
                break;
            }
        }
    }
    if (agent) {
        params->insert_or_assign("actor", json::Value(actor));
        bool safe = false;
        if (auto list = typed(json::Object{})) {
            const auto found = std::ranges::find(list->actions, rest[0], &proto::AppActionSpec::name);
            safe = found != list->actions.end() && found->risk == proto::ActionRisk::safe;
        }
        if (!safe) {
            params->insert_or_assign("timeoutMs", json::Value(std::uint64_t{30000}));
            limit = std::chrono::seconds(35);
        }
    }
    auto reply = request("app.perform", json::Value(std::move(*params)), limit);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json::Object* object = reply->if_object();
    const json::Value* found = object != nullptr ? object->find("result") : nullptr;
    const json::Value answer = found != nullptr ? *found : json::Value();
    if (has_word(rest, "--json")) {
        print_json(answer);
    } else if (!answer.is_null()) {
        print_text(json::to_pretty(answer) + "\n");
    }
    return {};
}

}  // namespace pemu::pemutal::api
