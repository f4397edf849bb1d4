// A client process for the daemon's tests: it opens the driver, parks its reads and a DriverExit
// request, opens a channel to the echo box and keeps eight writes in flight until it is killed.
// Usage: daemon_stream_client SOCKET stream
#include <cstdio>
#include <deque>

#include "ferrow/client.h"
#include "ferrow/daemon.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string why;
  auto connection = ferrow::DaemonConnection::connect(argv[1], why);
  if (!connection) {
    std::printf("no daemon: %s\n", why.c_str());
    return 1;
  }
  ferrow::FerrowDevice device(*connection);
  if (device.open() != STATUS_SUCCESS || device.startReads() != STATUS_SUCCESS ||
      device.parkDriverExit(false) != STATUS_PENDING)
    return 1;
  if (!device.openL2cap(ferrow::L2capOpenRequest(0x0000001BDC0E0C40ULL, 0x1003, 4096)).ok()) return 1;
  // The configuration exchange (items 4 and 5) comes before the state record.
  auto item = device.next();
  while (item && item->type != UPSTREAM_L2CAP_CONNECTION_STATE) item = device.next();
  auto state = item ? item->get<L2CAP_CONNECTION_STATE_RECORD>() : nullptr;
  if (!state || state->State != ConnectionStateConnected) return 1;
  std::deque<std::shared_ptr<ferrow::PendingRequest>> writes;
  ferrow::Bytes message(1024, 0x5A);
  bool announced = false;
  for (;;) {
    while (writes.size() < 8) writes.push_back(device.writeL2capAsync(state->Key, message));
    if (!announced) {
      std::printf("streaming\n");
      announced = true;
    }
    writes.front()->wait(std::chrono::seconds(30));
    writes.pop_front();
    while (device.queuedItems() > 64) device.next(std::chrono::milliseconds(0));
  }
}
