// The job description a submitter writes: an XML property list. Only the
// shapes that list takes are read (strings, arrays, dictionaries, the two
// booleans, and numbers, dates and data skipped as text).

#include <charconv>

#include "pemu/platform/jobs.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::platform::jobs {
namespace {

constexpr std::size_t max_depth = 32;

struct Entry;

struct Node {
    enum class Kind { string, boolean, other, array, dict };
    Kind kind = Kind::other;
    std::string text;
    std::vector<Node> items;
    // A pair would need Node complete here, which the standard library is
    // free to refuse (clang's does); a named entry declared after is fine.
    std::vector<Entry> entries;
};

struct Entry {
    std::string key;
    Node value;
};

class Reader {
  public:
    explicit Reader(std::string_view xml) : s_(xml) {}

    Result<Node> document() {
        if (auto skipped = skip_prolog(); !skipped) return std::unexpected(skipped.error());
        auto open = tag();
        if (!open) return std::unexpected(open.error());
        if (open->name != "plist" || open->closing || open->empty) return bad("expected <plist>");
        auto value = node(0);
        if (!value) return value;
        if (auto end = expect_close("plist"); !end) return std::unexpected(end.error());
        skip_space();
        if (pos_ != s_.size()) return bad("text after </plist>");
        return value;
    }

  private:
    struct Tag {
        std::string_view name;
        bool closing = false;
        bool empty = false;
    };

    static std::unexpected<Error> bad(std::string what) {
        return fail(ErrorKind::invalid_data, "job description: " + what);
    }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                                    s_[pos_] == '\r')) {
            ++pos_;
        }
    }

    Result<void> skip_past(std::string_view end) {
        const auto at = s_.find(end, pos_);
        if (at == std::string_view::npos) return bad("unterminated markup");
        pos_ = at + end.size();
        return {};
    }

    // The XML declaration, the document type and comments before <plist>.
    Result<void> skip_prolog() {
        while (true) {
            skip_space();
            const std::string_view rest = s_.substr(pos_);
            Result<void> skipped;
            if (rest.starts_with("<?")) {
                skipped = skip_past("?>");
            } else if (rest.starts_with("<!--")) {
                skipped = skip_past("-->");
            } else if (rest.starts_with("<!DOCTYPE")) {
                skipped = skip_past(">");
            } else {
                return {};
            }
            if (!skipped) return skipped;
        }
    }

    Result<Tag> tag() {
        while (true) {
            skip_space();
            if (!s_.substr(pos_).starts_with("<!--")) break;
            if (auto skipped = skip_past("-->"); !skipped) return std::unexpected(skipped.error());
        }
        if (pos_ >= s_.size() || s_[pos_] != '<') return bad("expected an element");
        const auto end = s_.find('>', pos_);
        if (end == std::string_view::npos) return bad("unterminated element");
        std::string_view inside = s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        Tag t;
        if (inside.starts_with('/')) {
            t.closing = true;
            inside.remove_prefix(1);
        }
        if (inside.ends_with('/')) {
            t.empty = true;
            inside.remove_suffix(1);
        }
        const auto name_end = inside.find_first_of(" \t\r\n");
        t.name = inside.substr(0, name_end);
        if (t.name.empty()) return bad("element without a name");
        return t;
    }

    Result<void> expect_close(std::string_view name) {
        auto t = tag();
        if (!t) return std::unexpected(t.error());
        if (!t->closing || t->name != name) return bad("expected </" + std::string(name) + ">");
        return {};
    }

    // Character data up to the next "<", entities replaced.
    Result<std::string> text() {
        const auto end = s_.find('<', pos_);
        if (end == std::string_view::npos) return bad("unterminated text");
        const std::string_view raw = s_.substr(pos_, end - pos_);
        pos_ = end;
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const auto semi = raw.find(';', i);
            if (semi == std::string_view::npos) return bad("unterminated entity");
            const std::string_view name = raw.substr(i + 1, semi - i - 1);
            i = semi;
            if (name == "amp") {
                out += '&';
            } else if (name == "lt") {
                out += '<';
            } else if (name == "gt") {
                out += '>';
            } else if (name == "quot") {
                out += '"';
            } else if (name == "apos") {
                out += '\'';
            } else if (name.starts_with('#') && name.size() > 1) {
                const bool hex = name[1] == 'x' || name[1] == 'X';
                const std::string_view digits = name.substr(hex ? 2 : 1);
                std::uint32_t code = 0;
                const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                                     code, hex ? 16 : 10);
                if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
                    code == 0 || !utf8::is_scalar(code)) {
                    return bad("bad character reference");
                }
                utf8::append(out, code);
            } else {
                return bad("unknown entity &" + std::string(name) + ";");
            }
        }
        return out;
    }

    Result<Node> node(std::size_t depth) {
        if (depth > max_depth) return bad("nested too deeply");
        auto open = tag();
        if (!open) return std::unexpected(open.error());
        if (open->closing) return bad("unexpected </" + std::string(open->name) + ">");
        Node n;
        const std::string_view name = open->name;
        if (name == "true" || name == "false") {
            n.kind = Node::Kind::boolean;
            n.text = std::string(name);
            if (!open->empty) {
                if (auto end = expect_close(name); !end) return std::unexpected(end.error());
            }
            return n;
        }
        if (open->empty) {
            if (name == "array") n.kind = Node::Kind::array;
            if (name == "dict") n.kind = Node::Kind::dict;
            if (name == "string") n.kind = Node::Kind::string;
            return n;
        }
        if (name == "string" || name == "integer" || name == "real" || name == "date" ||
            name == "data") {
            auto content = text();
            if (!content) return std::unexpected(content.error());
            n.kind = name == "string" ? Node::Kind::string : Node::Kind::other;
            n.text = std::move(*content);
            if (auto end = expect_close(name); !end) return std::unexpected(end.error());
            return n;
        }
        if (name == "array") {
            n.kind = Node::Kind::array;
            while (!next_is_close()) {
                auto item = node(depth + 1);
                if (!item) return item;
                n.items.push_back(std::move(*item));
            }
            if (auto end = expect_close("array"); !end) return std::unexpected(end.error());
            return n;
        }
        if (name == "dict") {
            n.kind = Node::Kind::dict;
            while (!next_is_close()) {
                auto key = tag();
                if (!key) return std::unexpected(key.error());
                if (key->name != "key" || key->closing) return bad("expected <key>");
                std::string key_text;
                if (!key->empty) {
                    auto content = text();
                    if (!content) return std::unexpected(content.error());
                    key_text = std::move(*content);
                    if (auto end = expect_close("key"); !end) return std::unexpected(end.error());
                }
                auto value = node(depth + 1);
                if (!value) return value;
                n.entries.push_back(Entry{std::move(key_text), std::move(*value)});
            }
            if (auto end = expect_close("dict"); !end) return std::unexpected(end.error());
            return n;
        }
        return bad("unknown element <" + std::string(name) + ">");
    }

    bool next_is_close() {
        skip_space();
        return s_.substr(pos_).starts_with("</");
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string format_description(std::string_view label, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env) {
    const auto string = [](std::string_view indent, std::string_view text) {
        return std::string(indent) + "<string>" + xml_escape(utf8::lossy(text)) + "</string>\n";
    };
    const auto key = [](std::string_view indent, std::string_view text) {
        return std::string(indent) + "<key>" + xml_escape(utf8::lossy(text)) + "</key>\n";
    };
    std::string out(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n");
    out += "<dict>\n";
    out += key("  ", "Label") + string("  ", label);
    out += key("  ", "ProgramArguments") + "  <array>\n";
    for (const auto& arg : args) out += string("    ", arg);
    out += "  </array>\n";
    out += key("  ", "RunAtLoad") + "  <true/>\n";
    out += key("  ", "KeepAlive") + "  <false/>\n";
    out += key("  ", "AbandonProcessGroup") + "  <true/>\n";
    out += key("  ", "ProcessType") + string("  ", "Interactive");
    if (!env.empty()) {
        out += key("  ", "EnvironmentVariables") + "  <dict>\n";
        for (const auto& [name, value] : env) out += key("    ", name) + string("    ", value);
        out += "  </dict>\n";
    }
    out += "</dict>\n</plist>\n";
    return out;
}

bool valid_label(std::string_view label) {
    return !label.empty() && label.size() <= 255 && label != "." && label != ".." &&
           label.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

Result<JobDescription> parse_description(std::string_view xml) {
    auto root = Reader(xml).document();
    if (!root) return std::unexpected(root.error());
    if (root->kind != Node::Kind::dict) {
        return fail(ErrorKind::invalid_data, "job description: the top level is not a dictionary");
    }
    JobDescription description;
    bool has_label = false;
    for (const auto& [key, value] : root->entries) {
        if (key == "Label") {
            if (value.kind != Node::Kind::string) {
                return fail(ErrorKind::invalid_data, "job description: Label is not a string");
            }
            description.label = value.text;
            has_label = true;
        } else if (key == "ProgramArguments") {
            if (value.kind != Node::Kind::array) {
                return fail(ErrorKind::invalid_data,
                            "job description: ProgramArguments is not an array");
            }
            description.arguments.clear();
            for (const Node& item : value.items) {
                if (item.kind != Node::Kind::string) {
                    return fail(ErrorKind::invalid_data,
                                "job description: a program argument is not a string");
                }
                description.arguments.push_back(item.text);
            }
        } else if (key == "EnvironmentVariables") {
            if (value.kind != Node::Kind::dict) {
                return fail(ErrorKind::invalid_data,
                            "job description: EnvironmentVariables is not a dictionary");
            }
            description.environment.clear();
            for (const auto& [name, setting] : value.entries) {
                if (setting.kind != Node::Kind::string || name.empty() ||
                    name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
                    return fail(ErrorKind::invalid_data,
                                "job description: bad environment variable " + name);
                }
                description.environment.emplace_back(name, setting.text);
            }
        }
    }
    if (!has_label) return fail(ErrorKind::invalid_data, "job description: no Label");
    if (!valid_label(description.label)) {
        return fail(ErrorKind::invalid_data, "job description: invalid label " + description.label);
    }
    if (description.arguments.empty() || description.arguments.front().empty()) {
        return fail(ErrorKind::invalid_data, "job description: no ProgramArguments");
    }
    for (const auto& arg : description.arguments) {
        if (arg.find('\0') != std::string::npos) {
            return fail(ErrorKind::invalid_data, "job description: NUL in an argument");
        }
    }
    return description;
}

}  // namespace pemu::platform::jobs
