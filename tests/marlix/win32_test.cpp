// The Win32 layer a Marlix process calls, answered by a running ferrowd: argument rules checked
// before the computer is asked, the token rules, the computer's answers as Win32 errors, and a
// computer that goes away.
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "computer.h"
#include "win32/bluetoothapis.h"
#include "win32/difxapi.h"
#include "win32/process.h"
#include "win32/securitybaseapi.h"
#include "win32/strsafe.h"

namespace marlixtest {
namespace {

// The class the computer accepts; kOtherService is equally well formed but is answered with
// ERROR_NOT_SUPPORTED.
const GUID kLocalService = {0xba675d6a, 0x3011, 0x491b, {0x99, 0x26, 0x1a, 0xb7, 0x63, 0x61, 0x9c, 0xbe}};
const GUID kOtherService = {0x0000111e, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};

// Fields not set here stay zero. The copy ends the name with a NUL, which the service call insists
// on: a szName filled to its last element is refused as an invalid parameter.
BLUETOOTH_LOCAL_SERVICE_INFO Service(BOOL enabled) {
  BLUETOOTH_LOCAL_SERVICE_INFO info = {};
  info.Enabled = enabled;
  StringCchCopyW(info.szName, BLUETOOTH_MAX_SERVICE_NAME_SIZE, TEXT("BthEchoSampleSrv"));
  return info;
}

class Win32Test : public testing::Test {
 protected:
  void attach(Computer& computer) {
    std::string error;
    ASSERT_TRUE(win32::AttachProcess(computer.daemon->socket(), error)) << error;
  }
  // Runs after the test body's locals are destroyed, so a Computer declared there has already
  // stopped its daemon when the process detaches.
  void TearDown() override { win32::DetachProcess(); }

  daemontest::TempDir dir;
};

TEST(StringCchCopyW, CopiesWhatFitsAndAlwaysEndsTheDestination) {
  struct Case {
    const char* name;
    size_t capacity;
    const char16_t* source;
    HRESULT result;
    std::u16string copied;
  };
  // The capacity counts the NUL: 4 takes abc whole, while 3 leaves room for ab and reports the
  // cut. A refused capacity leaves the buffer alone, but a missing source with a usable capacity
  // still empties it.
  const Case cases[] = {
      {"fits", 8, u"abc", S_OK, u"abc"},
      {"fills it exactly, with its NUL", 4, u"abc", S_OK, u"abc"},
      {"one too long: cut, still ended", 3, u"abc", STRSAFE_E_INSUFFICIENT_BUFFER, u"ab"},
      {"no room at all", 0, u"abc", STRSAFE_E_INVALID_PARAMETER, u"zzzz"},
      {"capacity beyond the limit", size_t(STRSAFE_MAX_CCH) + 1, u"abc", STRSAFE_E_INVALID_PARAMETER, u"zzzz"},
      {"no source", 8, nullptr, STRSAFE_E_INVALID_PARAMETER, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The four z's show whether anything was written, and the zeros after them keep the buffer
    // readable as a string when nothing was. The capacity beyond the limit exceeds these 8
    // elements, so that case relies on being refused before any write.
    char16_t buffer[8] = {u'z', u'z', u'z', u'z', 0, 0, 0, 0};
    EXPECT_EQ(StringCchCopyW(buffer, c.capacity, c.source), c.result);
    EXPECT_EQ(std::u16string(buffer), c.copied);
  }
}

// Bad arguments are refused with their error before the computer is asked: nothing changes.
TEST_F(Win32Test, BadArgumentsAreRefusedAndChangeNothing) {
  // The client is privileged, so a refusal comes from the argument and not from access. The
  // service starts off and the package absent, so a call that slipped through would show in the
  // status checks at the end.
  Computer computer(dir, true);
  attach(computer);
  auto on = Service(TRUE);
  auto unterminated = Service(TRUE);
  // Every element is overwritten, the last one included, so no NUL remains within the array.
  for (auto& c : unterminated.szName) c = u'x';
  const INSTALLERINFO_W installer = {};
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing: the shared inputs
    // arrive as parameters, and kLocalService is at namespace scope.
    DWORD (*call)(const BLUETOOTH_LOCAL_SERVICE_INFO&, const BLUETOOTH_LOCAL_SERVICE_INFO&, const INSTALLERINFO_W&);
    DWORD error;
  };
  const Case cases[] = {
      {"service: no class", [](auto& on, auto&, auto&) { return BluetoothSetLocalServiceInfo(NULL, NULL, 0, &on); },
       ERROR_INVALID_PARAMETER},
      {"service: no information",
       [](auto&, auto&, auto&) { return BluetoothSetLocalServiceInfo(NULL, &kLocalService, 0, NULL); },
       ERROR_INVALID_PARAMETER},
      {"service: a radio handle nobody opened",
       [](auto& on, auto&, auto&) { return BluetoothSetLocalServiceInfo(HANDLE(0x40), &kLocalService, 0, &on); },
       ERROR_INVALID_HANDLE},
      {"service: a second instance",
       [](auto& on, auto&, auto&) { return BluetoothSetLocalServiceInfo(NULL, &kLocalService, 1, &on); },
       ERROR_NOT_SUPPORTED},
      {"service: a name without its end",
       [](auto&, auto& bad, auto&) { return BluetoothSetLocalServiceInfo(NULL, &kLocalService, 0, &bad); },
       ERROR_INVALID_PARAMETER},
      {"service: a class this computer does not offer",
       [](auto& on, auto&, auto&) { return BluetoothSetLocalServiceInfo(NULL, &kOtherService, 0, &on); },
       ERROR_NOT_SUPPORTED},
      {"install: no path", [](auto&, auto&, auto&) { return DriverPackageInstallW(NULL, 0, NULL, NULL); },
       ERROR_INVALID_PARAMETER},
      {"install: an empty path", [](auto&, auto&, auto&) { return DriverPackageInstallW(TEXT(""), 0, NULL, NULL); },
       ERROR_INVALID_PARAMETER},
      {"install: flags", [](auto&, auto&, auto&) { return DriverPackageInstallW(TEXT("ferrow.inf"), 4, NULL, NULL); },
       ERROR_NOT_SUPPORTED},
      {"install: an installer registration",
       [](auto&, auto&, auto& i) { return DriverPackageInstallW(TEXT("ferrow.inf"), 0, &i, NULL); },
       ERROR_NOT_SUPPORTED},
      {"install: a name that is not text",
       [](auto&, auto&, auto&) { return DriverPackageInstallW(u"ferrow\u00e9.inf", 0, NULL, NULL); },
       ERROR_INVALID_NAME},
      {"install: a path, not a name",
       [](auto&, auto&, auto&) { return DriverPackageInstallW(TEXT("..\\ferrow\\ferrow.inf"), 0, NULL, NULL); },
       ERROR_INVALID_NAME},
      {"install: a package the computer does not have",
       [](auto&, auto&, auto&) { return DriverPackageInstallW(TEXT("other.inf"), 0, NULL, NULL); },
       ERROR_FILE_NOT_FOUND},
      {"uninstall: a package that is not installed",
       [](auto&, auto&, auto&) { return DriverPackageUninstallW(TEXT("ferrow.inf"), 0, NULL, NULL); },
       ERROR_DRIVER_PACKAGE_NOT_IN_STORE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neighbouring cases often expect the same code, as the first two do with
    // ERROR_INVALID_PARAMETER. Without this reset, a call that forgot to set the last error would
    // pass on the value left by the case before it.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.call(on, unterminated, installer), c.error);
    // The code is both returned and left as the last error, and the two must agree.
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(computer.status("service"), "false");
  EXPECT_EQ(computer.status("package"), "ferrow.inf not installed");
}

// The service and the package, on and off, as Marlix's two buttons do them.
TEST_F(Win32Test, TheServiceAndThePackageSwitchTheDriver) {
  Computer computer(dir, true);
  attach(computer);
  auto on = Service(TRUE), off = Service(FALSE);
  // Starts as TRUE so that the FALSE expected below proves the install call wrote it.
  BOOL needReboot = TRUE;
  EXPECT_EQ(BluetoothSetLocalServiceInfo(NULL, &kLocalService, 0, &on), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(DriverPackageInstallW(TEXT("ferrow.inf"), 0, NULL, &needReboot), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(needReboot, FALSE);
  EXPECT_EQ(computer.status("driver_loaded"), "true");
  // Again, with everything already there; a name differs from the file's only in case, as
  // Windows allows.
  EXPECT_EQ(BluetoothSetLocalServiceInfo(NULL, &kLocalService, 0, &on), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(DriverPackageInstallW(TEXT("Ferrow.INF"), 0, NULL, NULL), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(computer.status("driver_loaded"), "true");

  // Switching the service off unloads the driver while the package is still installed; the
  // uninstall after it only has to remove the package.
  EXPECT_EQ(BluetoothSetLocalServiceInfo(NULL, &kLocalService, 0, &off), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(computer.status("driver_loaded"), "false");
  EXPECT_EQ(DriverPackageUninstallW(TEXT("ferrow.inf"), 0, NULL, NULL), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(computer.status("package"), "ferrow.inf not installed");
  EXPECT_EQ(computer.status("service"), "false");
}

TEST_F(Win32Test, ATokenEnablesOnlyWhatItHoldsAndWhatItsAccessAllows) {
  Computer computer(dir, true);
  attach(computer);
  HANDLE token = NULL;
  EXPECT_FALSE(OpenProcessToken(HANDLE(0x40), TOKEN_ADJUST_PRIVILEGES, &token));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, NULL));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  LUID luid = {};
  EXPECT_FALSE(LookupPrivilegeValueW(NULL, TEXT("SeNoSuchPrivilege"), &luid));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_SUCH_PRIVILEGE));
  EXPECT_FALSE(LookupPrivilegeValueW(TEXT("ELSEWHERE"), SE_LOAD_DRIVER_NAME, &luid));
  EXPECT_EQ(GetLastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));
  // Privilege names match whatever their case. The value found, 10, is the one used for every
  // successful adjustment below.
  ASSERT_TRUE(LookupPrivilegeValueW(TEXT(""), TEXT("seloaddriverprivilege"), &luid));
  EXPECT_EQ(luid.LowPart, 10u);

  TOKEN_PRIVILEGES enable = {1, {{luid, SE_PRIVILEGE_ENABLED}}};
  // A token opened only to query cannot be adjusted.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof enable, NULL, NULL));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // Closed here because the next OpenProcessToken overwrites the variable.
  EXPECT_TRUE(CloseHandle(token));

  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES previous = {};
  DWORD length = 0;
  // AdjustTokenPrivileges returns TRUE even when it assigns nothing, so callers must read the last
  // error as well. Starting from a failure code shows that full success resets it to
  // ERROR_SUCCESS.
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &length));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(length, sizeof(TOKEN_PRIVILEGES));
  ASSERT_EQ(previous.PrivilegeCount, 1u) << "the privilege was disabled before";
  // The previous state records the privilege as it was, with no attributes, so passing it back
  // would disable the privilege again.
  EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
  // Enabled already: nothing changes, so nothing is reported as previous.
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &length));
  EXPECT_EQ(previous.PrivilegeCount, 0u);
  // A privilege the token does not hold is not assigned; the call itself succeeds.
  TOKEN_PRIVILEGES unknown = {1, {{{99, 0}, SE_PRIVILEGE_ENABLED}}};
  // 99 stands in for a privilege that is not held. TRUE together with ERROR_NOT_ALL_ASSIGNED is
  // the answer that UnprivilegedCalls also looks for.
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &unknown, sizeof unknown, NULL, NULL));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ALL_ASSIGNED));
  // A length of 0 is an error only when there is a buffer for the previous state; the calls that
  // pass NULL for it have nothing to size.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, 0, &previous, &length));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(CloseHandle(token));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // The handle was closed above, so the same request that succeeded earlier now fails on the
  // handle.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, 0, NULL, NULL));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// What a process without the load-driver privilege sees: its token does not hold it, and the
// computer refuses the service and the package; the driver stays as it was.
std::string UnprivilegedCalls(const std::string& socket) {
  // Mismatches are gathered as text instead of asserted, because this runs in a child process
  // whose recorded test failures would not reach the parent. An empty result means every call was
  // refused as expected; a failed attach or token setup returns at once, since the later calls
  // depend on it.
  std::string wrong, error;
  if (!win32::AttachProcess(socket, error)) return "attach: " + error;
  HANDLE token;
  LUID luid;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token) ||
      !LookupPrivilegeValueW(NULL, SE_LOAD_DRIVER_NAME, &luid))
    return "token: " + std::to_string(GetLastError());
  TOKEN_PRIVILEGES enable = {1, {{luid, SE_PRIVILEGE_ENABLED}}};
  // Both halves matter: the call must succeed and still report that the privilege was not
  // assigned.
  if (!AdjustTokenPrivileges(token, FALSE, &enable, sizeof enable, NULL, NULL) || GetLastError() != ERROR_NOT_ALL_ASSIGNED)
    wrong += " adjust: " + std::to_string(GetLastError());
  CloseHandle(token);
  // The service is on and the package installed in this test, so either call would change the
  // computer's status if it were let through.
  auto off = Service(FALSE);
  if (DWORD e = BluetoothSetLocalServiceInfo(NULL, &kLocalService, 0, &off); e != ERROR_ACCESS_DENIED)
    wrong += " service: " + std::to_string(e);
  if (DWORD e = DriverPackageUninstallW(TEXT("ferrow.inf"), 0, NULL, NULL); e != ERROR_ACCESS_DENIED)
    wrong += " uninstall: " + std::to_string(e);
  win32::DetachProcess();
  return wrong;
}

TEST_F(Win32Test, WithoutThePrivilegeNothingIsAssignedAndTheComputerRefuses) {
  Computer computer(dir, false, true);
  if (!computer.client) GTEST_SKIP() << computer.missing;
  const Identity identity = *computer.client;
  // Read before the fork, so the child needs only this copy and the identity.
  const std::string socket = computer.daemon->socket();
  // A child process, so that it can become another user.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The fast style forks without running the test again, so the child talks to the daemon started
  // above. Groups are dropped before the user, because after setuid the process could no longer
  // change them. Exit code 2 means the identity change failed, 1 an unexpected answer, printed to
  // stderr, and 0 success. _exit skips destructors, so the child does not stop the parent's
  // daemon.
  EXPECT_EXIT(
      {
        if (identity.gid && (setgroups(0, nullptr) != 0 || setgid(*identity.gid) != 0)) _exit(2);
        if (identity.uid && setuid(*identity.uid) != 0) _exit(2);
        auto wrong = UnprivilegedCalls(socket);
        std::fprintf(stderr, "%s\n", wrong.c_str());
        _exit(wrong.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // Asked by the parent, which kept its own identity, so the check does not depend on what the
  // child reported.
  EXPECT_EQ(computer.status("driver_loaded"), "true");
  EXPECT_EQ(computer.status("service"), "true");
}

// Without the computer every call that needs it fails at once, and says so.
TEST_F(Win32Test, AComputerThatIsNotThereFailsEveryCallAtOnce) {
  std::string error;
  EXPECT_FALSE(win32::AttachProcess(dir.file("nobody-here.sock"), error));
  EXPECT_NE(error.find("the daemon is not running"), std::string::npos) << error;
  HANDLE token;
  // Even opening the process's own token needs the attachment, so it fails with the same code as
  // the service and package calls below.
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));

  // Attached, and then the computer stops.
  {
    // The closing brace destroys the Computer and stops its daemon, while this process stays
    // attached to it.
    Computer computer(dir, true);
    attach(computer);
  }
  auto on = Service(TRUE);
  // These arguments are the ones that succeed against a running daemon, so the error can only come
  // from its absence.
  EXPECT_EQ(BluetoothSetLocalServiceInfo(NULL, &kLocalService, 0, &on), DWORD(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(DriverPackageInstallW(TEXT("ferrow.inf"), 0, NULL, NULL), DWORD(ERROR_DEVICE_NOT_CONNECTED));
}

}  // namespace
}  // namespace marlixtest
