#pragma once
// The account worker (`--account-facts UID`): the user's name and home
// folder for a uid, as one account-facts reply. The program is linked
// statically, and a static program that called the system's account
// functions would load the host's shared modules of another library version;
// so the local user database file is read here instead, bounded, taking the
// first entry with the uid. Accounts known only to a directory service are
// not found.

#include <cstdint>
#include <string>

#include "pemu/proto/process/process_facts.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote {

inline constexpr std::size_t user_database_limit = 16 * 1024 * 1024;

// The first entry of the user database with the uid, its fields as bytes;
// kind not found "account unavailable" without one.
struct PasswdEntry {
    std::string name;
    std::string home;
    std::string shell;
};
Result<PasswdEntry> read_passwd_entry(std::uint32_t uid,
                                      const std::string& database = "/etc/passwd");

// The account from the user database at `database`: kind not found "account
// unavailable" without an entry for the uid.
Result<proto::ProcessAccount> lookup_account(std::uint32_t uid,
                                             const std::string& database = "/etc/passwd");

// The reply bytes the worker writes (no line feed): the account, or the
// reason it is unavailable; a reply that cannot be encoded becomes the
// unavailable one with invalid data; an error when even that fails.
Result<std::string> account_facts_reply(std::uint32_t uid,
                                        const std::string& database = "/etc/passwd");

}  // namespace pemu::remote
