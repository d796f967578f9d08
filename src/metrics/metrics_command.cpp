/*
 * Reads the targets through a fan-out, names on the error stream each one that is not up, and
 * renders the readings into one text that goes to the given stream or replaces a file. A target
 * that is down does not change the return value; only a failed replacement of the file does.
 */
#include "metrics/metrics_command.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "crypto/replacement_file.h"
#include "ctl/fan_out.h"
#include "metrics/daemon_metrics.h"
#include "runtime/write_all.h"

namespace vesk::metrics {

namespace {

constexpr int kWritten = 0;
constexpr int kNotWritten = 2;

// 0666 less the umask, like any new file: the collector runs as another user.
bool replace_file(const std::string& path, const std::string& text) {
  ReplacementFile file(path, ReplacementFile::Access::kDefault);
  // Each step runs only if the one before succeeded, so commit() is not reached after a short
  // write or a failed sync.
  return file.is_open() && write_all(file.fd(), text) && file.sync_and_close() && file.commit();
}

}  // namespace

int write_metrics(const std::vector<ctl::Target>& targets, const ctl::SessionSettings& settings,
                  const std::string& output_path, std::ostream& out, std::ostream& err) {
  const std::vector<DaemonReading> readings = ctl::fan_out<DaemonReading>(
      targets.size(), [&](std::size_t i) { return read_target(targets[i], settings); });
  for (const DaemonReading& reading : readings) {
    if (!reading.up) err << "orvctl metrics: " << reading.error << std::endl;
  }
  const std::string text = metrics_text(readings);
  if (output_path.empty()) {
    out << text;
    return kWritten;
  }
  // Cleared so that an error number left over from reading the targets is not reported as this
  // one's; if it is still 0 after a failure, the message says so in words.
  errno = 0;
  if (!replace_file(output_path, text)) {
    err << "orvctl metrics: cannot write " << output_path << ": "
        << (errno != 0 ? std::strerror(errno) : "not a regular file") << std::endl;
    return kNotWritten;
  }
  return kWritten;
}

}  // namespace vesk::metrics
