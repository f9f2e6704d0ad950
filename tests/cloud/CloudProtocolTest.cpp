// Request bodies, answer framing, JSON reading and the device-list merge, without a window.
#include <gtest/gtest.h>

#include "cloud/CloudProtocol.h"

using namespace cloud;

namespace {

// Writes each request as "call/proto/devid path tail" on its own line, so one string comparison
// also catches a missing, extra or reordered request.
std::string tailsOf(const std::vector<ServiceRequest>& rs) {
    std::string s;
    for (const auto& r : rs)
        s += std::to_string(r.call) + "/" + std::to_string(r.proto) + "/" +
             std::to_string(r.devid) + " " + r.path + " " + r.tail + "\n";
    return s;
}

}  // namespace

// The user name and password are form-encoded, but the tail is appended as it stands: its & and =
// have to stay separators, while the same characters inside a password become %26 and %3D. An
// empty password still sends its key.
TEST(CloudRequests, BodyEncodesOnlyTheCredentials) {
    struct Case {
        std::string user, pass, tail, want;
    } cases[] = {
        {"jan", "geheim", "", "username=jan&password=geheim"},
        {"jan", "", "&status=1&device=7", "username=jan&password=&status=1&device=7"},
        {"a b", "p&q=r+%/:", "&connect=443&device=-3&proto=1",
         "username=a+b&password=p%26q%3Dr%2B%25%2F%3A&connect=443&device=-3&proto=1"},
        {"\xC3\xA9t\xC3\xA9", "~*!'()", "", "username=%C3%A9t%C3%A9&password=~*!'()"},
    };
    for (const auto& c : cases) EXPECT_EQ(requestBody(c.user, c.pass, c.tail), c.want);
}

// The host setting may carry a port, which goes into the URL unchanged; the path brings its own
// leading slash and, for the list, its query.
TEST(CloudRequests, UrlIsHttpsOnTheConfiguredHost) {
    EXPECT_EQ(serviceUrl("api.example.test", kListPath),
              "https://api.example.test/hc2/getZEMDeviceList.php?v=2");
    EXPECT_EQ(serviceUrl("127.0.0.1:4443", kLinkPath), "https://127.0.0.1:4443/hc2/ZEMv2.php");
}

TEST(CloudRequests, Catalogue) {
    const ServiceRequest l = listRequest();
    EXPECT_EQ(l.call, 0);
    EXPECT_EQ(l.proto, 0);
    EXPECT_EQ(l.devid, 0);
    EXPECT_TRUE(l.list);
    EXPECT_EQ(l.path, "/hc2/getZEMDeviceList.php?v=2");
    EXPECT_EQ(l.tail, "");

    // The first three numbers are the request's call, proto and devid fields. The proto in the
    // tail is a separate value: both requests here belong to protocol 1, yet they send proto=2 and
    // then proto=1, in that order.
    EXPECT_EQ(tailsOf(openRequests(1, 12)),
              "2/1/12 /hc2/ZEMv2.php &connect=3671&device=12&proto=2\n"
              "3/1/12 /hc2/ZEMv2.php &connect=3671&device=12&proto=1\n");
    EXPECT_EQ(tailsOf(openRequests(2, 12)),
              "1/2/12 /hc2/ZEMv2.php &connect=443&device=12&proto=1\n");
    // A close mirrors the open: same calls, same order, with connect turned into disconnect. The
    // device id is not checked at this level, so -4 and 0 pass through into the tail.
    EXPECT_EQ(tailsOf(closeRequests(1, -4)),
              "2/1/-4 /hc2/ZEMv2.php &disconnect=3671&device=-4&proto=2\n"
              "3/1/-4 /hc2/ZEMv2.php &disconnect=3671&device=-4&proto=1\n");
    EXPECT_EQ(tailsOf(closeRequests(2, 0)),
              "1/2/0 /hc2/ZEMv2.php &disconnect=443&device=0&proto=1\n");
    EXPECT_EQ(tailsOf({statusRequest(2147483647)}),
              "4/2/2147483647 /hc2/ZEMv2.php &status=1&device=2147483647\n");
    // An unknown protocol gives an empty vector, so a caller that loops over the requests sends
    // nothing.
    for (int proto : {0, 3, -1}) {
        EXPECT_TRUE(openRequests(proto, 1).empty());
        EXPECT_TRUE(closeRequests(proto, 1).empty());
    }
    for (const auto& r : openRequests(1, 1)) EXPECT_FALSE(r.list);
}

// The result is the sorted union of both sets without ids of 0 and below. {3, 9} and {9, 4} give
// 3, 4, 9, with 9 asked once; {7} and {-2, 0} leave just 7.
TEST(CloudRequests, StatusPollDevices) {
    struct Case {
        std::set<int> knx, www;
        std::vector<int> want;
    } cases[] = {
        {{}, {}, {}},          {{5}, {}, {5}},          {{}, {5}, {5}},
        {{5}, {5}, {5}},       {{7}, {5}, {5, 7}},      {{-2}, {7}, {7}},
        {{7}, {-2, 0}, {7}},   {{3, 9}, {9, 4}, {3, 4, 9}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusPollDevices(c.knx, c.www), c.want) << testing::PrintToString(c.knx);
}

// The marker is searched for anywhere in the body, before any JSON is considered, so even a list
// with a device named "x - 106" counts as a refusal. The space belongs to the marker: "-106" does
// not match.
TEST(CloudAnswers, RefusedLogin) {
    EXPECT_TRUE(isRefusedLogin("- 106"));
    EXPECT_TRUE(isRefusedLogin("error - 106 login"));
    EXPECT_TRUE(isRefusedLogin(R"([{"name":"x - 106","sn":"1"}])"));
    EXPECT_FALSE(isRefusedLogin("-106"));
    EXPECT_FALSE(isRefusedLogin(""));
    EXPECT_FALSE(isRefusedLogin("[]"));
}

// A star in the very first position alone decides success. One character after it is dropped, and
// the rest is kept only if it parses to a JSON object, so "*x[1,2]" is a success without an
// object, and a space before the star is a failure.
TEST(CloudAnswers, LinkAnswerFraming) {
    struct Case {
        std::string body;
        bool success;
        bool object;
    } cases[] = {
        {"", false, false},
        {"error", false, false},
        {" *x{}", false, false},
        {"*", true, false},
        {"*x", true, false},
        {"*x{}", true, true},
        {"*{{\"host\":\"h\"}", true, true},  // the second character is skipped whatever it is
        {"*\n{\"knx\":1}", true, true},
        {"*x[1,2]", true, false},
        {"*x42", true, false},
        {"*x\"s\"", true, false},
        {"*x{\"a\":", true, false},
        {"*{\"host\":\"h\"}", true, false},  // brace eaten as the skipped character
        // The body holds one character per received byte: a byte such as 0xA0 arrives as
        // two UTF-8 bytes and is still one skipped character.
        {"*\xC2\xA0{\"knx\":1}", true, true},
        {"*\xC3\xA9", true, false},
        {"*\xC3\xA9{", true, false},
    };
    for (const auto& c : cases) {
        // The two results are checked apart because a success without an object is a valid outcome
        // that callers have to handle.
        const LinkAnswer a = parseLinkAnswer(c.body);
        EXPECT_EQ(a.success, c.success) << c.body;
        EXPECT_EQ(a.object.has_value(), c.object) << c.body;
    }
    // A key whose value is null still counts as present, since contains looks at the name and not
    // at the value.
    const LinkAnswer a = parseLinkAnswer("*\n{\"knx\":null,\"x\":2}");
    ASSERT_TRUE(a.object);
    EXPECT_TRUE(a.object->contains("knx"));
    EXPECT_FALSE(a.object->contains("https"));
}

// One object holds every kind of value, and the two readers are run over the same keys. They
// differ on purpose: null and true can be read as text but not as a number.
TEST(CloudAnswers, ReadRules) {
    const auto e = parseJson(R"({"s":"abc","n":42,"neg":-7,"f":1.5,"z":null,
        "t":true,"o":{},"a":[],"si":"123","sneg":"-2147483648","sbig":"2147483648",
        "big":4294967296,"sx":"12a","sp":" 1","empty":"","plus":"+5","max":2147483647,
        "f0":1.50,"e":2E3,"ef":5.0,"huge":123456789012345678901234,"u64":18446744073709551615,
        "nested":{"x":[1,{"y":0.10}]}})");
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(readText(e, "s"), "abc");
    EXPECT_EQ(readText(e, "n"), "42");
    // Numbers read as text come out as written.
    EXPECT_EQ(readText(e, "f"), "1.5");
    // Going through a double would give 1.5 here and would round the 24-digit value below, so the
    // reader has to keep the digits it was sent.
    EXPECT_EQ(readText(e, "f0"), "1.50");
    EXPECT_EQ(readText(e, "e"), "2E3");
    EXPECT_EQ(readText(e, "huge"), "123456789012345678901234");
    EXPECT_EQ(readText(e, "u64"), "18446744073709551615");
    EXPECT_EQ(readText(e["nested"]["x"][1], "y"), "0.10");
    EXPECT_EQ(readText(e, "z"), "");
    EXPECT_EQ(readText(e, "t"), "true");
    // An integer may come as a JSON number or as a string with an optional sign. The range is that
    // of 32 bits: "-2147483648" is read, "2147483648" is one too many and throws.
    EXPECT_EQ(readInt(e, "n"), 42);
    EXPECT_EQ(readInt(e, "neg"), -7);
    EXPECT_EQ(readInt(e, "si"), 123);
    EXPECT_EQ(readInt(e, "sneg"), INT32_MIN);
    EXPECT_EQ(readInt(e, "max"), INT32_MAX);
    EXPECT_EQ(readInt(e, "plus"), 5);
    // Null reads as empty text, but an object, an array or an absent key has no text form and
    // throws.
    for (const char* bad : {"o", "a", "missing"}) EXPECT_THROW(readText(e, bad), ReadError) << bad;
    // Nothing is rounded, trimmed or read in part: 5.0 and 2E3 are refused although their values
    // are whole, as are "12a", " 1" and the empty string.
    for (const char* bad :
         {"f", "z", "t", "o", "a", "sbig", "big", "sx", "sp", "empty", "s", "missing", "e", "ef",
          "huge", "u64"})
        EXPECT_THROW(readInt(e, bad), ReadError) << bad;
    // Looking up a key in an array or a bare number ends in the same ReadError as an absent key.
    EXPECT_THROW(readText(nlohmann::json::array(), "s"), ReadError);
    EXPECT_THROW(readInt(nlohmann::json(3), "s"), ReadError);

    // The order of the keys does not matter and the port may be a string, but host, port and token
    // must all be there; the first throwing case lacks the token.
    const auto ep =
        readRelayEndpoint(nlohmann::json::parse(R"({"token":"T","port":"7000","host":"r.test"})"));
    EXPECT_EQ(ep.host, "r.test");
    EXPECT_EQ(ep.port, 7000);
    EXPECT_EQ(ep.token, "T");
    EXPECT_THROW(readRelayEndpoint(nlohmann::json::parse(R"({"host":"h","port":1})")), ReadError);
    EXPECT_THROW(readRelayEndpoint(nlohmann::json::parse(R"({"host":"h","port":{},"token":"t"})")),
                 ReadError);
}

// The service's endpoint goes to the resolver and into a 16-bit port: whatever is not a
// plain host and a port in range is an unreadable answer, never a cut-down address.
TEST(CloudAnswers, RelayEndpointHostAndPortAreChecked) {
    // The port is parsed as JSON, so a case can choose between a number (443) and a string ("8443"
    // in quotes). The host is assigned as a std::string, which keeps an embedded NUL that JSON
    // source text could not hold raw.
    const auto endpoint = [](const std::string& host, const std::string& port) {
        nlohmann::json o;
        o["host"] = host;
        o["port"] = nlohmann::json::parse(port);
        o["token"] = "T";
        return readRelayEndpoint(o);
    };
    // The NUL case passes its length, 20, because the literal would otherwise end at the NUL and
    // look like a good address. The 64 letters are one more than a DNS label may have.
    struct Case {
        std::string host, port;
        bool ok;
    } cases[] = {
        {"relay.example.com", "443", true},
        {"r-1.test", "1", true},
        {"127.0.0.1", "65535", true},
        {"RELAY", "\"8443\"", true},
        {"relay.test", "0", false},
        {"relay.test", "65536", false},
        {"relay.test", "106791", false},  // 41255 once cut to 16 bits
        {"relay.test", "-443", false},
        {std::string("127.0.0.1\0.evil.test", 20), "443", false},
        {"https://relay.test/", "443", false},
        {"relay.test:443", "443", false},
        {"relay test", "443", false},
        {"", "443", false},
        {"relay..test", "443", false},
        {"-relay.test", "443", false},
        {"relay.test.", "443", false},
        {"user@relay.test", "443", false},
        {"127.1", "443", false},       // the resolver would take it for 127.0.0.1
        {"2130706433", "443", false},  // and this too
        {"127.0.0.01", "443", false},
        {"256.0.0.1", "443", false},
        {std::string(64, 'a') + ".test", "443", false},
        {"r\xC3\xA9lay.test", "443", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.port);
        if (c.ok) {
            const RelayEndpoint e = endpoint(c.host, c.port);
            EXPECT_EQ(e.host, c.host);
        } else {
            EXPECT_THROW(endpoint(c.host, c.port), ReadError);
        }
    }
}

// The answer's bytes are bounded by the HTTP layer; what they make in memory and how
// deep they nest are bounded here. Past either the answer is no JSON, as a broken one.
TEST(CloudAnswers, ReaderBoundsNestingAndMemoryAndRefusesBrokenText) {
    // The bound is tested from both sides: exactly kMaxJsonDepth levels are read, one level more
    // is discarded.
    const size_t depth = kMaxJsonDepth;
    EXPECT_TRUE(parseJson(std::string(depth, '[') + std::string(depth, ']')).is_array());
    EXPECT_TRUE(
        parseJson(std::string(depth + 1, '[') + std::string(depth + 1, ']')).is_discarded());
    const std::string deep(16u << 20, '[');
    EXPECT_TRUE(parseJson(deep).is_discarded());
    // 16 MiB of tiny values would take hundreds of MiB as a tree.
    std::string many = "[";
    while (many.size() < (16u << 20)) many += "{},";
    // The loop leaves a trailing comma, so this last element makes the text valid JSON of depth
    // two. That leaves the memory bound as the reason for the refusal.
    many += "{}]";
    EXPECT_TRUE(parseJson(many).is_discarded());
    // Two bytes of text for each element make 8,388,609 zeros, so plain numbers have to count
    // towards the memory bound as well as containers.
    std::string zeros = "[";
    while (zeros.size() < (16u << 20)) zeros += "0,";
    zeros += "0]";
    EXPECT_TRUE(parseJson(zeros).is_discarded());
    // The depth is allowed here, but one closing bracket is missing.
    EXPECT_TRUE(parseJson(std::string(depth, '[') + std::string(depth - 1, ']')).is_discarded());
    for (const char* bad : {"", "[1,]", "{\"a\":1}x", "{\"a\" 1}", "[1.5e]", "\"open"})
        EXPECT_TRUE(parseJson(bad).is_discarded()) << bad;
    const auto v = parseJson(R"({"a":[1,{"b":[true,null,"x"]}],"a2":{},"a":2.50})");
    // The second "a" replaces the whole nested value of the first, and 2.50 is dumped in quotes
    // because the reader stores a fraction as its text.
    EXPECT_EQ(v.dump(), R"({"a":"2.50","a2":{}})");  // a repeated name: the later value
}

// Up to three groups of five characters are joined by two dashes, which appear even when groups
// are empty; Q and P of the 17 letters are dropped. Characters are counted, not bytes, so the
// two-byte letter fills one place. Its literal is split because the following B to F are hex
// digits and would be taken into the escape.
TEST(CloudAnswers, SerialGroups) {
    struct Case {
        std::string sn, want;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQ", "ABCDE-FGHIJ-KLMNO"},
        {"ABCDEFG", "ABCDE-FG-"},
        {"ABCDE", "ABCDE--"},
        {"", "--"},
        {"ABCDEFGHIJK", "ABCDE-FGHIJ-K"},
        {"\xC3\x84"
         "BCDEF",
         "\xC3\x84"
         "BCDE-F-"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialGroups(c.sn), c.want) << c.sn;
}

// ---- merge ----

namespace {

using List = std::vector<std::unique_ptr<TZEMDevice>>;

// Builds one list element; an empty name becomes "d" and the id. Name and serial are inserted
// without escaping, so they must not contain quotes or backslashes.
std::string dev(int id, const std::string& sn, int supports = 2, int connected = 1, int devtype = 0,
                const std::string& name = "") {
    return R"({"name":")" + (name.empty() ? "d" + std::to_string(id) : name) + R"(","sn":")" + sn +
           R"(","id":)" + std::to_string(id) + R"(,"supports":)" + std::to_string(supports) +
           R"(,"connected":)" + std::to_string(connected) + R"(,"devtype":)" +
           std::to_string(devtype) + "}";
}

// Keeps the order of the list, so a comparison checks positions as well as membership.
std::string ids(const List& l) {
    std::string s;
    for (const auto& d : l) s += (s.empty() ? "" : ",") + std::to_string(d->id);
    return s;
}

}  // namespace

// Records are stored in the order of the answer, not sorted by id, and a new one starts with both
// link states at 0.
TEST(DeviceMerge, FirstAnswerFillsListInOrderAndLogsEachElement) {
    List list;
    auto r =
        mergeDeviceList(list, "[" + dev(3, "S3", 2, 1, 2, "Huis") + "," + dev(1, "S1", 1, 0) + "]");
    EXPECT_EQ(ids(list), "3,1");
    EXPECT_EQ(r.log, (std::vector<std::string>{"listed: Huis 3 S3", "listed: d1 1 S1"}));
    EXPECT_TRUE(r.removed.empty());
    EXPECT_EQ(list[0]->name, "Huis");
    EXPECT_EQ(list[0]->devtype, 2);
    EXPECT_EQ(list[0]->supports, 2);
    EXPECT_EQ(list[0]->connected, 1);
    EXPECT_EQ(list[1]->supports, 1);
    EXPECT_EQ(list[1]->connected, 0);
    EXPECT_FALSE(list[0]->todel);
    EXPECT_EQ(list[0]->knx_con, 0);
    EXPECT_EQ(list[0]->www_con, 0);
}

// Records are matched by id: the serial changes from A to A2 here and the device is still the same
// record.
TEST(DeviceMerge, RefreshKeepsPlaceAndLinkStateAppendsNewAndSweepsMissing) {
    List list;
    mergeDeviceList(list, "[" + dev(1, "A") + "," + dev(2, "B") + "," + dev(3, "C") + "]");
    // Link state is not part of the answer. It is set by hand so that a merge that rebuilt the
    // record would show up as zeros.
    list[0]->knx_con = 3671;
    list[0]->knx_conport = 3671;
    list[1]->www_con = -1;
    // Reordered, 2 gone, 4 new, 1 now offline: 1 keeps its place and link state.
    auto r = mergeDeviceList(
        list, "[" + dev(4, "D") + "," + dev(3, "C") + "," + dev(1, "A2", 2, 0) + "]");
    EXPECT_EQ(ids(list), "1,3,4");
    EXPECT_EQ(list[0]->sn, "A2");
    EXPECT_EQ(list[0]->connected, 0);
    EXPECT_EQ(list[0]->knx_con, 3671);
    EXPECT_EQ(list[0]->knx_conport, 3671);
    // The result takes over ownership of swept records, so their link state can still be read
    // after they have left the list.
    ASSERT_EQ(r.removed.size(), 1u);
    EXPECT_EQ(r.removed[0]->id, 2);
    EXPECT_EQ(r.removed[0]->www_con, -1);  // the caller closes its link
}

// Devices the answer did not get to are swept, even when a bad element ends the merge early. In
// the devtype case, 1 is refreshed, 2 is logged before its devtype fails, 3 and 9 are never
// reached, so 2 and 3 go. An answer that is no array changes nothing, whereas an empty array
// removes all.
TEST(DeviceMerge, Table) {
    struct Case {
        const char* what;
        std::string first;   // answer merged before
        std::string answer;  // answer under test
        std::string wantIds;
        std::string wantRemoved;
        std::vector<std::string> wantLog;
    } cases[] = {
        {"duplicate id: one record, later values",
         "[]",
         "[" + dev(5, "X", 2, 1, 0, "first") + "," + dev(5, "Y", 3, 0, 2, "second") + "]",
         "5",
         "",
         {"listed: first 5 X", "listed: second 5 Y"}},
        {"empty serial is logged, not taken, and sweeps its id",
         "[" + dev(5, "X") + "]",
         "[" + dev(5, "") + "," + dev(6, "Z") + "]",
         "6",
         "5",
         {"listed: d5 5 ", "listed: d6 6 Z"}},
        {"missing devtype ends the merge",
         "[" + dev(1, "A") + "," + dev(2, "B") + "," + dev(3, "C") + "]",
         "[" + dev(1, "A") + R"(,{"name":"n","sn":"B","id":2,"supports":2,"connected":1},)" +
             dev(3, "C") + "," + dev(9, "N") + "]",
         "1",
         "2,3",
         {"listed: d1 1 A", "listed: n 2 B", "JSON FAILED.."}},
        {"new device without devtype is discarded",
         "[" + dev(1, "A") + "]",
         "[" + dev(1, "A") + R"(,{"name":"n","sn":"B","id":2,"supports":2,"connected":1}])",
         "1",
         "",
         {"listed: d1 1 A", "listed: n 2 B", "JSON FAILED.."}},
        {"element that is no object", "[" + dev(1, "A") + "]", "[3]", "", "1", {"JSON FAILED.."}},
        {"id not an integer",
         "[" + dev(1, "A") + "]",
         R"([{"name":"n","sn":"B","id":"x","supports":2,"connected":1,"devtype":0}])",
         "",
         "1",
         {"JSON FAILED.."}},
        {"string numbers are read",
         "[]",
         R"([{"name":7,"sn":"S","id":"12","supports":"2","connected":"1","devtype":"2"}])",
         "12",
         "",
         {"listed: 7 12 S"}},
        {"numbers read as text keep their writing",
         "[]",
         R"([{"name":2.50,"sn":123456789012345678901234,"id":12,"supports":2,"connected":1,)"
         R"("devtype":0}])",
         "12",
         "",
         {"listed: 2.50 12 123456789012345678901234"}},
        {"empty array removes all",
         "[" + dev(1, "A") + "," + dev(2, "B") + "]",
         "[]",
         "",
         "1,2",
         {}},
        {"ids of 0 and below are not listed",
         "[" + dev(-3, "N") + "," + dev(1, "A") + "]",
         "[" + dev(0, "Z") + "," + dev(-3, "N") + "," + dev(1, "A") + "]",
         "1",
         "",
         {"listed: d0 0 Z", "device id 0 skipped", "listed: d-3 -3 N", "device id -3 skipped",
          "listed: d1 1 A"}},
        {"not JSON leaves the list", "[" + dev(1, "A") + "]", "garbage", "1", "", {}},
        {"empty body leaves the list", "[" + dev(1, "A") + "]", "", "1", "", {}},
        {"object leaves the list", "[" + dev(1, "A") + "]", R"({"id":1})", "1", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        List list;
        // The first result is thrown away, so the removed ids and log lines checked below come
        // from the second merge alone.
        mergeDeviceList(list, c.first);
        auto r = mergeDeviceList(list, c.answer);
        EXPECT_EQ(ids(list), c.wantIds);
        EXPECT_EQ(ids(r.removed), c.wantRemoved);
        EXPECT_EQ(r.log, c.wantLog);
        // The mark belongs to a single merge; a record that stays must not carry it into the next.
        for (const auto& d : list) EXPECT_FALSE(d->todel);
    }
}

// The table compares just ids and log lines, so the field values of the merged duplicate are
// checked here.
TEST(DeviceMerge, DuplicateKeepsLaterValues) {
    List list;
    mergeDeviceList(
        list, "[" + dev(5, "X", 2, 1, 0, "first") + "," + dev(5, "Y", 3, 0, 2, "second") + "]");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->name, "second");
    EXPECT_EQ(list[0]->sn, "Y");
    EXPECT_EQ(list[0]->supports, 3);
    EXPECT_EQ(list[0]->connected, 0);
    EXPECT_EQ(list[0]->devtype, 2);
}

// The biggest accounts must still be read: the memory bound leaves room for 150,000
// devices with long names.
TEST(CloudAnswers, BigAccountFitsTheBounds) {
    // This text is over 17 million bytes, longer than the 16 MiB of "{}" refused above, and must
    // still be read: the bound follows the size of the tree and not the length of the text.
    std::string answer = "[";
    const int n = 150000;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) answer += ",";
        answer += dev(i, "SERIAL" + std::to_string(1000000000 + i), 2, 1, 0,
                      "A rather long device name " + std::to_string(i));
    }
    answer += "]";
    const auto v = parseJson(answer);
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(v.size(), static_cast<size_t>(n));
}
