// The front end's output: whole writes to a descriptor and the stamped line
// that reports a failure.
#ifndef CLI_CONSOLE_H_
#define CLI_CONSOLE_H_

#include <ctime>
#include <string>
#include <string_view>

namespace cli {

// "YYYY/MM/DD HH:MM:SS " in local time.
[[nodiscard]] std::string LocalStamp(std::time_t when);

// Writes the local-time stamp, text and a line feed to standard error.
void ReportFailure(std::string_view text);

}  // namespace cli

#endif  // CLI_CONSOLE_H_
