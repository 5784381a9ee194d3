// account.claude.login, account.claude.capture, account.add and
// account.overview. The writers run under the exclusive side of the account
// gate (taken by the dispatcher); the account store mutex is held for one
// catalog read or one save at a time and never across a child process or a
// spawn.

#include "pemu/engine/control/account_methods.hpp"

#include "account_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "pemu/engine/accounts/account_store.hpp"
#include "pemu/engine/accounts/agent_sign_in.hpp"
#include "pemu/engine/accounts/codex_accounts.hpp"
#include "pemu/engine/accounts/slots.hpp"
#include "pemu/engine/control/agent_launch_config.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/shell_words.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::control {

// Shared with the switch (account_support.hpp).
namespace account_support {

using claude_accounts::Places;
using proto::AgentAccountCatalog;
using proto::AgentAccountProfile;
using proto::ControlCode;
using proto::ControlError;

template <class T>
using Answer = std::expected<T, ControlError>;

std::unexpected<ControlError> refuse(ControlCode code, std::string_view message) {
    return std::unexpected(ControlError(code, std::string(message)));
}
std::unexpected<ControlError> safety() { return std::unexpected(claude_accounts::safety_error()); }

// Runs `work` on the account store under the server's mutex, for one
// catalog read or one save at a time.
template <class F>
auto with_store(const HandlerContext& s, F&& work) -> decltype(work(std::declval<const accounts::AccountStore&>())) {
    auto store = s.accounts().lock_unless_poisoned();
    if (!store) return std::unexpected(poisoned());
    return work(**store);
}

Answer<AgentAccountCatalog> read_catalog(const HandlerContext& s) {
    return with_store(s, [](const accounts::AccountStore& store) { return store.catalog(); });
}

Answer<AgentAccountCatalog> upsert(const HandlerContext& s, const AgentAccountProfile& profile) {
    return with_store(s, [&](const accounts::AccountStore& store) { return store.upsert(profile); });
}

std::optional<std::filesystem::path> root_of(const HandlerContext& s) {
    return accounts::support_root(s.socket_path());
}

std::string path_text(const std::filesystem::path& path) { return platform::utf8::lossy(path.string()); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto parts = [](const std::filesystem::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p.lexically_normal()) {
            if (!part.empty()) out.push_back(part.string());
        }
        return out;
    };
    return parts(a) == parts(b);
}

std::filesystem::path expand_home(const std::string& folder, const std::string& home) {
    if (folder.starts_with("~/")) return std::filesystem::path(home) / folder.substr(2);
    return std::filesystem::path(folder);
}

Answer<std::string> claude_home(const HandlerContext& s) {
    const auto& home = s.environment().home;
    if (!home || !home->starts_with('/')) return safety();
    const std::string folder = path_text(std::filesystem::path(*home) / ".claude");
    if (auto safe = claude_accounts::directory(folder); !safe) return std::unexpected(safe.error());
    return folder;
}

Answer<std::string> claude_slot(const HandlerContext& s, std::string_view id) {
    if (!accounts::slot_name_valid(id)) return safety();
    auto root = root_of(s);
    if (!root) return safety();
    const std::filesystem::path logins = *root / accounts::claude_logins_folder;
    if (auto safe = claude_accounts::directory(logins.string()); !safe) return std::unexpected(safe.error());
    const std::string slot = path_text(logins / std::string(id));
    if (auto safe = claude_accounts::directory(slot); !safe) return std::unexpected(safe.error());
    return slot;
}

Answer<AgentAccountProfile> claude_profile(const HandlerContext& s, const std::string& id) {
    auto found = with_store(s, [&](const accounts::AccountStore& store) {
        return store.resolve(id, "claude-code", std::nullopt);
    });
    if (!found) return std::unexpected(found.error());
    if (!*found) return safety();
    return std::move(**found);
}

std::unexpected<ControlError> codex_safety() {
    return refuse(ControlCode::bad_request, codex_accounts::safety_text);
}

Answer<std::string> codex_home(const HandlerContext& s) {
    const auto& home = s.environment().home;
    if (!home || !home->starts_with('/')) return codex_safety();
    const std::string folder = path_text(std::filesystem::path(*home) / ".codex");
    if (auto safe = codex_accounts::directory(folder); !safe) return std::unexpected(safe.error());
    if (auto backend = codex_accounts::file_backend(folder); !backend) return std::unexpected(backend.error());
    return folder;
}

Answer<std::string> codex_slot(const HandlerContext& s, std::string_view id) {
    if (!accounts::slot_name_valid(id)) return codex_safety();
    auto root = root_of(s);
    if (!root) return codex_safety();
    const std::filesystem::path logins = *root / accounts::codex_logins_folder;
    if (auto safe = codex_accounts::directory(logins.string()); !safe) return std::unexpected(safe.error());
    const std::string slot = path_text(logins / std::string(id));
    if (auto safe = codex_accounts::directory(slot); !safe) return std::unexpected(safe.error());
    return slot;
}

Answer<AgentAccountProfile> codex_profile(const HandlerContext& s, const std::string& id) {
    auto found = with_store(s, [&](const accounts::AccountStore& store) {
        return store.resolve(id, "codex", std::nullopt);
    });
    if (!found) return std::unexpected(found.error());
    if (!*found) return codex_safety();
    return std::move(**found);
}

Answer<std::optional<std::string>> current_claude_store(const HandlerContext& s) {
    auto catalog = read_catalog(s);
    if (!catalog) return std::unexpected(catalog.error());
    for (const auto& profile : catalog->profiles) {
        if (profile.agent == "claude-code" && !profile.host && profile.is_default) {
            return profile.login_store;
        }
    }
    return std::optional<std::string>{};
}

Answer<AgentAccountProfile> adopt_claude_slot(const HandlerContext& s, AgentAccountProfile profile,
                                              const std::string& home, const std::string& slot) {
    profile.config_home = platform::utf8::lossy(home);
    profile.login_store = platform::utf8::lossy(slot);
    if (auto saved = upsert(s, profile); !saved) return std::unexpected(saved.error());
    return profile;
}

void forget_claude_identity(const std::string& slot) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(slot) / accounts::identity_file, ignored);
    std::filesystem::remove(std::filesystem::path(slot) / "oauth-account.json", ignored);
    accounts::forget_status(slot);
}

// The working folders of every session that has not exited: a sign-in tab
// works in its profile's slot folder.
Answer<std::set<std::string>> busy_folders(const HandlerContext& s) {
    auto guard = s.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    std::set<std::string> busy;
    for (const auto& record : (*guard)->records()) {
        if (record.status.which != proto::SessionStatus::Case::exited) busy.insert(record.cwd);
    }
    return busy;
}

Answer<void> ensure_login_finished(const HandlerContext& s, const std::string& slot) {
    auto busy = busy_folders(s);
    if (!busy) return std::unexpected(busy.error());
    if (busy->contains(slot)) return refuse(ControlCode::bad_request, sign_in_open_text);
    return {};
}

// The agent's program: the one bound in Settings > Agents (refused when it
// no longer checks out), else the first `name` on the search PATH.
Answer<std::string> find_program(const HandlerContext& s, std::string_view kind,
                                 std::string_view name) {
    auto bound = resolve_local_agent_executable(s, kind, name);
    if (!bound) return std::unexpected(bound.error());
    // Unbound, the answer is the bare name.
    if (*bound != name) return std::move(*bound);
    platform::EnvPairs env;
    if (s.environment().path) env.emplace_back("PATH", *s.environment().path);
    auto found = platform::launch::find_executable(name, env, s.environment().home.value_or("/"));
    if (!found) {
        return refuse(ControlCode::not_found,
                      std::string(name) + " is not available on this computer; install it or set its path");
    }
    return std::move(*found);
}

std::string single_quoted(std::string_view word) { return platform::shell_quote(word); }

// Claude Code's status for a login folder: the first JSON object it prints
// within 10 seconds, whatever its exit status.
std::optional<json::Value> run_status(std::string program, std::vector<std::string> args,
                                      const std::string& folder) {
    platform::EnvPairs env;
    for (auto& [name, value] : platform::launch::local_environment()) {
        if (name == "CLAUDE_CONFIG_DIR" || name == "ANTHROPIC_API_KEY" ||
            name == "ANTHROPIC_AUTH_TOKEN" || name == "CLAUDE_CODE_OAUTH_TOKEN" ||
            name == "CLAUDE_SECURESTORAGE_CONFIG_DIR") {
            continue;
        }
        env.emplace_back(name, value);
    }
    env.emplace_back("CLAUDE_SECURESTORAGE_CONFIG_DIR", folder);
    platform::ChildCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.env = std::move(env);
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::null;
    platform::ChildRunOptions options;
    options.stdout_cap = claude_accounts::private_file_cap;
    options.stderr_cap = 0;
    options.time_limit = std::chrono::seconds(10);
    auto run = platform::run_child(std::move(command), options);
    if (!run || !platform::utf8::valid(run->out)) return std::nullopt;
    return claude_accounts::first_json_object(run->out);
}

std::optional<json::Value> claude_auth_status(const HandlerContext& s, const std::string& folder) {
    auto program = find_program(s, "claude-code", "claude");
    if (!program) return std::nullopt;
    if (auto answer = run_status(*program, {"auth", "status", "--json"}, folder)) return answer;
    std::vector<std::string> argv = sign_in_argv(s.environment().shell, {*program, "auth", "status", "--json"});
    std::string shell = argv.front();
    argv.erase(argv.begin());
    return run_status(std::move(shell), std::move(argv), folder);
}

// A sign-in tab: a shell session working in the slot folder.
MethodResult spawn_sign_in_tab(const HandlerContext& s, const std::string& slot, std::string title,
                               std::vector<std::string> words) {
    json::Array argv;
    for (auto& word : words) argv.emplace_back(std::move(word));
    json::Object spawn{
        {"kind", json::Value(json::Object{{"shell", json::Value(json::Object{})}})},
        {"cwd", json::Value(slot)},
        {"title", json::Value(std::move(title))},
        {"argv", json::Value(std::move(argv))},
    };
    return session_spawn_identified(s, json::Value(std::move(spawn)), std::nullopt);
}

}  // namespace account_support

using namespace account_support;

namespace {

// The places with the default Claude folder as given, neither made nor checked.
Answer<Places> places_at(const HandlerContext& s, std::string default_claude) {
    auto root = root_of(s);
    if (!root) return safety();
    Places places;
    places.default_claude = std::move(default_claude);
    places.keychain = claude_accounts::Keychain{
        platform::secrets::SecretStore((*root / "secrets").string()),
        claude_accounts::keychain_account(s.environment().user)};
    places.curl = platform::curl_executable();
    places.profile_url = std::string(claude_accounts::default_profile_url);
    return places;
}

}  // namespace

Answer<Places> claude_places(const HandlerContext& s) {
    auto home = claude_home(s);
    if (!home) return std::unexpected(home.error());
    return places_at(s, std::move(*home));
}

std::vector<std::string> sign_in_argv(const std::optional<std::string>& shell,
                                      const std::vector<std::string>& words) {
    std::string line = "exec";
    for (const auto& word : words) {
        line.push_back(' ');
        line.append(single_quoted(word));
    }
    return {shell && !shell->empty() ? *shell : std::string("/bin/zsh"), "-i", "-l", "-c", line};
}

MethodResult account_claude_login(const HandlerContext& s, const proto::AgentAccountId& params) {
    auto profile = claude_profile(s, params.id);
    if (!profile) return std::unexpected(profile.error());
    auto home = claude_home(s);
    if (!home) return std::unexpected(home.error());
    auto slot = claude_slot(s, params.id);
    if (!slot) return std::unexpected(slot.error());
    if (auto finished = ensure_login_finished(s, *slot); !finished) return std::unexpected(finished.error());
    auto adopted = adopt_claude_slot(s, std::move(*profile), *home, *slot);
    if (!adopted) return std::unexpected(adopted.error());
    auto program = find_program(s, "claude-code", "claude");
    if (!program) return std::unexpected(program.error());
    forget_claude_identity(*slot);
    const std::vector<std::string> words = {
        "/usr/bin/env", "-u", "ANTHROPIC_API_KEY", "-u", "ANTHROPIC_AUTH_TOKEN", "-u",
        "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CONFIG_DIR=" + *slot,
        "CLAUDE_SECURESTORAGE_CONFIG_DIR=" + *slot, *program, "auth", "login"};
    return spawn_sign_in_tab(s, *slot, "Claude sign in \u00b7 " + adopted->label,
                             sign_in_argv(s.environment().shell, words));
}

Answer<AgentAccountCatalog> account_claude_capture(const HandlerContext& s,
                                                   const proto::AgentAccountId& params) {
    auto profile = claude_profile(s, params.id);
    if (!profile) return std::unexpected(profile.error());
    auto places = claude_places(s);
    if (!places) return std::unexpected(places.error());
    auto slot = claude_slot(s, params.id);
    if (!slot) return std::unexpected(slot.error());
    if (auto finished = ensure_login_finished(s, *slot); !finished) return std::unexpected(finished.error());
    auto current = current_claude_store(s);
    if (!current) return std::unexpected(current.error());
    if (!*current || **current != *slot) {
        forget_claude_identity(*slot);
        const claude_accounts::Store from{*current};
        if (auto copied = claude_accounts::copy_login(*places, from, claude_accounts::Store{*slot}); !copied) {
            return std::unexpected(copied.error());
        }
    }
    claude_accounts::snapshot_identity(*places, *slot);
    if (auto adopted = adopt_claude_slot(s, std::move(*profile), places->default_claude, *slot); !adopted) {
        return std::unexpected(adopted.error());
    }
    return read_catalog(s);
}

MethodResult account_codex_login(const HandlerContext& s, const proto::AgentAccountId& params) {
    auto profile = codex_profile(s, params.id);
    if (!profile) return std::unexpected(profile.error());
    auto slot = codex_slot(s, params.id);
    if (!slot) return std::unexpected(slot.error());
    if (auto finished = ensure_login_finished(s, *slot); !finished) return std::unexpected(finished.error());
    auto program = find_program(s, "codex", "codex");
    if (!program) return std::unexpected(program.error());
    const std::vector<std::string> words = {
        "/usr/bin/env", "-u", "OPENAI_API_KEY", "-u", "OPENAI_BASE_URL", "-u", "CODEX_API_KEY",
        "CODEX_HOME=" + *slot, *program, "-c", "cli_auth_credentials_store=\"file\"", "login"};
    return spawn_sign_in_tab(s, *slot, "Codex sign in \u00b7 " + profile->label,
                             sign_in_argv(s.environment().shell, words));
}

Answer<AgentAccountCatalog> account_codex_capture(const HandlerContext& s,
                                                  const proto::AgentAccountId& params) {
    auto profile = codex_profile(s, params.id);
    if (!profile) return std::unexpected(profile.error());
    auto home = codex_home(s);
    if (!home) return std::unexpected(home.error());
    auto login = codex_accounts::login((std::filesystem::path(*home) / "auth.json").string());
    if (!login) return std::unexpected(login.error());
    auto slot = codex_slot(s, params.id);
    if (!slot) return std::unexpected(slot.error());
    if (auto finished = ensure_login_finished(s, *slot); !finished) return std::unexpected(finished.error());
    if (auto written = codex_accounts::write((std::filesystem::path(*slot) / "auth.json").string(), *login);
        !written) {
        return std::unexpected(written.error());
    }
    profile->config_home = *home;
    return upsert(s, *profile);
}

MethodResult account_add(const HandlerContext& s, const proto::AgentAccountAgent& params) {
    auto homes = accounts::Homes::detect(s.environment().home);
    if (!homes) return std::unexpected(homes.error());
    const bool codex = params.agent == "codex";
    if (!codex && params.agent != "claude-code") {
        return refuse(ControlCode::bad_request, unsupported_agent_text);
    }
    AgentAccountProfile profile;
    {
        auto guard = s.accounts().lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        const accounts::AccountStore& store = **guard;
        auto catalog = store.catalog();
        if (!catalog) return std::unexpected(catalog.error());
        auto id = accounts::new_profile_id(catalog->profiles, params.agent);
        if (!id) return std::unexpected(id.error());
        profile.id = *id;
        profile.label = accounts::unique_label(catalog->profiles, params.agent,
                                               codex ? "Codex" : "Claude Code", std::nullopt);
        profile.agent = params.agent;
        profile.config_home = platform::utf8::lossy(codex ? homes->codex : homes->claude);
        if (auto saved = store.upsert(profile); !saved) return std::unexpected(saved.error());
    }
    auto slot = codex ? codex_slot(s, profile.id) : claude_slot(s, profile.id);
    if (!slot) return std::unexpected(slot.error());
    (void)claude_accounts::write_private(
        (std::filesystem::path(*slot) / accounts::pending_name_file).string(), "");
    auto tab = codex ? account_codex_login(s, proto::AgentAccountId{profile.id})
                     : account_claude_login(s, proto::AgentAccountId{profile.id});
    if (tab) return tab;
    auto guard = s.accounts().lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    (void)(*guard)->remove(profile.id);
    return tab;
}

Answer<proto::AgentAccountOverview> account_overview(const HandlerContext& s, const proto::EmptyParams&) {
    auto homes = accounts::Homes::detect(s.environment().home);
    if (!homes) return std::unexpected(homes.error());
    auto catalog = read_catalog(s);
    if (!catalog) return std::unexpected(catalog.error());
    auto busy = busy_folders(s);
    if (!busy) return std::unexpected(busy.error());
    // The overview only reads: the default Claude folder is not made here.
    auto places = places_at(s, homes->claude);
    const auto root = root_of(s);

    proto::AgentAccountOverview overview;
    std::vector<std::pair<std::string, accounts::Known>> remembered;
    std::map<std::string, std::size_t> login_of;
    for (const auto& profile : catalog->profiles) {
        if (profile.host || (profile.agent != "claude-code" && profile.agent != "codex")) continue;
        proto::AgentAccountLogin login;
        login.profile_id = profile.id;
        std::optional<accounts::Known> known;
        if (profile.agent == "claude-code") {
            if (profile.login_store) {
                const std::string& store = *profile.login_store;
                login.signing_in = busy->contains(store);
                if (places && !login.signing_in) claude_accounts::verify_identity(*places, store);
                known = accounts::claude_store_identity(store);
                if (known) {
                    login.signed_in = true;
                } else {
                    login.signed_in = places && claude_accounts::has_login(*places, claude_accounts::Store{store})
                                                    .value_or(false);
                    if (login.signed_in && !login.signing_in && accounts::may_ask_status(store)) {
                        auto status = claude_auth_status(s, store);
                        const json::Value* logged_in = status ? status->find("loggedIn") : nullptr;
                        auto email = status ? accounts::clean_text(status->find("email")) : std::nullopt;
                        if (logged_in && logged_in->is_bool() && logged_in->as_bool() && email) {
                            const proto::AgentAccountIdentity identity{
                                email, accounts::clean_text(status->find("orgName")),
                                accounts::clean_text(status->find("subscriptionType"))};
                            (void)claude_accounts::write_private(
                                (std::filesystem::path(store) / accounts::identity_file).string(),
                                proto::identity_json(identity));
                            known = accounts::Known{std::nullopt, identity.email, identity.organization,
                                                    identity.plan};
                        }
                    }
                }
            }
        } else {
            auto slot = root ? accounts::slot_dir(*root, "codex", profile.id) : std::nullopt;
            std::optional<std::string> file;
            std::optional<std::string> content;
            if (slot) {
                const std::string candidate = path_text(*slot / "auth.json");
                if (auto read = codex_accounts::read(candidate); read && *read) {
                    file = candidate;
                    content = std::move(**read);
                }
            }
            if (!content) {
                // "~/" stands for the daemon's home.
                std::string home = profile.config_home;
                if (home.size() >= 2 && home.starts_with("~/")) {
                    home = s.environment().home.value_or("") + home.substr(1);
                }
                if (home != homes->codex) {
                    const std::string candidate = path_text(std::filesystem::path(home) / "auth.json");
                    if (auto read = codex_accounts::read(candidate); read && *read) {
                        file = candidate;
                        content = std::move(**read);
                    }
                }
            }
            login.signed_in = content.has_value();
            if (content) {
                login.login_file = file;
                known = accounts::codex_identity(*content);
            }
            login.signing_in =
                slot && platform::files::facts_following(slot->string()) && busy->contains(path_text(*slot));
        }
        if (known) {
            login.identity = known->identity();
            remembered.emplace_back(profile.id, *known);
        }
        login_of[profile.id] = overview.logins.size();
        overview.logins.push_back(std::move(login));
    }

    // Freshly signed-in profiles take their account's e-mail name, unless
    // an account switch holds the gate right now.
    bool renamed = false;
    if (std::shared_lock gate(s.account_gate(), std::try_to_lock); gate.owns_lock() && root) {
        auto guard = s.accounts().lock_unless_poisoned();
        if (auto working = guard ? (*guard)->catalog() : Answer<AgentAccountCatalog>(std::unexpected(poisoned()))) {
            const accounts::AccountStore& store = **guard;
            for (const auto& [id, known] : remembered) {
                auto it = std::find_if(working->profiles.begin(), working->profiles.end(),
                                       [&](const AgentAccountProfile& p) { return p.id == id; });
                if (it == working->profiles.end()) continue;
                auto slot = accounts::slot_dir(*root, it->agent, it->id);
                if (!slot) continue;
                const std::filesystem::path marker = *slot / accounts::pending_name_file;
                if (!platform::files::facts_following(marker.string()) || !known.email) continue;
                auto name = accounts::email_name(*known.email);
                if (!name) continue;
                AgentAccountProfile relabelled = *it;
                relabelled.label = accounts::unique_label(working->profiles, it->agent, *name, it->id);
                auto saved = store.upsert(relabelled);
                if (!saved) continue;
                *working = std::move(*saved);
                std::error_code ignored;
                std::filesystem::remove(marker, ignored);
                renamed = true;
            }
        }
    }
    if (renamed) {
        auto fresh = read_catalog(s);
        if (!fresh) return std::unexpected(fresh.error());
        catalog = std::move(fresh);
    }

    auto remembered_of = [&](const std::string& id) -> const accounts::Known* {
        for (const auto& [pid, known] : remembered) {
            if (pid == id) return &known;
        }
        return nullptr;
    };
    // The default Codex home.
    const std::string codex_auth = path_text(std::filesystem::path(homes->codex) / "auth.json");
    if (auto read = codex_accounts::read(codex_auth); read && *read) {
        if (auto known = accounts::codex_identity(**read)) {
            const AgentAccountProfile* chosen = nullptr;
            for (const auto& profile : catalog->profiles) {
                if (profile.host || profile.agent != "codex") continue;
                const accounts::Known* mine = remembered_of(profile.id);
                if (!mine || !accounts::Known::same_account(*mine, *known)) continue;
                if (!chosen || profile.is_default || !chosen->is_default) chosen = &profile;
            }
            if (chosen && login_of.contains(chosen->id)) {
                auto& login = overview.logins[login_of[chosen->id]];
                login.signed_in = true;
                login.login_file = codex_auth;
            }
            overview.live.push_back({"codex", chosen ? std::optional(chosen->id) : std::nullopt,
                                     known->identity()});
        }
    }
    // The Claude Code login in use.
    const AgentAccountProfile* current = nullptr;
    for (const auto& profile : catalog->profiles) {
        if (profile.agent == "claude-code" && !profile.host && profile.is_default && profile.login_store) {
            current = &profile;
            break;
        }
    }
    if (current) {
        const accounts::Known* mine = remembered_of(current->id);
        overview.live.push_back({"claude-code", current->id, mine ? mine->identity() : proto::AgentAccountIdentity{}});
    } else if (places) {
        auto login = claude_accounts::read_login(*places, claude_accounts::Store{});
        auto record = claude_accounts::login_identity(*places, login);
        auto known = record ? accounts::claude_identity(*record) : std::nullopt;
        bool present = true;
        if (known && !login) {
            present = claude_accounts::has_login(*places, claude_accounts::Store{}).value_or(true);
        }
        if (known && present) {
            std::optional<std::string> owner;
            for (const auto& profile : catalog->profiles) {
                if (profile.host || profile.agent != "claude-code") continue;
                const accounts::Known* mine = remembered_of(profile.id);
                if (mine && accounts::Known::same_account(*mine, *known)) {
                    owner = profile.id;
                    break;
                }
            }
            overview.live.push_back({"claude-code", owner, known->identity()});
        }
    }
    overview.catalog = std::move(*catalog);
    return overview;
}

namespace {

// Saves the Claude Code login of the default store as a profile's (the
// saved profile of the same account, else a new one); answers its id.
Answer<std::string> adopt_claude(const HandlerContext& s, const Places& places) {
    auto catalog = read_catalog(s);
    if (!catalog) return std::unexpected(catalog.error());
    for (const auto& profile : catalog->profiles) {
        if (profile.agent == "claude-code" && !profile.host && profile.is_default && profile.login_store) {
            return refuse(ControlCode::bad_request,
                          "The Claude login in use is already saved as " + profile.label + ".");
        }
    }
    auto login = claude_accounts::read_login(places, claude_accounts::Store{});
    auto record = claude_accounts::login_identity(places, login);
    auto known = record ? accounts::claude_identity(*record) : std::nullopt;
    std::optional<AgentAccountProfile> chosen;
    if (known) {
        for (const auto& profile : catalog->profiles) {
            if (profile.agent != "claude-code" || profile.host || !profile.login_store) continue;
            auto saved = accounts::saved_record(*profile.login_store);
            if (saved && accounts::Known::same_account(*saved, *known)) {
                chosen = profile;
                break;
            }
        }
    }
    if (!chosen) {
        auto id = accounts::new_profile_id(catalog->profiles, "claude-code");
        if (!id) return std::unexpected(id.error());
        chosen = AgentAccountProfile{};
        chosen->id = *id;
        const auto name = known && known->email ? accounts::email_name(*known->email) : std::nullopt;
        chosen->label = accounts::unique_label(catalog->profiles, "claude-code", name.value_or("Claude Code"),
                                               std::nullopt);
        chosen->agent = "claude-code";
    }
    auto slot = claude_slot(s, chosen->id);
    if (!slot) return std::unexpected(slot.error());
    forget_claude_identity(*slot);
    if (auto copied = claude_accounts::copy_login(places, claude_accounts::Store{}, claude_accounts::Store{*slot});
        !copied) {
        return std::unexpected(copied.error());
    }
    if (record) claude_accounts::keep_identity(*slot, *record);
    auto adopted = adopt_claude_slot(s, std::move(*chosen), places.default_claude, *slot);
    if (!adopted) return std::unexpected(adopted.error());
    return adopted->id;
}

// The same for the default Codex home; the first adopted Codex profile
// becomes the default.
Answer<std::string> adopt_codex(const HandlerContext& s, const std::string& home) {
    auto bytes = codex_accounts::read((std::filesystem::path(home) / "auth.json").string());
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return refuse(ControlCode::bad_request, "No Codex login is active on this computer. Sign in first.");
    auto known = accounts::codex_identity(**bytes);
    if (!known) return refuse(ControlCode::bad_request, "The Codex login in use could not be read.");
    auto catalog = read_catalog(s);
    if (!catalog) return std::unexpected(catalog.error());
    const auto root = root_of(s);
    std::optional<AgentAccountProfile> chosen;
    bool has_default = false;
    for (const auto& profile : catalog->profiles) {
        if (profile.agent != "codex" || profile.host) continue;
        has_default = has_default || profile.is_default;
        if (chosen || !root) continue;
        auto slot = accounts::slot_dir(*root, "codex", profile.id);
        if (!slot) continue;
        auto saved = codex_accounts::read(path_text(*slot / "auth.json"));
        if (!saved || !*saved) continue;
        auto identity = accounts::codex_identity(**saved);
        if (identity && accounts::Known::same_account(*identity, *known)) chosen = profile;
    }
    if (!chosen) {
        auto id = accounts::new_profile_id(catalog->profiles, "codex");
        if (!id) return std::unexpected(id.error());
        chosen = AgentAccountProfile{};
        chosen->id = *id;
        const auto name = known->email ? accounts::email_name(*known->email) : std::nullopt;
        chosen->label = accounts::unique_label(catalog->profiles, "codex", name.value_or("Codex"), std::nullopt);
        chosen->agent = "codex";
    }
    auto slot = codex_slot(s, chosen->id);
    if (!slot) return std::unexpected(slot.error());
    if (auto written = codex_accounts::write(path_text(std::filesystem::path(*slot) / "auth.json"), **bytes);
        !written) {
        return std::unexpected(written.error());
    }
    chosen->config_home = platform::utf8::lossy(home);
    if (!has_default) chosen->is_default = true;
    if (auto saved = upsert(s, *chosen); !saved) return std::unexpected(saved.error());
    return chosen->id;
}

}  // namespace

Answer<proto::AgentAccountOverview> account_adopt(const HandlerContext& s,
                                                  const proto::AgentAccountAgent& params) {
    auto homes = accounts::Homes::detect(s.environment().home);
    if (!homes) return std::unexpected(homes.error());
    if (params.agent == "claude-code") {
        auto places = claude_places(s);
        if (!places) return std::unexpected(places.error());
        if (auto adopted = adopt_claude(s, *places); !adopted) return std::unexpected(adopted.error());
    } else if (params.agent == "codex") {
        auto home = codex_home(s);
        if (!home) return std::unexpected(home.error());
        if (auto adopted = adopt_codex(s, *home); !adopted) return std::unexpected(adopted.error());
    } else {
        return refuse(ControlCode::bad_request, unsupported_agent_text);
    }
    return account_overview(s, proto::EmptyParams{});
}

bool has_default_profile(const HandlerContext& s, std::string_view agent) {
    auto catalog = read_catalog(s);
    // A catalog that cannot be read may hold a default: claim nothing then.
    if (!catalog) return true;
    return std::any_of(catalog->profiles.begin(), catalog->profiles.end(), [&](const AgentAccountProfile& p) {
        return p.is_default && p.agent == agent && !p.host;
    });
}

std::optional<bool> agent_signed_in(const HandlerContext& s, std::string_view agent, bool program_found) {
    if (agent != "claude-code" && agent != "codex") return std::nullopt;
    const auto& home = s.environment().home;
    if (!program_found || !home || home->empty() || has_default_profile(s, agent)) return std::nullopt;
    const platform::EnvPairs env = platform::launch::local_environment();
    auto set = [&env](std::string_view name) {
        return std::any_of(env.begin(), env.end(),
                           [&](const auto& pair) { return pair.first == name && !pair.second.empty(); });
    };
    if (agent == "codex") return agent_sign_in::codex_signed_in(*home, set);
    auto places = places_at(s, (std::filesystem::path(*home) / ".claude").string());
    return agent_sign_in::claude_signed_in(*home, set, [&](const std::string&) -> std::optional<bool> {
        if (!places) return std::nullopt;
        return claude_accounts::default_login_present(*places);
    });
}

}  // namespace pemu::engine::control
