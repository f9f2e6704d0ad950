#include "cloud/CloudProtocol.h"

#include <cctype>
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

std::vector<int> statusPollDevices(const std::set<int>& knxDevices,
                                   const std::set<int>& wwwDevices) {
    std::set<int> ids;
    for (int id : knxDevices)
        if (id > 0) ids.insert(id);
    for (int id : wwwDevices)
        if (id > 0) ids.insert(id);
    return {ids.begin(), ids.end()};
}

bool isRefusedLogin(const std::string& body) {
    return body.find("- 106") != std::string::npos;
}

namespace {

// Builds the value like the library's own reader, except that numbers the library would
// hold as floating point keep the text they were written as. A text nested deeper than
// kMaxJsonDepth, or whose value would take more than kMaxJsonMemory, is no JSON for us:
// the answer's bytes are bounded, but "[[[[..." or "[{},{},...]" make many times their
// size in values, and the nesting costs stack in whoever walks the value.
class WrittenNumberReader {
  public:
    explicit WrittenNumberReader(json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t, const json::string_t& written) {
        return charge(text(written)) && put(written);
    }
    bool string(json::string_t& v) { return charge(text(v)) && put(std::move(v)); }
    bool binary(json::binary_t& v) {
        return charge(v.size() + kHeap) && put(json::binary(std::move(v)));
    }
    bool start_object(std::size_t) { return charge(kHeap) && open(json::object()); }
    bool key(json::string_t& k) {
        // A member is a tree node holding its name and its value.
        if (!charge(kMemberNode + text(k))) return false;
        member_ = &(*open_.back())[k];  // a repeated name: the later value counts
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return charge(kHeap) && open(json::array()); }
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
    // Rough costs on a 64-bit system: a value, and an array's slot for it with the room
    // a growing array keeps spare; a heap block's header; a member's tree node.
    static constexpr size_t kValue = 2 * sizeof(json);
    static constexpr size_t kHeap = 48;
    static constexpr size_t kMemberNode = 64;
    static size_t text(const std::string& t) { return t.size() < 16 ? 0 : t.size() + kHeap; }
    bool charge(size_t bytes) {
        memory_ += bytes;
        return memory_ <= kMaxJsonMemory;
    }
    bool put(json&& v) {
        if (!charge(kValue)) return false;
        place(std::move(v));
        return true;
    }
    bool open(json&& container) {
        if (open_.size() >= kMaxJsonDepth || !charge(kValue)) return false;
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
    size_t memory_ = 0;        // what the value built so far takes, roughly
};

}  // namespace

json parseJson(const std::string& text) {
    json value;
    WrittenNumberReader reader(value);
    bool ok = false;
    try {
        ok = json::sax_parse(text, &reader);
    } catch (const std::exception&) {
        // the reader stopped early; the library may report that by throwing
    }
    if (!ok) return json(json::value_t::discarded);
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

bool isPlainHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    std::vector<std::string> labels;
    size_t from = 0;
    for (;;) {
        const size_t dot = host.find('.', from);
        labels.push_back(
            host.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    const auto digits = [](const std::string& l) {
        return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos;
    };
    for (const std::string& l : labels) {
        if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
        for (char c : l)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    // No top-level domain is all digits: such a text is an address, and then only the
    // plain dotted form (the resolver would also take "127.1" or "2130706433").
    if (!digits(labels.back())) return true;
    if (labels.size() != 4) return false;
    for (const std::string& l : labels) {
        if (!digits(l) || l.size() > 3 || (l.size() > 1 && l[0] == '0') || std::stoi(l) > 255)
            return false;
    }
    return true;
}

RelayEndpoint readRelayEndpoint(const json& object) {
    RelayEndpoint e;
    e.host = readText(object, "host");
    e.port = readInt(object, "port");
    e.token = readText(object, "token");
    // The endpoint goes to the resolver and into a 16-bit port: anything else would
    // reach somewhere the service never named.
    if (!isPlainHost(e.host)) throw ReadError("relay host is not a host name or IPv4 address");
    if (e.port < 1 || e.port > 65535)
        throw ReadError("relay port " + std::to_string(e.port) + " is outside 1..65535");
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
    result.listed = value.is_array();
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
                result.log.push_back("listed: " + name + " " + std::to_string(id) + " " + sn);
                // Ids above 0 are what the links are registered and polled by: a device
                // without one could be given a link that nothing keeps in step.
                if (id <= 0) {
                    result.log.push_back("device id " + std::to_string(id) + " skipped");
                    continue;
                }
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
