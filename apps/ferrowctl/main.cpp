// ferrowctl: one subcommand per thing a person does with ferrowd's computer. Application
// commands open the driver as an application of that computer; management commands need the
// load-driver privilege. Every command says what the driver (or the daemon) answered, by name,
// and exits 0 only when that is a success; --json gives the same as one JSON object per line.
#include <csignal>
#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ferrow/client.h"
#include "ferrow/daemon.h"
#include "transcript.h"

namespace {

using namespace ferrow;
using namespace std::chrono_literals;

// Each channel's readers take packets up to this long; a read holds an item with one of them.
constexpr ULONG kChannelReadBuffer = 32 * 1024;
// One read has to hold a whole item: the header, the longest record and a full packet. The l2cap
// open and accept commands ask for the same kChannelReadBuffer, so a change to that constant
// reaches both sides together.
constexpr ULONG kReadLength = sizeof(UPSTREAM_HEADER) + UPSTREAM_LONGEST_RECORD + kChannelReadBuffer;

// Set by the signal handlers in main and polled by Watch. It is atomic because a handler can run
// at any point of the loop.
std::atomic<bool> interrupted{false};

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (uint8_t(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else out += c;
  }
  return out + "\"";
}

// `digits` is a minimum, not a limit: Hex(3) gives 0x0003, Hex(3, 6) gives 0x000003, and a longer
// value is printed whole. The 16 digits of a full 64-bit value still fit the buffer.
std::string Hex(uint64_t value, int digits = 4) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, (unsigned long long)value);
  return text;
}

// One command's result: named fields, printed as "name: value" lines or as one JSON object.
class Result {
 public:
  explicit Result(bool json) : json_(json) {}
  // Each field is stored twice, as JSON and as shown to a person. Here the JSON form is quoted and
  // escaped while the shown form stays as it is.
  void text(std::string name, std::string value) { fields_.push_back({std::move(name), Quote(value), value}); }
  void number(std::string name, uint64_t value) {
    fields_.push_back({std::move(name), std::to_string(value), std::to_string(value)});
  }
  // The two forms differ: true is stored as true for JSON and as yes for the plain output.
  void flag(std::string name, bool value) {
    fields_.push_back({std::move(name), value ? "true" : "false", value ? "yes" : "no"});
  }
  // The caller must pass finished JSON, as done() copies it into the object without quoting or
  // checking it. Status uses this for its array of devices.
  void raw(std::string name, std::string json, std::string shown) {
    fields_.push_back({std::move(name), std::move(json), std::move(shown)});
  }
  // Remembers the status as well as adding the field, because done() without an argument derives
  // the exit status from it.
  void status(NTSTATUS status) {
    status_ = status;
    text("status", StatusName(status));
  }

  // Prints and returns the exit status.
  int done(bool ok) {
    // Fields appear in the order they were added, after a leading "ok". That first member is
    // always there, so each field can simply begin with a comma.
    if (json_) {
      std::string line = "{\"ok\":" + std::string(ok ? "true" : "false");
      for (const auto& f : fields_) line += "," + Quote(f.name) + ":" + f.json;
      std::printf("%s}\n", line.c_str());
    } else {
      for (const auto& f : fields_) std::printf("%s: %s\n", f.name.c_str(), f.shown.c_str());
    }
    return ok ? 0 : 1;
  }
  int done() { return done(NT_SUCCESS(status_)); }
  // A failure before the driver was reached: the message says why.
  int fail(const std::string& why) {
    // With --json the error joins the fields gathered so far in one object on stdout. Otherwise
    // those fields are dropped and only the message goes to stderr. Both ways give exit status 1.
    text("error", why);
    if (!json_) {
      std::fprintf(stderr, "ferrowctl: %s\n", why.c_str());
      return 1;
    }
    return done(false);
  }

 private:
  struct Field {
    std::string name, json, shown;
  };
  bool json_;
  // Starts as success, so a command that never calls status() should pass its verdict to
  // done(bool) itself.
  NTSTATUS status_ = STATUS_SUCCESS;
  std::vector<Field> fields_;
};

struct Options {
  std::string socket = DefaultSocketPath();
  bool json = false;
};

// On failure the error has already been printed through r when the null pointer comes back.
// Callers just return 1; reporting again would print a second result.
std::unique_ptr<DaemonConnection> Connect(const Options& o, Result& r) {
  std::string why;
  auto connection = DaemonConnection::connect(o.socket, why);
  if (!connection) r.fail(why);
  return connection;
}

// The daemon's computer as one application: connection and an open device.
struct Application {
  // Members are destroyed in reverse order, so the device goes before the connection it was built
  // on. Keep the connection declared first.
  std::unique_ptr<DaemonConnection> connection;
  std::unique_ptr<FerrowDevice> device;
};

std::optional<Application> OpenDriver(const Options& o, Result& r) {
  Application app;
  app.connection = Connect(o, r);
  if (!app.connection) return std::nullopt;
  // The device is built on the object behind the pointer, not on the pointer itself, so moving app
  // into the returned optional does not change the connection's address.
  app.device = std::make_unique<FerrowDevice>(*app.connection);
  NTSTATUS status = app.device->open();
  if (!NT_SUCCESS(status)) {
    // A missing name gets its own message because it is the ordinary case of a driver that is not
    // loaded, which the user can look up with the status command. Other failures are given by
    // their status name.
    r.fail(status == STATUS_OBJECT_NAME_NOT_FOUND
               ? "the driver is not loaded (no device offers its interface; see ferrowctl status)"
               : "opening the driver failed with " + StatusName(status));
    return std::nullopt;
  }
  return app;
}

// Callers that pass a lambda name T explicitly, since it cannot be deduced through std::function.
// The status is added first, and `fields` runs only when the reply carries a record, so the lambda
// may use its argument freely.
template <class T>
int Reported(Result& r, const Reply<T>& reply, const std::function<void(const T&)>& fields = {}) {
  r.status(reply.status);
  if (reply.record && fields) fields(*reply.record);
  return r.done();
}

int Reported(Result& r, const Completion& completion) {
  r.status(completion.status);
  return r.done();
}

// A management request with its reply reported.
int Manage(const Options& o, frames::Manage request) {
  Result r(o.json);
  auto connection = Connect(o, r);
  if (!connection) return 1;
  // Added before the request is sent, so the JSON output names the operation even when it fails.
  r.text("operation", frames::OpName(request.op));
  auto reply = connection->manage(request);
  // These two statuses get a sentence of their own through fail(); the remaining ones are reported
  // by name below, with the exit status following from them.
  if (reply.status == STATUS_ACCESS_DENIED)
    return r.fail(std::string(frames::OpName(request.op)) +
                  ": access denied (the load-driver privilege is root's or a configured group's)");
  if (reply.status == STATUS_CONNECTION_DISCONNECTED) return r.fail("the daemon closed the connection");
  r.status(reply.status);
  // For a connect the reply's information is the new channel. It is printed only on success and is
  // not reported for other operations.
  if (request.op == frames::Op::Connect && NT_SUCCESS(reply.status)) r.number("channel", reply.information);
  return r.done();
}

// ---------------------------------------------------------------------------------------------

int Status(const Options& o) {
  Result r(o.json);
  auto connection = Connect(o, r);
  if (!connection) return 1;
  auto reply = connection->manage({frames::Op::Status});
  auto status = frames::DecodeStatus(reply.data);
  // A reply must both succeed and decode. Either fault ends here, before the fields of status are
  // touched.
  if (!NT_SUCCESS(reply.status) || !status) return r.fail("the daemon's status failed with " + StatusName(reply.status));
  r.text("machine", "running");
  r.text("radio", FormatAddress(status->localAddress) + " \"" + status->localName + "\"");
  r.text("package", status->package + (status->packageInstalled ? " installed" : " not installed"));
  r.flag("service", status->serviceOn);
  r.flag("driver_loaded", status->driverLoaded);
  r.flag("asleep", status->asleep);
  r.number("clients", status->clients);
  r.number("open_handles", status->openHandles);
  // Builds the list of devices twice in one pass: a JSON array, and indented lines for a person.
  std::string json = "[", shown;
  for (const auto& d : status->devices) {
    std::string services = "[", names;
    for (uint16_t s : d.services) {
      // The string starts as "[", so a size above 1 means an element is already there and a comma
      // is due. Services 0x1108 and 0x110b give [4360,4363] here and "0x1108 0x110b" in names, as
      // JSON has no hexadecimal numbers.
      services += (services.size() > 1 ? "," : "") + std::to_string(s);
      names += (names.empty() ? "" : " ") + Hex(s);
    }
    json += (json.size() > 1 ? "," : "") + std::string("{\"address\":") + Quote(FormatAddress(d.address)) +
            ",\"name\":" + Quote(d.name) + ",\"class\":" + std::to_string(d.classOfDevice) +
            ",\"paired\":" + (d.paired ? "true" : "false") + ",\"in_range\":" + (d.inRange ? "true" : "false") +
            ",\"services\":" + services + "]}";
    // The plain line mentions only what stands out: paired when it is, out of range when it is,
    // and services when there are some. The JSON object has all of these fields each time.
    shown += "\n  " + FormatAddress(d.address) + " \"" + d.name + "\" class " + Hex(d.classOfDevice, 6) +
             (d.paired ? " paired" : "") + (d.inRange ? "" : " out of range") + (names.empty() ? "" : " services " + names);
  }
  // Each shown device begins with a line break, which puts the first one below the "devices:"
  // label. With no devices the JSON is [] and the text is "none".
  r.raw("devices", json + "]", shown.empty() ? "none" : shown);
  return r.done(true);
}

int Address(const Options& o) {
  Result r(o.json);
  auto app = OpenDriver(o, r);
  if (!app) return 1;
  return Reported<BTH_ADDR>(r, app->device->getLocalAddress(), [&](const BTH_ADDR& a) { r.text("address", FormatAddress(a)); });
}

// Upstream items, as the demo prints them; --count ends after that many.
int Watch(const Options& o, unsigned count) {
  Result r(o.json);
  auto app = OpenDriver(o, r);
  if (!app) return 1;
  // Each of the two reads is long enough for a full item of a channel opened by this tool.
  NTSTATUS status = app->device->startReads(2, kReadLength);
  if (!NT_SUCCESS(status)) return r.fail("the continuous reads were refused with " + StatusName(status));
  // The parked request is how the driver tells this application to let go of it. Without it, watch
  // would keep its handle while the driver is trying to stop.
  app->device->parkDriverExit(true);
  if (o.json) std::printf("{\"watching\":true}\n");
  else std::printf("watching: 2 continuous reads parked (interrupt to stop)\n");
  unsigned seen = 0;
  // A signal is noticed between waits, so stopping takes about 200 ms at most. A count of 0 means
  // no limit.
  while (!interrupted && (count == 0 || seen < count)) {
    // Polled without waiting and before the next item, so that a steady flow of items cannot hide
    // the driver's stop.
    if (auto exit = app->device->waitDriverExit(0ms)) {
      std::printf(o.json ? "{\"driver_exit\":%s}\n" : "the driver is stopping (%s): let go of it\n",
                  o.json ? Quote(StatusName(*exit)).c_str() : StatusName(*exit).c_str());
      // Returning destroys app and with it the open device, which is the letting go that the
      // driver waits for. A stopping driver is a normal end, hence 0.
      return 0;
    }
    auto item = app->device->next(200ms);
    // An empty result only means that nothing came within the wait, so it does not add to seen.
    if (!item) continue;
    ++seen;
    std::string what = demo::Describe(*item);
    if (!o.json) {
      std::printf("%-34s %s\n", UpstreamTypeName(item->type), what.c_str());
      continue;
    }
    // Each item has type and text; the branches below add fields for three of the record types.
    // The closing brace is printed at the end, so a new branch should begin its fields with a
    // comma and leave the object open.
    std::string line = "{\"type\":" + Quote(UpstreamTypeName(item->type)) + ",\"text\":" + Quote(what);
    if (auto* data = item->get<L2capData>()) {
      line += ",\"channel\":" + std::to_string(data->key.ChannelHandle) +
              ",\"address\":" + Quote(FormatAddress(data->key.RemoteAddress)) + ",\"data\":" +
              Quote(std::string(data->data.begin(), data->data.end()));
    } else if (auto* indication = item->get<L2CAP_SERVER_INDICATION>()) {
      line += ",\"channel\":" + std::to_string(indication->ChannelHandle) + ",\"psm\":" +
              std::to_string(indication->Psm) + ",\"address\":" + Quote(FormatAddress(indication->RemoteAddress));
    } else if (auto* state = item->get<L2CAP_CONNECTION_STATE_RECORD>()) {
      line += ",\"channel\":" + std::to_string(state->Key.ChannelHandle) + ",\"role\":" +
              Quote(RoleName(state->Key.Role)) + ",\"state\":" + Quote(StateName(state->State)) +
              ",\"address\":" + Quote(FormatAddress(state->Key.RemoteAddress));
    }
    std::printf("%s}\n", line.c_str());
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Argument conversion: addresses as AA:BB:CC:DD:EE:FF, numbers in decimal or 0x hex.

struct AddressValidator : CLI::Validator {
  // The check is stored in the base class's func_, so it still works when CLI11 keeps a copy as a
  // plain Validator. An empty string means the value is accepted; other text is the error shown.
  AddressValidator() : CLI::Validator("AA:BB:CC:DD:EE:FF") {
    func_ = [](std::string& text) -> std::string {
      return ParseAddress(text) ? "" : "bad address '" + text + "': expected AA:BB:CC:DD:EE:FF";
    };
  }
};

struct NumberValidator : CLI::Validator {
  explicit NumberValidator(uint64_t maximum) : CLI::Validator("NUMBER") {
    func_ = [maximum](std::string& text) -> std::string {
      // stoull throws on text without a number and on one beyond 64 bits; the catch turns both
      // into the ordinary message, as CLI11 expects text here and not a foreign exception.
      try {
        size_t used = 0;
        unsigned long long value = std::stoull(text, &used, 0);
        // stoull stops at the first character it cannot use, so the whole length must have been
        // consumed: "12ab" uses 2 of 4 characters and is refused. With a maximum of 0xFFFF,
        // "0x10000" is refused by the second test.
        if (used == text.size() && value <= maximum) return "";
      } catch (...) {
      }
      return "bad number '" + text + "' (at most " + std::to_string(maximum) + ")";
    };
  }
};

// Base 0 lets the prefix choose, so "16" and "0x10" are the same number. It throws on bad text, so
// use it only on options checked by a NumberValidator or on a valid default.
uint64_t Number(const std::string& text) { return std::stoull(text, nullptr, 0); }
// Dereferences the parse result without a test. The option must be required and carry the
// AddressValidator, otherwise the optional may be empty here.
BTH_ADDR Addr(const std::string& text) { return *ParseAddress(text); }

// Makes a group such as `psm` or `l2cap` demand exactly one of its own subcommands; the group
// itself has no callback to run.
void Usage(CLI::App& app) { app.require_subcommand(1); }

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each line out as it is finished even when stdout is a pipe, so a program
  // reading watch sees items as they arrive.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });

  Options o;
  CLI::App cli{"ferrowctl: use ferrowd's computer and its Ferrow driver from a shell"};
  cli.add_option("--socket", o.socket, "ferrowd's socket")->capture_default_str();
  cli.add_flag("--json", o.json, "print the result as one JSON object");
  cli.require_subcommand(1);
  const AddressValidator address;
  const NumberValidator u16(0xFFFF), u32(0xFFFFFFFF), u64(~0ull);
  int code = 0;
  // The callback fires during parsing, long after the lambda passed in here is gone, so f is
  // copied. code is captured by reference and outlives the parse; exactly one command is chosen,
  // so one callback sets it.
  auto run = [&](CLI::App* sub, std::function<int()> f) { sub->callback([&code, f] { code = f(); }); };

  run(cli.add_subcommand("status", "the machine, radio, package, service, driver, clients and devices"),
      [&] { return Status(o); });
  run(cli.add_subcommand("address", "the local radio's address, from the driver"), [&] { return Address(o); });

  // Shared by many subcommands, which works because a run parses only one of them. Callbacks
  // capture these by reference and read them after the arguments are in.
  std::string addr, text, handle, psm, value;
  // Wraps a command that needs the driver: it opens the driver, runs f and closes it when app goes
  // out of scope. The 1 for a failed open adds no message, because OpenDriver has printed one.
  auto withDriver = [&](std::function<int(FerrowDevice&, Result&)> f) {
    return [&o, f] {
      Result r(o.json);
      auto app = OpenDriver(o, r);
      return app ? f(*app->device, r) : 1;
    };
  };

  // psm
  auto* psmCommand = cli.add_subcommand("psm", "register or unregister a PSM for incoming channels");
  Usage(*psmCommand);
  auto* psmRegister = psmCommand->add_subcommand("register", "register a PSM (0: the stack picks one)");
  psmRegister->add_option("psm", psm)->required()->check(u16);
  run(psmRegister, withDriver([&](FerrowDevice& d, Result& r) {
        // The PSM shown is the one in the reply, not the argument. After registering 0 this is
        // where the user learns which PSM the stack picked. The u16 check above makes the cast to
        // USHORT lossless.
        return Reported<L2CAP_PSM_RECORD>(r, d.registerPsm(USHORT(Number(psm))),
                                          [&](const auto& p) { r.text("psm", Hex(p.Psm)); });
      }));
  auto* psmUnregister = psmCommand->add_subcommand("unregister", "unregister a PSM");
  psmUnregister->add_option("psm", psm)->required()->check(u16);
  run(psmUnregister, withDriver([&](FerrowDevice& d, Result& r) { return Reported(r, d.unregisterPsm(USHORT(Number(psm)))); }));

  // ping
  auto* ping = cli.add_subcommand("ping", "ping a remote device");
  ping->add_option("address", addr)->required()->check(address);
  ping->add_option("text", text, "echo data (at most 40 bytes)");
  run(ping, withDriver([&](FerrowDevice& d, Result& r) {
        Bytes echo(text.begin(), text.end());
        return Reported<L2CAP_PING_RECORD>(r, d.ping(PingRecord(Addr(addr), echo)), [&](const auto& p) {
          // The length comes from the reply, so it is limited to the size of the array before it
          // is used as an end pointer.
          r.text("answer", std::string(p.ResponseData, p.ResponseData + std::min<ULONG>(p.ResponseLength, sizeof p.ResponseData)));
        });
      }));

  // l2cap
  auto* l2cap = cli.add_subcommand("l2cap", "L2CAP channels (their outcomes arrive in `watch`)");
  Usage(*l2cap);
  // Commands without a --role option keep this default. A channel made with `l2cap open` therefore
  // needs --role client when it is written to or closed.
  std::string role = "server";
  // Rebuilds the key of a channel from the command line, since the channel became known in another
  // run of the tool. It must be called from a callback, when handle and addr have been parsed and
  // checked.
  auto key = [&] {
    L2CAP_CHANNEL_KEY k{};
    k.Role = role == "client" ? CONNECTION_ROLE_CLIENT : CONNECTION_ROLE_SERVER;
    k.ChannelHandle = Number(handle);
    k.RemoteAddress = Addr(addr);
    return k;
  };
  auto* open = l2cap->add_subcommand("open", "open a channel to a remote device's PSM");
  open->add_option("address", addr)->required()->check(address);
  open->add_option("psm", psm)->required()->check(u16);
  run(open, withDriver([&](FerrowDevice& d, Result& r) {
        // Success here means that the request was taken; the channel's number and state arrive as
        // an upstream item, which watch shows.
        auto request = L2capOpenRequest(Addr(addr), ULONG(Number(psm)), kChannelReadBuffer);
        return Reported(r, d.openL2cap(request));
      }));
  for (auto [name, selector, help] : {std::tuple{"accept", L2CAP_RESPONSE_ACCEPT, "accept an incoming channel"},
                                      std::tuple{"refuse", L2CAP_RESPONSE_NO_RESOURCES, "refuse an incoming channel"}}) {
    auto* answer = l2cap->add_subcommand(name, help);
    answer->add_option("address", addr)->required()->check(address);
    answer->add_option("psm", psm)->required()->check(u16);
    answer->add_option("channel", handle, "the channel of the connect indication")->required()->check(u64);
    // A copy made per pass, which the lambda captures by value. The loop's own variables are gone
    // by the time parsing runs the callback, so capturing them by reference would leave it
    // dangling.
    USHORT chosen = USHORT(selector);
    run(answer, withDriver([&, chosen](FerrowDevice& d, Result& r) {
          // Stands in for the indication that another run of watch printed. Only the three fields
          // given on the command line are filled in; the braces zero the rest.
          L2CAP_SERVER_INDICATION indication{};
          indication.RemoteAddress = Addr(addr);
          indication.Psm = USHORT(Number(psm));
          indication.ChannelHandle = Number(handle);
          return Reported(r, d.sendL2capConnectResponse(L2capConnectResponse(indication, chosen, kChannelReadBuffer)));
        }));
  }
  auto* send = l2cap->add_subcommand("send", "write text on a channel");
  send->add_option("address", addr)->required()->check(address);
  send->add_option("channel", handle)->required()->check(u64);
  send->add_option("text", text)->required();
  send->add_option("--role", role, "server (accepted) or client (opened)")->check(CLI::IsMember({"server", "client"}));
  run(send, withDriver([&](FerrowDevice& d, Result& r) {
        auto written = d.writeL2cap(key(), Bytes(text.begin(), text.end()));
        // The byte count is added before Reported adds the status, so it comes first in the output
        // and is present for a failed write too.
        r.number("bytes", written.information);
        return Reported(r, written);
      }));
  auto* close = l2cap->add_subcommand("close", "close a channel");
  close->add_option("address", addr)->required()->check(address);
  close->add_option("channel", handle)->required()->check(u64);
  close->add_option("--role", role, "server (accepted) or client (opened)")->check(CLI::IsMember({"server", "client"}));
  run(close, withDriver([&](FerrowDevice& d, Result& r) { return Reported(r, d.disconnectL2cap(key())); }));
  run(l2cap->add_subcommand("close-all", "close every channel"),
      withDriver([&](FerrowDevice& d, Result& r) { return Reported(r, d.disconnectAllL2cap()); }));

  // sco
  auto* sco = cli.add_subcommand("sco", "SCO links (their outcomes arrive in `watch`)");
  Usage(*sco);
  // Used as it stands when --hci is left out. Defaults are not run through the validator, so it
  // has to remain text that Number can parse.
  std::string hci = "0";
  // The SCO counterpart of key(), with the same shared role, handle and addr plus the HCI handle.
  auto scoKey = [&] {
    SCO_LINK_KEY k{};
    k.ChannelHandle = Number(handle);
    k.HciConnectionHandle = USHORT(Number(hci));
    k.Role = USHORT(role == "client" ? CONNECTION_ROLE_CLIENT : CONNECTION_ROLE_SERVER);
    k.RemoteAddress = Addr(addr);
    return k;
  };
  auto* scoRegister = sco->add_subcommand("register", "accept SCO links from a device");
  scoRegister->add_option("address", addr)->required()->check(address);
  run(scoRegister, withDriver([&](FerrowDevice& d, Result& r) {
        return Reported<SCO_SERVER_REGISTRATION>(r, d.registerScoServer(Addr(addr)),
                                                 [&](const auto& s) { r.number("server", s.ScoServerHandle); });
      }));
  auto* scoOpen = sco->add_subcommand("open", "open a SCO link to a device");
  scoOpen->add_option("address", addr)->required()->check(address);
  run(scoOpen, withDriver([&](FerrowDevice& d, Result& r) {
        // Fields not set below stay zero. The read buffer has the same 1024 bytes as the one `sco
        // accept` asks for.
        SCO_OPEN_REQUEST request{};
        request.RemoteAddress = Addr(addr);
        request.TransmitBandwidth = request.ReceiveBandwidth = 8000;
        request.MaxLatency = 0xFFFF;
        request.PacketType = 0x003F;
        request.ContentFormat = 0x0060;
        request.RetransmissionEffort = 0xFF;
        request.ReadBufferSize = 1024;
        return Reported(r, d.openSco(request));
      }));
  auto* scoAccept = sco->add_subcommand("accept", "accept an incoming SCO link");
  scoAccept->add_option("address", addr)->required()->check(address);
  scoAccept->add_option("channel", handle)->required()->check(u64);
  run(scoAccept, withDriver([&](FerrowDevice& d, Result& r) {
        SCO_CONNECT_INDICATION indication{};
        indication.RemoteAddress = Addr(addr);
        // As with L2CAP, the indication is rebuilt from the address and the channel that watch
        // showed.
        indication.ChannelHandle = Number(handle);
        return Reported(r, d.sendScoConnectResponse(ScoConnectResponse(indication, SCO_RESPONSE_ACCEPT, 1024)));
      }));
  auto* scoSend = sco->add_subcommand("send", "write text on a SCO link");
  scoSend->add_option("address", addr)->required()->check(address);
  scoSend->add_option("channel", handle)->required()->check(u64);
  scoSend->add_option("text", text)->required();
  scoSend->add_option("--hci", hci, "the link's HCI connection handle")->check(u16);
  scoSend->add_option("--role", role)->check(CLI::IsMember({"server", "client"}));
  run(scoSend, withDriver([&](FerrowDevice& d, Result& r) {
        return Reported(r, d.writeSco(scoKey(), Bytes(text.begin(), text.end())));
      }));
  auto* scoClose = sco->add_subcommand("close", "close a SCO link");
  scoClose->add_option("address", addr)->required()->check(address);
  scoClose->add_option("channel", handle)->required()->check(u64);
  scoClose->add_option("--hci", hci)->check(u16);
  scoClose->add_option("--role", role)->check(CLI::IsMember({"server", "client"}));
  run(scoClose, withDriver([&](FerrowDevice& d, Result& r) { return Reported(r, d.disconnectSco(scoKey())); }));

  // sdp
  auto* sdp = cli.add_subcommand("sdp", "the local SDP record and remote lookups");
  Usage(*sdp);
  auto* publish = sdp->add_subcommand("publish", "publish the local record for a PSM");
  publish->add_option("psm", psm)->required()->check(u16);
  run(publish, withDriver([&](FerrowDevice& d, Result& r) {
        // Printed in decimal, which `sdp remove` accepts as it is, so the number can be passed
        // straight back.
        return Reported<SDP_PUBLISH_RECORD>(r, d.publishSdpRecord(USHORT(Number(psm))),
                                            [&](const auto& p) { r.number("record", p.RecordHandle); });
      }));
  auto* remove = sdp->add_subcommand("remove", "remove the local record");
  remove->add_option("record", value)->required()->check(u32);
  run(remove, withDriver([&](FerrowDevice& d, Result& r) { return Reported(r, d.removeSdpRecord(ULONG(Number(value)))); }));
  auto* lookup = sdp->add_subcommand("lookup", "the PSM of Ferrow's service on a remote device");
  lookup->add_option("address", addr)->required()->check(address);
  run(lookup, withDriver([&](FerrowDevice& d, Result& r) {
        return Reported<SERVER_PSM_RECORD>(r, d.retrieveServerPsm(Addr(addr)),
                                           [&](const auto& p) { r.text("psm", Hex(p.Psm)); });
      }));

  // watch
  unsigned count = 0;
  auto* watch = cli.add_subcommand("watch", "print every upstream item until interrupted");
  watch->add_option("--count", count, "stop after this many items");
  run(watch, [&] { return Watch(o, count); });

  // management
  std::string package;
  auto* install = cli.add_subcommand("install", "install a driver package");
  install->add_option("package", package, "its file name (default ferrow.inf)");
  // The request is filled by position, so the order matters: a 16-bit value second, the fault's
  // count and status third and fourth, the address sixth and a name seventh. Swapped numbers could
  // still compile.
  run(install, [&] { return Manage(o, {frames::Op::Install, 0, 0, 0, 0, 0, package}); });
  auto* uninstall = cli.add_subcommand("uninstall", "uninstall a driver package");
  uninstall->add_option("package", package, "its file name (default ferrow.inf)");
  run(uninstall, [&] { return Manage(o, {frames::Op::Uninstall, 0, 0, 0, 0, 0, package}); });
  auto* service = cli.add_subcommand("service", "switch the local Bluetooth service");
  std::string onOff;
  service->add_option("state", onOff)->required()->check(CLI::IsMember({"on", "off"}));
  // The membership check leaves only "on" and "off", so anything that is not "on" here is "off".
  run(service, [&] { return Manage(o, {onOff == "on" ? frames::Op::ServiceOn : frames::Op::ServiceOff}); });
  run(cli.add_subcommand("sleep", "put the system to sleep"), [&] { return Manage(o, {frames::Op::Sleep}); });
  run(cli.add_subcommand("wake", "wake the system"), [&] { return Manage(o, {frames::Op::Wake}); });
  run(cli.add_subcommand("surprise-remove", "the local service's device disappears without asking"),
      [&] { return Manage(o, {frames::Op::SurpriseRemove}); });

  auto* device = cli.add_subcommand("device", "what a simulated remote device does");
  Usage(*device);
  for (auto [name, op, help] : {std::tuple{"pair", frames::Op::Pair, "pair with this computer"},
                                std::tuple{"unpair", frames::Op::Unpair, "unpair"}}) {
    auto* sub = device->add_subcommand(name, help);
    sub->add_option("address", addr)->required()->check(address);
    // Copied for the same reason as the response code of accept and refuse: the callback outlives
    // the loop's variables.
    frames::Op chosen = op;
    run(sub, [&, chosen] { return Manage(o, {chosen, 0, 0, 0, 0, Addr(addr)}); });
  }
  for (auto [name, op, help] : {std::tuple{"add-service", frames::Op::AddService, "offer one more service class"},
                                std::tuple{"remove-service", frames::Op::RemoveService, "withdraw a service class"},
                                std::tuple{"connect", frames::Op::Connect, "open a channel to a PSM of this computer"}}) {
    auto* sub = device->add_subcommand(name, help);
    sub->add_option("address", addr)->required()->check(address);
    // One shared variable serves both meanings, a PSM for connect and a service class for the
    // other two. Both are 16 bits wide, so the same check and cast fit.
    sub->add_option(op == frames::Op::Connect ? "psm" : "service", value)->required()->check(u16);
    frames::Op chosen = op;
    run(sub, [&, chosen] { return Manage(o, {chosen, uint16_t(Number(value)), 0, 0, 0, Addr(addr)}); });
  }

  auto* fault = cli.add_subcommand("fault", "arm a fault point of the platform");
  Usage(*fault);
  auto* arm = fault->add_subcommand("arm", "the next hits of a fault point fail");
  std::string faultName, faultStatus = "0";
  int faultCount = 1;
  arm->add_option("name", faultName, "e.g. WdfRequestCreate or pool:ifg3")->required();
  arm->add_option("--count", faultCount, "hits that fail; -1 for every one");
  arm->add_option("--status", faultStatus, "the failure status (default STATUS_INSUFFICIENT_RESOURCES)")->check(u32);
  run(arm, [&] {
    // The status is checked as an unsigned 32-bit number and then reinterpreted as signed, because
    // failure codes have the top bit set: 0xC000009A becomes -1073741670 with the same bits.
    return Manage(o, {frames::Op::ArmFault, 0, faultCount, int32_t(uint32_t(Number(faultStatus))), 0, 0, faultName});
  });

  // Parsing also runs the chosen command's callback, which sets code. On a bad command line, or
  // for --help, the macro returns from main with CLI11's own exit status.
  CLI11_PARSE(cli, argc, argv);
  return code;
}
