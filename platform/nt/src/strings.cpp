// Counted strings, their conversions and DbgPrint.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kernel_impl.h"

using namespace nt;

namespace {
// Pool tag of string buffers the conversions allocate.
constexpr ULONG kStringTag = POOL_TAG('S', 't', 'r', 'g');

// Folds ASCII letters only, 0x61 to 0x41 for example; other letters still compare by exact code.
WCHAR Upcase(WCHAR c) { return (c >= u'a' && c <= u'z') ? WCHAR(c - 32) : c; }
}  // namespace

std::string nt::GuidText(const GUID& g) {
  // The text is 38 characters with braces and dashes, so 40 bytes leave room for the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(g.Data1), g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool nt::EqualNoCase(std::string_view a, std::string_view b) {
  // Strings of different length are unequal. The unsigned char casts matter because tolower is
  // undefined for negative values other than EOF.
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// Returns how many leading bytes match, not an ordering: equal blocks give Length, and a
// difference in the first byte gives 0.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto* a = static_cast<const UCHAR*>(Source1);
  auto* b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

// Copies nothing: Buffer points at the source, which must outlive the string. For u"ab" Length is
// 4 and MaximumLength 6, both in bytes, the latter with the terminator. A null source gives an
// empty string with a null buffer.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  size_t n = 0;
  if (SourceString)
    while (SourceString[n]) ++n;
  DestinationString->Length = (USHORT)(n * sizeof(WCHAR));
  DestinationString->MaximumLength = SourceString ? (USHORT)((n + 1) * sizeof(WCHAR)) : 0;
  DestinationString->Buffer = const_cast<PWCH>(SourceString);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  size_t n = SourceString ? std::strlen(SourceString) : 0;
  DestinationString->Length = (USHORT)n;
  DestinationString->MaximumLength = SourceString ? (USHORT)(n + 1) : 0;
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (!SourceString) {
    DestinationString->Length = 0;
    return;
  }
  // Truncates silently to what fits. With MaximumLength 5 and an 8-byte source, n is 5 and then 4,
  // since half a character must not be copied.
  USHORT n = std::min(DestinationString->MaximumLength, SourceString->Length);
  n &= ~1;
  std::memcpy(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  // The terminator is optional: it is written only if a whole WCHAR still fits and is not counted
  // in Length.
  if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

// The sign gives the order. The first differing character decides; if one string is a prefix of
// the other, the shorter sorts first, so "ab" against "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
  for (size_t i = 0; i < std::min(n1, n2); ++i) {
    WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
    if (CaseInSensitive) a = Upcase(a), b = Upcase(b);
    if (a != b) return (LONG)a - (LONG)b;
  }
  return (LONG)n1 - (LONG)n2;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// With AllocateDestinationString the buffer comes from pool under kStringTag, and the caller must
// release it with RtlFreeAnsiString. Otherwise the caller's buffer needs room for the characters
// only: five fit a MaximumLength of 5, just without a terminator. Characters beyond ASCII become
// '?'.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  if (!DestinationString || !SourceString) return STATUS_INVALID_PARAMETER;
  const size_t n = SourceString->Length / sizeof(WCHAR);
  if (n + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    auto* buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, n + 1, kStringTag));
    if (!buffer) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = (USHORT)(n + 1);
  } else if (DestinationString->MaximumLength < n) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < n; ++i) {
    WCHAR c = SourceString->Buffer[i];
    DestinationString->Buffer[i] = c < 0x80 ? (CHAR)c : '?';
  }
  DestinationString->Length = (USHORT)n;
  if (n < DestinationString->MaximumLength) DestinationString->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString && AnsiString->Buffer) {
    // Must be the tag used to allocate, or the pool reports a mismatch. Clearing Buffer afterwards
    // makes a second call harmless.
    ExFreePoolWithTag(AnsiString->Buffer, kStringTag);
    AnsiString->Buffer = NULL;
    AnsiString->Length = AnsiString->MaximumLength = 0;
  }
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  if (!DestinationString || !SourceString) return STATUS_INVALID_PARAMETER;
  const size_t n = SourceString->Length;
  // The size in bytes, terminator included, must fit a USHORT: 32766 characters need 65534 bytes
  // and pass, 32767 need 65536 and fail.
  if ((n + 1) * sizeof(WCHAR) > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, (n + 1) * sizeof(WCHAR), kStringTag));
    if (!buffer) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = (USHORT)((n + 1) * sizeof(WCHAR));
  } else if (DestinationString->MaximumLength < n * sizeof(WCHAR)) {
    return STATUS_BUFFER_OVERFLOW;
  }
  // Each byte becomes one character. Without the UCHAR cast a signed char 0xE9 would widen to
  // 0xFFE9 instead of 0x00E9.
  for (size_t i = 0; i < n; ++i) DestinationString->Buffer[i] = (UCHAR)SourceString->Buffer[i];
  DestinationString->Length = (USHORT)(n * sizeof(WCHAR));
  if ((n + 1) * sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString && UnicodeString->Buffer) {
    ExFreePoolWithTag(UnicodeString->Buffer, kStringTag);
    UnicodeString->Buffer = NULL;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// DbgPrint: each conversion is handed to snprintf with its own argument, except the kernel's
// string conversions (%wZ, %ws, %Z, %S), which are formatted here.
namespace {
void AppendWide(std::string& out, const WCHAR* s, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(s[i] < 0x80 ? (char)s[i] : '?');
}

// Arguments are taken from args from left to right, so each branch must read exactly the type its
// conversion was given, or every later argument is misread.
std::string Format(const char* format, va_list args) {
  std::string out;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    // Marks the start of the conversion, so its full text, flags and width included, can be handed
    // to snprintf.
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    while (*p && std::strchr("-+ #0", *p)) ++p;
    bool starWidth = false;
    if (*p == '*') starWidth = true, ++p;
    while (*p >= '0' && *p <= '9') ++p;
    bool starPrecision = false;
    if (*p == '.') {
      ++p;
      if (*p == '*') starPrecision = true, ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (p[0] == 'w' && p[1] == 'Z') {
      p += 2;
      auto* s = va_arg(args, PCUNICODE_STRING);
      if (s && s->Buffer) AppendWide(out, s->Buffer, s->Length / sizeof(WCHAR));
      else out += "(null)";
      continue;
    }
    if ((p[0] == 'w' && p[1] == 's') || p[0] == 'S') {
      // Steps over one character for %S and two for %ws.
      p += p[0] == 'S' ? 1 : 2;
      auto* s = va_arg(args, PCWSTR);
      if (!s) out += "(null)";
      else {
        size_t n = 0;
        while (s[n]) ++n;
        AppendWide(out, s, n);
      }
      continue;
    }
    if (p[0] == 'Z') {
      ++p;
      auto* s = va_arg(args, PCANSI_STRING);
      // Appends by Length, as a counted string need not be terminated.
      if (s && s->Buffer) out.append(s->Buffer, s->Length);
      else out += "(null)";
      continue;
    }
    // h and hh leave the length at kInt, because short and char arguments are promoted to int when
    // passed through an ellipsis.
    enum { kInt, kLong, kLongLong, kSize } length = kInt;
    if (p[0] == 'h') {
      ++p;
      if (*p == 'h') ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      length = kLongLong, p += 2;
    } else if (p[0] == 'l') {
      length = kLong, ++p;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      length = kLongLong, p += 3;
    } else if (p[0] == 'z' || p[0] == 'j' || p[0] == 't') {
      length = kSize, ++p;
    }
    char conversion = *p ? *p++ : 0;
    // For "%08I64x" this is the whole conversion, which becomes "%08llx" below.
    std::string piece(start, p);
    // Windows' %I64 is %ll here.
    if (auto at = piece.find("I64"); at != std::string::npos) piece.replace(at, 3, "ll");
    // Star arguments come before the value, width first, so they must be read in this order before
    // emit fetches it.
    int width = starWidth ? va_arg(args, int) : 0;
    int precision = starPrecision ? va_arg(args, int) : 0;
    // Limits one formatted conversion to 511 characters; snprintf cuts off the rest.
    char buffer[512];
    auto emit = [&](auto value) {
      if (starWidth && starPrecision) std::snprintf(buffer, sizeof buffer, piece.c_str(), width, precision, value);
      else if (starWidth) std::snprintf(buffer, sizeof buffer, piece.c_str(), width, value);
      else if (starPrecision) std::snprintf(buffer, sizeof buffer, piece.c_str(), precision, value);
      else std::snprintf(buffer, sizeof buffer, piece.c_str(), value);
      out += buffer;
    };
    switch (conversion) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
        if (length == kLongLong) emit(va_arg(args, long long));
        else if (length == kLong) emit(va_arg(args, long));
        else if (length == kSize) emit(va_arg(args, size_t));
        else emit(va_arg(args, int));
        break;
      case 'p': emit(va_arg(args, void*)); break;
      case 's': emit(va_arg(args, const char*)); break;
      case 'f': case 'g': case 'e': emit(va_arg(args, double)); break;
      // Other conversions go out as text, so %n writes through no pointer.
      default: out += piece; break;
    }
  }
  return out;
}
}  // namespace

ULONG DbgPrint(PCSTR Format_, ...) {
  va_list args;
  va_start(args, Format_);
  std::string text = Format(Format_, args);
  va_end(args);
  // The text is formatted completely first and reaches the log in a single append.
  Kernel::current().debugLog.append(text);
  return STATUS_SUCCESS;
}
