// Timestamps of the tool replies: RFC 3339 with whole seconds in the local
// zone of the process, as "2026-12-15T16:15:17+01:00", or with "Z" when the
// zone's offset at that moment is zero.
#ifndef QUILLMAR_TOOLS_TIMESTAMP_H_
#define QUILLMAR_TOOLS_TIMESTAMP_H_

#include <chrono>
#include <string>

namespace quillmar {

// Any fraction of a second is cut off. The zone is the C library's local zone
// (TZ, else the system's zone file) as last loaded by tzset.
std::string LocalTimestamp(std::chrono::system_clock::time_point time);

}  // namespace quillmar

#endif  // QUILLMAR_TOOLS_TIMESTAMP_H_
