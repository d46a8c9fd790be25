// The card's state on a fake clock and a fake link: when the port is tried again, what the service
// manager hears and when, and which failures end the run.
#include "gateway/card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tests/unit/fake_card_surroundings.h"

namespace {

namespace fake = fake_card_surroundings;
using lifecycle::GatewayState;

constexpr char kAbsent[] = "COM open failed: Port=COM5 Error=2 - No such file or directory\n";
constexpr unsigned kTcpPort = 1234;
// How the status line shows a time of day.
const std::string kClock = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// The figures that end every line once the gateway listens: the exchanges answered, answered No
// Response and without reply, and the card's last answer, a time or none yet.
std::string Figures(unsigned answered, unsigned noResponse, unsigned withoutReply,
                    const std::string& lastAnswer = "none yet") {
    return "exchanges since the gateway started at " + kClock + ": " + std::to_string(answered) +
           " answered, " + std::to_string(noResponse) + " No Response, " + std::to_string(withoutReply) +
           " without reply; last answer from the card: " + lastAnswer;
}

const std::string kServing =
    "serving COM5 \\(/dev/fake/COM5\\) on TCP port 1234 of the Oxvellink service since " + kClock + "; " +
    Figures(0, 0, 0);

std::string Waiting(const std::string& failure) {
    return "waiting for COM5 \\(/dev/fake/COM5\\), which cannot be opened since " + kClock + ": " + failure +
           "; TCP port 1234 of the Oxvellink service answers No Response meanwhile; " + Figures(0, 0, 0);
}

std::string ClockText(std::time_t at) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&at));
    return text;
}

void ExpectNotice(const fake::Notice& notice, long long at, GatewayState state, const std::string& status) {
    EXPECT_EQ(notice.at, at);
    EXPECT_EQ(notice.state, state);
    EXPECT_TRUE(std::regex_match(notice.status, std::regex(status))) << notice.status;
}

// The main routine's loop without clients: the card tended, then a wait for a client that ends when
// WaitMs says, up to `until`.
void WaitForClientsUntil(gateway::Card* card, long long until) {
    while (steady::NowMilliseconds() < until) {
        gateway::TendCard(card);
        const long waitMs = gateway::WaitMs(*card);
        // A wait of 0 would spin: whatever is due has just been done.
        ASSERT_NE(waitMs, 0);
        const long long left = until - steady::NowMilliseconds();
        fake::AdvanceClock(waitMs < 0 ? left : std::min<long long>(waitMs, left));
    }
}

class CardTest : public testing::Test {
  protected:
    void SetUp() override {
        fake::Reset();
    }
    // A service whose port cannot be opened, listening from the clock's 0.
    void StartWaiting() {
        fake::FailOpens(kAbsent, false);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(gateway::OpenCard(&card, "5", true));
        gateway::ServeCard(&card, kTcpPort, true);
        EXPECT_EQ(
            testing::internal::GetCapturedStdout(),
            "COM5 (/dev/fake/COM5) cannot be opened: clients are served without the card, every reply No "
            "Response, while it is tried again\n");
        ASSERT_EQ(fake::Notices().size(), 1u);
        ExpectNotice(fake::Notices()[0], 0, GatewayState::kWithoutCard,
                     Waiting("COM open failed: Port=COM5 Error=2 - No such file or directory"));
    }

    // A fresh card whose port opened, served from now on.
    void StartServing(bool figuresShown) {
        fake::Reset();
        card = gateway::Card{};
        ASSERT_TRUE(gateway::OpenCard(&card, "5", true));
        gateway::ServeCard(&card, kTcpPort, figuresShown);
    }

    gateway::Card card{};
};

// The port is tried 50 ms after the failure, then after twice as long each time up to 200 ms. What the
// try at 150 ms finds is told at once if it is news, and only then.
TEST_F(CardTest, APortTriedAgainIsToldAtOnceWhenItOpensOrFailsAnew) {
    const struct {
        const char* name;
        // From 100 ms on the opens fail with this, or succeed.
        const char* failure;
        std::vector<long long> retries;
        const char* line;
        GatewayState state;
        std::string status;
    } kTries[] = {
        {"the same failure", kAbsent, {50, 150, 350, 550, 750}, "", GatewayState::kWithoutCard, ""},
        {"a new failure",
         "PurgeComm failed: Port=COM5 Error=25\n",
         {50, 150, 350, 550, 750},
         "COM5 (/dev/fake/COM5) still cannot be opened: PurgeComm failed: Port=COM5 Error=25\n",
         GatewayState::kWithoutCard,
         Waiting("PurgeComm failed: Port=COM5 Error=25")},
        {"the port opens",
         nullptr,
         {50, 150},
         "COM5 (/dev/fake/COM5) is open and its card greeted: serving it\n",
         GatewayState::kServing,
         kServing},
    };
    for (const auto& tries : kTries) {
        SCOPED_TRACE(tries.name);
        fake::Reset();
        card = gateway::Card{};
        StartWaiting();
        testing::internal::CaptureStdout();
        WaitForClientsUntil(&card, 100);
        if (tries.failure != nullptr) {
            fake::FailOpens(tries.failure, false);
        } else {
            fake::SucceedOpens();
        }
        WaitForClientsUntil(&card, 900);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), tries.line);
        EXPECT_EQ(fake::Retries(), tries.retries);
        const bool told = !tries.status.empty();
        ASSERT_EQ(fake::Notices().size(), told ? 2u : 1u);
        if (told) {
            ExpectNotice(fake::Notices()[1], 150, tries.state, tries.status);
        }
    }
}

// Started by hand any failure ends the run; as a service only one that no try can cure.
TEST_F(CardTest, APortThatCannotBeOpenedEndsTheRunByHandOrForALastingReason) {
    const struct {
        bool asService;
        bool opens;
        bool lasts;
        bool goesOn;
        gateway::State state;
    } kOpens[] = {
        {false, true, false, true, gateway::State::kServing},
        {true, true, false, true, gateway::State::kServing},
        {false, false, false, false, gateway::State::kStarting},
        {true, false, false, true, gateway::State::kWaitingForPort},
        {true, false, true, false, gateway::State::kStarting},
        {false, false, true, false, gateway::State::kStarting},
    };
    for (const auto& open : kOpens) {
        SCOPED_TRACE(testing::Message()
                     << "service " << open.asService << ", opens " << open.opens << ", lasts " << open.lasts);
        fake::Reset();
        card = gateway::Card{};
        if (!open.opens) {
            fake::FailOpens("COM open failed: the port argument has 200 characters, more than 124\n",
                            open.lasts);
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(gateway::OpenCard(&card, "5", open.asService), open.goesOn);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(card.state, open.state);
        EXPECT_EQ(out.empty(), open.state != gateway::State::kWaitingForPort) << out;
        // Nothing is told before the gateway listens, and a run that ends does not.
        EXPECT_TRUE(fake::Notices().empty());
        WaitForClientsUntil(&card, 500);
        EXPECT_EQ(fake::Retries().empty(), open.state != gateway::State::kWaitingForPort);
    }
}

// Exchanges every 100 ms for 2.5 s: the figures are told once a second, the last of them once the
// second is up though no exchange comes after them; not at all where the status line is not shown.
TEST_F(CardTest, FiguresAreToldAtMostOnceASecondAndTheLastWhenIdle) {
    for (const bool figuresShown : {true, false}) {
        SCOPED_TRACE(figuresShown ? "shown" : "not shown");
        StartServing(figuresShown);
        for (long long at = 100; at <= 2500; at += 100) {
            WaitForClientsUntil(&card, at);
            gateway::CountExchange(&card, gateway::Reply::kAnswered);
        }
        WaitForClientsUntil(&card, 5000);
        std::vector<std::pair<long long, std::string>> told;
        for (const fake::Notice& notice : fake::Notices()) {
            EXPECT_EQ(notice.state, GatewayState::kServing);
            const std::size_t figures = notice.status.find(": ", notice.status.find("started at "));
            ASSERT_NE(figures, std::string::npos) << notice.status;
            told.emplace_back(notice.at,
                              notice.status.substr(figures, notice.status.find(',', figures) - figures));
        }
        std::vector<std::pair<long long, std::string>> expected = {{0, ": 0 answered"}};
        if (figuresShown) {
            expected.insert(expected.end(),
                            {{1000, ": 10 answered"}, {2000, ": 20 answered"}, {3000, ": 25 answered"}});
        }
        EXPECT_EQ(told, expected);
    }
}

// An exchange that finds the port gone, and one that finds it back: each a line and a notice at once.
TEST_F(CardTest, APortGoneAndBackIsToldAtOnce) {
    ASSERT_TRUE(gateway::OpenCard(&card, "5", true));
    gateway::ServeCard(&card, kTcpPort, true);
    testing::internal::CaptureStdout();
    fake::AdvanceClock(10);
    fake::KeepPortOpen(false);
    gateway::CountExchange(&card, gateway::Reply::kNoResponse);
    fake::AdvanceClock(10);
    fake::KeepPortOpen(true);
    gateway::CountExchange(&card, gateway::Reply::kAnswered);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "COM5 (/dev/fake/COM5) went away: every reply is No Response until it is back\n"
              "COM5 (/dev/fake/COM5) is back: serving its card\n");
    ASSERT_EQ(fake::Notices().size(), 3u);
    ExpectNotice(
        fake::Notices()[1], 10, GatewayState::kWithoutCard,
        "without its card since " + kClock +
            ": COM5 \\(/dev/fake/COM5\\) went away, opened again at each exchange; TCP port 1234 of the "
            "Oxvellink service answers No Response meanwhile; " +
            Figures(0, 1, 0));
    ExpectNotice(fake::Notices()[2], 20, GatewayState::kServing,
                 "serving COM5 \\(/dev/fake/COM5\\) on TCP port 1234 of the Oxvellink service since " +
                     kClock + "; " + Figures(1, 1, 0, kClock));
}

// A card served goes while no client comes, found by the watch (on Linux when the wait for a client
// ends by the hang-up, on Windows at the next look on the period) or by an exchange: one line at err and
// one notice; the port is opened again 50 ms after and then up to every 200 ms, quietly, never greeted;
// the try after the card is back serves it, said at once; an exchange meanwhile writes nothing more.
TEST_F(CardTest, ACardGoneWithoutClientsIsToldOnceTriedAgainAndServedWhenBack) {
    const struct {
        const char* name;
        long checkPeriodMs;
        bool foundByExchange;
        // When the card is found gone, having gone at 300, and when the port was looked at until then:
        // at each end of the wait where the wait watches it.
        long long foundAt;
        std::vector<long long> checks;
    } kWays[] = {
        {"watched by the wait", -1, false, 300, {0, 300}},
        {"looked at on a period", 500, false, 500, {500}},
        {"found by an exchange", -1, true, 300, {0}},
    };
    const std::string goneLine =
        "COM5 (/dev/fake/COM5) went away: every reply is No Response until it is back\n";
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        fake::Reset();
        fake::SetDeviceCheckPeriod(way.checkPeriodMs);
        card = gateway::Card{};
        ASSERT_TRUE(gateway::OpenCard(&card, "5", true));
        gateway::ServeCard(&card, kTcpPort, true);
        testing::internal::CaptureStdout();
        WaitForClientsUntil(&card, 300);
        if (way.foundByExchange) {
            fake::KeepPortOpen(false);
            gateway::CountExchange(&card, gateway::Reply::kNoResponse);
        } else {
            fake::UnplugDevice();
            // The wait that watches the port ends at once.
            if (way.checkPeriodMs < 0) {
                gateway::TendCard(&card);
            }
        }
        WaitForClientsUntil(&card, way.foundAt + 10);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), goneLine);
        ASSERT_EQ(fake::Notices().size(), 2u);
        ExpectNotice(fake::Notices()[1], way.foundAt, GatewayState::kWithoutCard,
                     "without its card since " + kClock + ": COM5 \\(/dev/fake/COM5\\) went away, .*");
        EXPECT_EQ(fake::Checks(), way.checks);

        // An exchange while the card is gone writes no second line at err.
        testing::internal::CaptureStdout();
        gateway::CountExchange(&card, gateway::Reply::kNoResponse);
        WaitForClientsUntil(&card, way.foundAt + 600);
        fake::PlugDeviceBack();
        WaitForClientsUntil(&card, way.foundAt + 1000);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "COM5 (/dev/fake/COM5) is back: serving its card\n");
        const long long at = way.foundAt;
        EXPECT_EQ(fake::Reopens(), (std::vector<long long>{at + 50, at + 150, at + 350, at + 550, at + 750}));
        EXPECT_TRUE(fake::Retries().empty());
        ASSERT_EQ(fake::Notices().size(), 3u);
        ExpectNotice(fake::Notices()[2], at + 750, GatewayState::kServing,
                     "serving COM5 \\(/dev/fake/COM5\\) on TCP port 1234 of the Oxvellink service since " +
                         kClock + "; " + Figures(0, way.foundByExchange ? 2 : 1, 0));
        // Watched again once served.
        EXPECT_NE(gateway::WatchedDevice(card), serial::kNoDevice);
    }
}

// Each exchange counts by what it gave its client, the answers counted since the gateway started and
// apart from the No Response answers, whether the card's read failed or the port was not there, and
// from the exchanges that asked for no reply. The serving line says since when the card is served.
TEST_F(CardTest, TheFiguresCountEachExchangeByWhatItGaveSinceTheStart) {
    using gateway::Reply;
    const struct {
        const char* name;
        // Served while the port is waited for, then once it is open.
        std::vector<Reply> waiting;
        std::vector<Reply> serving;
        std::string figures;
    } kExchanges[] = {
        {"none", {}, {}, Figures(0, 0, 0)},
        {"answered", {}, {Reply::kAnswered, Reply::kAnswered}, Figures(2, 0, 0, kClock)},
        {"a failed read", {}, {Reply::kAnswered, Reply::kNoResponse}, Figures(1, 1, 0, kClock)},
        {"no port", {Reply::kNoResponse, Reply::kNoResponse}, {}, Figures(0, 2, 0)},
        {"no reply flag", {Reply::kNone}, {Reply::kNone}, Figures(0, 0, 2)},
        {"all",
         {Reply::kNoResponse, Reply::kNone},
         {Reply::kAnswered, Reply::kNoResponse, Reply::kNone, Reply::kAnswered},
         Figures(2, 2, 2, kClock)},
    };
    for (const auto& exchanges : kExchanges) {
        SCOPED_TRACE(exchanges.name);
        fake::Reset();
        card = gateway::Card{};
        const std::time_t opened = std::time(nullptr);
        StartWaiting();
        EXPECT_LE(opened, card.started);
        EXPECT_LE(card.started, std::time(nullptr));
        // An hour before, so that the start and the state's beginning differ in the line.
        card.started -= 3600;
        for (const Reply reply : exchanges.waiting) {
            gateway::CountExchange(&card, reply);
        }
        fake::SucceedOpens();
        testing::internal::CaptureStdout();
        WaitForClientsUntil(&card, 100);
        testing::internal::GetCapturedStdout();
        for (const Reply reply : exchanges.serving) {
            gateway::CountExchange(&card, reply);
        }
        WaitForClientsUntil(&card, 2000);
        const fake::Notice& last = fake::Notices().back();
        ExpectNotice(last, exchanges.serving.empty() ? 50 : 1050, GatewayState::kServing,
                     "serving COM5 \\(/dev/fake/COM5\\) on TCP port 1234 of the Oxvellink service since " +
                         ClockText(card.since) + "; " + exchanges.figures);
        EXPECT_NE(last.status.find("started at " + ClockText(card.started) + ": "), std::string::npos)
            << last.status;
    }
}

// A port named at length makes a line that is cut to the room for it.
TEST_F(CardTest, AStatusLineLongerThanItsRoomIsCut) {
    const std::string port(120, '7');
    ASSERT_TRUE(gateway::OpenCard(&card, port.c_str(), true));
    gateway::ServeCard(&card, kTcpPort, true);
    ASSERT_EQ(fake::Notices().size(), 1u);
    EXPECT_EQ(fake::Notices()[0].status.size(), gateway::kStatusCapacity - 1);
    EXPECT_EQ(
        fake::Notices()[0].status.rfind("serving COM" + port + " (/dev/fake/COM" + port + ") on TCP", 0), 0u);
}

// That the gateway does not serve is told before it listens too, alone; after, with the figures. The
// stop, with its line.
TEST_F(CardTest, TheEndsAreToldWhenTheyCome) {
    ASSERT_TRUE(gateway::OpenCard(&card, "5", true));
    gateway::EndServing(&card, "not serving: TCP port %u cannot be bound (error %d)", kTcpPort, 98);
    ASSERT_EQ(fake::Notices().size(), 1u);
    ExpectNotice(fake::Notices()[0], 0, GatewayState::kNotServing,
                 "not serving: TCP port 1234 cannot be bound \\(error 98\\)");

    StartServing(true);
    gateway::CountExchange(&card, gateway::Reply::kNone);
    gateway::EndServing(&card, "not serving: accepting a client failed (error %d)", 24);
    ASSERT_EQ(fake::Notices().size(), 2u);
    ExpectNotice(fake::Notices()[1], 0, GatewayState::kNotServing,
                 "not serving: accepting a client failed \\(error 24\\); " + Figures(0, 0, 1));

    StartServing(true);
    testing::internal::CaptureStdout();
    gateway::StopServing(&card);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "stop requested: the gateway ends, and no exchange was cut\n");
    ASSERT_EQ(fake::Notices().size(), 2u);
    ExpectNotice(fake::Notices()[1], 0, GatewayState::kStopping,
                 "stopped on request at " + kClock + "; " + Figures(0, 0, 0));
}

// Each exchange holds the stop's notice ready with the figures as it begins, where the status line is
// shown as it stands, and takes it back when it is over.
TEST_F(CardTest, AnExchangeHoldsTheStopsNoticeReadyWhileItLasts) {
    for (const bool figuresShown : {true, false}) {
        SCOPED_TRACE(figuresShown ? "shown" : "not shown");
        StartServing(figuresShown);
        gateway::BeginExchange(card);
        EXPECT_TRUE(std::regex_match(
            fake::HeldStopNotice(),
            std::regex(figuresShown
                           ? "stopping: finishing the exchange of the connected client; " + Figures(0, 0, 0)
                           : "")))
            << fake::HeldStopNotice();
        gateway::CountExchange(&card, gateway::Reply::kAnswered);
        gateway::EndExchange(card);
        EXPECT_EQ(fake::HeldStopNotice(), "");
        gateway::BeginExchange(card);
        EXPECT_TRUE(
            std::regex_match(fake::HeldStopNotice(),
                             std::regex(figuresShown ? "stopping: finishing the exchange of the connected "
                                                       "client; " +
                                                           Figures(1, 0, 0, kClock)
                                                     : "")))
            << fake::HeldStopNotice();
    }
}

// Once a stop is requested the card's own states are told no more, neither a change nor the figures:
// the service manager heard that the gateway stops, and the end's notice is the next.
TEST_F(CardTest, AfterAStopOnlyTheEndIsTold) {
    ASSERT_TRUE(gateway::OpenCard(&card, "5", true));
    gateway::ServeCard(&card, kTcpPort, true);
    gateway::BeginExchange(card);
    fake::RequestStop();
    // Figures that would wait for their second, then a port gone.
    fake::AdvanceClock(10);
    gateway::CountExchange(&card, gateway::Reply::kAnswered);
    fake::AdvanceClock(1990);
    fake::KeepPortOpen(false);
    testing::internal::CaptureStdout();
    gateway::CountExchange(&card, gateway::Reply::kNoResponse);
    gateway::EndExchange(card);
    WaitForClientsUntil(&card, 4000);
    gateway::StopServing(&card);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "COM5 (/dev/fake/COM5) went away: every reply is No Response until it is back\n"
              "stop requested: the gateway ends, and no exchange was cut\n");
    ASSERT_EQ(fake::Notices().size(), 2u);
    ExpectNotice(fake::Notices()[1], 4000, GatewayState::kStopping,
                 "stopped on request at " + kClock + "; " + Figures(1, 1, 0, kClock));
}

}  // namespace
