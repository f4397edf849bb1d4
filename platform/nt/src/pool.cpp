// Tagged pool with tracking by tag and call site.
#include <cstdlib>

#include "kernel_impl.h"

namespace nt {

// The lowest byte is the first character: 0x67727453 gives "Strg". Bytes outside printable ASCII
// become '.'.
std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = (char)((tag >> (8 * i)) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F ? c : '.');
  }
  return text;
}

std::string PoolBlock::site() const { return SiteText(file, line, function); }

std::vector<PoolBlock> Kernel::poolBlocks() const {
  std::lock_guard lock(impl_->poolLock);
  std::vector<PoolBlock> blocks;
  for (const auto& [address, block] : impl_->pool) blocks.push_back(block);
  return blocks;
}

size_t Kernel::poolBytes() const {
  std::lock_guard lock(impl_->poolLock);
  return impl_->poolBytes;
}

}  // namespace nt

using namespace nt;

// Paged pool above APC_LEVEL is reported but still allocated. Failure can be injected for every
// allocation or for one tag. A request for zero bytes still gets its own address, recorded with
// size 0.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const char* SiteFile,
                            ULONG SiteLine, const char* SiteFunction) {
  Kernel& kernel = Kernel::current();
  if (PoolType == PagedPool && KeGetCurrentIrql() > APC_LEVEL)
    kernel.verifier.report("paged pool allocated above APC_LEVEL", "tag " + TagText(Tag),
                           SiteText(SiteFile, SiteLine, SiteFunction));
  if (kernel.faults.hit("ExAllocatePoolWithTag") || kernel.faults.hit("pool:", TagText(Tag))) return NULL;
  // Fresh pool is not zeroed; a recognisable filler exposes code that relies on it.
  void* p = std::malloc(NumberOfBytes ? NumberOfBytes : 1);
  if (!p) return NULL;
  std::memset(p, 0xC5, NumberOfBytes);
  auto& impl = kernel.impl();
  std::lock_guard lock(impl.poolLock);
  impl.pool.emplace(p, PoolBlock{p, NumberOfBytes, Tag, PoolType, SiteFile, SiteLine, SiteFunction});
  impl.poolBytes += NumberOfBytes;
  return p;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
  Kernel& kernel = Kernel::current();
  auto& impl = kernel.impl();
  PoolBlock block;
  {
    std::lock_guard lock(impl.poolLock);
    auto it = impl.pool.find(P);
    if (it == impl.pool.end()) {
      char text[40];
      std::snprintf(text, sizeof text, "%p", P);
      kernel.verifier.report("free of memory that is not an allocated pool block", text, "ExFreePoolWithTag");
      return;
    }
    // Copied because the entry is erased below while its size, tag and site are still needed.
    block = it->second;
    // Tag 0, which ExFreePool passes, skips the check. A wrong tag is reported, but the block is
    // freed all the same.
    if (Tag != 0 && Tag != block.tag) {
      kernel.verifier.report("pool block freed with the wrong tag",
                             "tag " + TagText(block.tag) + " freed as " + TagText(Tag), block.site());
    }
    // The record must go before std::free: once freed, the address may be handed to another
    // thread, whose emplace would do nothing while the old entry remained.
    impl.pool.erase(it);
    impl.poolBytes -= block.size;
  }
  // Runs before the fill and the free, while a timer or DPC inside the block is still intact.
  CheckNoQueuedObjectsIn(impl, P, block.size, [](const void* b) {
    auto& freed = *static_cast<const PoolBlock*>(b);
    return "pool block " + TagText(freed.tag) + " from " + freed.site();
  }, &block);
  std::memset(P, 0xDD, block.size);
  std::free(P);
}

VOID ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }
