#include "cloud/CloudProtocol.h"

#include <limits>
#include <unordered_map>

#include "http/HTTPcall.h"
#include "http/HttpWire.h"

using nlohmann::json;

namespace cloud {

std::string requestBody(const std::string& username, const std::string& password,
                        const std::string& tail) {
    return "username=" + URLEncode(username) + "&password=" + URLEncode(password) + tail;
}

std::string serviceUrl(const std::string& apihost, const std::string& path) {
    return "https://" + apihost + path;
}

ServiceRequest listRequest() {
    ServiceRequest r;
    r.path = kListPath;
    r.list = true;
    return r;
}

namespace {

ServiceRequest linkRequest(int call, int proto, int devid, const std::string& verb, int port,
                           int relayProto) {
    ServiceRequest r;
    r.call = call;
    r.proto = proto;
    r.devid = devid;
    r.path = kLinkPath;
    r.tail = "&" + verb + "=" + std::to_string(port) + "&device=" + std::to_string(devid) +
             "&proto=" + std::to_string(relayProto);
    return r;
}

// On the wire "proto=" names the relay transport: 1 TCP, 2 UDP.
std::vector<ServiceRequest> linkRequests(const std::string& verb, int proto, int devid) {
    switch (proto) {
        case ProtoKNX:
            return {linkRequest(CallKNXudp, ProtoKNX, devid, verb, PortKNX, 2),
                    linkRequest(CallKNXtcp, ProtoKNX, devid, verb, PortKNX, 1)};
        case ProtoWWW:
            return {linkRequest(CallWWW, ProtoWWW, devid, verb, PortWWW, 1)};
        default:
            return {};
    }
}

}  // namespace

std::vector<ServiceRequest> openRequests(int proto, int devid) {
    std::vector<ServiceRequest> v = linkRequests("connect", proto, devid);
    for (ServiceRequest& r : v) r.open = true;
    return v;
}

std::vector<ServiceRequest> closeRequests(int proto, int devid) {
    return linkRequests("disconnect", proto, devid);
}

std::optional<ServiceRequest> closeRequestFor(int call, int devid) {
    const int proto = call == CallWWW ? ProtoWWW : ProtoKNX;
    for (ServiceRequest& r : closeRequests(proto, devid))
        if (r.call == call) return r;
    return std::nullopt;
}

ServiceRequest statusRequest(int devid) {
    ServiceRequest r;
    r.call = CallStatus;
    r.proto = ProtoWWW;  // status polls carry 2 whichever link they are for
    r.devid = devid;
    r.path = kLinkPath;
    r.tail = "&status=1&device=" + std::to_string(devid);
    return r;
}

std::vector<int> statusPollDevices(int connectedKNXdev, int connectedWWWdev) {
    std::vector<int> ids;
    if (connectedKNXdev > 0) ids.push_back(connectedKNXdev);
    if (connectedWWWdev > 0 && connectedWWWdev != connectedKNXdev) ids.push_back(connectedWWWdev);
    return ids;
}

bool isRefusedLogin(const std::string& body) {
    return body.find("- 106") != std::string::npos;
}

namespace {

// Builds the value like the library's own reader, except that numbers the library would
// hold as floating point keep the text they were written as.
class WrittenNumberReader {
  public:
    explicit WrittenNumberReader(json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t, const json::string_t& written) {
        return put(written);
    }
    bool string(json::string_t& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool key(json::string_t& k) {
        member_ = &(*open_.back())[k];  // a repeated name: the later value counts
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    json* place(json&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json* parent = open_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool put(json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(json&& container) {
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;  // containers still open, innermost last
    json* member_ = nullptr;   // the object member whose value comes next
};

}  // namespace

json parseJson(const std::string& text) {
    json value;
    WrittenNumberReader reader(value);
    if (!json::sax_parse(text, &reader)) return json(json::value_t::discarded);
    return value;
}

namespace {

// Bytes of the UTF-8 character that starts at body[i] (a lone continuation byte counts as
// one character of its own).
size_t utf8Length(const std::string& s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    size_t j = i + 1;
    while (j < s.size() && j < i + n && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    return j - i;
}

}  // namespace

LinkAnswer parseLinkAnswer(const std::string& body) {
    LinkAnswer a;
    if (body.empty() || body[0] != '*') return a;
    a.success = true;
    // The JSON text starts at the third character; the second is skipped unread. The body
    // holds one character per received byte, so a byte above 0x7F there is two UTF-8 bytes.
    if (body.size() <= 1) return a;
    const size_t start = 1 + utf8Length(body, 1);
    if (start >= body.size()) return a;
    json v = parseJson(body.substr(start));
    if (v.is_object()) a.object = std::move(v);
    return a;
}

namespace {

const json& member(const json& element, const char* name) {
    if (!element.is_object()) throw ReadError("element is not an object");
    auto it = element.find(name);
    if (it == element.end()) throw ReadError(std::string("member missing: ") + name);
    return *it;
}

}  // namespace

std::string readText(const json& element, const char* name) {
    const json& v = member(element, name);
    switch (v.type()) {
        case json::value_t::string:
            return v.get<std::string>();
        case json::value_t::null:
            return {};
        case json::value_t::boolean:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return v.dump();
        default:
            throw ReadError(std::string("member is not text: ") + name);
    }
}

int32_t readInt(const json& element, const char* name) {
    const json& v = member(element, name);
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(hi)) return static_cast<int32_t>(u);
    } else if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i >= lo && i <= hi) return static_cast<int32_t>(i);
    } else if (v.is_string()) {
        if (auto i = httpwire::ParseDecimal(v.get<std::string>())) return *i;
    }
    throw ReadError(std::string("member is not a 32-bit integer: ") + name);
}

RelayEndpoint readRelayEndpoint(const json& object) {
    RelayEndpoint e;
    e.host = readText(object, "host");
    e.port = readInt(object, "port");
    e.token = readText(object, "token");
    return e;
}

TZEMDevice* findDevice(const std::vector<std::unique_ptr<TZEMDevice>>& list, int id) {
    for (const auto& d : list)
        if (d->id == id) return d.get();
    return nullptr;
}

MergeResult mergeDeviceList(std::vector<std::unique_ptr<TZEMDevice>>& list,
                            const std::string& body) {
    MergeResult result;
    const json value = parseJson(body);
    if (value.is_array()) {
        // Looked up by id once per element: a scan of the list per element made a big
        // account's answer quadratic.
        std::unordered_map<int32_t, TZEMDevice*> byId;
        byId.reserve(list.size());
        for (auto& d : list) {
            d->todel = true;
            byId.emplace(d->id, d.get());  // the first record with an id, as findDevice
        }
        try {
            for (const json& element : value) {
                const std::string name = readText(element, "name");
                const std::string sn = readText(element, "sn");
                const int32_t id = readInt(element, "id");
                const int32_t supports = readInt(element, "supports");
                const int32_t connected = readInt(element, "connected");
                result.log.push_back(" " + name + " " + std::to_string(id) + " " + sn);
                if (sn.empty()) continue;
                const auto known = byId.find(id);
                TZEMDevice* dev = known == byId.end() ? nullptr : known->second;
                std::unique_ptr<TZEMDevice> created;
                if (!dev) {
                    created = std::make_unique<TZEMDevice>();
                    dev = created.get();
                }
                dev->sn = sn;
                dev->id = id;
                dev->name = name;
                // A read error here drops a record created for this element; an existing
                // record keeps its new texts but stays marked, so the sweep takes it.
                dev->devtype = readInt(element, "devtype");
                dev->connected = connected;
                dev->supports = supports;
                dev->todel = false;
                if (created) {
                    byId.emplace(id, created.get());
                    list.push_back(std::move(created));
                }
            }
        } catch (const ReadError&) {
            result.log.push_back("JSON FAILED..");
        }
    }
    // Records leave the list before the caller closes their links, so that the relay
    // events of that closing find no record.
    // One pass that keeps the order: erasing record by record moved the tail every time.
    auto kept = list.begin();
    for (auto& d : list) {
        if (d->todel)
            result.removed.push_back(std::move(d));
        else
            *kept++ = std::move(d);
    }
    list.erase(kept, list.end());
    return result;
}

namespace {

// Characters, not bytes: a UTF-8 sequence counts once.
std::vector<std::string> utf8Chars(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8Length(s, i);
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace

std::string serialGroups(const std::string& sn) {
    const auto chars = utf8Chars(sn);
    auto group = [&](size_t from) {
        std::string g;
        for (size_t i = from; i < from + 5 && i < chars.size(); ++i) g += chars[i];
        return g;
    };
    return group(0) + "-" + group(5) + "-" + group(10);
}

}  // namespace cloud
