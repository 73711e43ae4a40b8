// Outputs: every spot that is wanted arrives, in order, whatever happens on the way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/utc.h"
#include "mqtt/mqtt_client.h"
#include "network/messages.h"
#include "outputs/cluster_line.h"
#include "outputs/outbox.h"
#include "outputs/output.h"
#include "outputs/psk_reports.h"
#include "outputs/telnet_server.h"
#include "outputs/udp_request.h"
#include "process.h"
#include "sound_server.h"
#include "tcp_server.h"

namespace {

namespace fs = std::filesystem;
using Access = Database::Access;

constexpr double NOON = 1.77e9;
const Keeper KEEPER = {"DL1QXA", "JO62QM", "wire"};

bool eventually(const std::function<bool()>& holds) {
    for (int patience = 0; patience < 2000; patience++) {
        if (holds()) return true;
        usleep(5000);
    }
    return false;
}

class OutputTest : public testing::Test {
  protected:
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    std::string store_path() const { return path("spots.db"); }

    std::string bytes_of(const std::string& name) const {
        std::ifstream file(folder_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }
    std::vector<std::string> lines_of(const std::string& name) const {
        std::ifstream file(folder_ / name);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    // A configuration of one output, from its table.
    OutputConfig config(const std::string& table) const {
        std::ofstream(folder_ / "c.toml")
            << "[station]\ncallsign = \"DL1QXA\"\nlocator = \"JO62\"\n[store]\npath = \"x\"\n"
            << "[[output]]\n"
            << table;
        std::vector<Mistake> mistakes;
        const std::vector<OutputKind> kinds = output_kinds();
        const Config read = read_config(path("c.toml"), kinds, mistakes);
        EXPECT_TRUE(mistakes.empty()) << mistakes[0].text;
        return read.outputs.at(0);
    }

    TemporaryDirectory directory_;
    fs::path folder_ = directory_.path();
};

Spot heard(int k, bool deep = false) {
    Spot spot{};
    spot.receiver = "lf";
    spot.call = "K" + std::to_string(k % 10) + "ABC";
    spot.protocol = OVL_OPERA;
    spot.start = NOON + 60 * k;
    spot.end = spot.start + 30.592;
    spot.freq_hz = 1500.4;
    spot.snr_db = -20.6;
    spot.deep = deep;
    return spot;
}

std::vector<Spot> some(int first, int count) {
    std::vector<Spot> all;
    for (int k = first; k < first + count; k++) all.push_back(heard(k));
    return all;
}

std::vector<double> starts_in(const std::vector<std::string>& lines) {
    std::vector<double> starts;
    for (const std::string& line : lines) {
        const auto spot = parse_spot_line(line);
        starts.push_back(spot ? (spot->start - NOON) / 60 : -1);
    }
    return starts;
}

TEST_F(OutputTest, FileHoldsEachSpotAsALine) {
    Store store(store_path(), Access::WRITE);
    store.add(some(0, 3));
    const OutputConfig file = config("type = \"file\"\npath = \"" + path("log") + "\"\n");
    {
        Outbox outbox(store_path(), file, KEEPER);
        EXPECT_TRUE(eventually([&] { return outbox.state().position == 3; })) << "a new one begins with what comes";
        store.add(some(3, 300));
        outbox.notify();
        EXPECT_TRUE(eventually([&] { return outbox.state().position == 303; }));
    }
    store.add(some(303, 2));
    {
        const Outbox outbox(store_path(), file, KEEPER);
        EXPECT_TRUE(eventually([&] { return outbox.state().position == 305; })) << "and goes on where it was";
    }
    const auto lines = lines_of("log");
    ASSERT_EQ(lines.size(), 302u);
    const auto starts = starts_in(lines);
    for (std::size_t k = 0; k < starts.size(); k++) EXPECT_EQ(starts[k], 3 + static_cast<double>(k));
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(first["station"], "DL1QXA");
    EXPECT_EQ(first["receiver"], "lf");
    EXPECT_EQ(first["call"], "K3ABC");
}

TEST_F(OutputTest, FileKeepsALineThatWasCutOffApartAndAPipeWithoutAReaderHoldsNothingUp) {
    Store store(store_path(), Access::WRITE);
    std::ofstream(path("log")) << "{\"id\":\"whole\"}\n{\"id\":\"cut o";
    const OutputConfig file = config("type = \"file\"\npath = \"" + path("log") + "\"\n");
    Outbox outbox(store_path(), file, KEEPER);
    ASSERT_TRUE(eventually([&] { return outbox.state().position == 0; }));
    store.add(some(0, 1));
    outbox.notify();
    ASSERT_TRUE(eventually([&] { return outbox.state().position == 1; }));
    const auto lines = lines_of("log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "{\"id\":\"cut o");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["receiver"], "lf");

    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    const OutputConfig pipe = config("type = \"file\"\npath = \"" + path("pipe") + "\"\n");
    Outbox held_up(store_path(), pipe, KEEPER);
    store.add(some(1, 1));
    held_up.notify();
    EXPECT_TRUE(eventually([&] { return !held_up.state().problem.empty(); }));
}

TEST_F(OutputTest, FileIsFollowedByTheNextWhenItIsFull) {
    Store store(store_path(), Access::WRITE);
    const OutputConfig file =
        config("type = \"file\"\npath = \"" + path("log") + "\"\nmost_megabytes = 0.002\nkeep_files = 3\n");
    Outbox outbox(store_path(), file, KEEPER);
    ASSERT_TRUE(eventually([&] { return outbox.state().position == 0; }));
    for (int k = 0; k < 20; k++) {
        store.add(some(k, 1));
        outbox.notify();
        ASSERT_TRUE(eventually([&] { return outbox.state().position == k + 1; }));
    }
    std::vector<double> starts;
    for (const char* const name : {"log.2", "log.1", "log"}) {
        EXPECT_LE(bytes_of(name).size(), 2000u);
        for (const double start : starts_in(lines_of(name))) starts.push_back(start);
    }
    EXPECT_FALSE(fs::exists(path("log.3")));
    ASSERT_GT(starts.size(), 6u);
    for (std::size_t k = 0; k < starts.size(); k++) EXPECT_EQ(starts[k], 20.0 - static_cast<double>(starts.size() - k));
}

TEST_F(OutputTest, ThatFailsIsTriedAgainAndSaysSo) {
    Store store(store_path(), Access::WRITE);
    const OutputConfig file = config("type = \"file\"\npath = \"" + path("none/log") + "\"\n");
    Outbox outbox(store_path(), file, KEEPER);
    ASSERT_TRUE(eventually([&] { return outbox.state().position == 0; }));
    store.add(some(0, 2));
    outbox.notify();
    ASSERT_TRUE(eventually([&] { return outbox.state().problem.find("none/log") != std::string::npos; }));
    EXPECT_EQ(outbox.state().position, 0);
    fs::create_directory(path("none"));
    EXPECT_TRUE(eventually([&] { return outbox.state().position == 2; }));
    EXPECT_EQ(lines_of("none/log").size(), 2u);
    EXPECT_TRUE(eventually([&] { return outbox.state().problem.empty(); }));
}

TEST_F(OutputTest, KeepsTheDoubtfulToItselfUnlessAsked) {
    Store store(store_path(), Access::WRITE);
    const OutputConfig sure = config("type = \"file\"\npath = \"" + path("sure") + "\"\n");
    const OutputConfig all =
        config("type = \"file\"\nname = \"all\"\ndoubtful = true\npath = \"" + path("all") + "\"\n");
    Outbox sure_box(store_path(), sure, KEEPER);
    Outbox all_box(store_path(), all, KEEPER);
    ASSERT_TRUE(eventually([&] { return sure_box.state().position == 0 && all_box.state().position == 0; }));
    const std::vector<Spot> three = {heard(0), heard(1, true), heard(2)};
    store.add(three);
    sure_box.notify();
    all_box.notify();
    ASSERT_TRUE(eventually([&] { return sure_box.state().position == 3 && all_box.state().position == 3; }));
    EXPECT_EQ(starts_in(lines_of("sure")), (std::vector<double>{0, 2}));
    EXPECT_EQ(starts_in(lines_of("all")), (std::vector<double>{0, 1, 2}));
}

// The program fails for its first two spots until a file appears.
TEST_F(OutputTest, CommandGetsEachSpotUntilItEndsWell) {
    std::ofstream(path("take")) << "#!/bin/sh\nread -r line\ntest -e '" << path("go")
                                << "' || exit 3\necho \"$1 $line\" >> '" << path("got") << "'\n";
    ::chmod(path("take").c_str(), 0755);
    Store store(store_path(), Access::WRITE);
    const OutputConfig command =
        config("type = \"command\"\nprogram = \"" + path("take") + "\"\narguments = [\"$(x) y\"]\n");
    Outbox outbox(store_path(), command, KEEPER);
    ASSERT_TRUE(eventually([&] { return outbox.state().position == 0; }));
    store.add(some(0, 3));
    outbox.notify();
    ASSERT_TRUE(eventually([&] { return outbox.state().problem.find("exit status 3") != std::string::npos; }));
    EXPECT_EQ(outbox.state().position, 0);
    std::ofstream(path("go")) << "";
    ASSERT_TRUE(eventually([&] { return outbox.state().position == 3; }));
    const auto lines = lines_of("got");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with("$(x) y {\"id\":")) << lines[2];
    EXPECT_THROW(Outbox(store_path(), config("type = \"command\"\nprogram = \"orvel-none\"\n"), KEEPER), UsageError);
}

TEST_F(OutputTest, CommandThatHangsIsEnded) {
    const auto output =
        make_output(config("type = \"command\"\nprogram = \"sleep\"\narguments = \"1000\"\nseconds = 0.2\n"), KEEPER);
    const std::vector<StoredSpot> spots = {{1, "id", 1, heard(0)}};
    EXPECT_THROW(output->send(spots), IoError);
}

// A socket that takes datagrams.
class Listener {
  public:
    Listener() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        const timeval limit{10, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Listener() { ::close(socket_); }
    std::string receive() const {
        std::array<char, 2048> block{};
        socklen_t size = sizeof from_;
        const ssize_t got =
            ::recvfrom(socket_, block.data(), block.size(), 0, reinterpret_cast<sockaddr*>(&from_), &size);
        return {block.data(), got > 0 ? static_cast<std::size_t>(got) : 0};
    }
    // To whoever sent the last one.
    void reply(const std::string& bytes) const {
        ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from_), sizeof from_);
    }
    int port = 0;

  private:
    int socket_;
    mutable sockaddr_in from_{};
};

std::string hex(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        constexpr const char* DIGITS = "0123456789abcdef";
        text += DIGITS[static_cast<unsigned char>(c) >> 4];
        text += DIGITS[static_cast<unsigned char>(c) & 15];
    }
    return text;
}

// Written out by hand from the message's description.
TEST_F(OutputTest, UdpSendsTheMessagesOfItsProtocol) {
    const Listener peer;
    const std::string table = "type = \"udp\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(peer.port) + "\n";
    const std::string head = "adbccbda00000002";
    const std::string id = "000000056f7276656c";
    {
        const auto output = make_output(config(table), KEEPER);
        output->tick();
        EXPECT_EQ(hex(peer.receive()), head + "00000000" + id + "00000002" + "00000005312e362e31" + "00000000");
        output->tick();  // too soon for another
        StoredSpot stored{1, "id", 1, heard(0)};
        stored.spot.start = 86400.0 * 20000 + 3600 + 2.5;
        stored.spot.locator = "JO62";
        EXPECT_EQ(output->send(std::span(&stored, 1)), 1u);
        EXPECT_EQ(hex(peer.receive()), head + "00000002" + id + "01" + "0036f844" + "ffffffeb" + "0000000000000000" +
                                           "000005dc" + "000000084f50455241203035" + "0000000d4445204b304142432" +
                                           "04a4f3632" + "00" + "00");
    }
    EXPECT_EQ(hex(peer.receive()), head + "00000006" + id) << "goodbye";
    const auto nowhere = make_output(config("type = \"udp\"\nhost = \"no.such.host.invalid\"\n"), KEEPER);
    EXPECT_THROW(nowhere->tick(), IoError);
}

// ---- What comes back ------------------------------------------------------------------------------------------------

TEST_F(OutputTest, UdpRepeatsWhatItHasSentToWhoAsks) {
    const Listener peer;
    const auto output =
        make_output(config("type = \"udp\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(peer.port) + "\n"), KEEPER);
    output->tick();
    peer.receive();  // hello
    const std::vector<StoredSpot> spots = {{1, "one", 1, heard(0)}, {2, "two", 2, heard(1)}};
    output->send(spots);
    std::vector<std::string> sent = {peer.receive(), peer.receive()};
    const std::string ask("\xad\xbc\xcb\xda\0\0\0\2\0\0\0\7\0\0\0\5orvel", 21);
    peer.reply(ask);
    peer.reply(ask);
    output->tick();
    for (std::string& message : sent) {
        message[21] = '\0';  // not new
        EXPECT_EQ(hex(peer.receive()), hex(message));
    }
    const std::string status = peer.receive();
    // Head and name, dial, four texts, three flags, two numbers, call, locator; then as many bytes as there are here.
    EXPECT_EQ(status.size(), 21u + 8 + 16 + 3 + 8 + 10 + 10 + (4 + 1 + 4 + 1 + 1 + 4 + 4 + 4 + 4));
    EXPECT_EQ(hex(status.substr(0, 12)), "adbccbda0000000200000001");
    EXPECT_NE(status.find("DL1QXA"), std::string::npos);
    // Cut, of another name, of another type, or nothing.
    for (std::size_t size = 0; size < ask.size(); size++) EXPECT_FALSE(asks_for_replay(ask.substr(0, size), "orvel"));
    EXPECT_FALSE(asks_for_replay(ask, "other"));
    EXPECT_FALSE(asks_for_replay(ask, "orve"));
    EXPECT_FALSE(asks_for_replay(std::string(ask).replace(11, 1, 1, '\10'), "orvel"));
    EXPECT_TRUE(asks_for_replay(ask + "more", "orvel"));
}

// ---- PSK Reporter ---------------------------------------------------------------------------------------------------

// Reads an IPFIX message as strictly as its standard allows, and keeps templates as a collector does.
class Collector {
  public:
    struct Record {
        uint32_t of;                             // its template
        std::map<uint32_t, std::string> fields;  // by number; the enterprise's with bit 15
    };
    struct Message {
        uint32_t time, sequence, domain;
        bool has_templates;
        std::vector<Record> records;
    };

    Message read(const std::string& bytes) {
        at_ = 0;
        bytes_ = bytes;
        EXPECT_EQ(number(2), 10u);
        EXPECT_EQ(number(2), bytes.size());
        Message message{number(4), number(4), number(4), false, {}};
        while (at_ < bytes.size()) {
            const uint32_t set = number(2);
            const uint32_t length = number(2);
            const std::size_t end = at_ - 4 + length;
            EXPECT_EQ(length % 4, 0u);
            EXPECT_LE(end, bytes.size());
            if (end > bytes.size() || length < 4) break;
            if (set == 2 || set == 3) {
                message.has_templates = true;
                read_template(set == 3);
            } else {
                EXPECT_TRUE(templates_.contains(set)) << set;
                // Less than a record's least bytes is padding.
                while (end - at_ >= 4 && templates_.contains(set)) message.records.push_back(read_record(set));
            }
            EXPECT_LT(end - at_, 4u);
            for (; at_ < end; at_++) EXPECT_EQ(bytes[at_], '\0');
        }
        return message;
    }

  private:
    struct Field {
        uint32_t number, length;
    };
    uint32_t number(int count) {
        uint32_t value = 0;
        for (int k = 0; k < count; k++) {
            value = value << 8 | (at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_]) : 0);
            at_++;
        }
        return value;
    }
    void read_template(bool options) {
        const uint32_t id = number(2);
        const uint32_t count = number(2);
        EXPECT_GE(id, 256u);
        if (options) {
            EXPECT_EQ(number(2), 1u) << "one scope";
        }
        std::vector<Field> fields;
        for (uint32_t k = 0; k < count; k++) {
            const Field field{number(2), number(2)};
            if ((field.number & 0x8000U) != 0) {
                EXPECT_EQ(number(4), 30351u);
            }
            fields.push_back(field);
        }
        templates_[id] = fields;
    }
    Record read_record(uint32_t id) {
        Record record{id, {}};
        for (const Field& field : templates_[id]) {
            const uint32_t length = field.length == 0xffff ? number(1) : field.length;
            EXPECT_LT(length, 255u);
            record.fields[field.number] = bytes_.substr(at_, length);
            at_ += length;
        }
        return record;
    }

    std::string bytes_;
    std::size_t at_ = 0;
    std::map<uint32_t, std::vector<Field>> templates_;
};

StoredSpot reportable(int64_t number, const std::string& call, double snr_db, double rf_hz = 137501.4) {
    StoredSpot stored{number, "id", number, heard(0)};
    stored.spot.call = call;
    stored.spot.snr_db = snr_db;
    stored.spot.rf_hz = rf_hz;
    return stored;
}

TEST(PskReports, AreMessagesThatACollectorReads) {
    PskReports reports({"DL1QXA", "JO62QM", "höher"}, 1000, 0xabcd1234);
    reports.add(reportable(1, "K2QRX", -21.4));
    reports.add(reportable(2, "G4QZB", -7.5, 1'836'600.6));
    EXPECT_TRUE(reports.take(1000 + 299, 1.77e9).empty()) << "not before five minutes";
    const auto messages = reports.take(1000 + 331, 1.77e9);
    ASSERT_EQ(messages.size(), 1u);
    Collector collector;
    const auto message = collector.read(messages[0]);
    EXPECT_EQ(message.time, 1'770'000'000u);
    EXPECT_EQ(message.sequence, 0u);
    EXPECT_EQ(message.domain, 0xabcd1234u);
    ASSERT_EQ(message.records.size(), 3u);
    EXPECT_EQ(message.records[0].fields,
              (std::map<uint32_t, std::string>{
                  {0x8002, "DL1QXA"}, {0x8004, "JO62QM"}, {0x8008, "orvel 1.6.1"}, {0x8009, "höher"}}));
    const auto& late = message.records[2].fields;
    EXPECT_EQ(late.at(0x8001), "K2QRX");
    EXPECT_EQ(hex(late.at(0x8005)), "000002191d") << "137501 Hz";
    EXPECT_EQ(hex(late.at(0x8006)), "eb");
    EXPECT_EQ(late.at(0x800a), "OPERA");
    EXPECT_EQ(late.at(0x8003), "");
    EXPECT_EQ(late.at(0x800b), "\1");
    EXPECT_EQ(hex(late.at(150)), "69800e80");
    EXPECT_EQ(hex(message.records[1].fields.at(0x8005)), "00001c0639");
}

// The sizes that other programs' messages have.
TEST(PskReports, HaveTheLengthsOfTheirFormat) {
    PskReports reports({"N0CALL", "JO62", ""}, 0, 1);
    reports.add(reportable(1, "K2QRX", -21));
    const std::string message = reports.take(400, 1.77e9).at(0);
    EXPECT_EQ(hex(message.substr(16, 10)),
              "0003002c9992000400"
              "01");
    EXPECT_EQ(hex(message.substr(16 + 44, 8)), "0002003c99930007");
    EXPECT_EQ(hex(message.substr(16 + 44 + 60, 2)), "9992");
}

TEST(PskReports, ComeOnceAnHourAndBandWithTheBestSnr) {
    PskReports reports({"DL1QXA", "JO62", ""}, 0, 7);
    Collector collector;
    const auto snrs_of = [&](const std::vector<std::string>& messages) {
        std::vector<int> snrs;
        for (const std::string& bytes : messages) {
            for (const auto& record : collector.read(bytes).records) {
                if (record.of == 0x9993) snrs.push_back(static_cast<signed char>(record.fields.at(0x8006)[0]));
            }
        }
        return snrs;
    };
    reports.add(reportable(1, "K2QRX", -25));
    reports.add(reportable(2, "K2QRX", -21));
    reports.add(reportable(3, "K2QRX", -23));
    EXPECT_EQ(snrs_of(reports.take(400, 0)), std::vector<int>{-21});
    reports.add(reportable(4, "K2QRX", -10));
    EXPECT_FALSE(reports.has_due(1000));
    EXPECT_EQ(snrs_of(reports.take(1000, 0)), std::vector<int>{});
    reports.add(reportable(5, "K2QRX", -30, 474'200));
    EXPECT_EQ(snrs_of(reports.take(1000, 0)), std::vector<int>{-30}) << "another band";
    reports.add(reportable(6, "K2QRX", -12));
    EXPECT_EQ(snrs_of(reports.take(4001, 0)), std::vector<int>{-10});
}

TEST(PskReports, LeaveOutWhatTheOtherSideDoesNotTake) {
    PskReports reports({"DL1QXA", "JO62", ""}, 0, 7);
    for (const char* const call : {"<K2Q>", "K2", "ABCDEF", "12345", "K2QRX K2QRX", ""}) {
        reports.add(reportable(1, call, -20));
    }
    StoredSpot other = reportable(1, "K2QRX", -20);
    other.spot.protocol = OVL_ORVEL_S;
    reports.add(other);
    other = reportable(1, "K2QRX", -20);
    other.spot.rf_hz.reset();
    reports.add(other);
    other = reportable(1, "K2QRX", -20);
    other.spot.snr_db.reset();
    reports.add(other);
    EXPECT_FALSE(reports.has_due(0));
    EXPECT_TRUE(reports.take(1e6, 0).empty());
    other = reportable(1, "K2QRX", 900);
    other.spot.locator = "RR73";
    reports.add(other);
    Collector collector;
    const auto message = collector.read(reports.take(1e6, 0).at(0));
    EXPECT_EQ(message.records.at(1).fields.at(0x8003), "");
    EXPECT_EQ(message.records.at(1).fields.at(0x8006), "\x7f");
}

TEST(PskReports, FillDatagramsCountTheirRecordsAndRepeatTheirTemplates) {
    PskReports reports({"DL1QXA", "JO62", ""}, 0, 7);
    for (int k = 0; k < 200; k++) reports.add(reportable(k, "K" + std::to_string(k) + "ABC", -20));
    Collector collector;
    uint32_t records = 0;
    int sent = 0;
    for (const std::string& bytes : reports.take(1, 0)) {
        EXPECT_LE(bytes.size(), 1400u);
        const auto message = collector.read(bytes);
        EXPECT_EQ(message.sequence, records);
        EXPECT_EQ(message.has_templates, sent < 3) << sent;
        records += static_cast<uint32_t>(message.records.size()) - 1;
        sent++;
    }
    EXPECT_EQ(records, 200u) << "what fills datagrams does not wait";
    EXPECT_GT(sent, 3);
    reports.add(reportable(1, "G4QZB", -20));
    EXPECT_FALSE(collector.read(reports.take(1000, 0).at(0)).has_templates);
    reports.add(reportable(1, "G3QZB", -20));
    EXPECT_TRUE(collector.read(reports.take(4700, 0).at(0)).has_templates) << "an hour later";
}

TEST_F(OutputTest, PskReporterKeepsSpotsUntilTheyAreSent) {
    const Listener peer;
    const std::string table =
        "type = \"pskreporter\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(peer.port) + "\n";
    const auto output = make_output(config(table), KEEPER);
    std::vector<StoredSpot> spots = {reportable(1, "K2QRX", -20)};
    EXPECT_EQ(output->send(spots), 0u);
    for (int k = 0; k < 100; k++) spots.push_back(reportable(2 + k, "K" + std::to_string(k) + "ABC", -20));
    EXPECT_EQ(output->send(spots), 101u) << "a datagram was full";
    Collector collector;
    EXPECT_EQ(collector.read(peer.receive()).records.at(0).fields.at(0x8002), "DL1QXA");
    EXPECT_THROW(make_output(config(table + "doubtful = true\n"), KEEPER), UsageError);
}

// ---- Telnet ---------------------------------------------------------------------------------------------------------

TEST(ClusterLine, HasItsColumns) {
    Spot spot = heard(0);
    spot.start = 86400.0 * 20000 + 3600 * 12 + 65;
    spot.rf_hz = 137501.25;
    EXPECT_EQ(cluster_line(spot, "DL1QXA-#"),
              "DX de DL1QXA-#:    137.5  K0ABC        OPERA 05 -21 dB 137501.2 Hz    1201Z");
    EXPECT_EQ(cluster_line(spot, "DL1QXA-#").size(), 75u);
    spot.protocol = OVL_ORVEL_L;
    spot.locator = "FN31";
    spot.rf_hz = 14'096'123.25;
    EXPECT_EQ(cluster_line(spot, "N0CALL"),
              "DX de N0CALL:    14096.1  K0ABC        ORVEL L -21 dB FN31            1201Z");
    EXPECT_EQ(cluster_line(spot, "PA/DL1QXA/P-#").substr(0, 30), "DX de PA/DL1QXA/P-#: 14096.1  ");
}

// A client on a socket.
class Guest {
  public:
    explicit Guest(int port, int buffer = 0) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (buffer > 0) ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const timeval limit{10, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Guest() { ::close(socket_); }
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;
    void type(const std::string& text) const { ::send(socket_, text.data(), text.size(), MSG_NOSIGNAL); }

    // What comes up to a text; all there is when the other side closes.
    std::string read_to(const std::string& text) {
        while (held_.find(text) == std::string::npos) {
            std::array<char, 4096> block{};
            const ssize_t got = ::recv(socket_, block.data(), block.size(), 0);
            if (got <= 0) return std::exchange(held_, "");
            held_.append(block.data(), static_cast<std::size_t>(got));
        }
        const std::size_t end = held_.find(text) + text.size();
        const std::string found = held_.substr(0, end);
        held_.erase(0, end);
        return found;
    }
    std::string read_all() { return read_to("\1no such text"); }

  private:
    int socket_;
    std::string held_;
};

TEST(TelnetServer, ServesWhoeverIsConnected) {
    TelnetServer server("127.0.0.1", 0, "Spots of DL1QXA", {});
    server.publish("one");
    Guest guest(server.port());
    EXPECT_EQ(guest.read_to("call: "), "Spots of DL1QXA\r\nPlease enter your call: ");
    server.publish("two");
    guest.type(
        "\xff\xfd\x01"
        "g4qzb\r\n");
    EXPECT_EQ(guest.read_to("\r\n"), "Hello G4QZB\r\n");
    server.publish("three");
    EXPECT_EQ(guest.read_to("\r\n"), "three\r\n");
    guest.type("sh/dx 2\n");
    EXPECT_EQ(guest.read_to("three\r\n"), "two\r\nthree\r\n");
    guest.type("SH/DX\nset/here\n");
    EXPECT_EQ(guest.read_to("bye.\r\n"), "one\r\ntwo\r\nthree\r\nCommands are sh/dx N and bye.\r\n");
    guest.type("bye\r\n");
    EXPECT_EQ(guest.read_all(), "73\r\n");
    EXPECT_TRUE(eventually([&] { return server.clients() == 0; }));
}

TEST(TelnetServer, HasLimits) {
    TelnetServer server("127.0.0.1", 0, "x", {.clients = 2, .waiting_bytes = 20'000, .login_s = 0.3});
    Guest silent(server.port());
    Guest slow(server.port(), 2048);
    slow.type("k2qrx\n");
    slow.read_to("Hello K2QRX\r\n");
    Guest third(server.port());
    EXPECT_EQ(third.read_all(), "All places are taken; please come back later.\r\n");
    EXPECT_EQ(silent.read_all(), "x\r\nPlease enter your call: ") << "no call came";
    Guest endless(server.port());
    endless.type(std::string(1000, 'x'));
    endless.read_all();
    // One that does not read is dropped; nobody waits.
    const std::string line(1000, 'x');
    EXPECT_TRUE(eventually([&] {
        for (int k = 0; k < 100; k++) server.publish(line);
        return server.clients() == 0;
    }));
    EXPECT_THROW(TelnetServer("127.0.0.1", server.port(), "x", {}), IoError);
}

TEST_F(OutputTest, TelnetSendsSpotsWithTheirRadioFrequency) {
    const Listener free_port;
    const std::string port = std::to_string(free_port.port);
    const OutputConfig telnet = config("type = \"telnet\"\nport = " + port + "\n");
    const auto output = make_output(telnet, KEEPER);
    output->tick();
    Guest guest(free_port.port);
    guest.type("k2qrx\n");
    guest.read_to("Hello K2QRX\r\n");
    std::vector<StoredSpot> spots = {{1, "id", 1, heard(1)}, reportable(2, "G4QZB", -20)};
    EXPECT_EQ(output->send(spots), 2u);
    EXPECT_TRUE(guest.read_to("\r\n").starts_with("DX de DL1QXA-#:    137.5  G4QZB "));
    const auto second = make_output(telnet, KEEPER);
    EXPECT_THROW(second->tick(), IoError);
}

// ---- Webhook --------------------------------------------------------------------------------------------------------

// Answers each request with the next of some answers, the last again and again.
class WebServer {
  public:
    explicit WebServer(std::vector<std::string> answers)
        : server_([this, answers = std::move(answers)](TcpServer::Connection& connection, int32_t count) {
              std::string request;
              std::size_t head = std::string::npos;
              std::size_t body = 0;
              while (head == std::string::npos || request.size() < head + 4 + body) {
                  const std::string more = connection.receive(1);
                  if (more.empty()) return;
                  request += more;
                  if (head == std::string::npos && (head = request.find("\r\n\r\n")) != std::string::npos) {
                      const auto length = request.find("Content-Length: ");
                      body = length < head ? std::stoul(request.substr(length + 16)) : 0;
                  }
              }
              const std::string answer = answers.at(std::min(static_cast<std::size_t>(count), answers.size() - 1));
              {
                  const std::lock_guard guard(lock_);
                  requests_.push_back(request);
              }
              if (answer.empty()) return;
              const std::string all = "HTTP/1.1 " + answer;
              connection.send(std::vector<uint8_t>(all.begin(), all.end()));
          }) {}
    std::vector<std::string> requests() const {
        const std::lock_guard guard(lock_);
        return requests_;
    }
    std::string url() const { return "http://" + server_.address() + "/spots"; }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    TcpServer server_;
};

std::string body_of(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

const std::string OK = "204 No Content\r\nConnection: close\r\n\r\n";
const std::string EMPTY = "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(OutputTest, WebhookPostsSpots) {
    const WebServer server({OK});
    const std::vector<StoredSpot> spots = {{1, "one", 1, heard(0)}, {2, "two", 1, heard(1)}, {3, "three", 1, heard(2)}};
    const std::string table = "type = \"webhook\"\nurl = \"" + server.url() + "\"\n";
    const auto array = make_output(config(table + "token = \"hush\"\nmost_spots = 2\n"), KEEPER);
    EXPECT_EQ(array->send(spots), 2u);
    const auto lines = make_output(config(table + "format = \"lines\"\n"), KEEPER);
    EXPECT_EQ(lines->send(spots), 3u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].starts_with("POST /spots HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer hush\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    const auto sent = nlohmann::json::parse(body_of(requests[0]));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["id"], "two");
    EXPECT_EQ(sent[1]["station"], "DL1QXA");
    EXPECT_EQ(requests[1].find("Authorization"), std::string::npos);
    const std::vector<std::string> bodies = ::lines_of(body_of(requests[1]));
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(bodies[2])["id"], "three");
}

TEST_F(OutputTest, WebhookSendsAgainWhatWasNotTaken) {
    const WebServer server(
        {"500 x" + EMPTY, "403 x" + EMPTY, "", "301 x\r\nLocation: http://127.0.0.1:1/" + EMPTY, OK});
    const auto output = make_output(config("type = \"webhook\"\nurl = \"" + server.url() + "\"\n"), KEEPER);
    const std::vector<StoredSpot> spots = {{1, "one", 1, heard(0)}};
    for (const char* const reason : {"500", "403", "", "301"}) {
        try {
            output->send(spots);
            ADD_FAILURE() << reason;
        } catch (const IoError& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(output->send(spots), 1u);
    for (const std::string& request : server.requests()) EXPECT_EQ(body_of(request), body_of(server.requests()[0]));
}

TEST_F(OutputTest, WebhookKeepsToTheOtherSidesLimits) {
    const std::vector<StoredSpot> spots = {{1, "one", 1, heard(0)}, {2, "two", 1, heard(1)}};
    const WebServer small({"413 x" + EMPTY, OK});
    const auto halves =
        make_output(config("type = \"webhook\"\nmost_spots = 2\nurl = \"" + small.url() + "\"\n"), KEEPER);
    EXPECT_THROW(halves->send(spots), IoError);
    EXPECT_EQ(halves->send(spots), 1u) << "half as many";
    const WebServer busy({"429 x\r\nRetry-After: 600" + EMPTY, OK});
    const auto waits = make_output(config("type = \"webhook\"\nurl = \"" + busy.url() + "\"\n"), KEEPER);
    EXPECT_THROW(waits->send(spots), IoError);
    EXPECT_EQ(waits->send(spots), 0u) << "not before it may";
    const WebServer endless({"200 x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1'000'000, 'x')});
    EXPECT_EQ(make_output(config("type = \"webhook\"\nurl = \"" + endless.url() + "\"\n"), KEEPER)->send(spots), 2u);
}

TEST_F(OutputTest, WebhookTellsASecretToNobodyElse) {
    const auto refused = [&](const std::string& more) {
        EXPECT_THROW(make_output(config("type = \"webhook\"\n" + more), KEEPER), UsageError) << more;
    };
    refused("url = \"http://example.org/\"\ntoken = \"hush\"\n");
    refused("url = \"http://localhost.example.org/\"\ntoken = \"hush\"\n");
    refused("url = \"ftp://example.org/\"\n");
    refused("url = \"https://example.org/\"\nformat = \"xml\"\n");
    const auto output = make_output(config("type = \"webhook\"\nurl = \"http://me:hush@127.0.0.1:1/hush\"\n"), KEEPER);
    const std::vector<StoredSpot> spots = {{1, "one", 1, heard(0)}};
    try {
        output->send(spots);
        ADD_FAILURE();
    } catch (const IoError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("'127.0.0.1:1': ")) << error.what();
    }
}

// A broker that keeps its sessions over a restart.
class Broker {
  public:
    explicit Broker(fs::path folder) : folder_(std::move(folder)) {
        const Listener free_port;  // its number is free for TCP as well, as a rule
        port = free_port.port;
        std::ofstream(folder_ / "broker.conf")
            << "listener " << port << " 127.0.0.1\nallow_anonymous true\nuser root\n"
            << "persistence true\npersistence_location " << folder_.string() << "/\n";
    }
    void start() {
        process_.emplace(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (folder_ / "broker.conf").string()});
        EXPECT_TRUE(eventually([&] {
            return run_process({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "probe",
                                "-m", "x"})
                       .status == 0;
        }));
    }
    void stop() {
        process_->send_signal(SIGTERM);
        EXPECT_TRUE(process_->wait(20));
        process_.reset();
    }
    int port = 0;

  private:
    fs::path folder_;
    std::optional<RunningProcess> process_;
};

std::vector<std::string> subscriber(int port, const std::string& topic) {
    return {
        "/usr/bin/mosquitto_sub", "-V", "5",  "-c", "-i", "watcher", "-x", "3600", "-q", "1", "-h", "127.0.0.1", "-p",
        std::to_string(port),     "-t", topic};
}

TEST_F(OutputTest, MqttDeliversAllInOrderAlsoOverARestartOfTheBroker) {
    Broker broker(folder_);
    broker.start();
    Store store(store_path(), Access::WRITE);
    const std::string port = std::to_string(broker.port);
    Outbox outbox(store_path(),
                  config("type = \"mqtt\"\nhost = \"127.0.0.1\"\nport = " + port + "\ndiscovery = \"homeassistant\"\n"),
                  KEEPER);
    std::vector<std::string> lines;
    {
        RunningProcess watcher(subscriber(broker.port, "orvel/DL1QXA/lf/spot"));
        ASSERT_TRUE(eventually([&] { return outbox.state().position == 0; }));
        usleep(300'000);
        store.add(some(0, 250));
        outbox.notify();
        while (lines.size() < 250) {
            auto line = watcher.read_line(20);
            ASSERT_TRUE(line) << lines.size();
            lines.push_back(*line);
        }
    }
    const auto retained = [&](const std::string& topic) {
        const auto got =
            run_process({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", topic, "-C", "1", "-W", "10"})
                .out;
        return got.substr(0, got.find('\n'));
    };
    EXPECT_EQ(retained("orvel/DL1QXA/status"), "online");
    const auto found = nlohmann::json::parse(retained("homeassistant/device/orvel-DL1QXA/config"));
    EXPECT_EQ(found["cmps"]["last"]["stat_t"], "orvel/DL1QXA/last");
    EXPECT_EQ(nlohmann::json::parse(retained("orvel/DL1QXA/last"))["call"], "K9ABC");
    EXPECT_EQ(nlohmann::json::parse(retained("orvel/DL1QXA/lf/last"))["call"], "K9ABC");
    EXPECT_EQ(retained("orvel/DL1QXA/total"), "250");

    broker.stop();
    store.add(some(250, 30));
    outbox.notify();
    ASSERT_TRUE(eventually([&] { return !outbox.state().problem.empty(); }));
    EXPECT_EQ(outbox.state().position, 250);
    broker.start();
    ASSERT_TRUE(eventually([&] { return outbox.state().position == 280; }));
    RunningProcess watcher(subscriber(broker.port, "orvel/DL1QXA/lf/spot"));
    while (lines.size() < 280) {
        auto line = watcher.read_line(20);
        ASSERT_TRUE(line) << lines.size();
        lines.push_back(*line);
    }
    const auto starts = starts_in(lines);
    for (std::size_t k = 0; k < starts.size(); k++) EXPECT_EQ(starts[k], static_cast<double>(k));
}

// A collector in as much as a station sees of it: it notes what comes, and tells the marks that a test wants.
class FakeCollector {
  public:
    explicit FakeCollector(const Values& broker)
        : client_(broker, {.id = "collector"}, [this](std::string_view, std::string_view text) {
              const SpotMessage message = read_spot_message(text, utc_now());
              if (message.place) places_.push_back(*message.place);
          }) {
        client_.connect();
        client_.subscribe("orvel/DL1QXA/+/spot");
    }
    void tell(const Mark& mark) {
        client_.publish("orvel/DL1QXA/stored", mark_line(mark), true);
        EXPECT_TRUE(client_.settle(10));
    }
    bool eventually(const std::function<bool()>& holds) {
        return ::eventually([&] {
            client_.loop(1);
            return holds();
        });
    }
    // What comes next: so many.
    std::vector<Place> take(std::size_t count) {
        EXPECT_TRUE(eventually([&] { return places_.size() >= count; })) << places_.size();
        return std::exchange(places_, {});
    }

  private:
    std::vector<Place> places_;
    MqttClient client_;
};

class ConfirmedOutputTest : public OutputTest {
  protected:
    void SetUp() override {
        broker_.start();
        store_.position_or_last("mqtt");
        epoch_ = store_.epoch("mqtt");
        spots_ = store_.add(some(0, 5));
    }
    OutputConfig to_collector() const {
        return config("type = \"mqtt\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker_.port) +
                      "\nconfirm = \"collector\"\n");
    }
    // Of the number-th spot.
    Mark mark(int64_t number, int64_t again = 1) const {
        return {epoch_, number, number > 0 ? spots_.at(static_cast<std::size_t>(number - 1)).id : "", again};
    }

    Broker broker_{folder_};
    Store store_{store_path(), Access::WRITE};
    std::string epoch_;
    std::vector<StoredSpot> spots_;
};

TEST_F(ConfirmedOutputTest, ASpotHasArrivedWhenTheCollectorSaysSo) {
    FakeCollector collector(to_collector().values);
    const Outbox outbox(store_path(), to_collector(), KEEPER);
    EXPECT_EQ(collector.take(5),
              (std::vector<Place>{{epoch_, 1, 0}, {epoch_, 2, 1}, {epoch_, 3, 2}, {epoch_, 4, 3}, {epoch_, 5, 4}}));
    EXPECT_EQ(outbox.state().position, 0) << "the broker has all of them";
    collector.tell({"c6f4c1a2-0000-4000-8000-0000000000ff", 5, "", 1});
    collector.tell(mark(5));
    EXPECT_TRUE(collector.eventually([&] { return outbox.state().position == 5; }));
    EXPECT_TRUE(collector.take(0).empty());
}

TEST_F(ConfirmedOutputTest, WhatACollectorAsksForComesAgain) {
    FakeCollector collector(to_collector().values);
    const Outbox outbox(store_path(), to_collector(), KEEPER);
    collector.take(5);
    collector.tell(mark(2, 7));
    EXPECT_EQ(collector.take(3), (std::vector<Place>{{epoch_, 3, 2}, {epoch_, 4, 3}, {epoch_, 5, 4}}));
    collector.tell(mark(5, 7));
    ASSERT_TRUE(collector.eventually([&] { return outbox.state().position == 5; }));
}

// Its database is a copy of earlier.
TEST_F(ConfirmedOutputTest, AMarkThatGoesBackTakesTheOutboxBack) {
    FakeCollector collector(to_collector().values);
    const Outbox outbox(store_path(), to_collector(), KEEPER);
    collector.take(5);
    collector.tell(mark(5));
    ASSERT_TRUE(collector.eventually([&] { return outbox.state().position == 5; }));
    collector.tell(mark(3, 2));
    EXPECT_EQ(collector.take(2), (std::vector<Place>{{epoch_, 4, 3}, {epoch_, 5, 4}}));
    EXPECT_EQ(outbox.state().position, 3);
    collector.tell(mark(5, 2));
}

// The store is a copy of earlier, whose numbers came a second time.
TEST_F(ConfirmedOutputTest, AMarkOfOtherSpotsBeginsANewEpoch) {
    FakeCollector collector(to_collector().values);
    for (const auto& [number, id] : {std::pair{4, spots_[2].id}, std::pair{9, std::string()}}) {
        collector.tell({epoch_, number, id, 1});
        const Outbox outbox(store_path(), to_collector(), KEEPER);
        const std::vector<Place> sent = collector.take(5);
        const std::string renewed = store_.epoch("mqtt");
        EXPECT_NE(renewed, epoch_);
        EXPECT_EQ(sent[0], (Place{renewed, 1, 0}));
        epoch_ = renewed;
        collector.tell(mark(5));  // nobody waits any longer
    }
}

TEST_F(ConfirmedOutputTest, ASilentCollectorIsSentOneSpotUntilItSpeaks) {
    FakeCollector collector(to_collector().values);
    const Outbox outbox(store_path(), to_collector(), KEEPER);
    collector.take(5);
    ASSERT_TRUE(collector.eventually([&] { return !outbox.state().problem.empty(); }));
    EXPECT_EQ(outbox.state().problem, "no collector confirms what '127.0.0.1' was sent");
    EXPECT_EQ(collector.take(1), (std::vector<Place>{{epoch_, 1, 0}}));
    collector.tell(mark(1, 1));
    EXPECT_EQ(collector.take(4).back(), (Place{epoch_, 5, 4}));
    collector.tell(mark(5, 1));
    EXPECT_TRUE(collector.eventually([&] { return outbox.state().problem.empty(); }));
}

TEST_F(OutputTest, MqttIsConfirmedByABrokerOrACollector) {
    const auto confirmed = [&](const std::string& by) {
        make_output(config("type = \"mqtt\"\nhost = \"x\"\nconfirm = \"" + by + "\"\n"), KEEPER);
    };
    EXPECT_NO_THROW(confirmed("broker"));
    EXPECT_NO_THROW(confirmed("collector"));
    EXPECT_THROW(confirmed("nobody"), UsageError);
}

TEST_F(OutputTest, MqttKeepsTheStateOfReceivers) {
    Broker broker(folder_);
    broker.start();
    Store store(store_path(), Access::WRITE);
    const std::string port = std::to_string(broker.port);
    const auto retained = [&](const std::string& topic) {
        const auto got =
            run_process({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", topic, "-C", "1", "-W", "1"})
                .out;
        return got.substr(0, got.find('\n'));
    };
    const auto publish = [&](const std::string& topic, const std::string& text) {
        run_process({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", topic, "-r", "-m", text});
    };
    store.add({"lf", utc_now() - 1000, -20, -60, 60, 0, 1, 0});
    store.add({"mf", utc_now() - 1000, -20, -60, 60, 0, 1, 0});
    store.add({"lf", utc_now(), -30.5, std::nullopt, 59.5, 0.5, 1.25, 3});
    {
        const Outbox outbox(store_path(),
                            config("type = \"mqtt\"\nhost = \"127.0.0.1\"\nport = " + port + "\ndiscovery = \"ha\"\n"),
                            KEEPER);
        ASSERT_TRUE(eventually([&] { return !retained("orvel/DL1QXA/lf/state").empty(); }));
        const auto state = nlohmann::json::parse(retained("orvel/DL1QXA/lf/state"));
        EXPECT_EQ(state["level_db"], -30.5);
        EXPECT_TRUE(state["noise_db"].is_null());
        EXPECT_EQ(state["clipped"], 3);
        EXPECT_EQ(retained("orvel/DL1QXA/mf/state"), "") << "of long ago";
        const std::string found = retained("ha/device/orvel-DL1QXA/config");
        EXPECT_EQ(nlohmann::json::parse(found)["cmps"].size(), 3u) << found;
        publish("ha/device/orvel-DL1QXA/config", "gone");
        publish("ha/status", "online");
        EXPECT_TRUE(eventually([&] { return retained("ha/device/orvel-DL1QXA/config") == found; }));
    }
    EXPECT_EQ(retained("orvel/DL1QXA/status"), "offline");
}

TEST_F(OutputTest, EveryTypeHasItsOwnName) {
    std::vector<std::string_view> names;
    for (const OutputType& type : output_types()) names.push_back(type.kind.type);
    std::ranges::sort(names);
    EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
}

}  // namespace
