// Shell completion: fish, zsh and bash scripts generated from the command
// table, so that every command, alias, option and choice the tool knows is
// offered; the scripts ask the tool only for the live sessions
// (`__complete targets`).

#include <algorithm>
#include <cstdio>

#include "commands.hpp"
#include "pemu/pemutal/command_table.hpp"
#include "pemu/pemutal/completion.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/record/record.hpp"

namespace pemu::pemutal::completion {

namespace {

using namespace std::chrono_literals;

// Generates tab-completion scripts for bash, zsh and fish from the command table. Model::build
// flattens the table into nodes, each a command with the spellings that reach it, plus the shared
// list of options that take a value. The writer for the chosen shell puts lines for each node
// around fixed script text. When the user presses Tab, that script replays the typed words against
// the lists to find the current command, then offers its subcommands, options and positionals.
// Sessions come from a call back into the tool, which complete() answers with tab-separated lines
// that the script texts take apart.
constexpr std::string_view keys =
    "enter tab escape backspace space up down left right home end pageup pagedown insert delete "
    "f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 ctrl+c ctrl+d ctrl+z ctrl+l ctrl+r shift+tab";
constexpr std::string_view edges = "right left up down";
// Filled in for {SHELLS}. script() has one branch for each of these names, and fish_script writes
// the same three out itself, so a new shell has to be added in all of these places.
constexpr std::string_view shells = "fish zsh bash";

constexpr std::string_view usage_text =
    "usage: pemutal completion fish|zsh|bash\n"
    "  fish: pemutal completion fish > ~/.config/fish/completions/pemutal.fish\n"
    "  zsh:  pemutal completion zsh > \"${fpath[1]}/_pemutal\"  (or: source <(pemutal completion "
    "zsh))\n"
    "  bash: pemutal completion bash > ~/.local/share/bash-completion/completions/pemutal";

// Finds the command under the cursor. Options with a value are tested before -*, which would match
// them too and let their value be read as a command word. Each other word must extend cmdpath to a
// listed path; the first that does not ends the loop, so positionals never change the command. The
// text stops inside an open case, for which bash_script writes the arms.
constexpr std::string_view bash_head = R"TEXT(_pemutal() {
  local cur prev word key i skip=0 cmdpath='' subs='' flags='' pos='' candidates
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  for (( i = 1; i < COMP_CWORD; i++ )); do
    word="${COMP_WORDS[i]}"
    if [ "$skip" = 1 ]; then skip=0; continue; fi
    case "$word" in
      {VALUE_OPTIONS}) skip=1; continue ;;
      -*) continue ;;
    esac
    if [ -z "$cmdpath" ]; then key="$word"; else key="$cmdpath $word"; fi
    case "$key" in
      {COMMAND_PATHS}) cmdpath="$key" ;;
      *) break ;;
    esac
  done
  case "$cmdpath" in
)TEXT";

// Starts by closing the case on "$cmdpath $prev" that bash_script opens. A word beginning with a
// dash gets options only. For sessions, cut -f1 keeps the id and drops the title, because compgen
// -W would split a title into separate candidates. The path arm returns at once, since the last
// line would overwrite its COMPREPLY.
constexpr std::string_view bash_tail = R"TEXT(  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=( $(compgen -W "$flags" -- "$cur") )
    return
  fi
  candidates="$subs"
  case "$pos" in
    target) candidates="$candidates $(pemutal __complete targets 2>/dev/null | cut -f1)" ;;
    target-key) candidates="$candidates {KEYS} $(pemutal __complete targets 2>/dev/null | cut -f1)" ;;
    key) candidates="$candidates {KEYS}" ;;
    edge) candidates="$candidates {EDGES}" ;;
    shell) candidates="$candidates {SHELLS}" ;;
    path) COMPREPLY=( $(compgen -f -- "$cur") ); return ;;
  esac
  COMPREPLY=( $(compgen -W "$candidates" -- "$cur") )
}
complete -F _pemutal pemutal
)TEXT";

// Does the same walk as the bash text, but zsh arrays count from 1 and words[1] is the program, so
// the loop starts at 2. The form ${cmdpath:+$cmdpath } adds the separating space only once a
// command has been found.
constexpr std::string_view zsh_head = R"TEXT(_pemutal() {
  local cmdpath='' word key i skip=0 pos=''
  local -a subs flags
  for (( i = 2; i < CURRENT; i++ )); do
    word=${words[i]}
    if (( skip )); then skip=0; continue; fi
    case $word in
      ({VALUE_OPTIONS}) skip=1; continue ;;
      (-*) continue ;;
    esac
    key=${cmdpath:+$cmdpath }$word
    case $key in
      ({COMMAND_PATHS}) cmdpath=$key ;;
      (*) break ;;
    esac
  done
  case $cmdpath in
)TEXT";

// _describe splits each entry at its first unescaped colon, so sed escapes the colons before it
// turns the tab into one: an id s1 with title a:b becomes s1:a\:b. In the other order the
// separator itself would be escaped. The closing test lets one text serve both installs:
// autoloaded from fpath it runs the function directly, and sourced it registers it with compdef.
constexpr std::string_view zsh_tail = R"TEXT(  esac
  if [[ $PREFIX == -* ]]; then
    _describe -t options option flags
    return
  fi
  (( $#subs )) && _describe -t commands command subs
  case $pos in
    (target|target-key)
      local -a targets
      targets=(${(f)"$(pemutal __complete targets 2>/dev/null | sed -e 's/:/\\:/g' -e "s/$(printf '\t')/:/")"})
      (( $#targets )) && _describe -t sessions session targets
      [[ $pos == target-key ]] && compadd -- {KEYS} ;;
    (key) compadd -- {KEYS} ;;
    (edge) compadd -- {EDGES} ;;
    (shell) compadd -- {SHELLS} ;;
    (path) _files ;;
  esac
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _pemutal "$@"
else
  compdef _pemutal pemutal
fi
)TEXT";

// Begins with a newline that ends the last set line of fish_script, whose two variables these
// functions read. __pemutal_path prints nothing when no command was typed, so the root's lines
// match with an empty argument. The final complete -f turns file names off for the whole tool;
// lines that want them turn them back on with -F.
constexpr std::string_view fish_body = R"TEXT(

function __pemutal_path
    set -l words (commandline -opc)
    set -e words[1]
    set -l path
    set -l skip 0
    for word in $words
        if test $skip = 1
            set skip 0
            continue
        end
        if contains -- $word $__pemutal_value_flags
            set skip 1
            continue
        end
        if string match -q -- '-*' $word
            continue
        end
        set -l key (string join ' ' $path $word)
        if contains -- $key $__pemutal_commands
            set path $path $word
        else
            break
        end
    end
    string join ' ' $path
end

function __pemutal_at
    set -l path (__pemutal_path)
    test "$path" = "$argv[1]"
end

complete -c pemutal -f
)TEXT";

// Resumes the search after the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty: an empty one is found at every position
// and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Puts the separator only between words, so one word comes back unchanged and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

std::string join_views(std::span<const std::string_view> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += words[i];
    }
    return out;
}

// Each option's name, with "-{letter}" after it when it has a short form.
std::string option_words(const spec::Command& command) {
    std::vector<std::string> words;
    for (const spec::Flag& flag : command.flags) {
        words.emplace_back(flag.name);
        if (flag.short_form) words.push_back(std::string("-") + *flag.short_form);
    }
    return join(words, " ");
}

// Gives the word that the bash and zsh tails test in their case on pos. An empty word matches no
// arm there, so nothing is added to the subcommands.
std::string positional_word(const spec::Command& command) {
    // Tested before the switch because this command is offered key names as well as sessions,
    // which no single Positional value expresses.
    if (command.name == "send-key") return "target-key";
    switch (command.positional) {
        case spec::Positional::none:
            return "";
        case spec::Positional::target:
            return "target";
        case spec::Positional::path:
            return "path";
        case spec::Positional::shell:
            return "shell";
    }
    return "";
}

// Builds the case pattern for one node: the forms a and b become 'a'|'b'. The root's only form is
// empty and becomes '', which matches cmdpath before any command word was typed.
std::string quoted_forms(const Node& node) {
    std::vector<std::string> forms;
    for (const std::string& form : node.forms) forms.push_back(quote(form));
    return join(forms, "|");
}

// Fills the two patterns that steer the walk over the typed words. They come from the same model
// as the case arms, so a path the walk accepts also has an arm.
std::string fill_head(std::string_view head, const Model& model) {
    std::string text = replace_all(std::string(head), "{VALUE_OPTIONS}",
                                   value_flag_case(model.value_options));
    return replace_all(std::move(text), "{COMMAND_PATHS}", path_case(model.command_paths));
}

// {KEYS} stands twice in each tail, for target-key and for key, so this relies on replace_all
// going past the first match.
std::string fill_tail(std::string_view tail) {
    std::string text = replace_all(std::string(tail), "{KEYS}", keys);
    text = replace_all(std::move(text), "{EDGES}", edges);
    return replace_all(std::move(text), "{SHELLS}", shells);
}

// The pieces must stay in this order: the head opens a case on the command path, the first loop
// writes its arms, the second loop writes the arms of a case on path and previous word, and the
// tail closes that one.
std::string bash_script(const Model& model) {
    std::string out =
        "# pemutal completions for bash (3.2 and later). Generated by `pemutal completion bash`.\n"
        "# Install: pemutal completion bash > ~/.local/share/bash-completion/completions/pemutal\n"
        "\n";
    out += fill_head(bash_head, model);
    for (const Node& node : model.nodes) {
        out += "    " + quoted_forms(node) + ") subs=" + quote(join(subcommands(*node.command), " ")) +
               "; flags=" + quote(option_words(*node.command)) +
               "; pos=" + quote(positional_word(*node.command)) + " ;;\n";
    }
    // Closes the first case and opens the second, which is reached with subs, flags and pos
    // already set.
    out += "  esac\n  case \"$cmdpath $prev\" in\n";
    for (const Node& node : model.nodes) {
        for (const spec::Flag& flag : node.command->flags) {
            // An option without fixed choices gets no arm, so completion goes on to the general
            // candidates in the tail.
            if (flag.choices.empty()) continue;
            for (const std::string& form : node.forms) {
                // The pattern joins path and option with a space, just as the script joins
                // $cmdpath and $prev. For the root both sides begin with that space: an empty path
                // and --x compare as " --x".
                out += "    " + quote(form + " " + std::string(flag.name)) +
                       ") COMPREPLY=( $(compgen -W " + quote(join_views(flag.choices)) +
                       " -- \"$cur\") ); return ;;\n";
            }
        }
    }
    out += fill_tail(bash_tail);
    return out;
}

// The #compdef line has to stay first, since compinit reads only a file's first line to learn
// which command it completes. Subcommands and options are written as arrays of name:description
// entries for _describe.
std::string zsh_script(const Model& model) {
    std::string out =
        "#compdef pemutal\n"
        "# pemutal completions for zsh. Generated by `pemutal completion zsh`.\n"
        "# Install: pemutal completion zsh > \"${fpath[1]}/_pemutal\", or source <(pemutal "
        "completion zsh)\n"
        "\n";
    out += fill_head(zsh_head, model);
    for (const Node& node : model.nodes) {
        std::vector<std::string> subs;
        for (const spec::Command& sub : node.command->subcommands) {
            if (sub.hidden) continue;
            // The first colon ends the name, so names and aliases must not contain one. Aliases
            // get entries of their own with the summary of the command they stand for.
            subs.push_back(quote(std::string(sub.name) + ":" + std::string(sub.summary)));
            for (const std::string_view alias : sub.aliases) {
                subs.push_back(quote(std::string(alias) + ":" + std::string(sub.summary)));
            }
        }
        std::vector<std::string> flags;
        for (const spec::Flag& flag : node.command->flags) {
            flags.push_back(quote(std::string(flag.name) + ":" + std::string(flag.help)));
            if (flag.short_form) {
                flags.push_back(
                    quote(std::string("-") + *flag.short_form + ":" + std::string(flag.help)));
            }
        }
        out += "    (" + quoted_forms(node) + ") subs=(" + join(subs, " ") + "); flags=(" +
               join(flags, " ") + "); pos=" + quote(positional_word(*node.command)) + " ;;\n";
    }
    // words[CURRENT-1] is the word before the cursor, the counterpart of prev in the bash script.
    out += "  esac\n  case \"$cmdpath ${words[CURRENT-1]}\" in\n";
    for (const Node& node : model.nodes) {
        for (const spec::Flag& flag : node.command->flags) {
            if (flag.choices.empty()) continue;
            for (const std::string& form : node.forms) {
                // The choices are written unquoted so that zsh splits them into separate words;
                // each must therefore be a plain word without spaces or shell characters.
                out += "    (" + quote(form + " " + std::string(flag.name)) + ") compadd -- " +
                       join_views(flag.choices) + "; return ;;\n";
            }
        }
    }
    out += fill_tail(zsh_tail);
    return out;
}

// fish needs no case statement: each candidate becomes its own complete line, guarded by a
// condition on the current command. A command with two forms therefore gets its whole set of lines
// twice.
std::string fish_script(const Model& model) {
    std::string out =
        "# pemutal completions for fish. Generated by `pemutal completion fish`.\n"
        "# Install: pemutal completion fish > ~/.config/fish/completions/pemutal.fish\n"
        "\n";
    // Set as globals because the helper functions read them on each Tab press, long after the
    // script was loaded.
    out += "set -g __pemutal_commands";
    for (const std::string& path : model.command_paths) out += " " + fish_quote(path);
    out += "\nset -g __pemutal_value_flags";
    for (const std::string& option : model.value_options) out += " " + fish_quote(option);
    out += fish_body;
    for (const Node& node : model.nodes) {
        const spec::Command& command = *node.command;
        for (const std::string& form : node.forms) {
            // The form is quoted twice, since fish parses it twice: once when the line is loaded
            // and again when the condition runs. The form a b first becomes __pemutal_at 'a b',
            // and fish_quote then escapes those inner quotes.
            const std::string line =
                "complete -c pemutal -n " + fish_quote("__pemutal_at " + quote(form));
            for (const spec::Command& sub : command.subcommands) {
                if (sub.hidden) continue;
                const std::string summary = fish_quote(sub.summary);
                out += line + " -a " + fish_quote(sub.name) + " -d " + summary + "\n";
                for (const std::string_view alias : sub.aliases) {
                    out += line + " -a " + fish_quote(alias) + " -d " + summary + "\n";
                }
            }
            for (const spec::Flag& flag : command.flags) {
                // fish adds the two dashes itself, so --cwd is written as cwd. Every option name
                // must start with them, because substr cuts two characters whatever they are.
                out += line + " -l " + std::string(flag.name.substr(2));
                if (flag.short_form) out += std::string(" -s ") + *flag.short_form;
                if (flag.value) {
                    // -x demands a value and keeps file names out, leaving just the listed
                    // choices.
                    if (!flag.choices.empty()) {
                        out += " -x -a " + fish_quote(join_views(flag.choices));
                    } else {
                        out += " -r";
                        // Needed because the script switches file names off for the whole tool,
                        // and -r alone only says that a value must follow.
                        if (flag.name == "--cwd") out += " -F";
                    }
                }
                out += " -d " + fish_quote(flag.help) + "\n";
            }
            switch (command.positional) {
                case spec::Positional::path:
                    out += line + " -F\n";
                    break;
                case spec::Positional::shell:
                    out += line + " -a 'fish zsh bash'\n";
                    break;
                case spec::Positional::target:
                    // The single quotes keep fish from running the command at load time; it runs
                    // on each completion. fish shows the text after the tab as the description, so
                    // the title is not cut off here as it is for bash.
                    out += line + " -a '(pemutal __complete targets 2>/dev/null)'\n";
                    break;
                case spec::Positional::none:
                    break;
            }
            // Adds the key names beside the sessions, as target-key does in the other two shells.
            if (command.name == "send-key") out += line + " -a " + fish_quote(keys) + "\n";
        }
    }
    return out;
}

// Goes depth first and combines each parent form with the name and each alias. With parent forms a
// and b, a subcommand x with alias y gets a x, a y, b x and b y. Nodes point into the table
// instead of copying it, so the table must outlive the model.
void walk(const spec::Command& command, const std::vector<std::string>& parent_forms,
          Model& model) {
    for (const spec::Command& sub : command.subcommands) {
        // Skips the whole subtree, so the children of a hidden command are not offered either.
        if (sub.hidden) continue;
        Node node{&sub, {}};
        for (const std::string& parent : parent_forms) {
            const auto add = [&](std::string_view word) {
                node.forms.push_back(parent.empty() ? std::string(word)
                                                    : parent + " " + std::string(word));
            };
            add(sub.name);
            for (const std::string_view alias : sub.aliases) add(alias);
        }
        // Copied before the node is moved away. A reference into model.nodes would not do, as the
        // recursive call appends to that vector and may reallocate it.
        const std::vector<std::string> forms = node.forms;
        model.nodes.push_back(std::move(node));
        walk(sub, forms, model);
    }
}

// The title as one line of at most 60 characters.
std::string target_title(std::string_view title) {
    // Works on code points, so the cut below cannot split a multi-byte character.
    std::u32string chars = platform::utf8::decode_lossy(title);
    for (char32_t& ch : chars) {
        // Tabs and newlines are among these, and either would break the one-line, tab-separated
        // record that complete() prints.
        if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) ch = U' ';
    }
    if (chars.size() > 60) chars.resize(60);
    return platform::utf8::encode_all(chars);
}

}  // namespace

Model Model::build(const spec::Command& root) {
    Model model;
    // The root is a node with one empty form, so the scripts have an arm for the state before any
    // command word.
    model.nodes.push_back(Node{&root, {std::string()}});
    walk(root, {std::string()}, model);
    for (const Node& node : model.nodes) {
        for (const spec::Flag& flag : node.command->flags) {
            if (!flag.value) continue;
            // One list serves all commands: an option that takes a value in one of them makes the
            // scripts skip the following word wherever that option is typed.
            model.value_options.emplace_back(flag.name);
            if (flag.short_form) model.value_options.push_back(std::string("-") + *flag.short_form);
        }
        for (const std::string& form : node.forms) {
            // The root's empty form is left out, since no typed word leads to it.
            if (!form.empty()) model.command_paths.push_back(form);
        }
    }
    // unique drops only neighbouring repeats, so the sort has to come first. It matters because
    // different commands may share an option.
    std::ranges::sort(model.value_options);
    const auto repeats = std::ranges::unique(model.value_options);
    model.value_options.erase(repeats.begin(), repeats.end());
    return model;
}

// A single quote cannot be escaped inside single quotes in bash or zsh, so the string is closed,
// an escaped quote added and the string reopened: it's becomes 'it'\''s'.
std::string quote(std::string_view text) {
    std::string out = "'";
    for (const char ch : text) {
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '\'') {
            out += "'\\''";
        } else {
            out += ch;
        }
    }
    return out + "'";
}

std::string fish_quote(std::string_view text) {
    std::string out = "'";
    for (const char ch : text) {
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '\'') {
            out += "\\'";
        } else {
            out += ch;
        }
    }
    return out + "'";
}

// Gives alternatives for a case arm, such as '--a'|'-b'. The list must not be empty, because bash
// does not accept an arm without a pattern.
std::string value_flag_case(const std::vector<std::string>& words) {
    std::vector<std::string> quoted;
    for (const std::string& word : words) quoted.push_back(quote(word));
    return join(quoted, "|");
}

// Paths need the quotes more than options do, as a nested one such as a b contains a space that
// would otherwise end the pattern.
std::string path_case(const std::vector<std::string>& words) { return value_flag_case(words); }

std::vector<std::string> subcommands(const spec::Command& command) {
    std::vector<std::string> out;
    for (const spec::Command& sub : command.subcommands) {
        if (sub.hidden) continue;
        out.emplace_back(sub.name);
        for (const std::string_view alias : sub.aliases) out.emplace_back(alias);
    }
    return out;
}

// Shell names are matched exactly, including case. An unknown one gives no value, which
// completion() turns into its error message.
std::optional<std::string> script(std::string_view shell, const spec::Command& root) {
    const Model model = Model::build(root);
    if (shell == "bash") return bash_script(model);
    if (shell == "zsh") return zsh_script(model);
    if (shell == "fish") return fish_script(model);
    return std::nullopt;
}

}  // namespace pemu::pemutal::completion

namespace pemu::pemutal::commands {

Outcome completion(std::string_view, Args rest) {
    if (rest.size() != 1) return std::unexpected(CliError::failure(std::string(completion::usage_text)));
    const auto text = completion::script(rest.front(), spec::root());
    if (!text) {
        return std::unexpected(CliError::failure("unknown shell " + quote_literal(rest.front()) +
                                                 "; choose fish, zsh, bash"));
    }
    print_text(*text);
    return {};
}

// Runs behind a Tab press, so each failure ends as success without output: the user then sees no
// sessions instead of an error in the prompt. The one-second limit keeps an unresponsive daemon
// from holding up the shell for long.
Outcome complete(std::string_view, Args rest) {
    if (rest.empty() || rest.front() != "targets") return {};
    auto reply = request("session.list", json::Value(json::Object{}), std::chrono::seconds(1));
    if (!reply) return {};
    auto listed = record::read_value<proto::SessionListResult>(*reply);
    if (!listed) return {};
    std::string out;
    for (const proto::SessionRecord& record : listed->sessions) {
        if (record.archived_at) continue;
        // The id, tab, title layout is what the scripts parse with cut in bash, sed in zsh and
        // fish's own description rule. Scripts already installed depend on it too.
        out += record.id.value + "\t" + completion::target_title(record.title) + "\n";
    }
    print_text(out);
    return {};
}

}  // namespace pemu::pemutal::commands
