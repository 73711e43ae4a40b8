// The web server, by plain sockets on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/interrupts.h"
#include "sound_server.h"
#include "web/api.h"
#include "web/assets.h"
#include "web/lines.h"
#include "web/server.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr double NOON = 1.77e9;
constexpr const char* TOKEN = "0123456789abcdef-secret";

bool eventually(const std::function<bool()>& holds) {
    for (int patience = 0; patience < 2000; patience++) {
        if (holds()) return true;
        usleep(2000);
    }
    return false;
}

// A connection to a port of this machine.
class Client {
  public:
    explicit Client(uint16_t port, int receive_bytes = 0) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_bytes > 0) setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { close(socket_); }

    bool send(const std::string& text) {
        return ::send(socket_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // What is held and what comes, until it is enough or the other side ends; false when neither comes to pass in time.
    bool receive(const std::function<bool(const std::string&)>& enough, double seconds = 5) {
        const double end = monotonic_now() + seconds;
        std::array<char, 65536> block{};
        while (!enough(held_)) {
            pollfd wait{socket_, POLLIN, 0};
            const int left_ms = static_cast<int>(1000 * (end - monotonic_now()));
            if (left_ms <= 0 || poll(&wait, 1, left_ms) <= 0) return false;
            const ssize_t got = recv(socket_, block.data(), block.size(), 0);
            if (got <= 0) {
                ended_ = true;
                return true;
            }
            held_.append(block.data(), static_cast<std::size_t>(got));
        }
        return true;
    }
    // Whether the other side ends the connection.
    bool ends(double seconds = 5) {
        return receive([](const std::string&) { return false; }, seconds) && ended_;
    }
    std::string take(std::size_t count) {
        std::string taken = held_.substr(0, count);
        held_.erase(0, taken.size());
        return taken;
    }
    const std::string& held() const { return held_; }

    struct Answer {
        int status = 0;
        std::map<std::string, std::string> fields;  // names in lower case
        std::string body;
    };
    Answer answer(bool head = false) {
        Answer answer;
        receive([](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
        const std::string header = take(held_.find("\r\n\r\n") + 4);
        if (header.size() < 12) return answer;
        answer.status = std::stoi(header.substr(9));
        for (std::size_t at = header.find("\r\n") + 2; at + 2 < header.size(); at = header.find("\r\n", at) + 2) {
            const std::string line = header.substr(at, header.find("\r\n", at) - at);
            std::string name = line.substr(0, line.find(':'));
            std::ranges::transform(name, name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
            answer.fields[name] = line.substr(std::min(line.find(": ") + 2, line.size()));
        }
        if (head || answer.fields.count("content-length") == 0) return answer;
        const auto length = static_cast<std::size_t>(std::stoul(answer.fields["content-length"]));
        receive([&](const std::string& text) { return text.size() >= length; });
        answer.body = take(length);
        return answer;
    }
    Answer get(const std::string& target, const std::string& fields = "", const std::string& method = "GET") {
        send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n");
        return answer(method == "HEAD");
    }

    // A WebSocket; the status of the answer.
    int upgrade(const std::string& fields = "") {
        send(
            "GET /live HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
            fields + "\r\n");
        return answer().status;
    }
    // The payload of a frame that is not masked and at most 64 kB long.
    std::string frame() {
        const auto length_of = [](const std::string& text) {
            const auto byte = [&](std::size_t k) { return static_cast<std::size_t>(static_cast<uint8_t>(text[k])); };
            return byte(1) < 126 ? std::pair{std::size_t{2}, byte(1)}
                                 : std::pair{std::size_t{4}, byte(2) << 8 | byte(3)};
        };
        receive([&](const std::string& text) {
            if (text.size() < 4) return false;
            const auto [head, length] = length_of(text);
            return text.size() >= head + length;
        });
        if (held_.size() < 4) return "";
        const auto [head, length] = length_of(held_);
        return take(head + length).substr(head);
    }

  private:
    int socket_;
    std::string held_;
    bool ended_ = false;
};

Spot spot(const std::string& receiver, const std::string& call, double start) {
    Spot made{};
    made.receiver = receiver;
    made.call = call;
    made.protocol = OVL_OPERA;
    made.start = start;
    made.end = start + 30.592;
    made.freq_hz = 1500.25;
    made.rf_hz = 137500.25;
    made.snr_db = -20.5;
    return made;
}

class WebTest : public testing::Test {
  protected:
    WebTest() : store_(directory_.path() + "/spots.db", Database::Access::WRITE) {}

    void serve(WebConfig config = {}, const WebLimits& limits = {}) {
        config.port = 0;
        server_ = std::make_unique<WebServer>(config, hub_, directory_.path() + "/spots.db", limits);
        ASSERT_GT(server_->port(), 0);
    }
    uint16_t port() const { return server_->port(); }
    Client::Answer get(const std::string& target, const std::string& fields = "", const std::string& method = "GET") {
        return Client(port()).get(target, fields, method);
    }
    Json json(const std::string& target) { return Json::parse(get(target).body); }
    std::vector<StoredSpot> heard(const std::vector<Spot>& spots) { return store_.add(spots); }

    TemporaryDirectory directory_;
    Store store_;
    Hub hub_;
    std::unique_ptr<WebServer> server_;
};

TEST_F(WebTest, ServesThePageAndWhatItMayDo) {
    serve();
    const auto page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.fields.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.fields.at("x-content-type-options"), "nosniff");
    const std::string policy = page.fields.at("content-security-policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(page.body.find(" style="), std::string::npos) << "nothing inline";
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    for (const Asset& asset : assets()) {
        const auto plain = get(std::string(asset.path));
        EXPECT_EQ(plain.body, asset.body) << asset.path;
        EXPECT_EQ(plain.fields.count("content-encoding"), 0u);
        const auto again = get(std::string(asset.path), "If-None-Match: " + std::string(asset.etag) + "\r\n");
        EXPECT_EQ(again.status, 304);
        if (asset.gzipped.empty()) continue;
        const auto zipped = get(std::string(asset.path), "Accept-Encoding: gzip, br\r\n");
        EXPECT_EQ(zipped.fields.at("content-encoding"), "gzip");
        EXPECT_EQ(zipped.body, asset.gzipped);
    }
    EXPECT_EQ(get("/../etc/passwd").status, 404);
    EXPECT_EQ(get("/favicon.ico").status, 404);
}

TEST_F(WebTest, GivesSpotsPageByPage) {
    serve();
    std::vector<Spot> spots;
    for (int k = 0; k < 25; k++) spots.push_back(spot("lf", k % 5 == 0 ? "K2QRX" : "DL1QXA", NOON + 60 * k));
    heard(spots);
    std::vector<int> numbers;
    Json next = nullptr;
    for (int page = 0; page < 3; page++) {
        const Json got = json("/api/spots?limit=10" + (next.is_null() ? "" : "&before=" + next.dump()));
        for (const auto& one : got["spots"]) numbers.push_back(one["number"]);
        next = got["next"];
    }
    EXPECT_TRUE(next.is_null()) << "that was all";
    ASSERT_EQ(numbers.size(), 25u);
    for (int k = 0; k < 25; k++) EXPECT_EQ(numbers[static_cast<std::size_t>(k)], 25 - k);

    EXPECT_EQ(json("/api/spots?call=k2*")["spots"].size(), 5u);
    EXPECT_EQ(json("/api/spots?call=K2QRX&until=2026-02-02T02%3A55Z")["spots"].size(), 3u);
    EXPECT_EQ(json("/api/spots?protocol=opera+05&low_hz=137000&high_hz=138000")["spots"].size(), 25u);
    EXPECT_EQ(json("/api/spots?receiver=hf")["spots"].size(), 0u);
    EXPECT_EQ(json("/api/spots?after=20")["spots"].size(), 5u);
    const Json one = json("/api/spots?limit=1")["spots"][0];
    EXPECT_EQ(one["call"], "DL1QXA");
    EXPECT_EQ(one["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(one["rf_hz"], 137500.25);
}

TEST_F(WebTest, RefusesQuestionsThatAreNone) {
    serve();
    for (const char* const target :
         {"/api/spots?limit=0", "/api/spots?limit=1e9", "/api/spots?before=x", "/api/spots?from=yesterday",
          "/api/spots?protocol=morse", "/api/spots?nonsense=1", "/api/spots?call=%", "/api/spots?call=%0",
          "/api/spots?call=%00", "/api/spots?call=%zz", "/api/curve", "/api/curve?call=X&from=5&until=5",
          "/api/curve?call=X&from=0", "/api/receivers?receiver=lf&from=0&until=1e9", "/api/transmissions?limit=-1"}) {
        const auto answer = get(target);
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_TRUE(Json::parse(answer.body).contains("error")) << answer.body;
    }
    EXPECT_EQ(get("/api/nothing").status, 404);
    for (const char* const method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"}) {
        const auto answer = get("/api/spots", "", method);
        EXPECT_EQ(answer.status, 405) << method;
        EXPECT_EQ(answer.fields.at("allow"), "GET, HEAD");
    }
}

TEST_F(WebTest, AnswersToHeadAreAnswersToGetWithoutTheirBody) {
    serve();
    Client client(port());
    for (const char* const target : {"/", "/api/spots"}) {
        const auto get = client.get(target);
        const auto head = client.get(target, "", "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.fields.at("content-length"), std::to_string(get.body.size()));
        EXPECT_EQ(head.fields.at("etag"), get.fields.at("etag"));
        EXPECT_TRUE(client.held().empty());
    }
}

TEST_F(WebTest, SendsWhatABrowserHasNotAgain) {
    serve();
    const std::string etag = get("/api/spots").fields.at("etag");
    const auto same = get("/api/spots", "If-None-Match: \"other\", " + etag + "\r\n");
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.fields.at("etag"), etag);
    EXPECT_TRUE(same.body.empty());
    heard({spot("lf", "K2QRX", NOON)});
    const auto changed = get("/api/spots", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.fields.at("etag"), etag);
}

TEST_F(WebTest, GivesTransmissionsBeaconsCurvesAndMinutes) {
    serve();
    Spot located = spot("east", "K2QRX", NOON);
    located.protocol = OVL_ORVEL_L;
    located.locator = "FN42";
    heard({located, spot("east", "DL1QXA", NOON + 100), spot("west", "DL1QXA", NOON + 101)});
    const Json both = json("/api/transmissions")["transmissions"];
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["call"], "DL1QXA");
    ASSERT_EQ(both[0]["hearings"].size(), 2u);
    EXPECT_EQ(both[0]["hearings"][1]["receiver"], "west");
    const Json beacons = json("/api/beacons")["beacons"];
    ASSERT_EQ(beacons.size(), 2u);
    EXPECT_EQ(beacons[0]["locator"], "");
    EXPECT_EQ(beacons[1]["locator"], "FN42");
    const Json curve = json("/api/curve?call=dl1qxa&from=1770000000&until=1770003600&points=60");
    ASSERT_EQ(curve["receivers"].size(), 2u);
    EXPECT_EQ(curve["receivers"][0]["points"], Json::parse("[[1770000060.0,1,-20.5,-20.5,-20.5,137500.25]]"));
    store_.add(ReceiverMinute{"east", NOON, -30, {}, 60, 0, 0.5, 0});
    const Json minutes = json("/api/receivers?receiver=east&from=1769999000&until=1770001000");
    EXPECT_EQ(minutes["minutes"], Json::parse("[[1770000000.0,-30.0,null,60.0,0.0,0.5,0]]"));
}

StationState some_state() {
    StationState state{"DL1QXA", "JO62", "loop", {}, {}, ""};
    Status status;
    status.utc = NOON;
    status.level_db = -30;
    status.captured_s = 60;
    state.receivers = {{"lf", "running", status}, {"<b>\"hf\"\n\\</b>", "waiting", {}}};
    state.outputs = {{"home", "mqtt", 0, "nobody is there", NOON}};
    return state;
}

TEST_F(WebTest, TellsHowAllIsDoing) {
    hub_.tell(some_state());
    heard({spot("lf", "K2QRX", NOON)});
    serve();
    const Json status = json("/api/status");
    EXPECT_EQ(status["callsign"], "DL1QXA");
    EXPECT_EQ(status["receivers"][0]["level_db"], -30);
    EXPECT_EQ(status["receivers"][1]["name"], "<b>\"hf\"\n\\</b>") << "a text as any other";
    EXPECT_EQ(status["outputs"][0]["waiting"], 1);
    EXPECT_EQ(status["outputs"][0]["problem"], "nobody is there");
    EXPECT_TRUE(status["clock"]["synchronized"].is_boolean());
    const auto metrics = get("/metrics");
    EXPECT_EQ(metrics.fields.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics.body.find("\norvel_spots_total 1\n"), std::string::npos) << metrics.body;
    EXPECT_NE(metrics.body.find("\norvel_receiver_up{receiver=\"<b>\\\"hf\\\"\\n\\\\</b>\"} 0\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("\norvel_receiver_noise_db{receiver=\"lf\"} NaN\n"), std::string::npos);
    EXPECT_NE(metrics.body.find("\norvel_output_waiting{output=\"home\"} 1\n"), std::string::npos);
}

TEST_F(WebTest, AStoreThatIsGoneIsSaid) {
    server_ = std::make_unique<WebServer>(WebConfig{.port = 0}, hub_, directory_.path() + "/none.db");
    EXPECT_EQ(get("/api/spots").status, 503);
    EXPECT_EQ(get("/").status, 200);
}

TEST_F(WebTest, AnswersNoOtherPageAndUnderNoOtherName) {
    serve({.hosts = {"radio.example"}});
    const auto ask = [&](const std::string& fields) {
        Client client(port());
        client.send("GET /api/spots HTTP/1.1\r\n" + fields + "\r\n");
        return client.answer().status;
    };
    for (const char* const host : {"localhost", "localhost:8137", "127.0.0.1:1", "[::1]:8137", "192.168.1.5",
                                   "RADIO.example:80", "radio.example"}) {
        EXPECT_EQ(ask("Host: " + std::string(host) + "\r\n"), 200) << host;
    }
    for (const char* const host :
         {"evil.example", "radio.example.evil", "localhost:x", "[::1", "", "localhost:1234567", "a@localhost", "[]"}) {
        EXPECT_EQ(ask("Host: " + std::string(host) + "\r\n"), 421) << host;
    }
    EXPECT_EQ(ask(""), 421);
    EXPECT_EQ(ask("Host: localhost:5\r\nOrigin: http://localhost:5\r\n"), 200);
    for (const char* const origin : {"null", "http://evil.example", "http://localhost:6", "localhost:5", "http://"}) {
        EXPECT_EQ(ask("Host: localhost:5\r\nOrigin: " + std::string(origin) + "\r\n"), 403) << origin;
    }
    EXPECT_EQ(Client(port()).upgrade("Origin: http://evil.example\r\n"), 403);
    EXPECT_EQ(Client(port()).upgrade("Origin: http://localhost\r\n"), 101);
}

TEST_F(WebTest, AsksForItsToken) {
    serve({.token = TOKEN});
    const std::string token(TOKEN);
    EXPECT_EQ(get("/").status, 200) << "the page itself, which asks for it, holds no secret";
    for (const std::string fields :
         {"", "Authorization: Bearer x\r\n", "Authorization: Basic 0123456789abcdef-secret\r\n",
          "Authorization: Bearer 0123456789abcdef-secre\r\n", "Authorization: Bearer 0123456789abcdef-secretx\r\n",
          "Cookie: orvel_token=\r\n", "Cookie: xorvel_token=0123456789abcdef-secret\r\n",
          "Authorization: Bearer \r\n"}) {
        for (const char* const target : {"/api/spots", "/api/status", "/metrics", "/api/login", "/api/none"}) {
            EXPECT_EQ(get(target, fields).status, 401) << fields << target;
        }
        EXPECT_EQ(Client(port()).upgrade(fields), 401) << fields;
    }
    const auto login = get("/api/login", "Authorization: Bearer " + token + "\r\n");
    const std::string cookie = login.fields.at("set-cookie");
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
    const std::string fields = "Cookie: a=b; " + cookie.substr(0, cookie.find(';')) + "; c=d\r\n";
    EXPECT_EQ(get("/api/spots", fields).status, 200);
    EXPECT_EQ(Client(port()).upgrade(fields), 101);
    EXPECT_EQ(get("/metrics", "Authorization: Bearer " + token + "\r\n").status, 200);
}

TEST_F(WebTest, TakesNoRequestThatIsTooLargeOrNone) {
    serve({}, {.header_bytes = 1000});
    EXPECT_EQ(get("/", "X: " + std::string(1100, 'x') + "\r\n").status, 431);
    EXPECT_EQ(get("/" + std::string(2000, 'x')).status, 431);
    EXPECT_EQ(get("/api/spots", "Content-Length: 5\r\n").status, 413);
    EXPECT_EQ(get("/api/spots", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n").status, 413);
    for (const char* const text : {"nonsense\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET /\r\n\r\n",
                                   "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "\x16\x03\x01\x02 TLS\r\n\r\n"}) {
        Client client(port());
        client.send(text);
        EXPECT_EQ(client.answer().status, 400) << text;
        EXPECT_TRUE(client.ends());
    }
}

TEST_F(WebTest, WaitsForNobody) {
    serve({}, {.clients = 3, .request = 100ms});
    Client slow(port());
    slow.send("GET / HTTP/1.1\r\nHost: lo");
    Client silent(port());
    EXPECT_TRUE(slow.ends()) << "a request that does not end";
    EXPECT_TRUE(slow.held().empty());
    EXPECT_TRUE(silent.ends()) << "one that does not begin";
    EXPECT_EQ(get("/").status, 200);
}

TEST_F(WebTest, HasRoomForSoManyClients) {
    serve({}, {.clients = 3, .viewers = 2});
    Client first(port());
    EXPECT_EQ(first.upgrade(), 101);
    auto second = std::make_unique<Client>(port());
    EXPECT_EQ(second->upgrade(), 101);
    {
        Client third(port());
        EXPECT_EQ(third.upgrade(), 503) << "no more viewers";
    }
    std::unique_ptr<Client> third;
    ASSERT_TRUE(eventually([&] {
        third = std::make_unique<Client>(port());
        return third->get("/").status == 200;
    })) << "the one that was refused is gone";
    EXPECT_TRUE(Client(port()).ends()) << "a connection too many";
    second.reset();
    EXPECT_TRUE(eventually([&] { return get("/").status == 200; })) << "there is room again";
}

TEST_F(WebTest, TellsViewersWhatIsNew) {
    serve();
    Client viewer(port());
    ASSERT_EQ(viewer.upgrade(), 101);
    hub_.tell(heard({spot("<i>lf</i>", "K2QRX", NOON)}));
    const Json spots = Json::parse(viewer.frame());
    EXPECT_EQ(spots["type"], "spots");
    EXPECT_EQ(spots["spots"][0]["call"], "K2QRX");
    EXPECT_EQ(spots["spots"][0]["receiver"], "<i>lf</i>");
    hub_.tell(SpectrumRow{"lf", NOON, {1400, 1600}, {-100, -90}});
    EXPECT_EQ(Json::parse(viewer.frame())["type"], "spectrum");
    hub_.tell(some_state());
    hub_.tell(some_state());
    EXPECT_EQ(Json::parse(viewer.frame())["receivers"][0]["name"], "lf");
    hub_.tell(SpectrumRow{"lf", NOON + 1, {1400, 1600}, {-100, -90}});
    EXPECT_EQ(Json::parse(viewer.frame())["type"], "spectrum") << "what did not change is told once";
    EXPECT_EQ(json("/api/spectrum?receiver=lf")["rows"].size(), 2u);
    EXPECT_EQ(json("/api/spectrum?receiver=none")["rows"].size(), 0u);
}

TEST_F(WebTest, AViewerThatTalksIsLeft) {
    serve({}, {.request = 100ms});
    Client viewer(port());
    ASSERT_EQ(viewer.upgrade(), 101);
    viewer.send(std::string("\x81\x82\0\0\0\0hi", 8));
    EXPECT_TRUE(viewer.ends());
    EXPECT_EQ(viewer.held().substr(0, 4), std::string("\x88\x02\x03\xf0", 4)) << "closed: policy";
    Client liar(port());
    ASSERT_EQ(liar.upgrade(), 101);
    liar.send(std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff\0\0\0\0", 14));
    EXPECT_TRUE(liar.ends()) << "a message too long";
    Client plain(port());
    ASSERT_EQ(plain.upgrade(), 101);
    plain.send("\x81\x02hi");
    EXPECT_TRUE(plain.ends()) << "not masked";
}

// How long this thread has run or was about to: what is left of the time of a call is how long it waited for others,
// however busy the machine is.
double ready_s() {
    std::ifstream statistics("/proc/thread-self/schedstat");
    double ran_ns = 0;
    double queued_ns = 0;
    statistics >> ran_ns >> queued_ns;
    return 1e-9 * (ran_ns + queued_ns);
}

TEST_F(WebTest, AViewerThatReadsTooSlowlyIsDropped) {
    serve({}, {.waiting_news = 20, .waiting_bytes = 1 << 20});
    Client slow(port(), 4096);
    Client quick(port());
    ASSERT_EQ(slow.upgrade(), 101);
    ASSERT_EQ(quick.upgrade(), 101);
    const SpectrumRow row{"lf", NOON, {1400, 1600}, std::vector<double>(30000, -100)};
    std::vector<double> waited_s;
    for (int k = 0; k < 300; k++) {
        const double begin = monotonic_now() - ready_s();
        hub_.tell(row);
        waited_s.push_back(monotonic_now() - ready_s() - begin);
        ASSERT_FALSE(quick.frame().empty()) << k;
    }
    std::ranges::sort(waited_s);  // on a busy machine, who holds a lock may have to wait
    EXPECT_LT(waited_s[waited_s.size() * 9 / 10], 0.02) << "the station waits for nobody";
    EXPECT_LT(waited_s.back(), 2);
    EXPECT_TRUE(eventually([&] { return json("/api/status")["web"]["dropped"] == 1; }));
    EXPECT_EQ(json("/api/status")["web"]["viewers"], 1);
    EXPECT_TRUE(slow.ends());
}

TEST_F(WebTest, AViewerThatIsSilentIsLeft) {
    serve({}, {.silence = 100ms});
    Client viewer(port());
    ASSERT_EQ(viewer.upgrade(), 101);
    EXPECT_TRUE(viewer.ends()) << "pings remain without an answer";
}

TEST_F(WebTest, APortThatIsTakenIsTriedAgain) {
    serve();
    const uint16_t taken = port();
    WebServer second({.port = taken}, hub_, directory_.path() + "/spots.db", {.retry = 20ms});
    EXPECT_EQ(second.port(), 0);
    server_.reset();
    EXPECT_TRUE(eventually([&] { return second.port() == taken; }));
    EXPECT_EQ(Client(taken).get("/").status, 200);
}

TEST(Hubs, KeepWhatNobodyFetchesWithinBounds) {
    Hub hub;
    int woken = 0;
    const SpectrumRow row{"lf", NOON, {0, 1}, {-100}};
    hub.tell(row);
    hub.on_news([&] { woken++; });
    for (std::size_t k = 0; k < 2 * Hub::MOST_NEWS; k++) hub.tell(row);
    EXPECT_EQ(woken, 1) << "until it is fetched";
    EXPECT_EQ(hub.take().size(), Hub::MOST_NEWS);
    EXPECT_TRUE(hub.take().empty());
    EXPECT_EQ(hub.rows("lf").size(), Hub::MOST_ROWS);
    hub.tell(StationState{});
    EXPECT_TRUE(hub.rows("lf").empty()) << "of a receiver that is no more";
    EXPECT_EQ(woken, 2);
}

TEST(WebConfigs, BeyondThisMachineAskForAToken) {
    EXPECT_EQ(web_problem({}), "");
    EXPECT_EQ(web_problem({.address = "::1"}), "");
    EXPECT_EQ(web_problem({.address = "127.5.5.5"}), "");
    EXPECT_EQ(web_problem({.address = "0.0.0.0", .token = TOKEN}), "");
    for (const char* const address : {"0.0.0.0", "::", "192.168.1.5", "::ffff:127.0.0.1"}) {
        EXPECT_EQ(web_problem({.address = address}), "whoever is not on this machine needs a token") << address;
    }
    EXPECT_EQ(web_problem({.address = "localhost"}), "'localhost' is no address like 127.0.0.1");
    EXPECT_EQ(web_problem({.token = "short"}), "a token has 16 to 128 characters");
    EXPECT_EQ(web_problem({.token = "0123456789abcdef;x"}), "a token is of letters, digits and -._~");
}

}  // namespace
