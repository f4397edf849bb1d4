// Arbitrary bytes as a remote device's SDP stream: validation, conversion to a tree and the
// element walker must never crash, read past the end or leak. A stream that converts must
// encode to a valid stream that converts back to the same encoding.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nt/host.h"
#include "sdp_library.h"

namespace {

constexpr ULONG kTag = POOL_TAG('f', 'u', 'z', 'z');

nt::Kernel& Machine() {
  static nt::Kernel kernel;
  return kernel;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

// Encodes tree, frees it, and returns the stream (from pool).
PUCHAR Reencode(PSDP_TREE_ROOT_NODE tree, ULONG& size) {
  PUCHAR stream = nullptr;
  NTSTATUS status = bth::sdp::SdpConvertTreeToStream(tree, &stream, &size, kTag);
  bth::sdp::SdpFreeTree(tree);
  Check(NT_SUCCESS(status) && stream);
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Machine();
  if (size > 0x10000) return 0;
  // An exact-size copy, so that any read past the end is caught.
  std::unique_ptr<UCHAR[]> stream(new UCHAR[size ? size : 1]);
  if (size) std::memcpy(stream.get(), data, size);
  ULONG length = (ULONG)size;

  ULONG_PTR errorByte = 0;
  NTSTATUS valid = bth::sdp::SdpValidateStream(stream.get(), length, &errorByte);
  Check(NT_SUCCESS(valid) || errorByte < size || size == 0);

  PUCHAR element = nullptr;
  ULONG elementSize = 0;
  for (size_t steps = 0; steps <= size; ++steps) {
    bth::sdp::SdpGetNextElement(stream.get(), length, element, &element, &elementSize, nullptr, nullptr);
    if (!element) break;
    Check(element >= stream.get() && element + elementSize <= stream.get() + size);
  }

  PSDP_TREE_ROOT_NODE tree = nullptr;
  if (NT_SUCCESS(bth::sdp::SdpConvertStreamToTree(stream.get(), length, &tree, kTag))) {
    Check(NT_SUCCESS(valid));
    ULONG firstSize = 0;
    PUCHAR first = Reencode(tree, firstSize);
    Check(NT_SUCCESS(bth::sdp::SdpValidateStream(first, firstSize, nullptr)));
    PSDP_TREE_ROOT_NODE again = nullptr;
    Check(NT_SUCCESS(bth::sdp::SdpConvertStreamToTree(first, firstSize, &again, kTag)));
    ULONG secondSize = 0;
    PUCHAR second = Reencode(again, secondSize);
    Check(firstSize == secondSize && std::memcmp(first, second, firstSize) == 0);
    ExFreePoolWithTag(first, kTag);
    ExFreePoolWithTag(second, kTag);
  } else {
    Check(tree == nullptr);
  }
  Check(Machine().poolBlocks().empty());
  return 0;
}
