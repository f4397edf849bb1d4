// The C ABI over DaemonConnection.
#include <cstring>

#include "ferrow/client.h"
#include "ferrow/daemon.h"

// Puts plain C functions over DaemonConnection and its pending requests. Two heap-allocated
// wrappers carry the C++ smart pointers across the boundary: one owns the connection, the other
// shares a request started on it. Calls pass through the wrapper to the transport, and completions
// come back through one helper that copies them into the caller's optional pointers. The caller
// must hand each wrapper back to its matching release function.
struct ferrow_connection {
  std::unique_ptr<ferrow::DaemonConnection> connection;
};

struct ferrow_request {
  std::shared_ptr<ferrow::PendingRequest> pending;
};

namespace {

// Copies the smaller of the two lengths: with a 16-byte buffer and 6 bytes of output, 6 are
// written and the other 10 keep their old contents.
void Fill(const io::IoResult& result, ferrow_status* status, void* output, size_t outputLength,
          uint64_t* information) {
  if (status) *status = result.status;
  if (information) *information = result.information;
  if (output) std::memcpy(output, result.output.data(), std::min(outputLength, result.output.size()));
}

}  // namespace

extern "C" {

ferrow_connection* ferrow_connect(const char* socketPath, char* error, size_t errorSize) {
  std::string why;
  auto connection = ferrow::DaemonConnection::connect(socketPath ? socketPath : ferrow::DefaultSocketPath(), why);
  if (!connection) {
    if (error && errorSize) {
      std::strncpy(error, why.c_str(), errorSize - 1);
      // strncpy adds no terminator when the text fills its limit; with a size of 8, up to 7 bytes
      // are copied and index 7 gets the NUL.
      error[errorSize - 1] = '\0';
    }
    return nullptr;
  }
  return new ferrow_connection{std::move(connection)};
}

void ferrow_disconnect(ferrow_connection* connection) { delete connection; }

ferrow_status ferrow_open(ferrow_connection* connection, int32_t* handle) {
  io::Handle opened = 0;
  NTSTATUS status = connection->connection->open(opened);
  if (handle) *handle = opened;
  return status;
}

ferrow_status ferrow_close(ferrow_connection* connection, int32_t handle) {
  return connection->connection->close(handle);
}

ferrow_status ferrow_ioctl(ferrow_connection* connection, int32_t handle, uint32_t code, const void* input,
                           size_t inputLength, void* output, size_t outputLength, uint64_t* information) {
  // A null input becomes an empty span, whatever length came with it.
  auto bytes = std::span(static_cast<const uint8_t*>(input), input ? inputLength : 0);
  auto result = connection->connection->ioctl(handle, code, bytes, outputLength);
  ferrow_status status;
  Fill(result, &status, output, outputLength, information);
  return status;
}

ferrow_request* ferrow_ioctl_start(ferrow_connection* connection, int32_t handle, uint32_t code, const void* input,
                                   size_t inputLength, size_t outputLength) {
  auto bytes = std::span(static_cast<const uint8_t*>(input), input ? inputLength : 0);
  return new ferrow_request{connection->connection->ioctlAsync(handle, code, bytes, outputLength)};
}

int ferrow_request_wait(ferrow_request* request, uint32_t timeoutMs, ferrow_status* status, void* output,
                        size_t outputLength, uint64_t* information) {
  auto result = request->pending->wait(std::chrono::milliseconds(timeoutMs));
  // A time-out leaves the caller's variables untouched, and the request can be waited on again.
  if (!result) return 0;
  Fill(*result, status, output, outputLength, information);
  return 1;
}

void ferrow_request_cancel(ferrow_request* request) { request->pending->cancel(); }

// Drops this wrapper's reference without calling cancel.
void ferrow_request_free(ferrow_request* request) { delete request; }

uint32_t ferrow_code(const char* name) {
  for (const auto& info : ferrow::Catalogue())
    if (name && std::strcmp(info.name, name) == 0) return info.code;
  return 0;
}

const char* ferrow_status_name(ferrow_status status) { return NtStatusName(status); }

int ferrow_parse_address(const char* text, uint64_t* address) {
  auto parsed = text ? ferrow::ParseAddress(text) : std::nullopt;
  if (!parsed) return 0;
  if (address) *address = *parsed;
  return 1;
}

void ferrow_format_address(uint64_t address, char text[18]) {
  // Six two-digit groups and five colons make 17 characters; the 18th byte copied is the NUL from
  // c_str().
  std::memcpy(text, ferrow::FormatAddress(address).c_str(), 18);
}

}  // extern "C"
