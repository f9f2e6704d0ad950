#pragma once
// TIdTCPClient stand-in: POSIX TCP client with an input buffer, optional TLS.
// One thread may read while another writes on a plain connection (the relay relies on
// it). Waits are bounded where a time-out is set: a TLS connection works on a
// non-blocking socket, so that a peer that sends part of a record cannot hold a read
// inside the TLS library past its time-out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/SocketError.h"

namespace platform {

/// TLS settings for a client: TLS 1.2, SNI with the host, chain verified against the
/// system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR honoured), host name or IP
/// literal matched against the certificate. Any failure makes Connect() throw.
/// The session of the last verified handshake with a host:port is offered on the next
/// connection to that same host:port (abbreviated handshake); sessions are forgotten
/// whenever the trusted roots change, and never offered to another host or port.
struct TlsOptions {
    bool enabled = false;
};

/// Initialises the TLS library once per process without reading any configuration file
/// (openssl.cnf, OPENSSL_CONF): a file another user may have put where OpenSSL looks
/// could load a module into the process or weaken TLS. The first TLS connection calls
/// it; a program may call it earlier, before anything else uses OpenSSL.
void InitTls();

/// TCP keep-alive for a connection that must notice a path that died without a close,
/// idle or not, without sending the peer a byte it would see. idleMs 0: off (the
/// system's default, no probes).
struct KeepAliveOptions {
    int idleMs = 0;         // no traffic for this long: the first probe
    int intervalMs = 0;     // then one probe this often
    int probes = 0;         // unanswered probes that end the connection
    int userTimeoutMs = 0;  // sent bytes unacknowledged this long end it too (0: system's)
};

/// The text as 7-bit ASCII bytes: the text is read as UTF-8 and every character
/// outside ASCII (a whole multi-byte sequence, or a stray byte above 127) becomes one '?'.
std::string AsciiBytes(std::string_view text);

/// The dotted IPv4 address of host (a literal is returned as it is; a name is looked
/// up, which may take long). Throws SocketError.
std::string ResolveIPv4(const std::string& host);

class TcpClient {
  public:
    TcpClient();
    ~TcpClient();  // closes without running OnDisconnected
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    std::string Host;
    uint16_t Port = 0;
    int ConnectTimeoutMs = 0;    // 0: the platform's own default (10 s)
    int HandshakeTimeoutMs = 0;  // the TLS handshake as a whole; 0: as ConnectTimeoutMs
    bool ReuseSocket = false;    // SO_REUSEADDR on the outgoing socket
    bool NoDelay = false;        // TCP_NODELAY
    size_t RecvChunk = 32768;    // most bytes taken from the socket in one recv
    TlsOptions Tls;
    KeepAliveOptions KeepAlive;  // set on the socket before it connects

    /// Through an HTTP proxy: with ProxyHost set, Connect() makes the TCP connection to
    /// ProxyHost:ProxyPort instead, and Tunnel asks the proxy for the way on to Host:Port
    /// before any TLS handshake (which then runs end to end with Host). Tunnel gets the
    /// open plain connection and the connect deadline, within which every step of it must
    /// end; it returns false when the proxy wants a new connection (its answer closed
    /// this one), and Connect then connects anew and calls it again, within the same
    /// deadline. A connect to the proxy that fails throws SocketFailure::ProxyNoAnswer.
    std::string ProxyHost;
    uint16_t ProxyPort = 0;
    std::function<bool(TcpClient&, std::chrono::steady_clock::time_point deadline)> Tunnel;

    /// Runs inside Connect(), on the connecting thread, once the connection is open.
    std::function<void()> OnConnected;
    /// Runs when this side closes an open connection (Disconnect); a close by the
    /// peer raises none.
    std::function<void()> OnDisconnected;

    /// Resolves Host (IPv4), connects within ConnectTimeoutMs (the proxy's tunnel
    /// included), does the TLS handshake when enabled, then runs OnConnected. Throws
    /// SocketError on any failure.
    void Connect();
    bool Connected() const;
    /// Closes the connection; runs OnDisconnected when it was open. Safe from any
    /// thread; a reader blocked in this object's reads wakes with SocketError.
    void Disconnect();
    /// Closes like Disconnect but never runs OnDisconnected (used when the peer side is
    /// already over and nobody must be told).
    void Abort();
    /// Ends the sending direction only (shutdown SHUT_WR); reads go on.
    void ShutdownSend();
    /// True once a read has met the peer's orderly end of its sending direction (not a
    /// reset, a dead path or a close of ours).
    bool PeerSendClosed() const;
    /// True once a send or receive met a reset or a dead path (a time-out of the system's
    /// keep-alive or of unacknowledged bytes), on whichever thread it came.
    bool Failed() const;

    /// Writes everything or throws; within WriteTimeoutMs in all when that is set.
    void Write(const void* data, size_t len);
    void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
    /// Writes the text as 7-bit ASCII: every byte above 127 becomes '?'.
    void WriteAscii(std::string_view text);
    /// WriteAscii(text + "\r\n").
    void WriteLn(std::string_view text);

    /// True when received bytes are buffered or arrive within ms (negative: no limit).
    /// False on time-out; throws SocketError when the peer closed and nothing is buffered.
    bool WaitForData(int ms);
    size_t Buffered() const;
    /// Takes every buffered byte (possibly none).
    std::string TakeAll();
    /// Waits like WaitForData, then moves up to len bytes into buf: buffered ones
    /// first, else what one receive brings, straight from the socket. Returns 0 on
    /// time-out; throws as WaitForData does.
    size_t ReadSome(char* buf, size_t len, int ms);
    /// Reads exactly n bytes, waiting without a time-out unless ReadTimeoutMs > 0.
    std::string ReadExact(size_t n);
    void ReadExact(size_t n, char* out);
    /// Reads up to LF; drops a CR before it; bytes above 127 become '?'. Throws when
    /// the line exceeds maxLen characters or the connection ends first.
    std::string ReadLn(size_t maxLen = 16384);
    /// Time-out for ReadExact/ReadLn, each call as a whole (0: none). An expired read
    /// throws SocketError.
    int ReadTimeoutMs = 0;
    /// Time-out for Write, each call as a whole (0: none). An expired write throws
    /// SocketError; what part of the bytes went out is then unknown.
    int WriteTimeoutMs = 0;

    /// Plain TCP only. Write, telling the system that more bytes follow at once
    /// (MSG_MORE): they leave together with the next write.
    void WriteMore(std::string_view bytes);
    /// Plain TCP only. One write that never waits: returns how many bytes the socket
    /// took (0 when it takes none now). Throws SocketError as Write does.
    size_t WriteSome(const void* data, size_t len);
    /// Plain TCP only. Writes everything like Write, but throws SocketError (with
    /// ConnectionClosed() false) once the peer has taken no byte for stallMs.
    void WriteWithProgress(const void* data, size_t len, int stallMs);

  private:
    /// Opens the TCP connection to host:port (the destination, or the proxy) within
    /// timeoutMs; the socket stays non-blocking.
    void openSocket(const std::string& host, uint16_t port, int timeoutMs, bool proxy);
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace platform
