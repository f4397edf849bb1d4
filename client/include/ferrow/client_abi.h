/* Ferrow's client as a C ABI, for programs in C and other languages: a connection to ferrowd is
 * one application process of the daemon's computer; it opens the driver's device interface and
 * sends control requests with the records of ferrow/ioctl.h, byte for byte. Statuses are
 * NTSTATUS values (negative is a failure); ferrow_status_name names them. Every function is safe
 * to call from any thread; a request belongs to its caller until ferrow_request_free. */
#ifndef FERROW_CLIENT_ABI_H
#define FERROW_CLIENT_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ferrow_status;
typedef struct ferrow_connection ferrow_connection;
typedef struct ferrow_request ferrow_request;

/* NULL (and why, in error) when the daemon cannot be reached; a NULL path means the default. */
ferrow_connection* ferrow_connect(const char* socket_path, char* error, size_t error_size);
/* Ends the connection: the daemon cancels its requests and closes its handles. */
void ferrow_disconnect(ferrow_connection* connection);

ferrow_status ferrow_open(ferrow_connection* connection, int32_t* handle);
ferrow_status ferrow_close(ferrow_connection* connection, int32_t handle);

/* Sends a request and waits for its completion; output receives the output buffer. */
ferrow_status ferrow_ioctl(ferrow_connection* connection, int32_t handle, uint32_t code, const void* input,
                           size_t input_length, void* output, size_t output_length, uint64_t* information);

/* Sends a request and returns at once; NULL only when out of memory. */
ferrow_request* ferrow_ioctl_start(ferrow_connection* connection, int32_t handle, uint32_t code, const void* input,
                                   size_t input_length, size_t output_length);
/* 1 once completed (status, output and information filled in, each may be NULL), 0 on time-out. */
int ferrow_request_wait(ferrow_request* request, uint32_t timeout_ms, ferrow_status* status, void* output,
                        size_t output_length, uint64_t* information);
void ferrow_request_cancel(ferrow_request* request);
void ferrow_request_free(ferrow_request* request);

/* The code named "IOCTL_..." , or 0. */
uint32_t ferrow_code(const char* name);
/* "STATUS_CANCELLED", or "0xC0001234". The string lives as long as the program. */
const char* ferrow_status_name(ferrow_status status);
/* "AA:BB:CC:DD:EE:FF": 1 and the address, or 0 when the text is not one. */
int ferrow_parse_address(const char* text, uint64_t* address);
void ferrow_format_address(uint64_t address, char text[18]);

#ifdef __cplusplus
}
#endif

#endif
