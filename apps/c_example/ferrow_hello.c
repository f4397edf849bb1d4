/* A C program using Ferrow through ferrowd: it reads the local radio's address, registers a PSM,
 * parks a continuous read and cancels it, unregisters the PSM and lets go. Usage:
 * ferrow-hello [SOCKET]. Exit status 0 when every step succeeded. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ferrow/client.h"

/* One connection and one driver handle carry every request here, and the handle is closed before
   the connection is dropped. Each result is printed through step and folded into ok, which decides
   the exit status. Registration is skipped once ok is 0, while the continuous read, the
   unregistration and the close run whenever the open succeeded. */
#define STATUS_PENDING_OR_DONE_MS 30000

/* L2CAP_PSM_RECORD of ferrow/ioctl.h: selector, PSM, reserved; little-endian. */
static void psm_record(uint8_t record[8], uint32_t selector, uint16_t psm) {
  /* Clearing first keeps the reserved bytes 6 and 7 zero. Selector 1 with PSM 0x1001 gives 01 00
     00 00 01 10 00 00. */
  memset(record, 0, 8);
  for (int i = 0; i < 4; ++i) record[i] = (uint8_t)(selector >> (8 * i));
  record[4] = (uint8_t)psm;
  record[5] = (uint8_t)(psm >> 8);
}

static int step(const char* what, ferrow_status status) {
  printf("%-40s %s\n", what, ferrow_status_name(status));
  /* Statuses are signed, so codes with the top bit set are negative and count as failure. */
  return status >= 0;
}

int main(int argc, char** argv) {
  char error[256];
  ferrow_connection* connection = ferrow_connect(argc > 1 ? argv[1] : NULL, error, sizeof error);
  if (!connection) {
    fprintf(stderr, "ferrow-hello: %s\n", error);
    return 1;
  }
  int ok = 0;
  int32_t handle = 0;
  if (step("open the driver", ferrow_open(connection, &handle))) {
    uint8_t address[8] = {0};
    uint64_t information = 0;
    ferrow_status status = ferrow_ioctl(connection, handle, ferrow_code("IOCTL_GET_LOCAL_ADDRESS"), NULL, 0, address,
                                        sizeof address, &information);
    uint64_t local = 0;
    /* Byte 0 is the lowest: the shifts rebuild the integer whatever the host's byte order. */
    for (int i = 0; i < 8; ++i) local |= (uint64_t)address[i] << (8 * i);
    char text[18];
    ferrow_format_address(local, text);
    ok = step("IOCTL_GET_LOCAL_ADDRESS", status) && information == 8;
    if (ok) printf("local radio %s\n", text);

    uint8_t record[8];
    psm_record(record, 1, 0x1001);
    ok = ok && step("register PSM 0x1001", ferrow_ioctl(connection, handle, ferrow_code("IOCTL_L2CAP_REGISTER_PSM"),
                                                        record, sizeof record, record, sizeof record, NULL));

    /* CONTI_READ_REQUEST: the buffer length and a reserved word. */
    uint8_t read_request[8] = {0x00, 0x10, 0, 0, 0, 0, 0, 0};
    /* Bytes 00 10 in the request are 0x1000 little-endian, the same 4096 passed as the output
       length; keep the two equal. */
    ferrow_request* read = ferrow_ioctl_start(connection, handle, ferrow_code("IOCTL_CONTINUED_READ"), read_request,
                                              sizeof read_request, 4096);
    ferrow_status read_status = 0;
    /* A zero timeout polls: a read that has already finished makes early nonzero and fails the
       run. */
    int early = ferrow_request_wait(read, 0, &read_status, NULL, 0, NULL);
    ferrow_request_cancel(read);
    int ended = ferrow_request_wait(read, STATUS_PENDING_OR_DONE_MS, &read_status, NULL, 0, NULL);
    ferrow_request_free(read);
    printf("%-40s %s\n", "a parked continuous read, cancelled", ended ? ferrow_status_name(read_status) : "still pending");
    /* The cast makes the constant negative, matching the signed read_status. */
    ok = ok && !early && ended && read_status == (ferrow_status)0xC0000120; /* STATUS_CANCELLED */

    /* The record was also the output buffer of the registration, so it is rebuilt whole, now with
       selector 0. */
    psm_record(record, 0, 0x1001);
    /* With step on the left of &&, cleanup runs even after an earlier failure. */
    ok = step("unregister PSM 0x1001", ferrow_ioctl(connection, handle, ferrow_code("IOCTL_L2CAP_REGISTER_PSM"), record,
                                                    sizeof record, record, sizeof record, NULL)) && ok;
    ok = step("close the handle", ferrow_close(connection, handle)) && ok;
  }
  ferrow_disconnect(connection);
  puts(ok ? "ferrow-hello: done" : "ferrow-hello: a step failed");
  return ok ? 0 : 1;
}
