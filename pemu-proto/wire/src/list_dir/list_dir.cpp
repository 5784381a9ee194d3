/*
 * Gives the directory listing's entry kinds, failure reasons and entries their JSON names and
 * field rules. An entry's symlink may be missing when read and is written only when true, so
 * ordinary entries stay short.
 */
#include "pemu/wire/list_dir.hpp"

namespace pemu::proto {

PEMU_ENUM(ListDirEntryKind) {
    static const record::EnumDesc d =
        record::case_enum("ListDirEntryKind", {"directory", "file", "other"});
    return d;
}

PEMU_ENUM(ListDirFailure) {
    static const record::EnumDesc d = record::case_enum(
        "ListDirFailure", {"permission_denied", "not_found", "not_a_directory", "unreadable"});
    return d;
}

PEMU_RECORD(ListDirEntry) {
    static const record::RecordDesc d =
        record::Record<ListDirEntry>("ListDirEntry")
            .field("name", &ListDirEntry::name)
            .field("kind", &ListDirEntry::kind)
            .field("symlink", &ListDirEntry::symlink, record::defaulted | record::when_true);
    return d;
}

}  // namespace pemu::proto
