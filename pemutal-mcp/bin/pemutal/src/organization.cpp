// `workspace`, `tab` and `pane`: each edit of the shared layout by ids, sent
// with the revision it was made against (given with --revision, else read
// just before), and the listing forms.

#include <charconv>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/pemutal/verbs.hpp"
#include "pemu/proto/workspace/workspace_mutation.hpp"
#include "pemu/record/record.hpp"
#include "session_parts.hpp"

namespace pemu::pemutal::organization {

namespace {

using namespace std::chrono_literals;
using Mutation = proto::WorkspaceMutation;

constexpr std::string_view invalid_command =
    "invalid organization command; run pemutal help for workspace/tab/pane syntax";

CliError failure(std::string_view text) { return CliError::failure(std::string(text)); }

// Turns a bad number into a CliError here, before any request is made. The move cases of
// mutation_of return it at once, so a mistyped index never reaches the daemon.
std::expected<std::uint64_t, CliError> index_of(const std::string& text) {
    if (auto value = parse_count(text)) return *value;
    return std::unexpected(failure("index must be a nonnegative number"));
}

std::expected<float, CliError> fraction_of(const std::string& text) {
    float value = 0;
    // from_chars reads without regard to the locale, so the decimal separator is a point
    // everywhere. It stops at the first character it can't use and doesn't call that an error by
    // itself.
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The end pointer is what rejects trailing text: "0.5x" parses as 0.5 with no error code, but
    // end stops at the x, short of the end of the text. The error code covers words that are no
    // number and values too large for a float.
    if (text.empty() || end != text.data() + text.size() || error != std::errc()) {
        return std::unexpected(failure("fraction must be a number between 0.1 and 0.9"));
    }
    return value;
}

// Two spellings map to each vertical edge, so "above" and "top" both give DockEdge::top. The
// comparison is exact: "Left" is refused.
std::expected<proto::DockEdge, CliError> edge_of(std::string_view text) {
    if (text == "left") return proto::DockEdge::left;
    if (text == "right") return proto::DockEdge::right;
    if (text == "top" || text == "above") return proto::DockEdge::top;
    if (text == "bottom" || text == "below") return proto::DockEdge::bottom;
    return std::unexpected(failure("edge must be left, right, above or below"));
}

}  // namespace

// Separates options from positionals wherever they stand, so --revision may come before or after
// the subcommand. The positionals keep their order, since mutation_of reads them by index. Only a
// leading double dash marks an option; a word such as "-x" is a positional.
std::expected<Command, CliError> parse(Args args) {
    Command out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // Everything after the bare -- is taken as it stands, and the scan ends. This is how a
            // name that begins with two dashes is given: in `rename ID -- --draft` the new name is
            // "--draft".
            out.positionals.insert(out.positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   args.end());
            break;
        }
        if (arg == "--revision") {
            if (i + 1 >= args.size()) return std::unexpected(failure("--revision needs a number"));
            // The increment steps over the value, so the loop doesn't read it again as a
            // positional. If --revision is given twice, the last one counts.
            const auto value = parse_count(args[++i]);
            if (!value) return std::unexpected(failure("invalid revision"));
            out.revision = *value;
        } else if (arg == "--json") {
            out.json = true;
        } else if (arg.starts_with("--")) {
            return std::unexpected(failure("unknown option: " + arg));
        } else {
            out.positionals.push_back(arg);
        }
    }
    return out;
}

// Has three outcomes that the caller must tell apart: an error for an argument that can't be read,
// an empty optional for words that match no command, and a mutation ready to send. It makes no
// requests and checks no ids, which go into the mutation as typed.
std::expected<std::optional<Mutation>, CliError> mutation_of(std::string_view word,
                                                             const std::vector<std::string>& p) {
    using Built = std::optional<Mutation>;
    // Matches a subcommand with exactly n arguments after it; p[0] is the subcommand itself, hence
    // n + 1. For `rename ID NAME`, p has 3 entries and count(2, "rename") holds. A match also
    // guarantees that p[1] to p[n] exist, which the indexing below relies on.
    const auto count = [&](std::size_t n, std::string_view sub) {
        return !p.empty() && p[0] == sub && p.size() == n + 1;
    };
    if (word == "workspace") {
        if (count(1, "create")) return Built(Mutation{Mutation::CreateWorkspace{p[1]}});
        if (count(2, "rename")) return Built(Mutation{Mutation::RenameWorkspace{p[1], p[2]}});
        if (count(1, "remove")) return Built(Mutation{Mutation::RemoveWorkspace{p[1]}});
        if (count(2, "move")) {
            auto index = index_of(p[2]);
            if (!index) return std::unexpected(std::move(index.error()));
            return Built(Mutation{Mutation::MoveWorkspace{p[1], *index}});
        }
    } else if (word == "tab") {
        if (count(2, "create")) {
            return Built(Mutation{Mutation::CreateTab{true, p[1], proto::SessionId{p[2]}, std::nullopt}});
        }
        if (count(2, "rename")) return Built(Mutation{Mutation::RenameTab{p[1], p[2]}});
        if (count(1, "remove")) return Built(Mutation{Mutation::RemoveTab{p[1]}});
        if (count(3, "move")) {
            auto index = index_of(p[3]);
            if (!index) return std::unexpected(std::move(index.error()));
            return Built(Mutation{Mutation::MoveTab{p[1], p[2], *index}});
        }
        if (count(2, "select")) return Built(Mutation{Mutation::SelectTab{p[1], p[2]}});
    } else if (word == "pane") {
        if (count(4, "split")) {
            auto edge = edge_of(p[4]);
            if (!edge) return std::unexpected(std::move(edge.error()));
            return Built(Mutation{Mutation::SplitPane{p[1], p[2], proto::SessionId{p[3]}, *edge}});
        }
        if (count(2, "remove")) return Built(Mutation{Mutation::RemovePane{p[1], p[2]}});
        // Both words build the same MoveNode and differ only in how p[2] is read: `move` wraps it
        // as a pane id, `move-group` as a split id. The edge is the last argument, p[5].
        if (count(5, "move") || count(5, "move-group")) {
            auto edge = edge_of(p[5]);
            if (!edge) return std::unexpected(std::move(edge.error()));
            const auto node = p[0] == "move" ? proto::LayoutNodeId::pane(p[2])
                                             : proto::LayoutNodeId::split(p[2]);
            return Built(Mutation{Mutation::MoveNode{p[1], node, p[3], p[4], *edge}});
        }
        if (count(4, "swap")) return Built(Mutation{Mutation::SwapPanes{p[1], p[2], p[3], p[4]}});
        if (count(3, "resize")) {
            auto fraction = fraction_of(p[3]);
            if (!fraction) return std::unexpected(std::move(fraction.error()));
            return Built(Mutation{Mutation::ResizeSplit{p[1], p[2], *fraction}});
        }
        if (count(2, "focus")) return Built(Mutation{Mutation::FocusPane{p[1], p[2]}});
        if (count(2, "zoom")) {
            std::optional<proto::PaneId> pane;
            // The word "none" leaves the optional empty, and that empty value is what the mutation
            // carries. Any other word is taken as a pane id.
            if (p[2] != "none") pane = p[2];
            return Built(Mutation{Mutation::ZoomPane{p[1], pane}});
        }
    }
    // Reached for an unknown word, an unknown subcommand or a wrong number of arguments, since a
    // failed count falls through its branch. `run` turns it into invalid_command.
    return Built();
}

// Tries the forms that aren't built from ids first (apply and the listings), then treats
// everything else as a single mutation. Those forms must stay ahead of mutation_of, which doesn't
// know their words and would report an invalid command.
Outcome run(std::string_view word, Args rest) {
    auto parsed = parse(rest);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const std::vector<std::string>& p = parsed->positionals;
    const bool as_json = has_flag(rest, "--json");
    const bool single = p.size() == 1;
    // The mutation read from standard input carries its own revision, so this form is taken only
    // without --revision. With the option, the words fall through to mutation_of and end as an
    // invalid command.
    if (word == "workspace" && single && p[0] == "apply" && !parsed->revision) {
        const std::string input = stdin_bytes(1024 * 1024, 10s);
        // The input is read into the typed record and written out again for the request, so text
        // that doesn't fit the record fails here with a message and nothing is sent.
        auto params = record::read_text<proto::WorkspaceMutationParams>(input);
        if (!params) {
            return std::unexpected(
                failure("invalid workspace mutation: " + params.error().display()));
        }
        auto reply = request("workspace.mutate", record::write_value(*params), 10s);
        if (!reply) return std::unexpected(std::move(reply.error()));
        print_json(*reply);
        return {};
    }
    // As with apply, a --revision makes this fall through to the invalid command error, because a
    // listing is made against no revision.
    if (word == "workspace" && single && p[0] == "list" && !parsed->revision) {
        auto reply = request("workspace.snapshot", json::Value(json::Object{}), 10s);
        if (!reply) return std::unexpected(std::move(reply.error()));
        print_json(*reply);
        return {};
    }
    if (word == "tab" && single && (p[0] == "list" || p[0] == "ls")) {
        return verbs::tab_list(as_json);
    }
    // One further word is allowed after list or ls and is handed to pane_list; without it
    // pane_list gets an empty optional.
    if (word == "pane" && !p.empty() && p.size() <= 2 && (p[0] == "list" || p[0] == "ls")) {
        return verbs::pane_list(p.size() == 2 ? std::optional<std::string>(p[1]) : std::nullopt,
                                as_json);
    }
    // Built before the snapshot is read, so a mistyped command fails without any request.
    auto mutation = mutation_of(word, p);
    if (!mutation) return std::unexpected(std::move(mutation.error()));
    if (!*mutation) return std::unexpected(failure(invalid_command));
    std::uint64_t revision = 0;
    if (parsed->revision) {
        revision = *parsed->revision;
    } else {
        // Without --revision the edit is made against the layout as it stands now. This costs a
        // second request; a caller that already knows the revision it looked at passes it to skip
        // the read and tie the edit to that state.
        auto reply = request("workspace.snapshot", json::Value(json::Object{}), 10s);
        if (!reply) return std::unexpected(std::move(reply.error()));
        auto snapshot = record::read_value<proto::WorkspaceSnapshot>(*reply);
        if (!snapshot) {
            return std::unexpected(
                failure("invalid workspace snapshot: " + snapshot.error().display()));
        }
        revision = snapshot->revision;
    }
    // The first dereference opens the expected, the second the optional; both were checked above.
    // The mutation is moved out, so it must not be used after this line.
    const proto::WorkspaceMutationParams params{revision, std::move(**mutation)};
    auto reply = request("workspace.mutate", record::write_value(params), 10s);
    if (!reply) return std::unexpected(std::move(reply.error()));
    print_json(*reply);
    return {};
}

}  // namespace pemu::pemutal::organization
