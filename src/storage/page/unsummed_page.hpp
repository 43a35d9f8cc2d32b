// A fresh page for a write transaction, whose commit sets the checksum of
// every page it writes right before sealing it: the header is filled as
// `Page::create` fills it, the checksum field is left zero rather than
// summing a body that is about to change.
#pragma once

#include <cstdint>

#include "storage/page/page.hpp"

namespace dz::storage {

Page create_unsummed_page(PageId id, PageType type, uint64_t owner_stamp);
// The same page made where its shared handle keeps it: the body is written
// whole once, zeros then the header, where a page made on the stack and
// copied into a new handle was zeroed on both sides and copied again.
std::shared_ptr<Page> make_unsummed_page(PageId id, PageType type, uint64_t owner_stamp);

}  // namespace dz::storage
