// The pipeline from a line of text to the speech model's phoneme string,
// and the "phonemes" command that runs it over standard input.

#include <algorithm>
#include <cstdio>

#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/voice/g2p/engine.hpp"
#include "pemu/voice/g2p/numbers.hpp"
#include "pemu/voice/g2p/stress.hpp"
#include "pemu/voice/g2p/tables.hpp"
#include "pemu/voice/g2p/text.hpp"
#include "pemu/voice/g2p/tokenizer.hpp"
#include "pemu/voice/voice.hpp"

namespace pemu::voice::g2p {
namespace {

// Carries a line of text through tokenizing, splitting and lookup to a phoneme string. retokenize
// cuts tokens into pieces, marks the silent and punctuation ones, and gathers touching pieces into
// groups. phonemes then walks the words from right to left, because each reading may depend on the
// sound that follows; a TokenContext passes that sound along. Single words try lexicon and then
// fallback, while groups go through resolve_group and resolve_tokens. The output is joined left to
// right and filtered to the model's vocabulary. run_phonemes loads the two JSON lexicons and
// applies all this to each input line.
std::expected<json::Object, std::string> parse_lexicon(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return std::unexpected(value.error().display());
    if (!value->is_object()) return std::unexpected(std::string("unreadable"));
    json::Object& words = value->as_object();
    // Words are compared by canonical equivalence: keys are kept composed,
    // as the tokenizer keeps the text.
    bool composed = true;
    // Rebuilding the object is needed only if some key is not yet composed; otherwise the parsed
    // one is moved out as it is.
    for (const auto& [key, entry] : words) composed = composed && nfc(key) == key;
    if (composed) return std::move(words);
    json::Object::container members;
    for (auto& [key, entry] : words) members.emplace_back(nfc(key), std::move(entry));
    return json::Object::from_unsorted(std::move(members));
}

// Marks a piece as settled: retokenize won't split it and resolve_group won't merge across it.
bool has_alias_or_phonemes(const MToken& t) { return t.alias || t.phonemes; }

// Whether the lower-cased text holds a scalar outside a to z.
bool has_non_letter(std::string_view text) {
    const std::u32string s = scalars(lower(text));
    return std::any_of(s.begin(), s.end(), [](char32_t c) { return c < U'a' || c > U'z'; });
}

TokenPtr piece(std::string text, const std::string& tag) {
    auto t = std::make_shared<MToken>();
    t->text = std::move(text);
    t->tag = tag;
    return t;
}

// Character-wise: a case weight of 1 for a character that lower-casing
// leaves alone, 2 otherwise.
int case_weight(std::string_view text) {
    int weight = 0;
    for (const auto& ch : characters(text)) weight += ch == lower(ch) ? 1 : 2;
    return weight;
}

}  // namespace

EnglishG2P::EnglishG2P(json::Object golds, json::Object silvers, bool british)
    : golds_(std::move(golds)), silvers_(std::move(silvers)), british_(british) {
    // Measured in bytes over both lexicons, so a key with accented letters counts for more than
    // its characters.
    for (const json::Object* lexicon : {&golds_, &silvers_}) {
        for (const auto& [key, value] : *lexicon) longest_key_ = std::max(longest_key_, key.size());
    }
}

// Takes the JSON text itself, not file names. The gold lexicon is parsed first, so its error is
// the one reported when both are bad.
std::expected<EnglishG2P, std::string> EnglishG2P::load(std::string_view gold,
                                                        std::string_view silver, bool british) {
    auto golds = parse_lexicon(gold);
    if (!golds) return std::unexpected(golds.error());
    auto silvers = parse_lexicon(silver);
    if (!silvers) return std::unexpected(silvers.error());
    return EnglishG2P(std::move(*golds), std::move(*silvers), british);
}

// Builds the context for the word to the left of this one. The first vowel, consonant or
// punctuation mark in the phonemes decides; stress marks are passed over. If none is found, or the
// phonemes are empty or unset, the earlier future_vowel stays, so silent tokens are transparent.
TokenContext token_context(const TokenContext& ctx, const Reading& phonemes, const MToken& token) {
    TokenContext next;
    next.future_vowel = ctx.future_vowel;
    if (phonemes && !phonemes->empty()) {
        for (char32_t c : scalars(*phonemes)) {
            if (is_non_quote_punct_scalar(c)) {
                // Punctuation before any sound leaves the value unset, which differs from false,
                // the value for a consonant.
                next.future_vowel.reset();
                break;
            }
            if (is_vowel(c) || is_consonant(c)) {
                next.future_vowel = is_vowel(c);
                break;
            }
        }
    }
    // Set afresh for each token, so unlike future_vowel it does not carry across a silent one.
    next.future_to = token.text == "to" || token.text == "To" ||
                     (token.text == "TO" && (token.tag == "TO" || token.tag == "IN"));
    return next;
}

// Needs at least one token. Outer properties come from the ends: trailing whitespace from the last
// token, is_head and prespace from the first. Phonemes are set only when unknown is given;
// resolve_group passes none because it wants a candidate still to be looked up.
MToken merge_tokens(const std::vector<TokenPtr>& tokens,
                    const std::optional<std::string>& unknown) {
    MToken merged;
    int best = -1;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const MToken& t = *tokens[i];
        merged.text += t.text;
        if (i + 1 < tokens.size()) merged.text += t.whitespace;
        const int weight = case_weight(t.text);
        // The token with the heaviest casing gives the tag: "US" weighs 4 and beats "era" at 3.
        // The strict comparison lets the earlier token win a tie.
        if (weight > best) {
            best = weight;
            merged.tag = t.tag;
        }
        // When several tokens carry a currency, the greatest string in byte order wins.
        if (t.currency && (!merged.currency || *t.currency > *merged.currency))
            merged.currency = t.currency;
    }
    merged.whitespace = tokens.back()->whitespace;
    merged.is_head = tokens.front()->is_head;
    merged.prespace = tokens.front()->prespace;
    if (unknown) {
        std::string ps;
        for (const auto& t : tokens) {
            const std::string p = t->phonemes ? *t->phonemes : *unknown;
            // A space is added only between sounding parts, so silent pieces leave no doubled or
            // leading space.
            if (t->prespace && !p.empty() && !ps.empty() && ps.back() != ' ') ps += ' ';
            ps += p;
        }
        merged.phonemes = ps;
    }
    return merged;
}

// Finishes a group whose pieces were read separately. It first settles silent pieces and spacing,
// then lowers some stresses so that pieces spoken as one word don't all carry a main stress.
void resolve_tokens(std::vector<TokenPtr>& pieces) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        text += pieces[i]->text;
        if (i + 1 < pieces.size()) text += pieces[i]->whitespace;
    }
    bool kinds[3] = {false, false, false};
    bool spaced = text.find(' ') != std::string::npos || text.find('/') != std::string::npos;
    for (const auto& ch : characters(text)) {
        if (is_subtoken_junk(ch)) continue;
        kinds[is_letter(ch) ? 0 : is_ascii_digit(ch) ? 1 : 2] = true;
    }
    // Pieces are spoken apart if the text has a space or slash, or mixes letters, digits and other
    // characters. Junk characters don't count, so "well-known" is one kind and stays joined.
    spaced = spaced || (kinds[0] + kinds[1] + kinds[2]) > 1;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        MToken& t = *pieces[i];
        if (t.phonemes) {
            if (i > 0) t.prespace = spaced;
            continue;
        }
        const auto chars = characters(t.text);
        // This test must come first: "." is both punctuation and junk, and at the end of the group
        // it has to be kept.
        if (i + 1 == pieces.size() && chars.size() == 1 && is_non_quote_punct(chars[0])) {
            t.phonemes = t.text;
        } else if (std::all_of(chars.begin(), chars.end(),
                               [](const std::string& c) { return is_subtoken_junk(c); })) {
            t.phonemes = "";
        }
    }
    // Pieces spoken apart keep their own stress.
    if (spaced) return;
    struct Entry {
        bool primary;
        int weight;
        std::size_t index;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Reading& p = pieces[i]->phonemes;
        if (p && !p->empty())
            entries.push_back({p->find("\u02C8") != std::string::npos, stress_weight(*p), i});
    }
    // After a single-character piece, as in "e-mail", the second piece is lowered: at -0.5
    // apply_stress turns a primary mark into a secondary one.
    if (entries.size() == 2 && character_count(pieces[entries[0].index]->text) == 1) {
        auto& t = *pieces[entries[1].index];
        t.phonemes = apply_stress(t.phonemes, -0.5);
        return;
    }
    const auto primaries = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.primary; }));
    // Acts only when primaries exceed half the voiced pieces, rounded up. With two pieces both
    // must be primary, with three all three, with four at least three.
    if (entries.size() >= 2 && primaries > (entries.size() + 1) / 2) {
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.primary != b.primary) return !a.primary;
            if (a.weight != b.weight) return a.weight < b.weight;
            return a.index < b.index;
        });
        // Sorting has put unstressed pieces first, then light ones, then those further left. The
        // first half is lowered, so of two primaries the lighter loses its mark.
        for (std::size_t k = 0; k < entries.size() / 2; ++k) {
            auto& t = *pieces[entries[k].index];
            t.phonemes = apply_stress(t.phonemes, -0.5);
        }
    }
}

// Tries the dictionary path first and the number reading second. An empty result tells phonemes
// and resolve_group to try something else.
Reading EnglishG2P::lexicon(const MToken& token, const std::optional<TokenContext>& ctx) const {
    std::string word = token.alias ? *token.alias : token.text;
    word = nfkc(replace_all(replace_all(word, "\u2018", "'"), "\u2019", "'"));
    std::u32string digits;
    for (char32_t c : scalars(word)) {
        // Numeric characters outside ASCII are written out as decimal digits, so one with the
        // value 12 becomes "12" and can pass is_number.
        const auto v = c >= 0x80 ? whole_number_value(c) : std::nullopt;
        if (v) {
            for (char d : std::to_string(*v)) digits.push_back(static_cast<char32_t>(d));
        } else {
            digits.push_back(c);
        }
    }
    word = utf8(digits);
    std::optional<double> stress;
    // Lower-case words ask for no stress, all capitals for 2 and mixed case such as "Apple" for
    // 0.5. In apply_stress these levels give an unmarked word with a vowel a primary and a
    // secondary mark.
    if (word != lower(word)) stress = word == upper(word) ? 2.0 : 0.5;
    if (auto phonemes = get_word(word, token.tag, stress, ctx)) {
        // A word can end an amount: in "$5 million" the currency sits on "million", and the plural
        // unit is added after it.
        if (token.currency) {
            if (const Currency* c = currency(*token.currency)) {
                if (auto unit =
                        stem_s(std::string(c->unit) + "s", "", std::nullopt, std::nullopt)) {
                    *phonemes += " " + *unit;
                }
            }
        }
        return phonemes;
    }
    if (numbers::is_number(word, token.is_head))
        return get_number(word, token.currency, token.is_head);
    return std::nullopt;
}

// Reads runs of letters and apostrophes one by one and joins them with spaces. Runs without a
// reading are dropped, and the result is empty only if none was read.
Reading EnglishG2P::fallback(std::string_view input) const {
    const std::string word = strip_diacritics(replace_all(std::string(input), "\u2019", "'"));
    std::string out;
    std::string part;
    bool any = false;
    auto flush = [&] {
        if (part.empty()) return;
        if (auto reading = fallback_part(part)) {
            if (any) out += ' ';
            out += *reading;
            any = true;
        }
        part.clear();
    };
    for (const auto& ch : characters(word)) {
        if (is_letter(ch) || ch == "'") {
            part += ch;
        } else {
            flush();
        }
    }
    // The loop flushes only at separators, so the last run still has to be read here.
    flush();
    if (out.empty()) return std::nullopt;
    return out;
}

// Returns words in text order. Each is one piece, or a group of pieces with no whitespace between
// them. pending_currency lives outside the loop because the sign and its number may be different
// tokens.
std::vector<Word> EnglishG2P::retokenize(const std::vector<TokenPtr>& tokens) const {
    std::vector<Word> words;
    std::optional<std::string> pending_currency;
    for (std::size_t ti = 0; ti < tokens.size(); ++ti) {
        const TokenPtr& token = tokens[ti];
        std::vector<TokenPtr> pieces;
        if (has_alias_or_phonemes(*token)) {
            pieces.push_back(token);
        } else {
            for (auto& text : subtokens(token->text))
                pieces.push_back(piece(std::move(text), token->tag));
            // Keeps at least one piece for each token, which the next line needs.
            if (pieces.empty()) pieces.push_back(piece(token->text, token->tag));
            // Only the last piece gets the token's whitespace. Inner pieces have none, and that is
            // what lets the grouping below join them.
            pieces.back()->whitespace = token->whitespace;
        }
        const std::size_t n = pieces.size();
        for (std::size_t j = 0; j < n; ++j) {
            MToken& p = *pieces[j];
            if (has_alias_or_phonemes(p)) {
                // Already read.
            } else if (p.tag == "$" && currency(p.text)) {
                // The sign itself is silent; its symbol waits for the number after it.
                pending_currency = p.text;
                p.phonemes = "";
            } else if (p.tag == ":" && (p.text == "-" || p.text == "\u2013")) {
                p.phonemes = "\u2014";
            } else if (is_punct_tag(p.tag) && has_non_letter(p.text)) {
                if (const char* fixed = punct_tag_phonemes(p.tag)) {
                    p.phonemes = fixed;
                } else {
                    std::string kept;
                    for (const auto& ch : characters(p.text)) {
                        if (is_punct(ch)) kept += ch;
                    }
                    // Tags without fixed phonemes keep just the characters that are punctuation
                    // marks.
                    p.phonemes = kept;
                }
            } else if (pending_currency) {
                // The currency goes to the last piece of the last number in a run, so "$5 million"
                // is read with the unit at the end. A word with another tag cancels it.
                if (p.tag != "CD") {
                    pending_currency.reset();
                } else if (j + 1 == n && (ti + 1 == tokens.size() || tokens[ti + 1]->tag != "CD")) {
                    p.currency = pending_currency;
                }
            } else if (j > 0 && j + 1 < n && p.text == "2") {
                const auto before = characters(pieces[j - 1]->text);
                const auto after = characters(pieces[j + 1]->text);
                if (!before.empty() && is_letter(before.back()) && !after.empty() &&
                    is_letter(after.front())) {
                    p.alias = "to";
                }
            }
        }
        for (const TokenPtr& p : pieces) {
            if (has_alias_or_phonemes(*p)) {
                // A settled piece stands alone and also ends the open group, since the next piece
                // finds no group to join.
                words.push_back({false, {p}});
            } else if (!words.empty() && words.back().group &&
                       words.back().tokens.back()->whitespace.empty()) {
                // Joined pieces are no longer word heads, which changes how get_number reads
                // digits and bars a leading minus.
                p->is_head = false;
                words.back().tokens.push_back(p);
            } else if (p->whitespace.empty()) {
                // Opens a group on the chance that another piece follows directly. Those that stay
                // alone are turned back into single words after the loop.
                words.push_back({true, {p}});
            } else {
                words.push_back({false, {p}});
            }
        }
    }
    for (Word& w : words) {
        if (w.group && w.tokens.size() == 1) w.group = false;
    }
    return words;
}

// Looks for the longest run of pieces, ending at right, that lexicon can read. For a, b, c it
// tries abc, bc and c; if bc is found, only a remains. ctx is updated on the way, so pieces
// further left see the sound that follows them.
void EnglishG2P::resolve_group(std::vector<TokenPtr>& pieces, TokenContext& ctx) const {
    std::size_t left = 0, right = pieces.size();
    while (left < right) {
        bool blocked = false;
        for (std::size_t i = left; i < right; ++i)
            blocked = blocked || has_alias_or_phonemes(*pieces[i]);
        Reading found;
        MToken candidate;
        if (!blocked) {
            candidate =
                merge_tokens(std::vector<TokenPtr>(pieces.begin() + static_cast<long>(left),
                                                   pieces.begin() + static_cast<long>(right)),
                             std::nullopt);
            found = lexicon(candidate, ctx);
        }
        if (found) {
            pieces[left]->phonemes = found;
            // The reading sits on the leftmost piece. The others get empty phonemes, not unset
            // ones, so they count as settled and silent.
            for (std::size_t i = left + 1; i < right; ++i) pieces[i]->phonemes = "";
            ctx = token_context(ctx, found, candidate);
            // Continues with the pieces before the run just read, again starting from the widest
            // span.
            right = left;
            left = 0;
            continue;
        }
        if (left + 1 < right) {
            ++left;
            continue;
        }
        // Here the last piece alone has no reading. Junk becomes silent, letters send the whole
        // group to fallback, and anything else stays unset and is passed over.
        MToken& last = *pieces[right - 1];
        if (!last.phonemes) {
            const auto chars = characters(last.text);
            if (std::all_of(chars.begin(), chars.end(),
                            [](const std::string& c) { return is_subtoken_junk(c); })) {
                last.phonemes = "";
            } else if (std::any_of(chars.begin(), chars.end(),
                                   [](const std::string& c) { return is_letter(c); })) {
                // The merge covers all pieces, including those already read further right. Their
                // phonemes are overwritten, so the group has one reading and resolve_tokens is
                // skipped.
                const MToken merged = merge_tokens(pieces, std::nullopt);
                auto reading = fallback(merged.text);
                pieces[0]->phonemes = reading ? *reading : "";
                for (std::size_t i = 1; i < pieces.size(); ++i) pieces[i]->phonemes = "";
                ctx = token_context(ctx, pieces[0]->phonemes, merged);
                return;
            }
        }
        --right;
        left = 0;
    }
    resolve_tokens(pieces);
}

std::string EnglishG2P::phonemes(std::string_view text) const {
    const auto tokens = tokenize(preprocess(text));
    if (tokens.empty()) return {};
    auto words = retokenize(tokens);
    TokenContext ctx;
    // Right to left, so that ctx describes what comes after the word being read.
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        if (it->group) {
            resolve_group(it->tokens, ctx);
            continue;
        }
        MToken& t = *it->tokens.front();
        // Phonemes set by retokenize are kept; fallback gets a turn only when lexicon finds
        // nothing.
        if (!t.phonemes) t.phonemes = lexicon(t, ctx);
        if (!t.phonemes) t.phonemes = fallback(t.text);
        ctx = token_context(ctx, t.phonemes, t);
    }
    std::string out;
    for (const Word& w : words) {
        // The empty string stands in for pieces still without phonemes, so they add no sound.
        const MToken token = w.group ? merge_tokens(w.tokens, std::string()) : *w.tokens.front();
        std::string p = token.phonemes ? *token.phonemes : std::string();
        // Done only now because token_context knows the tap U+027E as a consonant, but not the "T"
        // that replaces it.
        p = replace_all(replace_all(p, "\u027E", "T"), "\u0294", "t");
        out += p;
        out += token.whitespace;
    }
    std::u32string kept;
    for (char32_t c : scalars(out)) {
        // Compares with the last character kept, so spaces on both sides of a dropped character
        // also shrink to one.
        if (c == U' ' && !kept.empty() && kept.back() == U' ') continue;
        if (c == U' ' || in_kokoro_vocabulary(c)) kept.push_back(c);
    }
    while (!kept.empty() && kept.back() == U' ') kept.pop_back();
    const std::size_t start = kept.find_first_not_of(U' ');
    return start == std::u32string::npos ? std::string()
                                         : utf8(std::u32string_view(kept).substr(start));
}

// Each call to fail has to end the run, because the lines after it use the result without another
// test.
void run_phonemes(const std::vector<std::string>& args) {
    const bool british = std::find(args.begin(), args.end(), "--british") != args.end();
    const std::string dir = first_value("--lexicon", args);
    if (dir.empty()) fail("phonemes needs --lexicon DIR", exit_usage);
    const std::string prefix = dir + "/" + (british ? "gb" : "us");
    auto gold = platform::read_file(prefix + "_gold.json");
    if (!gold) fail("could not read lexicons: " + gold.error().message);
    auto silver = platform::read_file(prefix + "_silver.json");
    if (!silver) fail("could not read lexicons: " + silver.error().message);
    auto engine = EnglishG2P::load(*gold, *silver, british);
    if (!engine) fail("could not read lexicons: " + engine.error());
    auto input = platform::read_all(0);
    // Input that can't be read is treated as empty text and still prints one blank line.
    const std::string text = repair_utf8(input ? *input : std::string());
    std::size_t start = 0;
    // Running up to and including text.size() handles a last line without a line feed. Input that
    // ends in a plain line feed therefore gives one more, empty line.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // A carriage return and line feed are one character, not a line end.
        if (i < text.size() && (text[i] != '\n' || (i > 0 && text[i - 1] == '\r'))) continue;
        const std::string line =
            engine->phonemes(std::string_view(text).substr(start, i - start)) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        start = i + 1;
    }
    std::fflush(stdout);
}

}  // namespace pemu::voice::g2p
