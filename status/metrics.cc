#include "status/metrics.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <unordered_map>

#include "build_version.h"  // generated: TAVRIN_VERSION, TAVRIN_COMMIT
#include "common/file.h"
#include "common/url_text.h"

namespace tavrin {
namespace {

// The exporter reads the file under an account of its own.
constexpr mode_t kMetricsFileMode = 0644;
constexpr mode_t kMetricsFolderMode = 0755;

void appendNumber(std::string* out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

// Seconds to the millisecond, the precision of every time the node takes.
void appendSeconds(std::string* out, double v) {
  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  out->append(buf, ec == std::errc() ? end : buf);
}

// A label value as the text format wants it: backslash, quotation mark and
// line feed escaped.
void appendLabelValue(std::string* out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '"') {
      out->append("\\\"");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

void appendFamily(std::string* out, const char* name, const char* type, const char* help) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// A sample line: `name`, its labels (`open` and `close`, "" for none), `v`.
template <typename V>
void appendSample(std::string* out, const char* name, std::string_view open, std::string_view close,
                  V v) {
  out->append(name).append(open).append(close).push_back(' ');
  if constexpr (std::is_floating_point_v<V>) {
    appendSeconds(out, v);
  } else {
    appendNumber(out, v);
  }
  out->push_back('\n');
}

// `{relay="..."` for each relay, left open for more labels. Two relays shown alike (the same URL
// but for its password) would make one series twice, and the exporter refuses a file with a
// duplicate: the second and later get " #2", " #3" after their text.
std::vector<std::string> relayLabels(const std::vector<std::string>& relayURLs) {
  std::vector<std::string> labels;
  labels.reserve(relayURLs.size());
  std::unordered_map<std::string, int> seen;
  for (const std::string& url : relayURLs) {
    std::string shown = redactURL(url);
    const int n = ++seen[shown];
    if (n > 1) shown.append(" #").append(std::to_string(n));
    std::string label = "{relay=\"";
    appendLabelValue(&label, shown);
    label.push_back('"');
    labels.push_back(std::move(label));
  }
  return labels;
}

}  // namespace

BuildInfo thisBuild() { return {TAVRIN_VERSION, TAVRIN_COMMIT}; }

std::string encodeMetrics(const NodeFigures& f, const std::vector<std::string>& relayURLs,
                          const BuildInfo& build) {
  const std::vector<std::string> relays = relayLabels(relayURLs);
  const size_t count = std::min(relays.size(), f.Relays.size());
  std::string out;
  out.reserve(2048 + count * 512);
  // In the order an exporter shows them in.
  std::string versionLabel = "{commit=\"";
  appendLabelValue(&versionLabel, build.Commit);
  versionLabel.append("\",version=\"");
  appendLabelValue(&versionLabel, build.Version);
  versionLabel.append("\"}");

  appendFamily(&out, "tavrinnode_build_info", "gauge",
               "The node's version and commit, as labels; always 1.");
  appendSample(&out, "tavrinnode_build_info", versionLabel, "", uint64_t{1});
  appendFamily(&out, "tavrinnode_start_time_seconds", "gauge",
               "When the node started, in seconds since the Unix epoch.");
  appendSample(&out, "tavrinnode_start_time_seconds", "", "", f.StartTime);
  appendFamily(&out, "tavrinnode_cycles_total", "counter", "Heartbeat cycles run to their end.");
  appendSample(&out, "tavrinnode_cycles_total", "", "", f.Cycles);
  appendFamily(&out, "tavrinnode_last_cycle_end_timestamp_seconds", "gauge",
               "When the last cycle ended, in seconds since the Unix epoch.");
  appendSample(&out, "tavrinnode_last_cycle_end_timestamp_seconds", "", "", f.LastCycleEnd);
  appendFamily(&out, "tavrinnode_last_cycle_duration_seconds", "gauge",
               "How long the last cycle took.");
  appendSample(&out, "tavrinnode_last_cycle_duration_seconds", "", "", f.LastCycleSeconds);
  appendFamily(&out, "tavrinnode_relays", "gauge", "Relays in the relay set.");
  appendSample(&out, "tavrinnode_relays", "", "", static_cast<uint64_t>(relayURLs.size()));
  appendFamily(&out, "tavrinnode_relays_accepted", "gauge",
               "Relays that accepted the registration and the heartbeat in the last cycle.");
  appendSample(&out, "tavrinnode_relays_accepted", "", "", f.RelaysAccepted);

  appendFamily(&out, "tavrinnode_registrations_accepted_total", "counter",
               "Registrations the relay accepted.");
  for (size_t i = 0; i < count; ++i) {
    appendSample(&out, "tavrinnode_registrations_accepted_total", relays[i], "}",
                 f.Relays[i].RegistrationsAccepted);
  }
  appendFamily(&out, "tavrinnode_heartbeats_accepted_total", "counter",
               "Signed heartbeats the relay accepted.");
  for (size_t i = 0; i < count; ++i) {
    appendSample(&out, "tavrinnode_heartbeats_accepted_total", relays[i], "}",
                 f.Relays[i].HeartbeatsAccepted);
  }
  appendFamily(&out, "tavrinnode_relay_failures_total", "counter",
               "Requests to the relay that it rejected or did not answer, by stage.");
  for (size_t i = 0; i < count; ++i) {
    appendSample(&out, "tavrinnode_relay_failures_total", relays[i], ",stage=\"register\"}",
                 f.Relays[i].RegistrationFailures);
    appendSample(&out, "tavrinnode_relay_failures_total", relays[i], ",stage=\"heartbeat\"}",
                 f.Relays[i].HeartbeatFailures);
  }
  appendFamily(&out, "tavrinnode_last_heartbeat_accepted_timestamp_seconds", "gauge",
               "When the relay last accepted a heartbeat, in seconds since the Unix epoch; 0 if "
               "it never did.");
  for (size_t i = 0; i < count; ++i) {
    appendSample(&out, "tavrinnode_last_heartbeat_accepted_timestamp_seconds", relays[i], "}",
                 f.Relays[i].LastHeartbeatAccepted);
  }
  return out;
}

void writeMetrics(const NodeFigures& figures, const std::vector<std::string>& relayURLs) {
  if (figures.Path.empty()) return;
  // Advisory like the status file: the next cycle writes it whole again.
  (void)replaceWholeFile(figures.Path, encodeMetrics(figures, relayURLs, thisBuild()),
                         /*makeParents=*/true, kMetricsFileMode, kMetricsFolderMode);
}

void makeMetricsFolders(const std::string& path) {
  (void)makeParentDirs(path, nullptr, kMetricsFolderMode);  // the first write says nothing either
}

}  // namespace tavrin
