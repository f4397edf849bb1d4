// The simulated world the demo's application lives in: an emulated computer with a local radio,
// the filter driver's stand-in and Ferrow linked in, and three remote devices on the air, as
// stage.toml describes them. The application never touches any of this; it sees only its handle
// on the driver.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <future>
#include <vector>

#include "air/air.h"
#include "machine/machine.h"
#include "transcript.h"
#include "world.h"

namespace demo {

class Stage {
 public:
  static constexpr BTH_ADDR kLocalRadio = 0x00001A7DDA7110ULL;
  static constexpr BTH_ADDR kPhone = 0x00005CF370112233ULL;    // opens a channel to us and talks
  static constexpr BTH_ADDR kEchoBox = 0x0000001BDC0E0C40ULL;  // sends back whatever it receives
  static constexpr BTH_ADDR kHeadset = 0x0000000D18A0B0C1ULL;  // pairs with several services
  // The headset's services: HEADSET, AUDIO_SINK, HANDSFREE, AVRCP_TG.
  static constexpr uint16_t kHeadsetServices[] = {0x1108, 0x110b, 0x111e, 0x110c};
  static constexpr uint16_t kHandsfree = 0x111e;
  // The echo box accepts channels on this PSM and takes packets this long; it answers each packet
  // with the same bytes. Its SDP record announces the PSM for the application's service class.
  static constexpr uint16_t kEchoPsm = 0x1003;
  static constexpr uint16_t kEchoMtu = 0xFFFF;

  // `capture`, when not empty, is a btsnoop file for what the local radio's host and controller
  // exchange.
  Stage(Transcript& transcript, bool echoDebugLog, const std::string& capture);

  // What the installer does: enables the local service and installs ferrow.inf, after which
  // the enumerator's node gets the driver. False (and why) when the driver did not start.
  bool install(std::string& why);
  // The reverse: disables the service and uninstalls the package; true once the driver is gone.
  bool uninstall(std::string& why);

  std::unique_ptr<io::Application> application(std::string name) { return machine_.application(std::move(name)); }

  // The phone searches this computer's SDP database for the application's service class, as a
  // phone does before it connects; the PSM of the first record found, if any.
  std::optional<uint16_t> phoneLooksUp();
  // The phone's side of a channel it opens to `psm` on this computer.
  air::ChannelId phoneConnects(uint16_t psm);
  bool phoneWaitsOpen(air::ChannelId id);
  void phoneSays(air::ChannelId id, const std::string& text);
  // True once the phone has received exactly `text` as its next packet on the channel.
  bool phoneHears(air::ChannelId id, const std::string& text);
  bool phoneSeesClosed(air::ChannelId id);

  // Voice: the headset asks for an eSCO link and, once it is open, streams packets on it at the
  // link's rate (one every transmission interval) from a thread of its own.
  air::ScoId headsetCallsForVoice();
  bool headsetLinkOpen(air::ScoId id);
  air::ScoParameters headsetLinkParameters(air::ScoId id) { return headset_->scoLinkParameters(id); }
  void headsetStreams(air::ScoId id, std::vector<air::Bytes> packets);
  // Waits for the stream to end; the packets that went out.
  size_t headsetStreamed();
  // True once the headset has received exactly `voice`, in order, in `packets` packets.
  bool headsetHears(air::ScoId id, const air::Bytes& voice, size_t packets);
  bool headsetSeesVoiceClosed(air::ScoId id);
  // The phone's newest open voice link, and whether it closes.
  std::optional<air::ScoId> phoneVoiceLink();
  bool phoneSeesVoiceClosed(air::ScoId id);

  void headsetPairs();
  void headsetDropsService(uint16_t serviceClass);
  void headsetUnpairs();

  // The system sleeps on a thread of its own: sleep returns only once every application has let
  // go of the driver, which the application is told to do through its DriverExit request.
  void beginSleep();
  // Waits for the sleep to finish; false when it did not in time (the machine is then wedged and
  // cannot be shut down).
  bool finishSleep();
  void wake();

  // Stops the machine and reports the verifier's findings and the pool still allocated; true
  // when both are empty.
  bool shutdown();

 private:
  Transcript& t_;
  world::Description description_;
  machine::Machine machine_;
  std::shared_ptr<air::Device> phone_, echoBox_, headset_;
  std::future<void> sleeping_;
  std::future<size_t> streaming_;
};

}  // namespace demo
