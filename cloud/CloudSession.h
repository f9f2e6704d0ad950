#pragma once
// One log-in at the cloud service and the links opened through it, without any window:
// the credentials, the outstanding requests, the device records and their merge, the
// link bookkeeping and the status poll. The window and the command-line program each
// drive one and draw what it reports.
//
// Runs on the main thread (platform::setMainThread) inside a Qt event loop, which must
// also run the main-thread hand-offs (installMainThreadWaker). Every event below is
// raised on the main thread. The relay registry (CreateRemoteConnections) belongs to
// the owner, who creates it before the first link opens.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/ZEMDevice.h"

class QTimer;
class THTTPcall;
namespace platform {
class NetworkWatch;
}
class TRemoteConnection;

namespace cloud {

struct ServiceRequest;

/// Why a link ended or could not be opened.
enum class LinkFailure {
    PortInUse,           // the local port is held by another socket
    PortNotPermitted,    // the system does not let this user bind the local port
    PortUnavailable,     // the local port cannot be bound for another reason
    RelayUnreachable,    // the relay server could not be reached
    RelayRefused,        // the relay server closed the link before accepting it
    ServiceRefused,      // the service answered the request with a failure
    ServiceUnreachable,  // the request's exchange failed (no answer)
    AnswerUnreadable,    // the service's answer lacks the relay endpoint
    Revoked,             // the status poll says the service no longer grants the link
    // The proxy (see the setting `proxy`) on the way to the relay or the service:
    ProxyNoAnswer,     // does not answer
    ProxyAuthNeeded,   // asks for credentials and none were given
    ProxyAuthRefused,  // refuses the credentials
    ProxyRefused,      // does not let the connection through to the relay
};
/// A short English name of the cause, for logs and messages.
const char* linkFailureName(LinkFailure cause);

/// The program that holds a local port, as a failed bind's text names it ("…; held by
/// python3 (process 28189)").
struct PortHolder {
    std::string name;
    long pid = 0;
};
/// The holder named in detail; none when the text names no program by name and number.
std::optional<PortHolder> portHolderOf(const std::string& detail);

/// A relay path slower than this is worth a warning: KNX tunnelling expects an
/// acknowledgement within a second.
constexpr int kSlowRelayMs = 500;

/// How a link whose relay connection was lost tries again.
struct HealLimits {
    int firstMs = 500;      // the first try's delay; each next one doubles it
    int maxMs = 30000;      // up to this
    int giveUpMs = 600000;  // the link ends when it has not healed in this time
    double jitter = 0.2;    // each delay varies by up to this share, either way
    /// A relay that takes the link again has healed it only once data passed through it
    /// again, or once it kept the link this long: a relay that accepts and then drops
    /// every connection must not start the back-off and the give-up over each time.
    int settleMs = 10000;
};
/// Why a log-in gave no device list, as far as a user can act on it.
enum class LoginFailure {
    Refused,      // the service refused the user name or the password
    Untrusted,    // the service's certificate is not trusted here
    HostUnknown,  // the service's host name does not resolve
    NoAnswer,     // nothing answers at the address, or the connection was refused
    TimedOut,     // connected, but no (complete) answer in time
    Other,        // an answer that holds no device list, or another failure
    // The proxy on the way to the service: does not answer; asks for credentials and none
    // were given; refuses the credentials; does not let the connection through.
    ProxyNoAnswer,
    ProxyAuthNeeded,
    ProxyAuthRefused,
    ProxyRefused,
};
struct LoginProblem {
    LoginFailure kind = LoginFailure::Other;
    std::string host;    // the service's host the request went to
    std::string detail;  // the system's or TLS library's own words, or what was wrong
    std::string proxy;   // the proxy it went through ("host:port"), empty: none
    std::string schemes; // for ProxyAuthNeeded: the schemes the proxy offered
};
/// A short English name of the kind, for logs.
const char* loginFailureName(LoginFailure kind);

/// Where each device's links listen: one loopback address per device, kept across runs
/// so that a tool's saved interface stays valid. Several programs may share one book;
/// an address stored for a device is never given to another.
struct AddressBook {
    /// The stored addresses by device id, read afresh at each use.
    std::function<std::map<int, std::string>()> load;
    std::function<void(int devid, const std::string& address)> store;
    /// Runs the step under a lock the programs that share the book share too, so that
    /// choosing a new address, testing it and storing it is one step for all of them
    /// (unset: no other program shares the book). A store inside it takes no second lock.
    std::function<void(const std::function<void()>& step)> locked = nullptr;
};
/// The address a device's links listen on when the book has none for it: 127.0.0.1.
inline constexpr const char* kFirstLinkAddress = "127.0.0.1";

class TCloudSession {
  public:
    TCloudSession();
    ~TCloudSession();  // outstanding requests stop; no event is raised from here on
    TCloudSession(const TCloudSession&) = delete;
    TCloudSession& operator=(const TCloudSession&) = delete;

    // ---- driven by the owner ----

    /// Where the requests go, "host" or "host:port"; asked at every request.
    void SetApiHost(std::function<std::string()> source);
    void SetApiHost(const std::string& apihost);
    /// Stores the credentials as given (no trimming) and asks for the device list.
    void LogIn(const std::string& user, const std::string& pass);
    /// Asks for the device list again with the stored credentials.
    void RefreshList();
    /// The device exists, is online and supports links: only then can they be opened.
    bool LinkAllowed(int devid) const;
    /// Opens a link kind (1 KNX, 2 WWW) of an allowed device: its state becomes opening.
    void OpenLink(int proto, int devid);
    /// Closes it: close requests, listeners and relay links; its state becomes closed.
    void CloseLink(int proto, int devid);
    /// Enables the 10-second status poll (no-op while it runs).
    void StartStatusPoll();
    /// Closes every registered link and sends its close requests, stops the poll, then
    /// waits up to timeoutMs (serving hand-offs) for the outstanding requests. True when
    /// all of them were answered or failed in time.
    bool Shutdown(int timeoutMs);
    /// Waits (serving hand-offs) until no request is outstanding or timeoutMs passes.
    bool WaitIdle(int timeoutMs);
    /// The computer resumed or its network changed: polls the service at once (unless a
    /// change polled less than ChangePollGapMs ago, or any poll went out less than half of
    /// it ago), and brings the next try of each healing link forward, once per
    /// HealLimits::maxMs, keeping its count of tries.
    void NetworkChanged();
    /// One step of the sleep watch, given both clocks (runs every few seconds; tests call
    /// it with clocks of their own). A wall clock that ran far ahead of the monotonic one,
    /// or a step that came far too late, counts as a resume.
    void ClockTick(std::chrono::steady_clock::time_point now,
                   std::chrono::system_clock::time_point wall);

    /// Unset: addresses are kept for this session only.
    AddressBook Addresses;

    /// A lost relay connection heals by itself (true), or ends its link (false).
    bool AutoReconnect = true;
    HealLimits Heal;

    // ---- what it reports (assigned by the owner) ----

    std::function<void()> OnListLoaded;    // devicelist replaced by a merged answer
    std::function<void()> OnLoginRefused;  // the service refused the credentials
    /// No device list came: the exchange failed, or its answer was not text.
    std::function<void(int StatusCode, int HTTPCode)> OnLoginFailed;
    /// The record of devid (its link states) may have changed; also for ids with no record.
    std::function<void(int devid)> OnDeviceChanged;
    /// A link of devid ended, or could not be opened, for this cause; detail says more
    /// (the system's error text, the service's answer).
    std::function<void(int devid, int proto, LinkFailure cause, const std::string& detail)>
        OnLinkFailed;
    std::function<void(const std::string& line)> OnMemo;  // a diagnostics line
    /// An open link lost its relay connection and heals (why: what ended it).
    std::function<void(int devid, int proto, const std::string& why)> OnLinkLost;
    /// An open link refused a local program of another user on this computer (account:
    /// its user name, uid or SID, or "process N"); raised once per refused program.
    std::function<void(int devid, int proto, const std::string& account)> OnOtherUserRefused;
    /// A healing link passes again; rttMs is the new relay round-trip time (-1 unknown).
    std::function<void(int devid, int proto, int rttMs)> OnLinkRecovered;
    /// Why the last log-in failed; set before OnLoginRefused or OnLoginFailed is raised.
    LoginProblem lastLoginProblem;

    // ---- bounds (tests shorten them) ----

    /// A status exchange, and any other exchange (log-in, list, open, close), each as a
    /// whole within this many milliseconds, however slowly the service answers.
    int StatusExchangeMs = 30000;
    int ExchangeMs = 60000;
    /// Network changes poll the service at most once in this, and not within half of it
    /// after any other poll: a network that keeps changing polls about as often as a quiet
    /// one.
    int ChangePollGapMs = 10000;
    /// A status poll's exchange failed (false), or the service answered one again (true);
    /// raised only when this changes.
    std::function<void(bool answering)> OnServiceAnswering;

    // ---- state ----

    std::vector<THTTPcall*> httpcalls;
    std::vector<std::unique_ptr<TZEMDevice>> devicelist;
    /// The outstanding calls that are open requests (the call object cannot tell).
    std::set<const THTTPcall*> opencalls;
    /// The devices whose link of each kind (index 1 KNX, 2 WWW) is registered: opening,
    /// open or healing. Each device's links listen on an address of its own, so any
    /// number of devices may hold each kind at once.
    std::array<std::set<int>, 3> linkedDevs;
    bool Linked(int proto, int devid) const;
    QTimer* StatusCheckTimer = nullptr;  // 10 s, off until the first list

    // ---- the service client ----

    void ConnectProto(int proto, int devid);
    /// Unregisters the kind, sends its close requests, closes its listeners and relay
    /// links, and shows the device's link of that kind closed.
    void DisconnectProto(int proto, int devid);
    void CheckStillConnected();
    void StatusCheckTimerTimer();
    void listLoaded(THTTPcall* Sender, int StatusCode, int HTTPCode, bool BodyText,
                    const std::string& Body);
    void listFailed(THTTPcall* Sender, int StatusCode, int HTTPCode);
    void ZEMcallReturned(THTTPcall* Sender, int StatusCode, int HTTPCode, bool BodyText,
                         const std::string& Body);
    /// A link or status request whose exchange failed (no answer to read).
    void ZEMcallFailed(THTTPcall* Sender, int StatusCode, int HTTPCode);
    /// Relay events of the listeners this session opened; any thread.
    void ZEMpart2Returned(TRemoteConnection* Sender, int eventcode);
    TZEMDevice* findDeviceById(int id) const;
    /// Relay link accepted by the relay server; any thread.
    void relayAccepted(TRemoteConnection* Sender, int rttMs);

  private:
    /// The link generations of the polled device's KNX and WWW link when a status request
    /// was sent; kUnjudged for a kind whose link was not open then.
    using StatusSnapshot = std::array<unsigned, 2>;
    static constexpr unsigned kUnjudged = 0;  // generations start at 1
    static constexpr int kSwitchPauseMs = 400;
    using LinkKey = std::pair<int, int>;  // (kind, device)

    THTTPcall* sendServiceRequest(const ServiceRequest& r);
    /// Sends the open requests of the link now, or once the closes of the same link that
    /// are still under way have been answered.
    void sendOpenAfterCloses(int proto, int devid, unsigned generation);
    /// A close request's exchange ended (answered or failed): an open waiting for it goes.
    void closeAnswered(const THTTPcall* call);
    /// The status answer speaks of the device's link of this kind that is open now: it was
    /// open when the request was sent, and no open of it came after (a call sent by other
    /// means counts as current).
    bool statusCurrent(const std::optional<StatusSnapshot>& asked, int proto, int devid) const;
    unsigned generation(int proto, int devid) const;
    /// The link of this kind is still wanted for the device: registered for it and not
    /// closed. Answers to open requests are acted on only then.
    bool linkWanted(int proto, int devid) const;
    void memo(const std::string& line);
    void loginRefused(const std::string& host, const std::string& detail);
    /// The log-in's exchange failed, or its answer held no device list: why, to the owner.
    void reportLoginFailure(const THTTPcall& call, int StatusCode, int HTTPCode);
    void serviceAnswering(bool answering);
    void deviceChanged(int devid);
    void linkFailed(int devid, int proto, LinkFailure cause, const std::string& detail);
    /// A link that failed: closed like DisconnectProto, but the service hears only of the
    /// grants it gave (an open still under way is closed when its answer comes), and the
    /// cause is reported.
    void endLink(int proto, int devid, LinkFailure cause, const std::string& detail);
    void closeListeners(int proto, int devid);
    void setLinkState(int proto, int devid, int state);
    /// Binds the kind's local listeners before anything is asked of the service; on
    /// failure nothing stays bound, the kind is unregistered and the cause reported.
    bool bindListeners(int proto, int devid);
    /// Binds them on address; throws what the bind throws, and then nothing of it stays.
    void bindOn(int proto, int devid, const std::string& address);
    std::map<int, std::string> storedAddresses() const;
    void storeAddress(int devid, const std::string& address);
    /// The relay side of a registered link ended without us.
    void relayLost(int proto, int devid, bool udp, bool refused, bool wasOpen,
                   const std::string& why);
    void scheduleHealTry(int proto, int devid);
    void healTry(int proto, int devid, unsigned token);
    void healed(int proto, int devid, int rttMs);
    void stopHealing(int proto, int devid);
    bool healing(int proto, int devid) const;
    /// Asks the service for a new grant of one open request of the kind (call < 0: each of
    /// them); an open of the same call for the device still out is not asked again.
    void regrant(int proto, int devid, int call);
    /// An open request of this call for the device is out.
    bool openOut(int devid, int call) const;
    /// The delay before try number attempt (from 0) of a back-off, jitter included.
    int backoffMs(int attempt) const;
    /// The relay took the healing link again, or the service gave a healing WWW link a new
    /// grant: it counts as healed once data passes or the settling time is over.
    void healOnTrial(int proto, int devid, int rttMs);
    void trialCheck(int proto, int devid, unsigned token);
    /// The relay refused a local client of the KNX link's TCP side: a new grant for the
    /// next one, with a back-off of its own; clients wait for it meanwhile.
    void tcpSideRefused(int devid);
    void tcpSideTry(int devid, unsigned token);

    /// Open requests the service granted, as (device, call code), until the link closes.
    std::set<std::pair<int, int>> grants_;
    /// The generation of each link's latest open, from one counter. A status answer can be
    /// overtaken by a close and a new open of the same link; it must not judge the new one.
    std::map<LinkKey, unsigned> linkGeneration_;
    unsigned generations_ = 0;
    std::map<const THTTPcall*, StatusSnapshot> statuscalls_;
    /// The outstanding close requests, with their (kind, device).
    std::map<const THTTPcall*, std::pair<int, int>> closecalls_;
    /// Opens that wait for closes of their link to be answered, with their generation.
    std::map<LinkKey, unsigned> pendingOpen_;
    bool serviceAnswering_ = true;
    std::string username;
    std::string password;
    std::function<std::string()> apihost_;
    std::unique_ptr<QTimer> timer_;

    struct HealState {
        int attempt = 0;
        bool needGrant = false;
        unsigned token = 0;   // the try that is due; a later schedule voids earlier ones
        bool tryDue = false;  // a try is scheduled: further losses before it wait for it
        std::chrono::steady_clock::time_point since;
        std::string why;
        LinkFailure cause = LinkFailure::RelayUnreachable;
        // On trial: the relay took the link again, and it has not yet passed data or
        // stayed up for the settling time.
        bool onTrial = false;
        unsigned trialToken = 0;
        std::chrono::steady_clock::time_point upSince;
        uint64_t trafficAtUp = 0;
        int rttMs = -1;
        // When a network change last brought a try forward (epoch: never).
        std::chrono::steady_clock::time_point earlyAt{};
    };
    /// The links that heal now.
    std::map<LinkKey, HealState> heal_;
    unsigned healTokens_ = 0;
    /// The KNX links whose TCP side waits for a new grant, by device.
    struct TcpGrantRetry {
        int attempt = 0;
        bool due = false;
        unsigned token = 0;
    };
    std::map<int, TcpGrantRetry> tcpRetry_;
    /// When a network change last polled, and when any status poll last went out (epoch:
    /// none yet).
    std::chrono::steady_clock::time_point lastChangePoll_{};
    std::chrono::steady_clock::time_point lastPoll_{};
    /// Sleep shows as the wall clock running ahead of the monotonic one, or as this
    /// timer firing far too late.
    std::unique_ptr<QTimer> clockTimer_;
    std::chrono::steady_clock::time_point lastTick_;
    std::chrono::system_clock::time_point lastWall_;
    std::unique_ptr<platform::NetworkWatch> netWatch_;
    /// The addresses this session gave, for a session whose owner keeps no book.
    std::map<int, std::string> ownAddresses_;
};

}  // namespace cloud
