#include "core/in_memory.hpp"

#include "storage/io/memory_io.hpp"

namespace dz::core {

using storage::StorageErrorKind;

Result<std::shared_ptr<DatabaseHandle>, StorageError> create_in_memory(const DatabaseBuilder& builder) {
  DZ_CHECK(builder.validate());
  if (builder.region_keys()) return fail(StorageError(StorageErrorKind::RegionKeysRequireFile));

  const uint64_t file_id = random_u64();
  NewKeyFile made = DZ_TRY(builder.build_key_file(builder.passphrase_bytes()->span(), file_id));
  storage::KeyFile& kf = made.key_file;
  const storage::Key32 data_mac_key = storage::derive_keyfile_data_mac_key(kf.keys.mac_key);
  const storage::Tag32 key_check = storage::hmac_sha256_key_over_32(kf.keys.mac_key, kf.keys.data_key);
  auto manager = DZ_TRY(txn::TxnManager::create(std::make_unique<storage::MemoryIo>(), kf.keys.data_key,
                                                kf.keys.mac_key, kf.page_mac_domain, file_id, key_check,
                                                builder.cache_size(), builder.sync_mode()));
  HandleParts parts;
  parts.manager = std::move(manager);
  parts.file_id = file_id;
  parts.audit_key = kf.keys.audit_key;
  parts.key_file = std::move(kf);
  parts.keyfile_data_mac_key = data_mac_key;
  parts.audit_settings = builder.audit_settings();
  parts.secure_delete = builder.secure_delete();
  return DatabaseHandle::finish_open(std::move(parts), std::nullopt);
}

}  // namespace dz::core
