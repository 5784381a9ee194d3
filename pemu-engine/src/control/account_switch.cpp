// account.switch_all and the agents' switches. Runs with the account gate
// held exclusively (the dispatcher takes it), so no other account method and
// no spawn or resume runs meanwhile. The registry mutex and the account store
// mutex are taken for short steps, never together and never across a child
// process or the stopping of a tab; session claims are tried, never waited
// for, and all held until the switch returns.

#include "pemu/engine/control/account_switch.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "account_support.hpp"
#include "pemu/engine/accounts/account_identity.hpp"
#include "pemu/engine/accounts/claude_accounts.hpp"
#include "pemu/engine/accounts/codex_accounts.hpp"
#include "pemu/engine/control/account_methods.hpp"
#include "pemu/engine/control/agent_launch_config.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/history/history.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine::control {

namespace {

namespace fs = std::filesystem;
namespace telem = pemu::telemetry;
using namespace account_support;
using proto::AgentAccountProfile;
using proto::ControlCode;
using proto::ControlError;
using proto::SwitchAccountResult;
using Case = proto::SessionStatus::Case;

constexpr std::chrono::seconds stop_grace{3};

std::unexpected<ControlError> refused(ControlCode code, std::string_view message) {
    return std::unexpected(ControlError(code, std::string(message)));
}

// Whether the tab runs against the agent's default home: unbound, or bound
// to a profile whose folder is that home.
bool uses_home(const proto::SessionRecord& record, std::string_view tilde_home, const std::string& home) {
    if (!record.account_profile) return true;
    const std::string& folder = record.account_profile->config_home;
    return folder == tilde_home || same_path(folder, home);
}

std::string failed_switch_text(const ControlError& error) {
    return "Login switch failed: " + error.message +
           ". Open conversations were resumed with the available login; any failed restarts can be "
           "retried with Resume.";
}

// Claims the tab, reads whether it runs and builds its bound launch;
// `conversation` and `mode` name what it resumes.
std::expected<PreparedTab, ControlError> prepare_tab(const HandlerContext& s, const proto::SessionRecord& tab,
                                                     std::string_view agent, const AgentAccountProfile& profile,
                                                     std::vector<SessionOperation>& claims,
                                                     const std::function<std::pair<std::optional<std::string>, agent::ConversationKind>()>& conversation) {
    auto claim = SessionOperation::for_session(s, tab.id.value);
    if (!claim) return std::unexpected(std::move(claim.error()));
    claims.push_back(std::move(*claim));
    auto guard = s.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    const auto current = registry.record(tab.id.value);
    const bool live = registry.get(tab.id.value) != nullptr && current && current->status.which != Case::exited;
    const auto [id, mode] = conversation();
    auto spec = local_conversation_spec(s, registry, tab.id.value, agent, tab.cwd, id, mode);
    if (!spec) return std::unexpected(std::move(spec.error()));
    if (auto bound = bind_session_account(profile, agent, *spec); !bound) return std::unexpected(bound.error());
    return PreparedTab{tab, std::move(*spec), live};
}

// Stops the prepared tabs that were running, in order.
std::expected<void, ControlError> stop_live(const HandlerContext& s, const std::vector<PreparedTab>& tabs) {
    for (const PreparedTab& tab : tabs) {
        if (!tab.was_live) continue;
        auto stopped = terminate_session_unlocked(s, tab.record.id.value, stop_grace);
        if (!stopped) return std::unexpected(std::move(stopped.error()));
    }
    return {};
}

// --- Claude Code ---

// The local Claude Code profiles, other than `target`, whose slot keeps an
// account record: where the default store's login may be handed over.
std::vector<AgentAccountProfile> default_store_heirs(const proto::AgentAccountCatalog& catalog,
                                                     const std::string& target_store) {
    std::vector<AgentAccountProfile> heirs;
    for (const auto& profile : catalog.profiles) {
        if (profile.agent != "claude-code" || profile.host || !profile.login_store) continue;
        if (*profile.login_store == target_store) continue;
        if (accounts::saved_record(*profile.login_store)) heirs.push_back(profile);
    }
    return heirs;
}

// The account record of the target login: kept in its slot, left there by
// its sign-in, or asked of Claude Code.
std::optional<json::Value> target_record(const HandlerContext& s, const claude_accounts::Places& places,
                                         const std::string& store) {
    if (auto kept = claude_accounts::read_private((fs::path(store) / "oauth-account.json").string());
        kept && *kept) {
        if (auto parsed = json::parse(**kept); parsed && parsed->is_object()) return std::move(*parsed);
    }
    if (auto signed_in = claude_accounts::signed_in_account(store)) return signed_in;
    auto status = claude_auth_status(s, store);
    const json::Value* logged_in = status ? status->find("loggedIn") : nullptr;
    const json::Value* email = status ? status->find("email") : nullptr;
    if (!logged_in || !logged_in->is_bool() || !logged_in->as_bool() || !email || !email->is_string()) {
        return std::nullopt;
    }
    json::Object record;
    if (auto shared = claude_accounts::read_global_config(places.default_claude)) {
        const json::Value* account = shared->find("oauthAccount");
        const json::Value* had = account ? account->find("emailAddress") : nullptr;
        if (had && had->is_string() && had->as_string() == email->as_string()) record = account->as_object();
    }
    record["emailAddress"] = *email;
    if (const json::Value* org = status->find("orgId"); org && org->is_string()) record["organizationUuid"] = *org;
    if (const json::Value* org = status->find("orgName"); org && org->is_string()) record["organizationName"] = *org;
    return json::Value(std::move(record));
}

std::expected<void, ControlError> claude_switch_step(const HandlerContext& s, const claude_accounts::Places& places,
                                                     const std::vector<PreparedTab>& tabs,
                                                     const AgentAccountProfile& profile, const std::string& store,
                                                     const std::optional<std::string>& current) {
    if (auto stopped = stop_live(s, tabs); !stopped) return stopped;
    if (!current) {
        auto catalog = read_catalog(s);
        const auto heirs = catalog ? default_store_heirs(*catalog, store) : std::vector<AgentAccountProfile>{};
        if (!heirs.empty()) {
            auto login = claude_accounts::read_login(places, claude_accounts::Store{});
            auto record = claude_accounts::login_identity(places, login);
            auto known = record ? accounts::claude_identity(*record) : std::nullopt;
            for (const auto& heir : heirs) {
                auto mine = known ? accounts::saved_record(*heir.login_store) : std::nullopt;
                if (!mine || !accounts::Known::same_account(*mine, *known)) continue;
                (void)claude_accounts::copy_login(places, claude_accounts::Store{},
                                                  claude_accounts::Store{heir.login_store});
                break;
            }
        }
    } else if (*current != store) {
        claude_accounts::snapshot_identity(places, *current);
    }
    if (auto record = target_record(s, places, store)) claude_accounts::install_identity(places.default_claude, *record);
    if (auto saved = upsert(s, profile); !saved) return std::unexpected(saved.error());
    return {};
}

// --- Codex ---

std::unexpected<ControlError> codex_safety() { return refused(ControlCode::bad_request, codex_accounts::safety_text); }

std::expected<void, ControlError> codex_switch_step(const HandlerContext& s, const std::vector<PreparedTab>& tabs,
                                                    const AgentAccountProfile& profile, const std::string& home,
                                                    const std::string& slot) {
    if (auto stopped = stop_live(s, tabs); !stopped) return stopped;
    const std::string default_auth = path_text(fs::path(home) / "auth.json");
    auto outgoing = codex_accounts::read(default_auth);
    if (!outgoing) return std::unexpected(outgoing.error());
    if (*outgoing) {
        const fs::path logins = fs::path(slot).parent_path();
        if (logins.empty() || logins == fs::path(slot)) return codex_safety();
        if (auto kept = codex_accounts::write(path_text(logins / "previous-auth.json"), **outgoing); !kept) {
            return std::unexpected(kept.error());
        }
        auto catalog = read_catalog(s);
        if (!catalog) return std::unexpected(catalog.error());
        const auto outgoing_identity = codex_accounts::identity(**outgoing);
        for (const auto& other : catalog->profiles) {
            if (other.agent != "codex" || other.host || !outgoing_identity) continue;
            auto other_slot = codex_slot(s, other.id);
            if (!other_slot) continue;
            const std::string other_auth = path_text(fs::path(*other_slot) / "auth.json");
            auto saved = codex_accounts::read(other_auth);
            if (!saved || !*saved || codex_accounts::identity(**saved) != outgoing_identity) continue;
            if (auto refreshed = codex_accounts::write(other_auth, **outgoing); !refreshed) {
                return std::unexpected(refreshed.error());
            }
        }
    }
    auto incoming = codex_accounts::login(path_text(fs::path(slot) / "auth.json"));
    if (!incoming) return std::unexpected(incoming.error());
    auto previous = codex_accounts::read(default_auth);
    if (!previous) return std::unexpected(previous.error());
    if (auto written = codex_accounts::write(default_auth, *incoming); !written) {
        return std::unexpected(written.error());
    }
    auto saved = upsert(s, profile);
    if (saved) return {};
    // The catalog still names the old default: its login goes back.
    if (!*previous) {
        std::error_code failed;
        fs::remove(default_auth, failed);
        if (failed) return codex_safety();
    } else if (auto restored = codex_accounts::write(default_auth, **previous); !restored) {
        return std::unexpected(restored.error());
    }
    return std::unexpected(saved.error());
}

}  // namespace

std::expected<SwitchAccountResult, ControlError> switch_claude(const HandlerContext& s, AgentAccountProfile profile) {
    auto home = claude_home(s);
    if (!home) return std::unexpected(home.error());
    if (!profile.login_store) return refused(ControlCode::bad_request, switch_sign_in_first_text);
    const std::string store = *profile.login_store;
    if (auto finished = ensure_login_finished(s, store); !finished) return std::unexpected(finished.error());
    auto places = claude_places(s);
    if (!places) return std::unexpected(places.error());
    auto present = claude_accounts::has_login(*places, claude_accounts::Store{store});
    if (!present) return std::unexpected(present.error());
    if (!*present) return refused(ControlCode::bad_request, switch_sign_in_first_text);
    auto current = current_claude_store(s);
    if (!current) return std::unexpected(current.error());

    // Who owns the outgoing login is asked now, with nothing held, so the
    // identity kept for it later comes from the owner cache.
    if (!*current) {
        auto catalog = read_catalog(s);
        if (catalog && !default_store_heirs(*catalog, store).empty()) {
            (void)claude_accounts::store_identity(*places, claude_accounts::Store{});
        }
    } else if (**current != store) {
        if (auto login = claude_accounts::read_login(*places, claude_accounts::Store{*current})) {
            (void)claude_accounts::login_owner(*places, *login);
        }
    }

    auto tabs = open_local_tabs(s, "claude-code");
    if (!tabs) return std::unexpected(tabs.error());
    profile.config_home = platform::utf8::lossy(*home);
    profile.is_default = true;

    SwitchAccountResult result;
    std::vector<SessionOperation> claims;
    std::vector<PreparedTab> prepared;
    const std::vector<fs::path> roots{fs::path(*home) / "projects"};
    for (const auto& tab : *tabs) {
        if (tab.account_profile && !tab.account_profile->login_store && !uses_home(tab, "~/.claude", *home)) {
            result.unchanged.push_back(tab.id);
            continue;
        }
        if (!tab.agent_session_id || tab.agent_session_id->empty()) {
            result.deferred.push_back({tab.id, std::string(deferred_text)});
            continue;
        }
        auto ready = prepare_tab(s, tab, "claude-code", profile, claims, [&] {
            if (auto found = history::claude_resumable_conversation(roots, tab.agent_session_id, tab.transcript_path)) {
                return std::pair{std::optional<std::string>(std::move(*found)), agent::ConversationKind::resume};
            }
            return std::pair{tab.agent_session_id, agent::ConversationKind::fresh};
        });
        if (!ready) return std::unexpected(std::move(ready.error()));
        prepared.push_back(std::move(*ready));
    }

    if (auto changed = claude_switch_step(s, *places, prepared, profile, store, *current); changed) {
        result.default_changed = true;
    } else {
        result.default_error = failed_switch_text(changed.error());
    }
    relaunch_switched(s, std::move(prepared), profile, result.default_changed, result);
    return result;
}

std::expected<SwitchAccountResult, ControlError> switch_codex(const HandlerContext& s, AgentAccountProfile profile) {
    auto home = codex_home(s);
    if (!home) return std::unexpected(home.error());
    auto slot = codex_slot(s, profile.id);
    if (!slot) return std::unexpected(slot.error());
    if (auto finished = ensure_login_finished(s, *slot); !finished) return std::unexpected(finished.error());
    const std::string slot_auth = path_text(fs::path(*slot) / "auth.json");
    auto saved = codex_accounts::read(slot_auth);
    if (!saved) return std::unexpected(saved.error());
    if (*saved) {
        if (auto usable = codex_accounts::login(slot_auth); !usable) return std::unexpected(usable.error());
    } else {
        // A profile whose sessions used a Codex home of their own brings
        // that home's login into its slot on its first switch.
        const fs::path source = expand_home(profile.config_home, s.environment().home.value_or(""));
        if (same_path(source, *home)) return refused(ControlCode::bad_request, codex_save_first_text);
        if (auto safe = codex_accounts::directory(source.string()); !safe) return std::unexpected(safe.error());
        if (auto backend = codex_accounts::file_backend(source.string()); !backend) {
            return std::unexpected(backend.error());
        }
        auto login = codex_accounts::login(path_text(source / "auth.json"));
        if (!login) return std::unexpected(login.error());
        if (auto imported = codex_accounts::write(slot_auth, *login); !imported) {
            return std::unexpected(imported.error());
        }
    }

    auto tabs = open_local_tabs(s, "codex");
    if (!tabs) return std::unexpected(tabs.error());
    std::set<std::string> claimed;
    for (const auto& tab : *tabs) {
        if (tab.agent_session_id && !tab.agent_session_id->empty()) claimed.insert(*tab.agent_session_id);
    }
    profile.config_home = platform::utf8::lossy(*home);
    profile.is_default = true;

    SwitchAccountResult result;
    std::vector<SessionOperation> claims;
    std::vector<PreparedTab> prepared;
    for (auto tab : *tabs) {
        if (!uses_home(tab, "~/.codex", *home)) {
            result.unchanged.push_back(tab.id);
            continue;
        }
        if (!tab.agent_session_id || tab.agent_session_id->empty()) {
            const auto launched = std::chrono::system_clock::time_point(
                std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, tab.created_at.millis))));
            auto found = history::find_codex_thread_for_launch(fs::path(*home) / "sessions", tab.cwd, launched, claimed);
            if (!found) {
                result.deferred.push_back({tab.id, std::string(deferred_text)});
                continue;
            }
            {
                auto guard = s.registry()->lock_unless_poisoned();
                if (!guard) return std::unexpected(poisoned());
                (*guard)->update_record(tab.id.value, [&](proto::SessionRecord& stored) {
                    stored.agent_session_id = found->first;
                    stored.transcript_path = found->second;
                    stored.updated_at = proto::DateMillis::now();
                });
            }
            claimed.insert(found->first);
            tab.agent_session_id = found->first;
            tab.transcript_path = found->second;
        }
        auto ready = prepare_tab(s, tab, "codex", profile, claims, [&] {
            return std::pair{tab.agent_session_id, agent::ConversationKind::resume};
        });
        if (!ready) return std::unexpected(std::move(ready.error()));
        prepared.push_back(std::move(*ready));
    }
    if (auto readable = codex_accounts::read(path_text(fs::path(*home) / "auth.json")); !readable) {
        return std::unexpected(readable.error());
    }

    if (auto changed = codex_switch_step(s, prepared, profile, *home, *slot); changed) {
        result.default_changed = true;
    } else {
        result.default_error = failed_switch_text(changed.error());
    }
    relaunch_switched(s, std::move(prepared), profile, result.default_changed, result);
    return result;
}

std::expected<SwitchAccountResult, ControlError> account_switch_all(const HandlerContext& s,
                                                                    const proto::SwitchAccountParams& params) {
    auto catalog = read_catalog(s);
    if (!catalog) return std::unexpected(catalog.error());
    auto it = std::find_if(catalog->profiles.begin(), catalog->profiles.end(),
                           [&](const AgentAccountProfile& p) { return p.id == params.account_profile_id; });
    if (it == catalog->profiles.end()) return refused(ControlCode::not_found, accounts::text::gone);
    if (it->host) return refused(ControlCode::bad_request, remote_switch_text);
    std::expected<SwitchAccountResult, ControlError> result = std::unexpected(ControlError{});
    if (it->agent == "claude-code") {
        result = switch_claude(s, *it);
    } else if (it->agent == "codex") {
        result = switch_codex(s, *it);
    } else {
        return refused(ControlCode::bad_request, unsupported_agent_text);
    }
    if (result) {
        record_switch(it->agent, *result);
    }
    return result;
}

void record_switch(std::string_view agent, const SwitchAccountResult& result) {
    if (!telem::is_enabled()) return;
    telem::record("account.switch", telem::Level::info,
                  {{"agent", telem::Value::text(telem::value::id(agent))},
                   {"switched", telem::Value::u64(result.switched.size())},
                   {"unchanged", telem::Value::u64(result.unchanged.size())},
                   {"deferred", telem::Value::u64(result.deferred.size())},
                   {"failures", telem::Value::u64(result.failures.size())},
                   {"default_changed", telem::Value::boolean(result.default_changed)}});
    for (const proto::AccountSwitchFailure& failure : result.failures) {
        telem::record("account.switch_failed", telem::Level::warn,
                      {{"agent", telem::Value::text(telem::value::id(agent))},
                       {"session", telem::Value::text(telem::value::id(failure.session_id.value))}});
    }
}

}  // namespace pemu::engine::control
