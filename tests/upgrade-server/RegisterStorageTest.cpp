// The register's storages answer alike: the same batches of sessions (a device twice in one, a
// value cut inside a character, a session without a device) written to each, two servers
// opening a new register at once, what the operator's commands and the dashboard read back, and
// two servers steering at the same moment.
// And a PostgreSQL URI's password never shows.
#include "RegisterStorage.h"
#include "Register.h"

#include <thread>

namespace {

constexpr int64_t kMinute = 60000;
constexpr int64_t kStart = 29000000 * kMinute; // a minute's start

// A session of device `id` (none: it named none) of type QX40 announcing `sver`.
SessionRecord Record(int64_t at, const std::optional<std::string>& id, const std::string& sver,
                     const std::string& answer, const std::string& end) {
    SessionRecord r;
    r.endedMs = kStart + at;
    r.peer = "127.0.0.9:40000";
    r.values[SessionRecord::UserName] = "QX40";
    r.values[SessionRecord::OriginalID] = id;
    r.values[SessionRecord::SVer] = sver;
    r.values[SessionRecord::PCInfo] = "PC-" + id.value_or("");
    r.answer = answer;
    r.end = end;
    r.bytesSent = answer.starts_with("firmware:") ? 1000 : 0;
    return r;
}

std::vector<std::string> Ids(const std::vector<DeviceRow>& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows)
        ids.push_back(row.originalId);
    return ids;
}

using UpgradeServerRegisterStorage = RegisterStorage;
KESTREL_REGISTER_STORAGES(UpgradeServerRegisterStorage);

TEST_P(UpgradeServerRegisterStorage, AnswersAlike) {
    std::string error;
    std::unique_ptr<Register> store = MakeRegister(Uri(), error);
    std::unique_ptr<Register> other = MakeRegister(Uri(), error);
    ASSERT_TRUE(store && other) << error;
    // Two servers starting together make the schema once.
    std::thread opening([&] { EXPECT_NO_THROW(other->Open(true)); });
    EXPECT_NO_THROW(store->Open(true));
    opening.join();

    SessionRecord d1Again = Record(3000, "D1", "1.21", "status:-7", "status");
    d1Again.values[SessionRecord::PCInfo].reset(); // cut short: the device keeps the one before
    SessionRecord d3 = Record(4000, "D3", "1.19", "status:0", "status");
    d3.values[SessionRecord::UserName] = "QX41";
    d3.values[SessionRecord::SVer].reset();
    d3.values[SessionRecord::HVer] = "\xE8\xAE"; // a character cut at the value's limit
    store->Write({Record(1000, "D1", "1.20", "firmware:1.21", "allok"),
                  Record(2000, "D2", "1.20", "firmware:1.21", "closed@chunk:3"), d1Again, d3,
                  Record(5000, std::nullopt, "1.20", "-", "closed@announce:3")});
    other->Write({Record(kMinute + 500, "D2", "1.20", "firmware:1.21", "allok")});

    auto devices = store->Devices({});
    ASSERT_EQ(Ids(devices), (std::vector<std::string>{"D1", "D2", "D3"}));
    EXPECT_EQ(devices[0].sessions, 2u);
    EXPECT_EQ(devices[0].firstSeenMs, kStart + 1000);
    EXPECT_EQ(devices[0].lastSeenMs, kStart + 3000);
    EXPECT_EQ(devices[0].values[SessionRecord::PCInfo], "PC-D1");
    EXPECT_EQ(devices[0].answer, "status:-7");
    EXPECT_EQ(devices[0].release, "1.21");
    EXPECT_EQ(devices[0].releaseState, DeviceState::Installed);
    EXPECT_EQ(devices[1].releaseState, DeviceState::Downloaded);
    EXPECT_EQ(devices[2].releaseState, std::nullopt);
    EXPECT_EQ(Ids(store->Devices({.state = DeviceState::Downloaded})),
              std::vector<std::string>{"D2"});
    EXPECT_EQ(Ids(store->Devices({.state = DeviceState::None})), std::vector<std::string>{"D3"});
    EXPECT_EQ(Ids(store->Devices({.version = "1.20"})), std::vector<std::string>{"D2"});
    EXPECT_EQ(Ids(store->Devices({.offset = 1, .limit = 1})), std::vector<std::string>{"D2"});
    EXPECT_EQ(store->CountDevices({.type = "QX40"}), 2u);
    EXPECT_EQ(store->CountDevices({.state = DeviceState::Installed}), 1u);

    auto releases = store->Releases({{"QX40", "1.21"}});
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].counts.downloaded, 1u);
    EXPECT_EQ(releases[0].counts.installed, 1u);
    // Each batch's figures at the minute of its last session that changed them.
    auto history = store->History("QX40", "1.21");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].atMs, kStart);
    EXPECT_EQ(history[0].counts.offered, 1u);
    EXPECT_EQ(history[0].counts.installed, 1u);
    EXPECT_EQ(history[1].atMs, kStart + kMinute);
    EXPECT_EQ(history[1].counts.offered, 0u);
    EXPECT_EQ(history[1].counts.downloaded, 1u);

    // A status answer ended as the server meant it: not a failure.
    auto failed = store->Sessions({.failedOnly = true, .limit = 0});
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].end, "closed@announce:3");
    EXPECT_EQ(failed[1].values[SessionRecord::OriginalID], "D2");
    EXPECT_EQ(store->Sessions({.limit = 2})[0].endedMs, kStart + kMinute + 500);
    SessionTotals totals = store->Totals(kStart + 2000);
    EXPECT_EQ(totals.sessions, 5u);
    EXPECT_EQ(totals.allOk, 1u);
    EXPECT_EQ(totals.firmware, 2u);
    EXPECT_EQ(totals.devices, 3u);
    EXPECT_EQ(totals.bytesSent, 2000u);
    auto versions = store->Versions();
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[0].version + " " + versions[1].version + " " + versions[2].type,
              "1.20 1.21 QX41");
    // What ended before the second minute goes: five sessions, the first minute's figures, the
    // address of every device but D2, seen again since.
    EXPECT_EQ(store->Prune(kStart + kMinute), 5u);
    EXPECT_EQ(store->Sessions({.limit = 0}).size(), 1u);
    ASSERT_EQ(store->History("QX40", "1.21").size(), 1u);
    devices = store->Devices({});
    EXPECT_EQ(devices[0].peer, std::nullopt);
    EXPECT_EQ(devices[0].values[SessionRecord::PCInfo], std::nullopt);
    EXPECT_NE(devices[1].peer, std::nullopt);
    if (GetParam() == "postgresql") {
        // PostgreSQL ends the registers' connections: the call that finds it fails, the next
        // one connects again.
        TPostgresCluster::Query(Uri(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                       "WHERE application_name = 'upgrade-server'");
        for (auto* r : {store.get(), other.get()})
            EXPECT_THROW(r->Versions(), RegisterError);
        EXPECT_EQ(store->Versions().size(), 3u);
    }

    // The release gets its rollout line; the operator pauses it through the other register.
    RolloutPlan plan{.type = "QX40", .version = "1.21", .stages = {10, 100}, .staged = true};
    store->Serve({plan}, kStart + 2 * kMinute);
    other->Change("QX40", "1.21", RolloutAction::Pause, kStart + 3 * kMinute);
    auto events = store->Events("QX40", "1.21");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, RolloutAction::Pause);
    EXPECT_TRUE(events[0].byOperator);
    EXPECT_EQ(events[0].counts.installed, 1u);
    EXPECT_TRUE(store->Releases({{"QX40", "1.21"}})[0].paused);

    // Both steer at the same moment, each on its own connection: every release whose first stage
    // is complete advances once.
    std::vector<RolloutPlan> stagedPlans;
    std::vector<SessionRecord> staging;
    for (int k = 0; k < 40; ++k) {
        const std::string type = "T" + std::to_string(k);
        stagedPlans.push_back(
            {.type = type, .version = "1.21", .stages = {10, 100}, .advance = 1, .staged = true});
        // A device of the first stage downloads it, then runs it.
        std::string id;
        for (int i = 0; id.empty(); ++i)
            if (Bucket("D" + std::to_string(i), type, "1.21") < 10)
                id = "D" + std::to_string(i);
        for (const auto& [sver, answer] :
             {std::pair{"1.20", "firmware:1.21"}, std::pair{"1.21", "status:-7"}}) {
            staging.push_back(Record(k, id, sver, answer, "allok"));
            staging.back().values[SessionRecord::UserName] = type;
        }
    }
    store->Serve(stagedPlans, kStart);
    store->Write(staging);
    std::vector<RolloutEvent> theirs;
    std::thread steering([&] { theirs = other->Steer(stagedPlans, kStart + kMinute); });
    std::vector<RolloutEvent> ours = store->Steer(stagedPlans, kStart + kMinute);
    steering.join();
    EXPECT_EQ(ours.size() + theirs.size(), stagedPlans.size());
    for (const auto& staged : stagedPlans)
        EXPECT_EQ(store->Events(staged.type, staged.version).size(), 1u) << staged.type;
}

TEST(UpgradeServerRegisterUri, APasswordNeverShows) {
    for (const auto& [uri, shown] : std::vector<std::pair<std::string, std::string>>{
             {"postgresql://kestrel:s3cret@db.example:5432/register?sslmode=verify-full",
              "postgresql://kestrel:***@db.example:5432/register?sslmode=verify-full"},
             {"postgres:///register?host=/run/postgresql&password=s3cret&user=kestrel",
              "postgres:///register?host=/run/postgresql&password=***&user=kestrel"},
             {"postgresql://kestrel@db.example/register",
              "postgresql://kestrel@db.example/register"},
             {"sqlite:/srv/a:b@c", "sqlite:/srv/a:b@c"}}) {
        EXPECT_EQ(RegisterUriText(uri), shown);
        std::string error;
        auto store = MakeRegister(uri, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(store->Name(), shown);
    }
    // libpq quotes what it cannot read, which may be the password.
    std::string error;
    EXPECT_FALSE(ValidRegisterUri(
        "postgresql://kestrel:s3cret@db/register?sslmode=require&password=s3cret%zz", error));
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_NE(error.find("token: \"***\""), std::string::npos) << error;
    EXPECT_FALSE(ValidRegisterUri("mysql://db/register", error));
}

} // namespace
