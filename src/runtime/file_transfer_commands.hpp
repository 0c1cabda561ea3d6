// Sending files to a device (the command send_files_to_device and the drop catcher's send_files)
// and the file-transfer step of the incoming stream dispatch.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "file_transfer/sender.hpp"
#include "layout/json.hpp"
#include "runtime/app_runtime.hpp"

namespace velto::runtime {

// Checks in their fixed order (nothing is sent when one fails), then sends every file with
// progress events to AppRuntime's progress sink. Blocks until the last file is answered.
Result<file_transfer::SendFilesResult> send_files(AppRuntime& app, const std::string& device_id,
                                                  const std::vector<std::string>& paths,
                                                  file_transfer::TransferMode mode);
// send_files in the normal mode; answers the SendFilesResult JSON.
Result<layout::Json> send_files_to_device(AppRuntime& app, const std::string& device_id,
                                          const std::vector<std::string>& paths);

// A stream payload that reads as a file-transfer message and passes the checks shared with the
// other content messages goes to the receiver; true when it was accepted ("ok", counted). A
// message from this machine's own peer id is accepted without being handled.
bool dispatch_file_transfer_stream(AppRuntime& app, std::span<const std::uint8_t> payload);

}  // namespace velto::runtime
