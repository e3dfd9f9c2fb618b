// The series brisklet records, by name, in one place: names, units and help texts are part of
// what operators build dashboards and alerts on, so they are defined once here rather than at
// each place that counts.
//
// Each function returns the series of the process registry (metrics::Process()); look it up once
// (when a component is made) and keep the reference: the lookup takes the registry's lock, the
// recording does not. Series whose value lives elsewhere (connections, map sizes) are registered
// by the entry point with Registry::SetGaugeFunc / SetCounterFunc under the names below.
#pragma once

#include <string>
#include <string_view>

#include "common/metrics.h"

namespace brisklet::metrics {

// Names of the series computed when scraped.
inline constexpr const char kQueueConnected[] = "brisklet_queue_connected";
inline constexpr const char kQueueReconnects[] = "brisklet_queue_reconnects_total";
inline constexpr const char kLinkConnected[] = "brisklet_link_connected";
inline constexpr const char kLinkRestarts[] = "brisklet_link_restarts_total";
inline constexpr const char kServerRunning[] = "brisklet_udp_server_running";
inline constexpr const char kContextEntries[] = "brisklet_context_store_entries";
inline constexpr const char kContextBytes[] = "brisklet_context_store_bytes";
inline constexpr const char kContextRefusedPuts[] = "brisklet_context_store_refused_puts_total";
// Kept for one release beside brisklet_datagrams_received_bytes_total, which it reads.
inline constexpr const char kDeprecatedDatagramBytes[] = "brisklet_datagram_bytes_received_total";

// The data path, per datagram.
Counter& DatagramsReceived();
Counter& DatagramBytesReceived();
Counter& DatagramsDropped();  // by the kernel, at the socket
Counter& HandlerErrors();
Counter& HandlerTimeouts();
Histogram& HandlerDuration();
// Datagrams whose handler returned no records ([], undefined or null).
Counter& DatagramsEmpty();

// Records of a handler's result that gave no point; `cause` is one of the three below.
inline constexpr std::string_view kSkipUnknownDevice = "unknown_device";
inline constexpr std::string_view kSkipAmbiguousTable = "ambiguous_table";
inline constexpr std::string_view kSkipInvalidRecord = "invalid_record";
Counter& RecordsSkipped(std::string_view cause);

// Points handed to the queue of `transport` ("mqtt", "rabbit", "kafka"): accepted, and refused
// (at once, or reported failed later).
Counter& PointsPublished(std::string_view transport);
Counter& PublishFailures(std::string_view transport);

// Point messages waiting in a transport's outbound buffer while its broker cannot take them, and
// those dropped from it (oldest first) because it was full.
Gauge& QueueBuffered(std::string_view transport);
Counter& QueueBufferDropped(std::string_view transport);
// The pace, messages per second, at which a backlog leaves that buffer now (0: none waits, or
// no pace is set).
Gauge& QueueDrainRate(std::string_view transport);
// The disk stage of that buffer (mq.buffer.path): messages not acknowledged there, the bytes
// and segment files they take, when the oldest of them was written (seconds ago; 0: none),
// messages it could not take, and messages dropped from it by cause ("bound": maxDiskBytes; "corrupt",
// "torn": damage found while reading, mq/spool/segment_reader.h; "foreign": files in the folder
// named like segments that are none, one each).
Gauge& QueueDiskMessages(std::string_view transport);
Gauge& QueueDiskBytes(std::string_view transport);
Gauge& QueueDiskSegments(std::string_view transport);
Gauge& QueueDiskOldestAge(std::string_view transport);
Counter& QueueDiskWriteErrors(std::string_view transport);
Counter& QueueDiskDropped(std::string_view transport, std::string_view cause);

// The platform link.
Counter& StartRequests(std::string_view result);  // "accepted", "refused" or "superseded"

// Script VMs that exist (idle in a pool or running a handler).
Gauge& ScriptVms();

// Log lines left out by repeat limiting (logger::RepeatLimiter).
Counter& LogLinesSuppressed();
// Those of them that were lines of the scripts' own logger and console.
Counter& ScriptLogLinesSuppressed();
// Log records lost because they could not be written (logger::WriteFailures).
Counter& LogWriteErrors();

// Creates every series above (the per-transport ones for `transport`), so that a scrape shows
// zeros from the start instead of series that appear with their first event.
void RegisterProcessSeries(std::string_view transport);

// A transport's name as the series label it: mq.type in lower case.
std::string TransportLabel(std::string_view mqType);

}  // namespace brisklet::metrics
