// `pemutal api list|describe|llms`.

#include "pemu/pemutal/api.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/sessions.hpp"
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

}  // namespace pemu::pemutal::api
