// Marlix as a person uses it: a real window on an X server (Xvfb), clicked with xdotool, its
// captions read back from a screenshot with tesseract, its effect seen through ferrowctl status.
// The tests skip only when no X server can be started.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

#include "computer.h"

namespace marlixtest {
namespace {

using namespace std::chrono_literals;
using daemontest::Process;
using daemontest::Ran;
using daemontest::RunToEnd;
using daemontest::TempDir;

// A control's rectangle in dialog units, as the resources give it.
struct Dlu {
  int x, y, cx, cy;
};
constexpr Dlu kMainDialog{0, 0, 320, 200};
constexpr Dlu kOk{209, 179, 50, 14};
constexpr Dlu kCancel{263, 179, 50, 14};
constexpr Dlu kInstall{217, 58, 50, 14};
constexpr Dlu kUninstall{216, 119, 50, 14};
constexpr Dlu kAboutDialog{0, 0, 170, 62};
constexpr Dlu kAboutOk{113, 41, 50, 14};

// Xvfb on a display it chooses itself.
class XServer {
 public:
  // Only the display number on its output: its complaints about displays in use go to stderr.
  XServer()
      : process_({"/usr/bin/env", "Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, false) {
    auto line = process_.line(20s);
    if (line && !line->empty() && line->find_first_not_of("0123456789") == std::string::npos) display_ = ":" + *line;
  }
  // SIGTERM, so that it removes its socket and lock file.
  ~XServer() {
    process_.signal(SIGTERM);
    process_.wait(10s);
  }
  const std::string& display() const { return display_; }
  std::string why() { return "no X server could be started (Xvfb): " + process_.output(); }

 private:
  Process process_;
  std::string display_;
};

class MarlixTest : public testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << x_.why();
  }

  // A tool of the X session.
  Ran tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + x_.display()});
    return RunToEnd(args);
  }

  // Marlix on the computer, as the computer's client identity.
  std::unique_ptr<Process> start(const Computer& computer) {
    std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + x_.display(), "HOME=" + computer.home,
                                  // A session without accessibility or settings services.
                                  "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                  // Read only by a build under AddressSanitizer.
                                  "LSAN_OPTIONS=suppressions=" LSAN_SUPPRESSIONS, MARLIX_PATH, "--socket",
                                  computer.daemon->socket()};
    return std::make_unique<Process>(argv, false, *computer.client);
  }

  // The visible window with this title; empty when none shows in time.
  std::string window(const std::string& title) {
    Process search({"/usr/bin/env", "DISPLAY=" + x_.display(), "xdotool", "search", "--sync", "--onlyvisible",
                    "--name", "^" + title + "$"});
    auto line = search.line(30s);
    return line.value_or("");
  }

  bool visible(const std::string& title) {
    return tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).status == 0;
  }

  // The control's rectangle in pixels: the window is the dialog's client area, so its size in
  // pixels over its size in dialog units is the scale.
  struct Pixels {
    int x, y, cx, cy;
  };
  Pixels pixels(const std::string& window, Dlu dialog, Dlu control) {
    auto geometry = tool({"xdotool", "getwindowgeometry", "--shell", window}).output;
    auto value = [&](const std::string& key) {
      auto at = geometry.find(key + "=");
      return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + key.size() + 1));
    };
    const double sx = value("WIDTH") / double(dialog.cx), sy = value("HEIGHT") / double(dialog.cy);
    return {int(std::lround(control.x * sx)), int(std::lround(control.y * sy)), int(std::lround(control.cx * sx)),
            int(std::lround(control.cy * sy))};
  }

  void click(const std::string& window, Dlu dialog, Dlu control, const char* button = "1") {
    auto p = pixels(window, dialog, control);
    auto ran = tool({"xdotool", "mousemove", "--window", window, std::to_string(p.x + p.cx / 2),
                     std::to_string(p.y + p.cy / 2), "click", button});
    ASSERT_EQ(ran.status, 0) << ran.output;
  }

  // Polls until `done` holds; false when it never does in time.
  static bool eventually(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      if (done()) return true;
    return done();
  }

  XServer x_;
  TempDir dir;
};

// How many of the caption's characters the text holds.
size_t Found(const std::string& text, const std::vector<std::string>& characters) {
  size_t n = 0;
  for (const auto& c : characters) n += text.find(c) != std::string::npos;
  return n;
}

TEST_F(MarlixTest, InstallsAndUninstallsTheDriverAndShowsItsAboutBox) {
  Computer computer(dir, true);
  auto marlix = start(computer);
  const auto main = window("Marlix");
  ASSERT_FALSE(main.empty()) << "no Marlix window; it wrote:\n" << marlix->output();

  // The captions are drawn: each button cut out, enlarged and read as one line. Small Chinese
  // text is not read exactly, but empty boxes read as nothing.
  const std::string shot = std::string(SCREENSHOT_DIR) + "/marlix-dialog.png";
  struct Caption {
    const char* name;
    Dlu control;
    std::vector<std::string> characters;  // UTF-8, one each
    size_t atLeast;
  };
  const Caption captions[] = {
      {"OK", kOk, {"OK"}, 1},
      {"Cancel", kCancel, {"Cancel"}, 1},
      {"install", kInstall, {"安", "装", "驱", "动"}, 3},
      {"uninstall", kUninstall, {"卸", "载", "驱", "动"}, 3},
  };
  std::map<std::string, std::string> read;
  // The window may show before it is drawn: read again until every caption is there.
  ASSERT_TRUE(eventually([&] {
    if (tool({"import", "-window", main, shot}).status != 0) return false;
    for (const auto& c : captions) {
      auto p = pixels(main, kMainDialog, c.control);
      // Inside the button's border, which would read as a stroke.
      const std::string crop = std::to_string(p.cx - 6) + "x" + std::to_string(p.cy - 6) + "+" +
                               std::to_string(p.x + 3) + "+" + std::to_string(p.y + 3);
      const std::string png = dir.file(std::string(c.name) + ".png");
      tool({"convert", shot, "-crop", crop, "+repage", "-colorspace", "Gray", "-resize", "400%", png});
      read[c.name] = tool({"tesseract", png, "stdout", "-l", "chi_sim+eng", "--psm", "7"}).output;
      if (Found(read[c.name], c.characters) < c.atLeast) return false;
    }
    return true;
  })) << "OK: " << read["OK"] << "Cancel: " << read["Cancel"] << "install: " << read["install"]
      << "uninstall: " << read["uninstall"] << "(screenshot " << shot << ")";

  // Install: the service on, then the package; the driver loads.
  click(main, kMainDialog, kInstall);
  EXPECT_TRUE(eventually([&] { return computer.status("driver_loaded") == "true"; }));
  EXPECT_EQ(computer.status("service"), "true");

  // Again, with the service already on and the package taken away meanwhile: both steps run.
  auto removed = RunToEnd(daemontest::Ctl(*computer.daemon, {"uninstall"}));
  ASSERT_EQ(removed.status, 0) << removed.output;
  ASSERT_EQ(computer.status("driver_loaded"), "false");
  click(main, kMainDialog, kInstall);
  EXPECT_TRUE(eventually([&] { return computer.status("driver_loaded") == "true"; }));

  // Uninstall: the service off, then the package; the driver unloads. A second click finds no
  // package and says nothing.
  click(main, kMainDialog, kUninstall);
  EXPECT_TRUE(eventually([&] { return computer.status("package") == "ferrow.inf not installed"; }));
  EXPECT_EQ(computer.status("driver_loaded"), "false");
  EXPECT_EQ(computer.status("service"), "false");
  click(main, kMainDialog, kUninstall);

  // The About box, from the window menu opened by a right click and by Alt+Space.
  for (const char* how : {"right click", "Alt+Space"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "right click") {
      click(main, kMainDialog, Dlu{10, 10, 1, 1}, "3");
    } else {
      tool({"xdotool", "windowfocus", "--sync", main});
      tool({"xdotool", "key", "alt+space"});
    }
    // The menu holds the keyboard: its entry's mnemonic chooses it.
    ASSERT_TRUE(eventually([&] {
      tool({"xdotool", "key", "a"});
      return visible("About Marlix");
    }));
    const auto about = window("About Marlix");
    click(about, kAboutDialog, kAboutOk);
    EXPECT_TRUE(eventually([&] { return !visible("About Marlix"); }));
  }

  // OK ends the dialog and the application. Every click was handled before it (they are handled
  // in order), and no step failed: nothing was printed.
  click(main, kMainDialog, kOk);
  auto status = marlix->wait(30s);
  ASSERT_TRUE(status) << "Marlix did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(marlix->output(), "");
}

TEST_F(MarlixTest, WithoutThePrivilegeItSaysSoAndChangesNothing) {
  Computer computer(dir, false, true);
  if (!computer.client) GTEST_SKIP() << computer.missing;
  auto marlix = start(computer);
  auto adjusted = marlix->line(30s);
  ASSERT_TRUE(adjusted) << marlix->output();
  EXPECT_EQ(*adjusted, "AdjustTokenPrivileges failed, err = 1300");
  const auto main = window("Marlix");
  ASSERT_FALSE(main.empty()) << "the dialog opens all the same";

  // No control has the initial focus: the space bar, which a focused button would take as a
  // click, does nothing.
  tool({"xdotool", "windowfocus", "--sync", main});
  tool({"xdotool", "key", "space"});

  // Each click's service call is refused (access denied) and printed; the package step is
  // refused too, silently. The driver stays as it was.
  for (Dlu button : {kUninstall, kInstall}) {
    click(main, kMainDialog, button);
    auto refused = marlix->line(30s);
    ASSERT_TRUE(refused) << marlix->output();
    EXPECT_EQ(*refused, "BluetoothSetLocalServiceInfo failed, err = 5");
  }
  // The window menu's Close ends the dialog and the application, as the close box does.
  click(main, kMainDialog, Dlu{10, 10, 1, 1}, "3");
  ASSERT_TRUE(eventually([&] {
    tool({"xdotool", "key", "c"});
    return !visible("Marlix");
  }));
  auto status = marlix->wait(30s);
  ASSERT_TRUE(status) << "Marlix did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(marlix->output(),
            "AdjustTokenPrivileges failed, err = 1300\n"
            "BluetoothSetLocalServiceInfo failed, err = 5\n"
            "BluetoothSetLocalServiceInfo failed, err = 5\n")
      << "the space bar clicked nothing; each click printed once";
  EXPECT_EQ(computer.status("driver_loaded"), "true");
  EXPECT_EQ(computer.status("service"), "true");
  EXPECT_EQ(computer.status("package"), "ferrow.inf installed");
}

// Before any window: without the computer it says why and ends; it also names its version.
TEST(Marlix, SaysWhyWithoutTheComputerAndNamesItsVersion) {
  TempDir dir;
  auto alone = RunToEnd({MARLIX_PATH, "--socket", dir.file("nobody-here.sock")});
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.output.find("marlix: cannot run on the computer: the daemon is not running"), std::string::npos)
      << alone.output;
  auto version = RunToEnd({MARLIX_PATH, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "Marlix 1.0.0.1\n");
}

}  // namespace
}  // namespace marlixtest
