// Domain labels of every key derivation and of the commit-slot MAC. They are
// constants of the file formats: changing one makes every existing database,
// key file and key backup unreadable.
#pragma once

#include <string_view>

namespace dz::storage::labels {

inline constexpr std::string_view kDataKey = "dz:data-key:v1";
inline constexpr std::string_view kMacKey = "dz:page-mac-key:v1";
inline constexpr std::string_view kAuditKey = "dz:audit-log-keys:v1";
inline constexpr std::string_view kKeyFileDataMacKey = "dz:key-file-data-mac-key:v1";
inline constexpr std::string_view kLegacyKeyFileMacKey = "dz:key-file-mac-key";
inline constexpr std::string_view kBackupMacKey = "dz:backup-mac-keys";
inline constexpr std::string_view kRegionWrapKey = "dz:region-wrap-keys:v1";
inline constexpr std::string_view kRegionStoreMacKey = "dz:region-store-mac-keys:v1";
inline constexpr std::string_view kRegionContentEncKey = "dz:content-encr:v1";
inline constexpr std::string_view kRegionContentMacKey = "dz:content-auth:v1";
inline constexpr std::string_view kAtomWrapKey = "dz:atom-wrap-keys:v1";
inline constexpr std::string_view kIdentityMacKey = "dz:identity-mac-keys:v1";
inline constexpr std::string_view kCommitSlotMac = "dz:commit-record:v1";

}  // namespace dz::storage::labels
