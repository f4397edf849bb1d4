// The driver package reader: what it takes from a function driver's INF, and the packages it
// refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/io.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Laid out like a real function driver's package. Section references differ in case from the
// section names on purpose: INF names are case-insensitive.
constexpr const char* kPackage = R"(; Ferrow test package
[Version]
Signature   = "$WINDOWS NT$"
Class       = Bluetooth ; the class of the device
ClassGuid   = {e0cbf06c-cd8b-4647-bb8a-263b43f0f974}
Provider    = %ProviderName%
DriverVer   = 01/15/2024,1.0.0.0
CatalogFile = foo.cat

[Manufacturer]
%ManufacturerName% = Models,NTamd64

[Models.NTamd64]
; two devices, one hardware id each
%DeviceDesc%     = Foo_Install, BTHENUM\{00001101-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&0001
%DeviceDescAlt%  = foo_install, BTHENUM\{00001101-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&0002

[Foo_Install.NT]
CopyFiles = Foo_CopyFiles

[Foo_CopyFiles]
foo.sys

[FOO_INSTALL.NT.Services]
AddService = Foo, 0x00000002, foo_service_install

[Foo_Service_Install]
DisplayName   = %ServiceDesc%
ServiceType   = 1               ; SERVICE_KERNEL_DRIVER
StartType     = 3               ; SERVICE_DEMAND_START
ErrorControl  = 1
ServiceBinary = %12%\foo.sys

[Strings]
ProviderName     = "Ferrow; Project, Inc." ; quoted: the ';' and ',' are part of the value
ManufacturerName = "Ferrow"
DeviceDesc       = "Ferrow Serial Device"
DeviceDescAlt    = "Ferrow Serial Device, second model"
ServiceDesc      = "Ferrow Service"
)";

// One replacement of exact, case-sensitive text. The spelling and column spacing of `from` must
// match the package, or the edit has nothing to act on.
struct Edit {
  std::string from, to;
};

// Works on its own copy, so kPackage stays intact for the next case. Edits apply in order, each to
// the result of the one before, and each replaces only the first match.
std::string Edited(std::string text, const std::vector<Edit>& edits) {
  for (const Edit& e : edits) {
    size_t at = text.find(e.from);
    // A missing `from` has to fail the test: the package would otherwise stay whole and the case
    // would no longer exercise its defect. EXPECT is used because gtest's ASSERT macros can't
    // return from a function with a result.
    EXPECT_NE(at, std::string::npos) << "the package has no '" << e.from << "'";
    if (at != std::string::npos) text.replace(at, e.from.size(), e.to);
  }
  return text;
}

// Expects bare LF input: "a\nb" becomes "a\r\nb", while text already in CRLF would end up with
// "\r\r\n".
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(InfParser, ReadsAFunctionDriverPackage) {
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CRLF line ends" : "LF line ends");
    std::string error;
    auto package = io::ParseInf("foo.inf", crlf ? WithCrLf(kPackage) : std::string(kPackage), error);
    // Stops before the dereferences below; a failure in the LF pass also skips the CRLF pass.
    ASSERT_TRUE(package) << error;
    EXPECT_EQ(package->name, "foo.inf");
    EXPECT_EQ(package->className, "Bluetooth");
    // The value comes through %ProviderName% from [Strings], and its quoted ';' must not start a
    // comment, unlike the one after Bluetooth in the Class entry.
    EXPECT_EQ(package->provider, "Ferrow; Project, Inc.");
    // ElementsAre also checks order: ids follow the model lines, though these spell the install
    // section Foo_Install and foo_install.
    EXPECT_THAT(package->hardwareIds,
                ElementsAre("BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&0001",
                            "BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&0002"));
    EXPECT_EQ(package->serviceName, "Foo");
    // ServiceBinary is %12%\foo.sys; only the file name is kept.
    EXPECT_EQ(package->binaryName, "foo.sys");
  }
}

TEST(InfParser, RefusesIncompletePackagesAndSaysWhy) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    const char* errorFragment;
  };
  // Each case spoils one thing in a package the test above accepts, so the refusal can be put down
  // to that edit. Removing the hardware ids takes two edits, one per model line, where ';' turns
  // the id into a comment.
  const Case cases[] = {
      {"no [Version]", {{"[Version]", "[Versions]"}}, "Version"},
      {"no Signature", {{"Signature   = \"$WINDOWS NT$\"", ""}}, "Signature"},
      {"no [Manufacturer]", {{"[Manufacturer]", "[Makers]"}}, "Manufacturer"},
      {"no models section", {{"[Models.NTamd64]", "[Models.NTarm64]"}}, "models"},
      {"models without hardware ids",
       {{"Foo_Install, BTHENUM", "Foo_Install ; BTHENUM"}, {"foo_install, BTHENUM", "foo_install ; BTHENUM"}},
       "models"},
      {"no Services section", {{"[FOO_INSTALL.NT.Services]", "[Foo_Install.NT.Other]"}}, "AddService"},
      {"AddService without its install section", {{"0x00000002, foo_service_install", "0x00000002"}}, "AddService"},
      {"no ServiceBinary", {{"ServiceBinary = %12%\\foo.sys", ""}}, "ServiceBinary"},
      {"unterminated section header", {{"[Strings]", "[Strings"}}, "]"},
      {"entry before any section", {{"; Ferrow test package", "Signature = x"}}, "section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so an earlier message can't satisfy a later check.
    std::string error;
    auto package = io::ParseInf("foo.inf", Edited(kPackage, c.edits), error);
    EXPECT_FALSE(package);
    EXPECT_FALSE(error.empty());
    EXPECT_THAT(error, HasSubstr(c.errorFragment));
  }
}

}  // namespace
