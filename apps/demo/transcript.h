// The demo's transcript: one line per request the application sends, per upstream item or report
// it receives and per thing the simulated world does, with addresses, statuses and states by
// name; and the counts for the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ferrow/client.h"

namespace demo {

// One line describing a record, as the transcript shows it.
std::string Describe(BTH_ADDR address);
std::string Describe(const L2CAP_PSM_RECORD& record);
std::string Describe(const L2CAP_PING_RECORD& record);
std::string Describe(const L2CAP_OPEN_REQUEST& record);
std::string Describe(const L2CAP_CHANNEL_KEY& key);
std::string Describe(const REM_DEVICE_STATE& record);
std::string Describe(const REM_DEVICE_INFO& record);
std::string Describe(const SDP_PUBLISH_RECORD& record);
std::string Describe(const SDP_REMOVE_RECORD& record);
std::string Describe(const SERVER_PSM_RECORD& record);
std::string Describe(const SCO_SERVER_REGISTRATION& record);
std::string Describe(const SCO_OPEN_REQUEST& record);
std::string Describe(const SCO_LINK_KEY& key);
// A link's parameters decoded: type, packet type, interval and window, rates, air mode, lengths.
std::string Describe(const SCO_CHANNEL_INFO& info);
std::string Describe(const ferrow::UpstreamItem& item);

class Transcript {
 public:
  void section(const std::string& title);
  void world(const std::string& text);  // what the simulated world does
  void note(const std::string& text);   // what the application found
  // Prints the failure and returns false, so that a step can `return t.fail(...)`.
  bool fail(const std::string& why);
  bool check(bool condition, const std::string& why) { return condition || fail(why); }

  // A request and its completion; true when it succeeded (with its record, when it has one).
  bool request(ULONG code, const ferrow::Completion& completion, const std::string& detail = {});
  template <class T>
  bool request(ULONG code, const ferrow::Reply<T>& reply) {
    return request(code, reply, reply.record ? Describe(*reply.record) : std::string()) && hasRecord(code, reply);
  }
  // A request sent to be kept by the driver.
  void parked(ULONG code, const std::string& detail = {});
  // A parked request that completed; nothing means it did not complete in time.
  template <class T>
  bool completed(ULONG code, const std::optional<ferrow::Reply<T>>& reply) {
    if (!reply) return fail(std::string(ferrow::CodeName(code)) + " did not complete in time");
    return completed(code, *reply, reply->record ? Describe(*reply->record) : std::string()) &&
           hasRecord(code, *reply);
  }
  bool completed(ULONG code, const ferrow::Completion& completion, const std::string& detail);
  // An upstream item the application took from its continuous reads.
  void item(const ferrow::UpstreamItem& item);

  // While quiet, requests and items are counted but not printed (a long stream).
  void setQuiet(bool quiet) { quiet_ = quiet; }
  void countSent(size_t bytes) { bytesSent_ += bytes; }
  void countVoiceSent(size_t bytes) { voiceSent_ += bytes; }

  void summary(std::chrono::duration<double> elapsed, bool ok) const;
  // Adds an echo stream to the summary's throughput.
  void echoStream(size_t messages, size_t bytes, std::chrono::duration<double> elapsed);
  size_t failures() const { return failures_; }

 private:
  void line(const char* mark, const std::string& text) const;
  template <class T>
  bool hasRecord(ULONG code, const ferrow::Reply<T>& reply) {
    return reply.record || fail(std::string(ferrow::CodeName(code)) + " succeeded without its record");
  }

  bool quiet_ = false;
  size_t requests_ = 0, items_ = 0, reports_ = 0, failures_ = 0;
  size_t bytesSent_ = 0, bytesReceived_ = 0;
  size_t voiceSent_ = 0, voiceReceived_ = 0;
  struct Stream {
    size_t messages = 0, bytes = 0;
    double seconds = 0;
  };
  Stream stream_;
};

}  // namespace demo
