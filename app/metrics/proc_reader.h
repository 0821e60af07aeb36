// Readers for the small text files of the /proc file system. Each returns
// nothing instead of failing, since a figure that cannot be read is simply
// left out of a scrape.
#ifndef QUILLMAR_METRICS_PROC_READER_H_
#define QUILLMAR_METRICS_PROC_READER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::metrics {

// The whole file, cut at 64 KiB: the files read here hold a few hundred bytes.
std::optional<std::string> ReadSmallFile(const std::string& path);

// The fields of a /proc/<pid>/stat line that follow the command name, which
// may itself hold spaces and parentheses. Field n of proc(5) is at index n - 3.
std::vector<std::string_view> StatFields(std::string_view stat);

// A non-negative decimal integer, as the kernel writes counts and sizes.
std::optional<double> ParseCount(std::string_view text);

// The count after `key` at the start of a line of the file, as in /proc/stat
// ("btime 1700000000") or /proc/<pid>/status ("Threads:\t4"). The file is read
// line by line: /proc/stat can be far larger than ReadSmallFile takes on
// machines with many interrupts, and the kernel bounds each line.
std::optional<double> ReadKeyedCount(const std::string& path, std::string_view key);

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_PROC_READER_H_
