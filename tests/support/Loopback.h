// Sockets on the loopback interface for tests that speak to a server directly.
#pragma once

namespace tolv::test {

/// A socket connected to 127.0.0.1:`port` (the caller closes it), or -1 when
/// nothing accepts there. With `from` (another loopback address, such as
/// 127.0.0.2), the connection comes from that address.
int connectToLoopback(int port, const char* from = nullptr);

/// A TCP port of 127.0.0.1 that was free a moment ago: for a server that must
/// be told its port before it starts.
int freeLoopbackPort();

} // namespace tolv::test
