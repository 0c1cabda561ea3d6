// Sending files to a device (the command send_files_to_device and the drop catcher's send_files)
// and the receiver behind the file-transfer step of the incoming stream dispatch.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "file_transfer/sender.hpp"
#include "layout/json.hpp"
#include "runtime/app_runtime.hpp"
#include "runtime/dispatch.hpp"

namespace velto::runtime {

// Checks in their fixed order (nothing is sent when one fails), then sends every file with
// progress events to AppRuntime's progress sink. Blocks until the last file is answered.
Result<file_transfer::SendFilesResult> send_files(AppRuntime& app, const std::string& device_id,
                                                  const std::vector<std::string>& paths,
                                                  file_transfer::TransferMode mode);
// send_files in the normal mode; answers the SendFilesResult JSON.
Result<layout::Json> send_files_to_device(AppRuntime& app, const std::string& device_id,
                                          const std::vector<std::string>& paths);

// Fills the dispatch's file-transfer handlers, unless they are filled already, with AppRuntime's
// receiver: the receive folder must resolve, and a message that passed the dispatch's checks
// goes to its folders.
void add_file_transfer_handlers(AppRuntime& app, ContentHandlers& content);

}  // namespace velto::runtime
