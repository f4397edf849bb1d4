// This program as a process of ferrowd's computer. A program attaches once, at its start;
// until then, and once the computer has gone, every call that needs the computer fails with
// ERROR_DEVICE_NOT_CONNECTED. Detaching is the process's exit on that computer.
#pragma once

#include <string>

namespace win32 {

// The socket ferrowd serves by default.
std::string DefaultComputer();
// False, with the reason, when the computer cannot be reached.
bool AttachProcess(const std::string& socketPath, std::string& error);
void DetachProcess();

}  // namespace win32
