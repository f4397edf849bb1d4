// Tagged pool with tracking by tag and call site.
#include <cstdlib>

#include "kernel_impl.h"
#include "nt/block_pool.h"

namespace nt {

namespace {
// A tag's four characters in memory order, an unprintable one as '.'; no string is built, as the
// fault point's name is asked for on every allocation.
struct TagChars {
  explicit TagChars(ULONG tag) {
    for (int i = 0; i < 4; ++i) {
      char c = (char)((tag >> (8 * i)) & 0xFF);
      text[i] = c >= 0x20 && c < 0x7F ? c : '.';
    }
  }
  std::string_view view() const { return {text, sizeof text}; }
  char text[4];
};

// Blocks of a size the block pool keeps go through it (the driver allocates and frees a few per
// transfer; under AddressSanitizer it hands them to the heap itself); larger ones come from
// malloc, so that a size the heap cannot give fails with NULL. Either is 16-byte aligned.
void* TakeBlock(size_t size) { return size <= BlockPool::kLargest ? BlockPool::take(size) : std::malloc(size); }

void GiveBlock(void* block, size_t size) {
  if (size <= BlockPool::kLargest) BlockPool::give(block, size);
  else std::free(block);
}
}  // namespace

std::string TagText(ULONG tag) { return std::string(TagChars(tag).view()); }

std::string PoolBlock::site() const { return SiteText(file, line, function); }

std::vector<PoolBlock> Kernel::poolBlocks() const {
  std::lock_guard lock(impl_->poolLock);
  std::vector<PoolBlock> blocks;
  impl_->pool.forEach([&](const PoolBlock& block) { blocks.push_back(block); });
  return blocks;
}

size_t Kernel::poolBytes() const {
  std::lock_guard lock(impl_->poolLock);
  return impl_->poolBytes;
}

}  // namespace nt

using namespace nt;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const char* SiteFile,
                            ULONG SiteLine, const char* SiteFunction) {
  Kernel& kernel = Kernel::current();
  if (PoolType == PagedPool && KeGetCurrentIrql() > APC_LEVEL)
    kernel.verifier.report("paged pool allocated above APC_LEVEL", "tag " + TagText(Tag),
                           SiteText(SiteFile, SiteLine, SiteFunction));
  if (kernel.faults.watching() &&
      (kernel.faults.hit("ExAllocatePoolWithTag") || kernel.faults.hit("pool:", TagChars(Tag).view())))
    return NULL;
  // Fresh pool is not zeroed; a recognisable filler exposes code that relies on it.
  void* p = TakeBlock(NumberOfBytes ? NumberOfBytes : 1);
  if (!p) return NULL;
  std::memset(p, 0xC5, NumberOfBytes);
  auto& impl = kernel.impl();
  std::lock_guard lock(impl.poolLock);
  impl.pool.insert({p, NumberOfBytes, Tag, PoolType, SiteFile, SiteLine, SiteFunction});
  impl.poolBytes += NumberOfBytes;
  return p;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
  Kernel& kernel = Kernel::current();
  auto& impl = kernel.impl();
  PoolBlock block;
  {
    std::lock_guard lock(impl.poolLock);
    PoolBlock* found = P ? impl.pool.find(P) : nullptr;
    if (!found) {
      char text[40];
      std::snprintf(text, sizeof text, "%p", P);
      kernel.verifier.report("free of memory that is not an allocated pool block", text, "ExFreePoolWithTag");
      return;
    }
    block = *found;
    if (Tag != 0 && Tag != block.tag) {
      kernel.verifier.report("pool block freed with the wrong tag",
                             "tag " + TagText(block.tag) + " freed as " + TagText(Tag), block.site());
    }
    impl.pool.erase(found);
    impl.poolBytes -= block.size;
  }
  // Most frees find nothing queued in their block: that is seen first, without the call or a lock.
  if (impl.listedTimers.load(std::memory_order_acquire) != 0 || impl.queuedDpcs.anyIn(P, block.size)) {
    CheckNoQueuedObjectsIn(impl, P, block.size, [](const void* b) {
      auto& freed = *static_cast<const PoolBlock*>(b);
      return "pool block " + TagText(freed.tag) + " from " + freed.site();
    }, &block);
  }
  std::memset(P, 0xDD, block.size);
  GiveBlock(P, block.size ? block.size : 1);
}

VOID ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }
