#include "sync/apply/plain_patch_writer.hpp"

namespace dz::sync {

PlainPatchWriter::PlainPatchWriter(txn::WriteTxn& txn, std::string_view table) : txn_(txn), table_(table) {
  puts_.reserve(kPutRun);
}

Result<void, StorageError> PlainPatchWriter::add(const PatchEntryView& e) {
  if (e.kind == EntryKind::Tombstone) {
    DZ_CHECK(store_puts());
    DZ_CHECK(txn_.table_delete(table_, e.key));
    ++applied_;
    return {};
  }
  return add_put(e.key, e.value);
}

Result<uint64_t, StorageError> PlainPatchWriter::finish() {
  DZ_CHECK(store_puts());
  return applied_;
}

Result<void, StorageError> PlainPatchWriter::store_puts() {
  if (puts_.empty()) return {};
  DZ_TRY(txn_.table_insert_many(table_, puts_));
  applied_ += puts_.size();
  puts_.clear();
  return {};
}

}  // namespace dz::sync
