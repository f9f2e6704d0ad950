#pragma once
// What the window sends to the cloud API and how it reads the answers: request bodies
// and the request catalogue, the answer framing, the JSON reading rules and the merge
// of a device-list answer into the device records. Pure functions, no widgets, no I/O.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/ZEMDevice.h"

namespace cloud {

inline constexpr const char* kListPath = "/hc2/getZEMDeviceList.php?v=2";
inline constexpr const char* kLinkPath = "/hc2/ZEMv2.php";

/// Request codes carried in THTTPcall::call.
enum : int { CallList = 0, CallWWW = 1, CallKNXudp = 2, CallKNXtcp = 3, CallStatus = 4 };
/// The program's link kinds (THTTPcall::proto, TRemoteConnection::proto).
enum : int { ProtoKNX = 1, ProtoWWW = 2 };
/// Local ports of the two link kinds; also the numbers the service knows them by.
enum : int { PortKNX = 3671, PortWWW = 443 };

/// One entry of the request catalogue.
struct ServiceRequest {
    int call = 0;
    int proto = 0;
    int devid = 0;
    std::string path;
    std::string tail;   // behind the credential part of the body
    bool list = false;  // answered to listLoaded (else ZEMcallReturned)
    bool open = false;  // asks the service for a relay endpoint (a link open)
};

/// "username=" U "&password=" P, both form-encoded, then the tail as it is.
std::string requestBody(const std::string& username, const std::string& password,
                        const std::string& tail);
/// "https://" + host + path; host may carry ":port".
std::string serviceUrl(const std::string& apihost, const std::string& path);

ServiceRequest listRequest();
/// Open requests of a link kind, in sending order (KNX: UDP relay before TCP relay);
/// empty for an unknown kind.
std::vector<ServiceRequest> openRequests(int proto, int devid);
std::vector<ServiceRequest> closeRequests(int proto, int devid);
/// The close request that undoes the open request of this call code; none for a code
/// that opens nothing.
std::optional<ServiceRequest> closeRequestFor(int call, int devid);
ServiceRequest statusRequest(int devid);
/// Devices the status poll asks about, each once, in ascending order: those with a KNX
/// or a WWW link. Ids of 0 or less are no registration.
std::vector<int> statusPollDevices(const std::set<int>& knxDevices,
                                   const std::set<int>& wwwDevices);

/// A device-list answer that holds "- 106" anywhere is a refused log-in.
bool isRefusedLogin(const std::string& body);

/// A link or status answer: "*", one skipped character, a JSON object.
struct LinkAnswer {
    bool success = false;                  // first character is "*"
    std::optional<nlohmann::json> object;  // set only when the JSON text is an object
};
LinkAnswer parseLinkAnswer(const std::string& body);

/// Bounds of a parsed answer: nesting of arrays and objects, and the memory its value
/// takes (roughly, counted while it is built). An answer over either is no JSON.
inline constexpr size_t kMaxJsonDepth = 32;
inline constexpr size_t kMaxJsonMemory = 192u * 1024 * 1024;

/// Parses text as JSON; a text that is not JSON, or over the bounds above, gives a
/// discarded value, no exception.
/// A number that is not an integer of at most 64 bits (1.50, 2e3, a 25-digit serial) is
/// kept as the text it was written as, a string: readText gives that text, and readInt
/// reads numbers and strings by the same rule, so nothing else tells them apart.
nlohmann::json parseJson(const std::string& text);

/// A member that cannot be read the way it is asked for.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
/// Member as text: a string gives its text, a number its digits, null an empty text,
/// true/false their names. Missing member, non-object element, object or array: error.
std::string readText(const nlohmann::json& element, const char* name);
/// Member as a 32-bit integer: an integral JSON number or a string holding a decimal
/// integer, in range. Anything else is an error.
int32_t readInt(const nlohmann::json& element, const char* name);

/// Relay endpoint of an open answer, read in the order host, port, token.
struct RelayEndpoint {
    std::string host;
    int port = 0;
    std::string token;
};
/// ReadError also when the host is not a plain host name or dotted IPv4 address, or the
/// port is outside 1..65535.
RelayEndpoint readRelayEndpoint(const nlohmann::json& object);
/// A host name of letters, digits and hyphens in dot-separated labels (RFC 1123), or a
/// dotted-decimal IPv4 address; nothing else (no port, scheme, path, NUL or blank).
bool isPlainHost(const std::string& host);

/// The record with this id (the first when two share it); null when none.
TZEMDevice* findDevice(const std::vector<std::unique_ptr<TZEMDevice>>& list, int id);

/// Outcome of merging one device-list answer (not a refused log-in).
struct MergeResult {
    bool listed = false;           // the body was a JSON array (within the parser's bounds)
    std::vector<std::string> log;  // lines for the log memo
    std::vector<std::unique_ptr<TZEMDevice>> removed;  // swept records, list order
};
/// Merges the answer into the list: marks every record, takes the array's elements in
/// order until the first read error, appends new devices, then sweeps the records the
/// answer did not confirm out of the list. A body that is no JSON array changes nothing.
MergeResult mergeDeviceList(std::vector<std::unique_ptr<TZEMDevice>>& list,
                            const std::string& body);

/// Serial number in groups of five: "ABCDE-FGHIJ-KLMNO"; short numbers give short or
/// empty groups ("ABCDE-FG-"), characters past the fifteenth are not shown.
std::string serialGroups(const std::string& sn);

}  // namespace cloud
