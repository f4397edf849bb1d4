// The object tree, handles, contexts and references.
#include <array>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "wdf_impl.h"

namespace wdf {

namespace {
// A handle: a tag in the top byte, then the slot's generation and index, and four zero bits.
constexpr uintptr_t kHandleTag = 0x5D;
constexpr unsigned kIndexBits = 24, kGenerationBits = 24;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1, kGenerationMask = (1u << kGenerationBits) - 1;
uintptr_t HandleValue(uint32_t index, uint32_t generation) {
  return kHandleTag << 56 | uintptr_t(generation) << (4 + kIndexBits) | uintptr_t(index) << 4;
}
struct HandleParts {
  bool wellFormed;
  uint32_t index, generation;
};
HandleParts Parts(uintptr_t value) {
  return {(value >> 56) == kHandleTag && (value & 0xF) == 0 &&
              ((value >> (4 + kIndexBits + kGenerationBits)) & 0xF) == 0,
          uint32_t(value >> 4) & kIndexMask, uint32_t(value >> (4 + kIndexBits)) & kGenerationMask};
}

// A slot's word: the generation of its object (the current or the last), whether that object
// is live, whether it is held as a spin lock, and how many calls hold it. A framework spin lock
// is its handle's slot: a holder pins and takes it in one compare-and-swap, and its release
// lets both go in one subtraction.
constexpr uint64_t kLive = uint64_t(1) << 32, kLocked = uint64_t(1) << 31, kPins = kLocked - 1;
constexpr unsigned kGenerationShift = 40;
uint32_t GenerationOf(uint64_t word) { return uint32_t(word >> kGenerationShift); }
// The word's top half while the object of `generation` is live, whatever its pins.
constexpr uint32_t LiveHigh(uint32_t generation) { return generation << (kGenerationShift - 32) | uint32_t(kLive >> 32); }
}  // namespace

struct HandleSlot {
  std::atomic<uint64_t> word{0};
  // Written only while the slot is not live and nobody holds it: by the table when it issues
  // the slot, and by whoever leaves it dead and unpinned, who drops the object.
  std::shared_ptr<Object> object;
  Kind kind = Kind::Generic;  // of the slot's object, the current or the last (table's mutex)
  // The generation the table issued the slot at; those after it, up to the current one, are a
  // reused request's, each taken in place (see Register), so all of them are of `kind`.
  uint32_t firstGeneration = 0;  // table's mutex
  uint32_t index = 0;
  uint32_t nextFree = 0;  // the next slot waiting for reuse (table's mutex)
};

namespace {
// Handles index a table of slots: a lookup is an index and a compare-and-swap, not a hash or a
// lock. Slots come in chunks that never move. A slot is reused only once more than kRetired
// others wait for reuse, and its generation, part of the handle, changes at each reuse, so a
// stale handle is recognised and, while its slot has not been reused, reported for what it was.
struct HandleTable {
  static constexpr unsigned kChunkBits = 12;
  static constexpr uint32_t kChunkSize = 1u << kChunkBits;
  nt::SpinMutex mutex;  // issuing and freeing slots
  std::array<std::atomic<HandleSlot*>, (size_t(1) << kIndexBits) / kChunkSize> chunks{};
  uint32_t issued = 0;        // slots ever used
  // Slots left, oldest first, linked through the slots themselves.
  uint32_t freeHead = 0, freeTail = 0;
  size_t freeCount = 0;

  HandleSlot* slot(uint32_t index) const {
    HandleSlot* chunk = chunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? &chunk[index & (kChunkSize - 1)] : nullptr;
  }
  void pushFree(HandleSlot* slot) {
    if (freeCount++) this->slot(freeTail)->nextFree = slot->index;
    else freeHead = slot->index;
    freeTail = slot->index;
  }
  HandleSlot* popFree() {
    HandleSlot* oldest = slot(freeHead);
    if (--freeCount) freeHead = oldest->nextFree;
    return oldest;
  }
};
constexpr size_t kRetired = 4096;
// A reused request takes a new handle in its own slot this many times; then the slot goes back to
// the table, so that a slot's generations run out no faster than when every handle is a new slot's.
constexpr uint32_t kInPlace = 1024;

// Constant-initialised, so that a lookup does not test a guard first.
constinit HandleTable gTable;
HandleTable& Table() { return gTable; }

// Slots a thread has let go of, handed to the table's free list a batch at a time, so that
// letting go of a slot takes the table's lock only now and then. A slot waits here a little
// longer before it can be reused, which only delays its reuse further. Trivially destructible,
// so that a drop reaches it without a thread-local wrapper call; its flush at the thread's exit
// is registered at the thread's first drop.
struct DropBatch {
  static constexpr size_t kSize = 32;
  HandleSlot* slots[kSize]{};
  size_t count = 0;
  size_t limit = 0;  // flushed when `count` reaches it: 0 until the exit flush is registered, 1 after it ran
  void flush() {
    std::lock_guard lock(gTable.mutex);
    for (size_t i = 0; i < count; ++i) gTable.pushFree(slots[i]);
    count = 0;
  }
};
constinit thread_local DropBatch tDropped;

// A drop after the exit flush, by a later thread-local destructor, goes to the table at once.
void FlushDropsAtExit() {
  tDropped.flush();
  tDropped.limit = 1;
}

[[gnu::noinline]] void FlushDrops(DropBatch& dropped) {
  if (dropped.limit == 0) {
    nt::RunAtThreadExit<&FlushDropsAtExit>();
    dropped.limit = DropBatch::kSize;
    if (dropped.count < dropped.limit) return;
  }
  dropped.flush();
}

// The slot is dead and unpinned: nobody reaches the object through its handle any more, and
// only one caller gets here for it.
void Drop(HandleSlot* slot) {
  std::shared_ptr<Object> last = std::move(slot->object);
  if (last->kind == Kind::Request && OfferForReuse(last, slot)) return;  // the slot stays with it
  DropBatch& dropped = tDropped;
  dropped.slots[dropped.count++] = slot;
  if (dropped.count >= dropped.limit) [[unlikely]] FlushDrops(dropped);
}
}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Driver: return "WDFDRIVER";
    case Kind::Device: return "WDFDEVICE";
    case Kind::Queue: return "WDFQUEUE";
    case Kind::Request: return "WDFREQUEST";
    case Kind::IoTarget: return "WDFIOTARGET";
    case Kind::Memory: return "WDFMEMORY";
    case Kind::SpinLock: return "WDFSPINLOCK";
    case Kind::String: return "WDFSTRING";
    case Kind::FileObject: return "WDFFILEOBJECT";
    case Kind::WorkItem: return "WDFWORKITEM";
    case Kind::Generic: return "WDFOBJECT";
  }
  return "WDFOBJECT";
}

void Report(const std::string& rule, const std::string& object, const std::string& where) {
  nt::Kernel::current().verifier.report(rule, object, where);
}

// The table's lock: an object joins the table and its parent's children in one section.
nt::SpinMutex& TreeLock() { return gTable.mutex; }

void ReturnSlot(HandleSlot* slot) {
  std::lock_guard lock(gTable.mutex);
  gTable.pushFree(slot);
}

nt::SpinMutex& Object::childrenLock() const { return childLock ? *childLock : TreeLock(); }

void Object::linkChildLocked(Object& child) {
  child.prevSibling = lastChild;
  (lastChild ? lastChild->nextSibling : firstChild) = &child;
  lastChild = &child;
  child.linked.store(true, std::memory_order_relaxed);
  childCount.store(childCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void Object::unlinkChildLocked(Object& child) {
  if (!child.linked.load(std::memory_order_relaxed)) return;
  (child.prevSibling ? child.prevSibling->nextSibling : firstChild) = child.nextSibling;
  (child.nextSibling ? child.nextSibling->prevSibling : lastChild) = child.prevSibling;
  child.prevSibling = child.nextSibling = nullptr;
  child.linked.store(false, std::memory_order_relaxed);
  childCount.store(childCount.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

Object::~Object() { dropContexts(); }

void Object::dropContexts() {
  for (const Context& c : contexts) nt::BlockPool::give(c.memory, c.size);
  contexts.clear();
}

void* Object::addContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO type, size_t sizeOverride) {
  size_t size = std::max<size_t>({sizeOverride, type->ContextSize, 1});
  void* memory = nt::BlockPool::take(size);
  std::memset(memory, 0, size);
  contexts.push_back({type, memory, size});
  return memory;
}

std::string Object::describe() const {
  char text[64];
  std::snprintf(text, sizeof text, "%s 0x%llx", KindName(kind), (unsigned long long)id);
  std::string s = text;
  if (!contexts.empty()) s += std::string(" (") + contexts.front().type->ContextName + ")";
  return s;
}

const char* Object::lockClass() const {
  if (!contexts.empty()) return contexts.front().type->ContextName;
  return KindName(kind);
}

// A child deleted on its own leaves the list before it lets go of its memory, so a child found
// in the list under the lock can still be held; the holds keep it while we look at it.
std::vector<std::shared_ptr<Object>> Object::heldChildren() const {
  std::vector<std::shared_ptr<Object>> held;
  if (childCount.load(std::memory_order_acquire) == 0) return held;
  std::lock_guard lock(childrenLock());
  held.reserve(childCount.load(std::memory_order_relaxed));
  for (Object* child = firstChild; child; child = child->nextSibling)
    if (auto hold = child->weak_from_this().lock()) held.push_back(std::move(hold));
  return held;
}

bool Object::treeNeedsPassive() const {
  if (passiveCleanup()) return true;
  for (const auto& child : heldChildren())
    if (child->state.load() == State::Live && child->treeNeedsPassive()) return true;
  return false;
}

// A tree with a passive-level cleanup anywhere in it, deleted above PASSIVE_LEVEL, is deleted
// whole on a worker thread, so children still finish before their parent.
void Object::deleteTree() {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL && treeNeedsPassive()) {
    auto self = shared_from_this();
    nt::Kernel::current().queueWorkItem([self] { self->deleteTreeNow(); });
    return;
  }
  deleteTreeNow();
}

void Object::deleteTreeNow() {
  // Most objects (every request in the common case) have no child: no snapshot to make.
  if (childCount.load(std::memory_order_acquire) != 0) {
    auto snapshot = heldChildren();
    // Under the lock that guards the children, as a queue's request completed meanwhile takes its
    // own deletion under it (Queue::requestCompleted).
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
      bool mine;
      {
        std::lock_guard lock(childrenLock());
        mine = (*it)->beginDeletion();
      }
      if (mine) (*it)->deleteTreeNow();
    }
  }
  // The handle's slot keeps the object until release() below lets it go.
  disposing();
  if (cleanup) cleanup(handle());
  // A request completed by its driver has left its queue's list already, under the lock its
  // completion took.
  if (parent && linked.load(std::memory_order_relaxed)) {
    std::lock_guard lock(parent->childrenLock());
    parent->unlinkChildLocked(*this);
  }
  state.store(State::Deleted, std::memory_order_release);
  // A child deleted on its own may finish after its parent; it keeps the parent's memory until
  // it has left the parent's list.
  parentHold.reset();
  release();
}

void Object::release() {
  long left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left > 0) return;
  if (left < 0) {
    Report("object dereferenced more often than referenced", describe(), "WdfObjectDereference");
    return;
  }
  if (destroy) destroy(handle());
  finalRelease();
  if (!id || !slot) return;
  const uint32_t generation = Parts(id).generation;
  // The request this thread's innermost scope dispatches, completed there: the scope's pin goes
  // with the handle, in one operation (see PresentScope::pinGoesWithHandle).
  PresentScope::Handles* presented = detail::tPresented;
  const bool scopes = presented && presented->pinGoesWithHandle && presented->slot[0] == slot && presented->value[0] == id;
  const uint64_t gone = scopes ? kLive + 1 : kLive;
  uint64_t word = slot->word.load(std::memory_order_relaxed);
  do {
    if (GenerationOf(word) != generation || !(word & kLive)) return;
  } while (!slot->word.compare_exchange_weak(word, word - gone, std::memory_order_acq_rel, std::memory_order_relaxed));
  if (scopes) presented->slot[0] = nullptr;
  if (((word - gone) & kPins) == 0) Drop(slot);  // else the last call that holds it drops it
}

void Unpin(HandleSlot* slot) {
  uint64_t word = slot->word.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (!(word & kLive) && (word & kPins) == 0) Drop(slot);
}

NTSTATUS CheckAttributes(PWDF_OBJECT_ATTRIBUTES attributes, const char* api) {
  if (attributes && attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
    Report("object attributes not initialised", "WDF_OBJECT_ATTRIBUTES", api);
    return STATUS_WDF_OBJECT_ATTRIBUTES_INVALID;
  }
  return STATUS_SUCCESS;
}

namespace {
// A new slot from the table (its lock held), or null once the table is full.
HandleSlot* IssueSlot(HandleTable& table, uint32_t& generation) {
  HandleSlot* slot;
  generation = 0;
  if (table.freeCount > kRetired || (table.issued > kIndexMask && table.freeCount)) {
    slot = table.popFree();
    generation = (GenerationOf(slot->word.load(std::memory_order_relaxed)) + 1) & kGenerationMask;
  } else if (table.issued <= kIndexMask) {
    uint32_t index = table.issued++;
    auto& chunk = table.chunks[index >> HandleTable::kChunkBits];
    if (!chunk.load(std::memory_order_relaxed)) {
      auto* slots = new HandleSlot[HandleTable::kChunkSize];
      for (uint32_t i = 0; i < HandleTable::kChunkSize; ++i) slots[i].index = index + i;
      chunk.store(slots, std::memory_order_release);
    }
    slot = table.slot(index);
  } else {
    return nullptr;
  }
  slot->firstGeneration = generation;
  return slot;
}
}  // namespace

Object* Register(std::shared_ptr<Object> object, PWDF_OBJECT_ATTRIBUTES attributes, Object* defaultParent, bool holdParent,
                 HandleSlot** pin, bool linkLater) {
  Object& self = *object;
  Object* parent = defaultParent;
  if (attributes && attributes->ParentObject) {
    if (auto p = Find(attributes->ParentObject, "object attributes ParentObject")) parent = p.get();
  }
  if (attributes) {
    object->cleanup = attributes->EvtCleanupCallback;
    object->destroy = attributes->EvtDestroyCallback;
    object->level = attributes->ExecutionLevel;
    if (attributes->ContextTypeInfo) object->addContext(attributes->ContextTypeInfo, attributes->ContextSizeOverride);
  }
  self.passive = self.level == WdfExecutionLevelPassive ||
                 (self.level != WdfExecutionLevelDispatch && parent && parent->passive);
  HandleTable& table = Table();
  // A reused request's slot is dead, unpinned and its own: a new generation there needs no lock,
  // and a stale handle of the slot's earlier requests is still told apart by its generation.
  HandleSlot* slot = std::exchange(self.slot, nullptr);
  uint32_t generation = 0;
  if (slot) {
    generation = (GenerationOf(slot->word.load(std::memory_order_relaxed)) + 1) & kGenerationMask;
    if (generation == 0 || generation - slot->firstGeneration >= kInPlace) {  // nor past a wrap
      ReturnSlot(slot);
      slot = nullptr;
    }
  }
  // The table's lock also guards the children of most parents: taken once for both.
  const bool linkHere = parent && !linkLater;
  std::unique_lock lock(table.mutex, std::defer_lock);
  if (!slot || (linkHere && &parent->childrenLock() == &table.mutex)) lock.lock();
  if (!slot && !(slot = IssueSlot(table, generation))) {
    Report("handle table full", object->describe(), "object creation");
    // Handle 0, as the caller is told; kept, as the caller may have given us its only reference.
    static auto* const unregistered = new std::vector<std::shared_ptr<Object>>;
    unregistered->push_back(std::move(object));
    return &self;
  }
  if (lock.owns_lock()) slot->kind = self.kind;  // a slot reused in place keeps its request's
  self.id = HandleValue(slot->index, generation);
  self.slot = slot;
  slot->object = std::move(object);  // the caller keeps its own
  slot->word.store(uint64_t(generation) << kGenerationShift | kLive | (pin ? 1 : 0), std::memory_order_release);
  if (pin) *pin = slot;
  self.parent = parent;
  if (parent && holdParent) self.parentHold = parent->shared_from_this();
  if (!linkHere) return &self;
  if (&parent->childrenLock() == &table.mutex) {
    parent->linkChildLocked(self);
    return &self;
  }
  if (lock.owns_lock()) lock.unlock();
  std::lock_guard childLock(parent->childrenLock());
  parent->linkChildLocked(self);
  return &self;
}

namespace {
// A handle not in the table: stale (what it was, if remembered) or never issued. Only this path
// takes the table's lock and formats text; it is kept out of the lookup's own code.
[[gnu::cold, gnu::noinline]] void ReportUnknownHandle(HandleTable& table, uintptr_t value, const char* api) {
  if (!value) {
    Report("NULL handle", "WDFOBJECT", api);
    return;
  }
  bool issued = false;
  std::optional<Kind> was;
  if (HandleParts handle = Parts(value); handle.wellFormed) {
    std::lock_guard lock(table.mutex);
    if (const HandleSlot* slot = handle.index < table.issued ? table.slot(handle.index) : nullptr) {
      uint64_t word = slot->word.load(std::memory_order_acquire);
      uint32_t current = GenerationOf(word);
      issued = handle.generation <= current;
      // The slot's object, gone, or one of the requests the slot had before its current one.
      if ((handle.generation == current && !(word & kLive)) ||
          (handle.generation >= slot->firstGeneration && handle.generation < current))
        was = slot->kind;
    }
  }
  char text[48];
  std::snprintf(text, sizeof text, "%s 0x%llx", was ? KindName(*was) : "handle", (unsigned long long)value);
  std::string_view call = api;
  if (was == Kind::Request) {
    // A received request is gone once completed: a later call is a second completion or a
    // touch after completion.
    Report(call.starts_with("WdfRequestComplete") ? "request completed twice" : "request used after completion", text, api);
  } else {
    Report(issued ? "object used after deletion" : "invalid handle", text, api);
  }
}
[[gnu::cold, gnu::noinline]] void ReportDeleted(const Object& object, const char* api) {
  Report("object used after deletion", object.describe(), api);
}
}  // namespace

// While the driver's callback runs, a call on the handles a scope presents needs no pin of its
// own. A call still checks the slot, so an object gone meanwhile (a request completed) is
// reported as before.
constinit thread_local PresentScope::Handles* detail::tPresented = nullptr;
using detail::tPresented;

namespace {
HandleSlot* SlotOf(const Object& object) { return object.slot; }
}  // namespace

[[gnu::always_inline]] inline void PresentScope::present(size_t at, Object* object) {
  HandleSlot* slot = SlotOf(*object);
  handles_.set(at, object->id, object, slot, slot->word, LiveHigh(Parts(object->id).generation));
}

// Once the pin on `pinned` is held: the handles go on this thread's scope.
void PresentScope::enter(Object& pinned, Object* kept1, Object* kept2) {
  present(0, &pinned);
  if (kept1 && kept1->id) present(1, kept1);
  if (kept2 && kept2->id) present(2, kept2);
  saved_ = tPresented;
  tPresented = &handles_;
}

PresentScope::PresentScope(Object& pinned, Object* kept1, Object* kept2) {
  if (!pinned.id) return;
  HandleSlot* slot = SlotOf(pinned);
  uint32_t generation = Parts(pinned.id).generation;
  uint64_t word = slot->word.load(std::memory_order_relaxed);
  while (!pinned_ && GenerationOf(word) == generation && (word & kLive))
    if (slot->word.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_relaxed)) pinned_ = slot;
  if (pinned_) enter(pinned, kept1, kept2);
}

HandleSlot* PinAgain(const Object& object) {
  HandleSlot* slot = SlotOf(object);
  slot->word.fetch_add(1, std::memory_order_relaxed);  // the caller's pin keeps the slot
  return slot;
}

PresentScope::PresentScope(Object& pinned, HandleSlot* pin, Object* kept1, Object* kept2) : pinned_(pin) {
  if (pinned_) enter(pinned, kept1, kept2);
}

PresentScope::~PresentScope() {
  if (!pinned_) return;
  tPresented = saved_;
  for (size_t i = Handles::kFixed; i < handles_.used; ++i) Unpin(handles_.slot[i]);
  if (HandleSlot* pin = handles_.slot[0]) Unpin(pin);  // unless it went with its object's handle
}

namespace {
[[gnu::cold, gnu::noinline]] void ReportWrongKind(const Object& object, Kind kind, const char* api) {
  Report("handle of the wrong type", object.describe(), std::string(api) + " expects " + KindName(kind));
}

// A found object the call may not use: deleted (unless allowed) or of another kind. Inline, as
// it runs on every lookup.
[[gnu::always_inline]] inline bool Unusable(const Object& object, std::optional<Kind> kind, const char* api, bool allowDeleted) {
  if (!allowDeleted && object.state.load(std::memory_order_relaxed) == Object::State::Deleted) [[unlikely]] {
    if (api) ReportDeleted(object, api);
    return true;
  }
  if (kind && object.kind != *kind) [[unlikely]] {
    ReportWrongKind(object, *kind, api);
    return true;
  }
  return false;
}
}  // namespace

[[gnu::cold]] Object* detail::PresentedUnusable(const Object& object, std::optional<Kind> kind, const char* api, bool allowDeleted) {
  Unusable(object, kind, api, allowDeleted);
  return nullptr;
}

Object* detail::PinSlot(uintptr_t value, std::optional<Kind> kind, const char* api, bool allowDeleted,
                        HandleSlot*& pinnedSlot) {
  HandleTable& table = Table();
  HandleParts parts = Parts(value);
  HandleSlot* slot = parts.wellFormed ? table.slot(parts.index) : nullptr;
  bool pinned = false;
  if (slot) {
    uint64_t word = slot->word.load(std::memory_order_relaxed);
    while (!pinned && GenerationOf(word) == parts.generation && (word & kLive))
      pinned = slot->word.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  if (!pinned) [[unlikely]] {
    if (api) ReportUnknownHandle(table, value, api);
    return nullptr;
  }
  Object* object = slot->object.get();
  if (Unusable(*object, kind, api, allowDeleted)) [[unlikely]] {
    Unpin(slot);
    return nullptr;
  }
  // Inside a scope the pin stays until the scope ends, and the callback's next calls on the
  // handle are made at the call.
  if (PresentScope::Handles* presented = tPresented;
      presented && presented->take(value, object, slot, slot->word, LiveHigh(parts.generation)))
    return object;
  pinnedSlot = slot;
  return object;
}

namespace {
// Sets the lock bit of a slot the caller has pinned, once no other holder has it.
void TakeLockBit(HandleSlot* slot) {
  uint64_t word = slot->word.load(std::memory_order_relaxed);
  for (;;) {
    if (word & kLocked) {
      nt::YieldCore();
      word = slot->word.load(std::memory_order_relaxed);
    } else if (slot->word.compare_exchange_weak(word, word | kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
  }
}

// Inside another lock, or for a handle that is not a live spin lock's: looked up and pinned
// first, so that a second acquire by this thread is reported rather than waited on for ever.
[[gnu::noinline]] SpinLock* AcquireChecked(WDFSPINLOCK handle, const char* api, KIRQL& old) {
  HandleSlot* pinned = nullptr;
  auto* lock = static_cast<SpinLock*>(Pin(handle, Kind::SpinLock, api, false, pinned));
  if (!lock) return nullptr;
  if (!pinned) {
    // Presented by a scope, which vouches for it: the hold takes a pin of its own.
    pinned = SlotOf(*lock);
    pinned->word.fetch_add(1, std::memory_order_relaxed);
  }
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  if (!nt::NoteLockAcquire(lock, lock->lockClassName, api, handle)) {
    KeLowerIrql(old);  // reported, and not taken
    Unpin(pinned);
    return nullptr;
  }
  TakeLockBit(pinned);
  return lock;
}

// Pinned and taken, but not a live spin lock: let go, then reported as the lookup reports it.
[[gnu::cold, gnu::noinline]] SpinLock* AcquiredUnusable(HandleSlot* slot, Object& object, const char* api, KIRQL old) {
  slot->word.fetch_and(~kLocked, std::memory_order_release);
  KeLowerIrql(old);
  Unusable(object, Kind::SpinLock, api, false);
  Unpin(slot);
  return nullptr;
}

// Pinned and taken by this thread, which held no lock: recorded as its first hold.
inline SpinLock* TakenFree(HandleSlot* slot, WDFSPINLOCK handle, const char* api, KIRQL old) {
  Object* object = slot->object.get();
  if (object->kind != Kind::SpinLock || object->state.load(std::memory_order_relaxed) == Object::State::Deleted) [[unlikely]]
    return AcquiredUnusable(slot, *object, api, old);
  auto* lock = static_cast<SpinLock*>(object);
  nt::detail::HeldLockStack& held = nt::detail::tHeldLocks;
  held.locks[0] = {lock, lock->lockClassName, handle};
  held.count = 1;
  return lock;
}
}  // namespace

namespace {
// Takes a lock the caller has found taken, or whose word moved under it, at DISPATCH_LEVEL and
// holding no other: waits for it to be free, then pins and takes it in one compare-and-swap.
// Apart from the fast path, so that the fast path saves no registers.
[[gnu::noinline]] SpinLock* AcquireFree(HandleSlot* slot, uint32_t generation, WDFSPINLOCK handle, const char* api, KIRQL& old) {
  uint64_t word = slot->word.load(std::memory_order_relaxed);
  while (GenerationOf(word) == generation && (word & kLive)) {
    if (word & kLocked) {
      nt::YieldCore();
      word = slot->word.load(std::memory_order_relaxed);
      continue;
    }
    if (slot->word.compare_exchange_weak(word, (word + 1) | kLocked, std::memory_order_acquire, std::memory_order_relaxed))
      return TakenFree(slot, handle, api, old);
  }
  KeLowerIrql(old);  // gone: the lookup reports it
  return AcquireChecked(handle, api, old);
}
}  // namespace

SpinLock* AcquireSpinLock(WDFSPINLOCK handle, const char* api, KIRQL& old) {
  HandleParts parts = Parts(reinterpret_cast<uintptr_t>(handle));
  HandleSlot* slot = parts.wellFormed ? Table().slot(parts.index) : nullptr;
  // Inside a lock, or above DISPATCH_LEVEL (which the raise reports), the checked way.
  if (!slot || nt::detail::tHeldLocks.count != 0 || KeGetCurrentIrql() > DISPATCH_LEVEL)
    return AcquireChecked(handle, api, old);
  // This thread holds no lock, so not this one: when it is free, one compare-and-swap pins and
  // takes it.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  uint64_t word = slot->word.load(std::memory_order_relaxed);
  if (GenerationOf(word) == parts.generation && (word & (kLive | kLocked)) == kLive &&
      slot->word.compare_exchange_strong(word, (word + 1) | kLocked, std::memory_order_acquire, std::memory_order_relaxed))
      [[likely]]
    return TakenFree(slot, handle, api, old);
  return AcquireFree(slot, parts.generation, handle, api, old);
}

void ReleaseSpinLock(const SpinLock& lock) {
  HandleSlot* slot = SlotOf(lock);
  uint64_t word = slot->word.fetch_sub(kLocked | 1, std::memory_order_acq_rel) - (kLocked | 1);
  if (!(word & kLive) && (word & kPins) == 0) Drop(slot);
}

namespace {
// The lock was deleted by another thread while held: it goes with this last pin, at the level
// it was held at, as any release lets it go.
[[gnu::noinline]] void DropThenLower(HandleSlot* slot, KIRQL old) {
  Drop(slot);
  KeLowerIrql(old);
}
}  // namespace

void ReleaseSpinLockAndLower(const SpinLock& lock) {
  KIRQL old = lock.oldIrql;  // read before the release: the next holder writes it
  HandleSlot* slot = SlotOf(lock);
  uint64_t word = slot->word.fetch_sub(kLocked | 1, std::memory_order_acq_rel) - (kLocked | 1);
  if (!(word & kLive) && (word & kPins) == 0) [[unlikely]] return DropThenLower(slot, old);
  KeLowerIrql(old);
}

}  // namespace wdf

namespace wdf::host {
// Objects whose last reference has not gone (a dead object a call still holds is not counted),
// counted when asked rather than kept on every creation and release.
size_t LiveObjectCount() {
  auto& table = wdf::Table();
  std::lock_guard lock(table.mutex);
  size_t live = 0;
  for (uint32_t index = 0; index < table.issued; ++index)
    if (table.slot(index)->word.load(std::memory_order_acquire) & wdf::kLive) ++live;
  return live;
}
}  // namespace wdf::host

using namespace wdf;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
  auto object = Borrow(Handle, "WdfObjectGetTypedContext", true);
  if (!object) return NULL;
  if (!object->contexts.empty() && object->contexts.front().type == TypeInfo) [[likely]]
    return object->contexts.front().memory;
  for (const Object::Context& c : object->contexts) {
    if (c.type == TypeInfo || c.type->UniqueType == TypeInfo->UniqueType ||
        std::strcmp(c.type->ContextName, TypeInfo->ContextName) == 0)
      return c.memory;
  }
  return NULL;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context) {
  if (NTSTATUS status = CheckAttributes(ContextAttributes, "WdfObjectAllocateContext"); !NT_SUCCESS(status)) return status;
  auto object = Borrow(Handle, "WdfObjectAllocateContext");
  if (!object) return STATUS_INVALID_HANDLE;
  if (!ContextAttributes || !ContextAttributes->ContextTypeInfo) return STATUS_INVALID_PARAMETER;
  for (const Object::Context& c : object->contexts)
    if (c.type == ContextAttributes->ContextTypeInfo) return STATUS_OBJECT_NAME_COLLISION;
  void* memory = object->addContext(ContextAttributes->ContextTypeInfo, ContextAttributes->ContextSizeOverride);
  if (Context) *Context = memory;
  return STATUS_SUCCESS;
}

NTSTATUS WdfObjectCreate(PWDF_OBJECT_ATTRIBUTES Attributes, WDFOBJECT* Object_) {
  if (NTSTATUS status = CheckAttributes(Attributes, "WdfObjectCreate"); !NT_SUCCESS(status)) return status;
  if (auto status = nt::Kernel::current().faults.hit("WdfObjectCreate")) return *status;
  auto object = std::make_shared<Object>(Kind::Generic);
  Register(object, Attributes, CurrentDriver());
  *Object_ = object->handle();
  return STATUS_SUCCESS;
}

VOID WdfObjectDelete(WDFOBJECT Handle) {
  auto object = Borrow(Handle, "WdfObjectDelete");
  if (!object) return;
  if (object->kind == Kind::Device || object->kind == Kind::Driver || object->kind == Kind::FileObject) {
    Report("the driver may not delete this object", object->describe(), "WdfObjectDelete");
    return;
  }
  if (object->kind == Kind::Request) {
    auto* request = static_cast<Request*>(object.get());
    if (!request->driverCreated) {
      Report("delete of a request the driver did not create", object->describe(), "WdfObjectDelete");
      return;
    }
    if (request->inFlight.load()) {
      Report("request deleted while in flight", object->describe(), "WdfObjectDelete");
      return;
    }
  }
  if (!object->beginDeletion()) {
    Report("object deleted twice", object->describe(), "WdfObjectDelete");
    return;
  }
  object->deleteTree();
}

VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID, LONG, PCSTR) {
  if (auto object = Borrow(Handle, "WdfObjectReference", true)) object->addReference();
}

VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID, LONG, PCSTR) {
  if (auto object = Borrow(Handle, "WdfObjectDereference", true)) object->release();
}
