/*
 * Defines the process-wide series with their names, help texts and labels, and obtains them from
 * the registry that Process() returns. Series without labels are looked up once and then kept in a
 * function-local static reference; those labelled by transport, cause or result are looked up on
 * every call, because the arguments choose the series. RegisterProcessSeries calls the accessors
 * once at the start, so that series exist before their first event, and adds the older name of the
 * byte count as a computed counter.
 */
#include "common/process_metrics.h"

#include <cctype>

namespace brisklet::metrics {

Counter& DatagramsReceived() {
  // The static is initialised by the first call, once even if several threads arrive together;
  // later calls skip the registry. This relies on the registry keeping the counter at the same
  // address for as long as the process counts.
  static Counter& c = Process().GetCounter("brisklet_datagrams_received_total",
                                           "UDP datagrams read from the socket (every UDP server of the process).");
  return c;
}

Counter& DatagramBytesReceived() {
  static Counter& c = Process().GetCounter("brisklet_datagrams_received_bytes_total",
                                           "Bytes of the UDP datagrams read from the socket.");
  return c;
}

namespace {

// The name the byte count had before it followed brisklet_datagrams_received_total; it reads the
// same counter, so the data path still counts once.
void RegisterDeprecatedNames() {
  // Fetching the counter here creates it if need be, so this function does not depend on being
  // called after DatagramBytesReceived. The lambda's capture refers to the registry's counter
  // itself, not to this local name, and so stays usable after the return.
  Counter& bytes = DatagramBytesReceived();
  Process().SetCounterFunc(kDeprecatedDatagramBytes,
                           "Deprecated: use brisklet_datagrams_received_bytes_total, the same count; this name goes "
                           "in the next release.",
                           {}, [&bytes] { return static_cast<double>(bytes.Value()); });
}

}  // namespace

// With SO_RXQ_OVFL the kernel reports a running total for the socket, so a caller has to add the
// increase since its last reading, not the total itself.
Counter& DatagramsDropped() {
  static Counter& c = Process().GetCounter(
      "brisklet_datagrams_dropped_total",
      "UDP datagrams the kernel dropped at the socket because its receive buffer was full (SO_RXQ_OVFL); "
      "drops are learnt with the next datagram read.");
  return c;
}

Counter& HandlerErrors() {
  static Counter& c = Process().GetCounter(
      "brisklet_handler_errors_total",
      "Datagrams dropped because the script's handler threw, returned no records or something that is not "
      "records, or no script VM could be made for it.");
  return c;
}

Counter& HandlerTimeouts() {
  static Counter& c = Process().GetCounter("brisklet_handler_timeouts_total",
                                           "Handler calls stopped for running longer than script.timeout.");
  return c;
}

Histogram& HandlerDuration() {
  // The bucket bounds are in seconds, from 5 microseconds to 5 seconds, and closer together below
  // a millisecond. A call of 30 microseconds lies above 2.5e-5 and is first covered by the 5e-5
  // bucket. Changing the bounds changes the buckets that existing queries select.
  static Histogram& h = Process().GetHistogram(
      "brisklet_handler_duration_seconds", "Time of one handler call, the records' conversion included.",
      {5e-6, 1e-5, 2.5e-5, 5e-5, 1e-4, 2.5e-4, 5e-4, 1e-3, 5e-3, 0.01, 0.05, 0.1, 0.5, 1, 5});
  return h;
}

// Each distinct `cause` makes a series of its own, so pass one of the kSkip constants and never
// text taken from a record, which would let the number of series grow without bound.
Counter& RecordsSkipped(std::string_view cause) {
  return Process().GetCounter("brisklet_records_skipped_total",
                              "Records of a handler's result that gave no point: unknown_device (no configured "
                              "device has the custom id, or not in the named table), ambiguous_table (the custom "
                              "id is in several tables and the record names none), invalid_record (blank id, no "
                              "values, or no value for any data point of the device).",
                              {{"cause", std::string(cause)}});
}

// The label is used exactly as given: "MQTT" and "mqtt" would be two series. Pass the result of
// TransportLabel here and to the other per-transport functions.
Counter& PointsPublished(std::string_view transport) {
  return Process().GetCounter("brisklet_points_published_total", "Point messages the queue accepted.",
                              {{"transport", std::string(transport)}});
}

// A point that the queue accepted and later reported undelivered can count both here and in
// PointsPublished, so the two do not add up to the number of points attempted.
Counter& PublishFailures(std::string_view transport) {
  return Process().GetCounter(
      "brisklet_publish_failures_total",
      "Points that were not published: refused by the queue at once or reported undelivered later, or "
      "rejected before (no table, no usable value).",
      {{"transport", std::string(transport)}});
}

Counter& StartRequests(std::string_view result) {
  return Process().GetCounter("brisklet_start_requests_total",
                              "Start requests of the platform gateway, by outcome (accepted: the UDP server runs "
                              "the new configuration; refused: it does not; superseded: not applied, because a "
                              "newer one came while it waited).",
                              {{"result", std::string(result)}});
}

Gauge& ScriptVms() {
  static Gauge& g = Process().GetGauge("brisklet_script_vms",
                                       "Script VMs that exist: idle in a server's pool or running a handler.");
  return g;
}

Gauge& QueueBuffered(std::string_view transport) {
  return Process().GetGauge("brisklet_queue_buffered_messages",
                            "Point messages waiting in the outbound buffer for the broker to take them.",
                            {{"transport", std::string(transport)}});
}

Counter& QueueBufferDropped(std::string_view transport) {
  return Process().GetCounter("brisklet_queue_buffer_dropped_total",
                              "Point messages dropped from a full outbound buffer (the oldest first) while the "
                              "broker could not take them.",
                              {{"transport", std::string(transport)}});
}

// A rate of 0 does not by itself mean an empty buffer; QueueBuffered tells whether messages are
// still waiting.
Gauge& QueueDrainRate(std::string_view transport) {
  return Process().GetGauge("brisklet_queue_drain_rate",
                            "Messages per second a backlog leaves the outbound buffer at now (0: none waits "
                            "for a broker that takes them, or the drain is unpaced).",
                            {{"transport", std::string(transport)}});
}

Gauge& QueueDiskMessages(std::string_view transport) {
  return Process().GetGauge("brisklet_queue_disk_messages",
                            "Point messages waiting on disk (mq.buffer.path) for the broker, not yet acknowledged.",
                            {{"transport", std::string(transport)}});
}

Gauge& QueueDiskBytes(std::string_view transport) {
  return Process().GetGauge("brisklet_queue_disk_bytes", "Bytes of the outbound buffer's segment files on disk.",
                            {{"transport", std::string(transport)}});
}

Gauge& QueueDiskSegments(std::string_view transport) {
  return Process().GetGauge("brisklet_queue_disk_segments", "Segment files of the outbound buffer on disk.",
                            {{"transport", std::string(transport)}});
}

Gauge& QueueDiskOldestAge(std::string_view transport) {
  return Process().GetGauge("brisklet_queue_disk_oldest_age_seconds",
                            "Seconds since the oldest point message waiting on disk was written (0: none waits).",
                            {{"transport", std::string(transport)}});
}

Counter& QueueDiskWriteErrors(std::string_view transport) {
  return Process().GetCounter("brisklet_queue_disk_write_errors_total",
                              "Point messages the outbound buffer's disk stage could not take (disk full, folder "
                              "removed or read-only); they stayed in memory.",
                              {{"transport", std::string(transport)}});
}

// The series is chosen by the pair of transport and cause. Under "foreign" the unit is files and
// under the other causes messages, so a sum over the causes mixes the two.
Counter& QueueDiskDropped(std::string_view transport, std::string_view cause) {
  return Process().GetCounter("brisklet_queue_disk_dropped_total",
                              "Point messages lost on disk, by cause: bound (maxDiskBytes reached, the oldest "
                              "segment went), corrupt or torn (damage skipped while reading); foreign: files named like "
                              "segments that are none, one each.",
                              {{"transport", std::string(transport)}, {"cause", std::string(cause)}});
}

Counter& LogLinesSuppressed() {
  static Counter& c = Process().GetCounter(
      "brisklet_log_lines_suppressed_total",
      "Repeated warning and error lines left out of the log by repeat limiting (each interval still logs the "
      "first ones in full and then one summary line).");
  return c;
}

// These lines are a subset of LogLinesSuppressed; adding the two counters would count script lines
// twice.
Counter& ScriptLogLinesSuppressed() {
  static Counter& c = Process().GetCounter(
      "brisklet_script_log_lines_suppressed_total",
      "Lines of the scripts' own logger and console left out of the log by repeat limiting, per call site "
      "(also counted in brisklet_log_lines_suppressed_total).");
  return c;
}

// An empty array counts here alone, while undefined or null also counts in HandlerErrors, so the
// two counters overlap.
Counter& DatagramsEmpty() {
  static Counter& c = Process().GetCounter(
      "brisklet_datagrams_empty_total",
      "Datagrams whose handler returned no records: an empty array, undefined or null (the last two are also "
      "handler errors).");
  return c;
}

Counter& LogWriteErrors() {
  static Counter& c = Process().GetCounter(
      "brisklet_log_write_errors_total",
      "Log records lost because the log could not be written (disk full, the log file's folder gone or not "
      "writable, a closed stream); each is also said on standard error, at most once a minute.");
  return c;
}

// The returned references are dropped on purpose: the lookup alone creates the series. `transport`
// has to be the same label that the recording code uses, or the zeros appear under one series and
// the events under another.
void RegisterProcessSeries(std::string_view transport) {
  DatagramsReceived();
  DatagramBytesReceived();
  RegisterDeprecatedNames();
  DatagramsDropped();
  HandlerErrors();
  HandlerTimeouts();
  HandlerDuration();
  // The same constants serve the callers that record a skip, which keeps the series created here
  // and those counted later identical.
  for (std::string_view cause : {kSkipUnknownDevice, kSkipAmbiguousTable, kSkipInvalidRecord}) RecordsSkipped(cause);
  PointsPublished(transport);
  PublishFailures(transport);
  QueueBuffered(transport);
  QueueBufferDropped(transport);
  // The outcomes are plain literals, so code that records one must spell it the same way, or a
  // further series appears beside the zero.
  StartRequests("accepted");
  StartRequests("refused");
  StartRequests("superseded");
  ScriptVms();
  LogLinesSuppressed();
  ScriptLogLinesSuppressed();
  DatagramsEmpty();
  LogWriteErrors();
}

std::string TransportLabel(std::string_view mqType) {
  std::string t(mqType);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a byte above 127 gives where char is signed. "Kafka" becomes "kafka".
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace brisklet::metrics
