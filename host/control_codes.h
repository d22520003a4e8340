#pragma once
// The DeviceIoControl codes the host framework itself calls on a device,
// beside the device's own commands.

namespace host {

// The device's result of the last command, an int in the out bytes.
inline constexpr int kCommandResultCode = 500;
// The device's snapshot as JSON text.
inline constexpr int kSnapshotTextCode = 801;
// The address of the device's snapshot document (a const Json::Value*).
inline constexpr int kSnapshotDocumentCode = 803;

}  // namespace host
