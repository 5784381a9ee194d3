/*
 * Turns text and explicit link targets into a deduplicated, capped list of session artifacts. Text
 * is searched for link starts, links wrapped over rows are joined again, and closing punctuation
 * is cut off. Both scan and merge then pass every URL through one fold: it is classified and
 * rewritten to a canonical form, reduced to an identity key, and either appended or merged into
 * the entry that holds that key. The fold keeps a map from key to list position, so the list may
 * only grow until folding is done; the size cap is applied last.
 */
#include "pemu/engine/artifacts/artifacts.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <unordered_map>

namespace pemu::engine::artifacts {

namespace {

using proto::ArtifactKind;

// Quotes, square brackets, angle brackets and whitespace are absent, so each of them ends a URL
// run. Bytes outside ASCII match nothing here either, which is why a box-drawing bar also ends a
// run.
constexpr std::string_view url_punctuation = "-._~:/?#@!$&()*+,;=%";

// Namespace and documentation hosts that are never work links.
constexpr std::array<std::string_view, 9> ignored_hosts{
    "w3.org",
    "json-schema.org",
    "example.com",
    "example.org",
    "example.net",
    "schemas.openxmlformats.org",
    "schemas.microsoft.com",
    "purl.org",
    "xmlns.com",
};

// Preview deployments and tunnels.
constexpr std::array<std::string_view, 11> preview_domains{
    "vercel.app", "netlify.app",    "pages.dev",      "ngrok.io",
    "ngrok.app",  "ngrok-free.app", "ngrok-free.dev", "trycloudflare.com",
    "fly.dev",    "onrender.com",   "up.railway.app",
};

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Changes ASCII letters only, byte for byte, so an offset found in the lowered copy is valid in
// the original text. The search in candidates depends on that.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool url_char(char c) {
    return ascii_alnum(c) || url_punctuation.find(c) != std::string_view::npos;
}
// Characters that, standing directly before a bare host name, make it part of something longer,
// such as a subdomain, a path or a mail address.
bool word_char(char c) {
    return ascii_alnum(c) || std::string_view("-./@_").find(c) != std::string_view::npos;
}

// Expects text that is already lowered; the comparison itself is case-sensitive.
bool starts_with_url(std::string_view lowered_run) {
    return lowered_run.starts_with("https://") || lowered_run.starts_with("http://") ||
           lowered_run.starts_with(std::string(github_host) + "/") ||
           lowered_run.starts_with(std::string(linear_host) + "/");
}

// Matches strict subdomains: "a.example.com" is under "example.com", while "example.com" itself
// and "notexample.com" are not. The size test comes first so that the index of the preceding dot
// cannot wrap below zero.
bool ends_with_domain(std::string_view host, std::string_view domain) {
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

bool local_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" ||
           host.ends_with(".localhost");
}

// Keeps empty pieces, so n separators give n + 1 pieces and empty text gives one empty piece. The
// pieces are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(by, start);
        out.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool ipv4(std::string_view host) {
    const auto labels = split(host, '.');
    if (labels.size() != 4) return false;
    for (auto label : labels) {
        if (label.starts_with('+')) label.remove_prefix(1);
        if (label.empty() || !std::all_of(label.begin(), label.end(), ascii_digit)) return false;
        unsigned value = 0;
        for (char c : label) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so a long run of digits is rejected before the value can
            // overflow.
            if (value > 255) return false;
        }
    }
    return true;
}

bool valid_name(std::string_view host) {
    const auto labels = split(host, '.');
    if (labels.size() < 2) return false;
    for (auto label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!ascii_alnum(c) && c != '-') return false;
        }
    }
    const auto last = labels.back();
    return last.size() >= 2 && std::all_of(last.begin(), last.end(), ascii_alpha);
}

// The start of the next candidate at or after `from`, in the lowered text.
std::optional<std::size_t> next_start(std::string_view low, std::size_t from) {
    // The order matters below: the first two patterns carry a scheme and are accepted wherever
    // they occur, the last two are bare hosts that need a boundary on their left.
    const std::string patterns[] = {"https://", "http://", std::string(github_host) + "/",
                                    std::string(linear_host) + "/"};
    while (from < low.size()) {
        std::size_t best = std::string_view::npos;
        std::size_t which = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t at = low.find(patterns[i], from);
            if (at < best) {
                best = at;
                which = i;
            }
        }
        if (best == std::string_view::npos) return std::nullopt;
        if (which < 2) return best;
        if (best == 0 || !word_char(low[best - 1])) return best;
        if (best >= 4 && low.substr(best - 4, 4) == "www." &&
            (best == 4 || !word_char(low[best - 5]))) {
            return best - 4;
        }
        // The host was the tail of a longer word; the search goes on behind it.
        from = best + patterns[which].size();
    }
    return std::nullopt;
}

std::size_t url_run_end(std::string_view text, std::size_t from) {
    while (from < text.size() && url_char(text[from])) ++from;
    return from;
}

// Joins the runs of a link wrapped over rows; the string and its end.
std::pair<std::string, std::size_t> extend(std::string_view text, std::size_t start,
                                           std::size_t columns) {
    // Throughout the loop, end is the offset in the text just past the last run joined, while
    // joined leaves out the line breaks and margins between runs.
    std::size_t end = url_run_end(text, start);
    std::string joined(text.substr(start, end - start));
    // Joining needs a known width of at least 20, which also keeps the modulo below from dividing
    // by zero. The run must stop exactly at the line break, since anything after it on the row
    // means the link ended there.
    while (columns >= 20 && end < text.size() && text[end] == '\n') {
        const std::size_t row_start = text.rfind('\n', end == 0 ? 0 : end - 1);
        const std::size_t first = row_start == std::string_view::npos ? 0 : row_start + 1;
        const std::size_t count = end - first;
        // A link counts as wrapped only if its row reaches the last five columns. At 80 columns a
        // count of 76 gives 75 + 5 = 80 and goes on, while 75 gives 79 and stops. The modulo
        // applies the same test to rows longer than the width: 160 behaves like 80.
        if (count < 1 || ((count - 1) % columns) + 5 < columns) break;
        // Skips the margin of the next row: indentation, quote marks and box borders.
        std::size_t next = end + 1;
        while (next < text.size()) {
            if (text[next] == ' ' || text[next] == '>' || text[next] == '|') {
                ++next;
            } else if (text.substr(next).starts_with("\u2502") ||
                       text.substr(next).starts_with("\u2503")) {
                // Both bars take three bytes in UTF-8.
                next += 3;
            } else {
                break;
            }
        }
        if (next >= text.size()) break;
        const std::size_t run_end = url_run_end(text, next);
        const std::string_view run = text.substr(next, run_end - next);
        // A row that begins with a link of its own is a new candidate, not a continuation.
        if (run.empty() || starts_with_url(lowered(run))) break;
        std::size_t row_end = text.find('\n', run_end);
        if (row_end == std::string_view::npos) row_end = text.size();
        std::string_view rest = text.substr(run_end, row_end - run_end);
        // Repeats until a pass removes nothing, because spaces and bars can alternate, as in a
        // right-hand border followed by padding.
        auto strip = [&rest] {
            bool changed = true;
            while (changed && !rest.empty()) {
                changed = false;
                for (std::string_view edge : {" ", "\u2502", "\u2503"}) {
                    if (rest.starts_with(edge)) {
                        rest.remove_prefix(edge.size());
                        changed = true;
                    }
                    if (rest.ends_with(edge)) {
                        rest.remove_suffix(edge.size());
                        changed = true;
                    }
                }
            }
        };
        strip();
        // If other words follow on the row, the run must look like part of a URL. "and more text"
        // is taken as prose, but "id=42 done" continues the link. A run alone on its row is joined
        // even when it is a plain word.
        if (!rest.empty() && run.find_first_of("./=?#_%&-") == std::string_view::npos) break;
        joined += run;
        // The next pass measures the row just joined, so a link can span any number of full rows.
        end = run_end;
    }
    return {joined, end};
}

// Adds one URL, or merges it into the entry with the same identity. What classify refuses is
// dropped, and that includes stored artifacts when they are folded again.
void fold_into(std::vector<proto::SessionArtifact>& out,
               std::unordered_map<std::string, std::size_t>& index, std::string_view url,
               proto::DateMillis seen) {
    auto classified = classify(url);
    if (!classified) return;
    const std::string key = identity(classified->first, classified->second);
    if (auto it = index.find(key); it != index.end()) {
        auto& kept = out[it->second];
        kept.first_seen_at = std::min(kept.first_seen_at, seen);
        // Linear URLs with one key can differ by a trailing title segment; the longer form
        // replaces the shorter, and the entry keeps its place.
        if (kept.kind == ArtifactKind::linear_issue &&
            kept.url.size() < classified->second.size()) {
            kept.url = classified->second;
        }
        return;
    }
    index.emplace(key, out.size());
    out.push_back(proto::SessionArtifact{classified->first, classified->second, seen});
}

// Drops the oldest entries beyond the cap without reordering the rest. With a cap of two and times
// 5, 1, 5, the sorted indices are 1, 0, 2; the last two are kept and sorted back to 0, 2. On equal
// times the stable sort favours entries later in the list.
std::vector<proto::SessionArtifact> keep_newest(std::vector<proto::SessionArtifact> list) {
    if (list.size() <= max_artifacts) return list;
    std::vector<std::size_t> order(list.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return list[a].first_seen_at < list[b].first_seen_at;
    });
    std::vector<std::size_t> kept(order.end() - max_artifacts, order.end());
    std::sort(kept.begin(), kept.end());
    std::vector<proto::SessionArtifact> out;
    for (std::size_t i : kept) out.push_back(std::move(list[i]));
    return out;
}

}  // namespace

bool valid_segment(std::string_view segment) {
    return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
        return ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    });
}

// Accepts letters and digits beginning with a letter, one dash, then digits only: "ABC-12" passes,
// "1A-2" and "A-1-2" do not.
bool linear_key(std::string_view segment) {
    const std::size_t dash = segment.find('-');
    if (dash == std::string_view::npos || dash == 0 || !ascii_alpha(segment[0])) return false;
    if (!std::all_of(segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(dash),
                     ascii_alnum))
        return false;
    const std::string_view digits = segment.substr(dash + 1);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), ascii_digit);
}

// Strips sentence punctuation from the end, and a closing parenthesis only while it has no
// partner. "a_(b))." loses the dot and one parenthesis and stays "a_(b)".
std::string trim(std::string_view candidate) {
    std::string s(candidate);
    while (!s.empty()) {
        const char last = s.back();
        if (std::string_view("!(*,.:;?").find(last) != std::string_view::npos) {
            s.pop_back();
            continue;
        }
        if (last == ')' &&
            std::count(s.begin(), s.end(), ')') > std::count(s.begin(), s.end(), '(')) {
            s.pop_back();
            continue;
        }
        break;
    }
    return s;
}

// Returns the kind and canonical URL, or nothing if the text is no acceptable link. A missing
// scheme is read as https.
std::optional<std::pair<ArtifactKind, std::string>> classify(std::string_view candidate) {
    const std::size_t first = candidate.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t last = candidate.find_last_not_of(" \t\r\n\f\v");
    const std::string trimmed = trim(candidate.substr(first, last - first + 1));
    if (trimmed.empty()) return std::nullopt;

    const std::string low = lowered(trimmed);
    std::string scheme = "https";
    std::string_view rest = trimmed;
    if (low.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (low.starts_with("http://")) {
        scheme = "http";
        rest.remove_prefix(7);
    }
    if (!std::all_of(rest.begin(), rest.end(), url_char)) return std::nullopt;
    const std::size_t cut = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, cut);
    // The test is needed because substr throws when its start lies past the end, as npos would.
    const std::string_view path_part = cut == std::string_view::npos ? "" : rest.substr(cut);
    // An "@" before the path means user information, and such links are refused.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host_text = authority;
    std::optional<std::string_view> port;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
        host_text = authority.substr(0, colon);
        if (port->empty() || port->size() > 5 ||
            !std::all_of(port->begin(), port->end(), ascii_digit))
            return std::nullopt;
    }
    const std::string host = lowered(host_text);
    const bool local = local_host(host);
    if (!local && !ipv4(host) && !valid_name(host)) return std::nullopt;
    for (auto ignored : ignored_hosts) {
        if (host == ignored || ends_with_domain(host, ignored)) return std::nullopt;
    }

    std::vector<std::string_view> segments;
    // Query and fragment are cut off first, and empty pieces are dropped, so doubled or trailing
    // slashes do not shift the segment positions tested below.
    for (auto piece : split(path_part.substr(0, path_part.find_first_of("?#")), '/')) {
        if (!piece.empty()) segments.push_back(piece);
    }
    if ((host == github_host || host == "www." + std::string(github_host)) &&
        segments.size() >= 4 && (segments[2] == "pull" || segments[2] == "pulls") &&
        !segments[3].empty() && std::all_of(segments[3].begin(), segments[3].end(), ascii_digit) &&
        valid_segment(segments[0]) && valid_segment(segments[1])) {
        return std::pair{ArtifactKind::pull_request,
                         "https://" + std::string(github_host) + "/" + std::string(segments[0]) +
                             "/" + std::string(segments[1]) + "/pull/" + std::string(segments[3])};
    }
    if (host == linear_host && segments.size() >= 3 && segments[1] == "issue" &&
        valid_segment(segments[0]) && linear_key(segments[2])) {
        std::string key(segments[2]);
        std::transform(key.begin(), key.end(), key.begin(), upper);
        std::string url = "https://" + std::string(linear_host) + "/" + std::string(segments[0]) +
                          "/issue/" + key;
        if (segments.size() >= 4 && valid_segment(segments[3]))
            url += "/" + std::string(segments[3]);
        return std::pair{ArtifactKind::linear_issue, url};
    }
    // A local host counts as a preview, as does a subdomain of a preview domain; the bare domain
    // itself stays an ordinary link.
    bool preview = local;
    for (auto domain : preview_domains) preview = preview || ends_with_domain(host, domain);
    // The host is lowered, but path, query and fragment keep their case because servers may
    // distinguish it.
    std::string url = scheme + "://" + host;
    if (port) url += ":" + std::string(*port);
    url += path_part;
    return std::pair{preview ? ArtifactKind::preview : ArtifactKind::link, url};
}

// Expects a URL as classify returns it. For Linear the key alone decides, so workspace and title
// play no part; the prefix keeps these keys apart from the others, which begin with a scheme.
std::string identity(ArtifactKind kind, std::string_view url) {
    if (kind == ArtifactKind::linear_issue) {
        const auto pieces = split(url, '/');
        std::string key(pieces.size() > 5 ? pieces[5] : url);
        std::transform(key.begin(), key.end(), key.begin(), upper);
        return "linear:" + key;
    }
    std::string_view kept = url;
    while (kept.ends_with('/')) kept.remove_suffix(1);
    return std::string(kept);
}

std::vector<Candidate> candidates(const LinkSource& source) {
    std::vector<Candidate> out;
    const std::string low = lowered(source.text);
    std::size_t from = 0;
    while (auto start = next_start(low, from)) {
        auto [joined, end] = extend(source.text, *start, source.columns);
        std::string trimmed = trim(joined);
        if (!trimmed.empty()) out.push_back({*start, std::move(trimmed)});
        // Resumes after the last joined row so that a continuation is not searched again; the
        // second operand guarantees progress.
        from = std::max(end, *start + 1);
    }
    return out;
}

std::vector<proto::SessionArtifact> scan(const LinkSource& source,
                                         const std::vector<proto::SessionArtifact>& current,
                                         proto::DateMillis now) {
    std::vector<Candidate> found = candidates(source);
    for (const auto& [offset, target] : source.links) found.push_back({offset, target});
    // Puts text candidates and explicit links into reading order. The sort is stable, so at equal
    // offsets the text candidate, pushed first, is folded first.
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.offset < b.offset; });
    std::vector<proto::SessionArtifact> out;
    std::unordered_map<std::string, std::size_t> index;
    // Current artifacts go in before new finds, so they keep their positions, and a repeated
    // sighting cannot make their first-seen time later.
    for (const auto& artifact : current)
        fold_into(out, index, artifact.url, artifact.first_seen_at);
    for (const auto& candidate : found) fold_into(out, index, candidate.text, now);
    return keep_newest(std::move(out));
}

// Duplicates across the sequence collapse to the earliest time at the position of the first
// occurrence.
std::vector<proto::SessionArtifact> merge(const std::vector<proto::SessionArtifact>& sequence) {
    std::vector<proto::SessionArtifact> out;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& artifact : sequence)
        fold_into(out, index, artifact.url, artifact.first_seen_at);
    return keep_newest(std::move(out));
}

}  // namespace pemu::engine::artifacts
