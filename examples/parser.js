// Each sensor sends a 5-byte datagram:
//   byte 0     sensor number (1, 2, ...)
//   bytes 1-2  temperature in tenths of a degree, signed, big-endian
//   bytes 3-4  relative humidity in tenths of a percent, big-endian
// handler returns one record per reading: the device's custom id and its values.
function handler(client, data) {
  if (data.length !== 5) {
    logger.Warn('ignoring a datagram of ' + data.length + ' bytes from ' + client.remoteAddr);
    return [];
  }
  return [{
    id: 'sensor-' + data.readUInt8(0),
    values: {
      temperature: data.readInt16BE(1) / 10,
      humidity: data.readUInt16BE(3) / 10
    }
  }];
}
