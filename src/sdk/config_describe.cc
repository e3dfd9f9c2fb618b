// The "%+v" text of the settings record, as the debug dump "配置: %+v" prints it. Passwords (and
// the passphrases of TLS keys) are never printed: a set one shows as "******", an empty one stays
// empty so that a missing password is still visible.
#include <string>

#include "common/format.h"
#include "sdk/config.h"

namespace brisklet::sdk {

namespace {

// The length is fixed, so the text does not give away how long a password is.
constexpr const char* kMask = "******";

std::string Masked(const std::string& password) { return password.empty() ? "" : kMask; }

// Builds "{Name:value Name:value}" (plus) or "{value value}".
class Record {
 public:
  explicit Record(bool plus) : plus_(plus) {}
  // Appends a value as common::FormatValue prints it, passing on the record's own `plus`. Returns
  // the record so that calls can be chained; fields appear in call order.
  template <class T>
  Record& Field(const char* name, const T& v) {
    Separate();
    if (plus_) {
      out_ += name;
      out_ += ':';
    }
    out_ += common::FormatValue(v, plus_);
    return *this;
  }
  // Appends finished text unchanged: a nested record or a masked password. Record(true).Raw("A",
  // "x").Raw("B", "").Done() gives "{A:x B:}", and with plus false the same calls give "{x }".
  Record& Raw(const char* name, const std::string& text) {
    Separate();
    if (plus_) {
      out_ += name;
      out_ += ':';
    }
    out_ += text;
    return *this;
  }
  // Adds the closing brace to a copy; out_ itself stays open.
  std::string Done() { return out_ + "}"; }

 private:
  // Must run before anything of a field is written. The flag, not the text, decides about the
  // space, so an empty first value still gets a separator after it.
  void Separate() {
    if (!first_) out_ += ' ';
    first_ = false;
  }

  bool plus_;
  bool first_ = true;
  // Begins with the opening brace, so a record without fields reads "{}".
  std::string out_ = "{";
};

std::string Describe(const logger::Config& l, bool plus) {
  // Inner records are built first, because Raw takes finished text. They get the same `plus`, so
  // names appear at every level or at none.
  std::string syslog = Record(plus)
                           .Field("ServiceName", l.syslog.serviceName)
                           .Field("ProjectId", l.syslog.projectId)
                           .Done();
  return Record(plus)
      .Field("Level", l.level)
      .Field("Format", l.format)
      .Field("Output", l.output)
      .Field("OutputFile", l.outputFile)
      .Field("MaxAge", l.maxAge)
      .Field("RotationTime", l.rotationTime)
      .Field("RotationSize", l.rotationSize)
      .Field("RotationCount", l.rotationCount)
      .Raw("Syslog", syslog)
      .Done();
}

// ---- TLS ----
std::string Describe(const tls::Config& t, bool plus) {
  // Shared by the gateway link and all three queue transports, so the passphrase is masked in one
  // place. The certificate and key entries are file names and are shown as they are.
  return Record(plus)
      .Field("Enabled", t.Enabled)
      .Field("CAFile", t.CAFile)
      .Field("CertFile", t.CertFile)
      .Field("KeyFile", t.KeyFile)
      .Raw("KeyPassword", Masked(t.KeyPassword))
      .Field("ServerName", t.ServerName)
      .Field("Verify", t.Verify)
      .Done();
}
// ---- end TLS ----

std::string Describe(const mq::Config& m, bool plus) {
  // The user name is printed in clear and only the password is masked. Any secret added to these
  // records has to go through Masked as well, since Field would print it.
  std::string mqtt = Record(plus)
                         .Field("Host", m.MQTT.Host)
                         .Field("Port", m.MQTT.Port)
                         .Field("Username", m.MQTT.Username)
                         .Raw("Password", Masked(m.MQTT.Password))
                         .Field("KeepAlive", m.MQTT.KeepAlive)
                         .Field("ConnectTimeout", m.MQTT.ConnectTimeout)
                         .Field("ProtocolVersion", m.MQTT.ProtocolVersion)
                         .Raw("TLS", Describe(m.MQTT.TLS, plus))
                         .Done();
  std::string rabbit = Record(plus)
                           .Field("Host", m.Rabbit.Host)
                           .Field("Port", m.Rabbit.Port)
                           .Field("Username", m.Rabbit.Username)
                           .Raw("Password", Masked(m.Rabbit.Password))
                           .Field("VHost", m.Rabbit.VHost)
                           .Field("Exchange", m.Rabbit.Exchange)
                           .Field("Queue", m.Rabbit.Queue)
                           .Raw("TLS", Describe(m.Rabbit.TLS, plus))
                           .Done();
  // No password is listed for this transport; the only masked value is the key passphrase inside
  // its TLS record.
  std::string kafka = Record(plus)
                          .Field("Brokers", m.Kafka.Brokers)
                          .Field("Version", m.Kafka.Version)
                          .Field("GroupID", m.Kafka.GroupID)
                          .Field("ClientID", m.Kafka.ClientID)
                          .Field("MaxOpenRequests", m.Kafka.MaxOpenRequests)
                          .Field("Balancer", m.Kafka.Balancer)
                          .Field("Partition", m.Kafka.Partition)
                          .Field("AutoCommit", m.Kafka.AutoCommit)
                          .Raw("TLS", Describe(m.Kafka.TLS, plus))
                          .Done();
  // All three transports are printed whatever Type selects, so settings for one that is not in use
  // show up too.
  return Record(plus).Field("Type", m.Type).Raw("MQTT", mqtt).Raw("Rabbit", rabbit).Raw("Kafka", kafka).Done();
}

}  // namespace

// Without `plus` a value is known only by its position, so moving or inserting a field changes
// what a reader takes the later ones to be.
std::string FormatValue(const ConfigDump& d, bool plus) {
  const Config& c = d.config;
  std::string driver =
      Record(plus).Field("ID", c.Driver.ID).Field("Name", c.Driver.Name).Field("Timeout", c.Driver.Timeout).Done();
  // Health sits inside DriverGrpc, which sits inside the whole record, so the texts are built from
  // the innermost outwards.
  std::string health = Record(plus)
                           .Field("RequestTime", c.DriverGrpc.Health.RequestTime)
                           .Field("Retry", c.DriverGrpc.Health.Retry)
                           .Done();
  std::string grpc = Record(plus)
                         .Field("Host", c.DriverGrpc.Host)
                         .Field("Port", c.DriverGrpc.Port)
                         .Raw("Health", health)
                         .Field("WaitTime", c.DriverGrpc.WaitTime)
                         .Raw("TLS", Describe(c.DriverGrpc.TLS, plus))
                         .Done();
  // GroupID is the one value here that does not come from the settings: the caller passes it in
  // the dump, because it can change while the record stays fixed.
  return Record(plus)
      .Field("ServiceID", c.ServiceID)
      .Field("GroupID", d.group)
      .Field("Project", c.Project)
      .Raw("Driver", driver)
      .Raw("DriverGrpc", grpc)
      .Raw("Log", Describe(c.Log, plus))
      .Raw("MQ", Describe(c.MQ, plus))
      .Done();
}

}  // namespace brisklet::sdk
